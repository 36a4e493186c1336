// Postponements: the messages whose draft saving or marking keeps failing, so that a fault that
// lasts (a full or read-only folder) is not paid for with two model calls per message in every
// cycle. Kept in memory by the processing task across its cycles; a restart forgets it. A message
// is never moved or flagged because of it: it stays unread and is only tried less often.
// One thread (the processing task).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace mailer {

class Postponements {
 public:
  // Consecutive failed cycles before a message waits, and the longest wait, in cycles.
  static constexpr int kFailuresBeforeWaiting = 3;
  static constexpr int64_t kLongestWait = 64;

  // Starts a cycle; the messages of the previous one that were not listed again are forgotten.
  void BeginCycle() {
    ++cycle_;
    std::erase_if(entries_, [this](const auto& e) { return !listed_.contains(e.first); });
    listed_.clear();
  }

  // Whether `id` is tried in this cycle; also marks it as still unread.
  bool Due(const std::string& id) {
    listed_.insert(id);
    auto it = entries_.find(id);
    return it == entries_.end() || it->second.next_cycle <= cycle_;
  }

  struct Decision {
    int failures = 0;         // failed cycles in a row, this one included
    int64_t wait_cycles = 0;  // cycles skipped before the next try; 0: tried next cycle
  };
  // The draft saving or marking of `id` failed in this cycle. After kFailuresBeforeWaiting
  // failures in a row the message waits 2, 4, 8 ... up to kLongestWait cycles.
  Decision Failed(const std::string& id) {
    Entry& e = entries_[id];
    ++e.failures;
    Decision d{e.failures, 0};
    if (e.failures >= kFailuresBeforeWaiting) {
      const int doublings = std::min(e.failures - kFailuresBeforeWaiting + 1, 6);
      d.wait_cycles = std::min<int64_t>(int64_t{1} << doublings, kLongestWait);
    }
    e.next_cycle = cycle_ + d.wait_cycles + 1;
    return d;
  }

  // `id` went through (or was answered elsewhere): its count starts again.
  void Succeeded(const std::string& id) { entries_.erase(id); }

 private:
  struct Entry {
    int failures = 0;
    int64_t next_cycle = 0;  // the first cycle in which the message is tried again
  };
  int64_t cycle_ = 0;
  std::map<std::string, Entry> entries_;  // by message-id
  std::set<std::string> listed_;          // ids listed in the current cycle
};

}  // namespace mailer
