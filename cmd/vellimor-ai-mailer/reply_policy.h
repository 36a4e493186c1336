// ReplyPolicy: what the processing task remembers between cycles to decide which messages get a
// model call at all: the automated messages already passed over (by UIDVALIDITY and UID, so that
// each is examined once) and the replies generated on the current local day against
// ai.max_replies_per_day. Kept in memory by the processing task; a restart forgets both, so it
// examines every unread message once more and counts the day's replies from zero again. A
// message is never moved or flagged because of it. One thread (the processing task); never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/logger/logger.h"
#include "internal/mail/automated.h"

namespace mailer {

class ReplyPolicy {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `max_per_day` as ai.max_replies_per_day: zero or negative means no cap. `now` is the wall
  // clock whose local date starts a new count.
  explicit ReplyPolicy(int64_t max_per_day = 0, Clock now = std::chrono::system_clock::now)
      : max_per_day_(max_per_day), now_(std::move(now)) {}

  // --- automated messages
  // Starts a cycle's listing; the remembered messages that the previous listing did not show
  // (read, moved or deleted meanwhile) are forgotten, so the memory stays as small as the inbox.
  void BeginListing() {
    skipped_ = std::move(listed_);
    listed_.clear();
  }
  // Whether the message was passed over already; either way it counts as listed in this cycle.
  bool AlreadySkipped(uint32_t uidvalidity, uint32_t uid) {
    if (!skipped_.contains({uidvalidity, uid})) return false;
    listed_.insert({uidvalidity, uid});
    return true;
  }
  // The message is automated: it is not examined again while it stays in the inbox.
  void Skip(uint32_t uidvalidity, uint32_t uid) { listed_.insert({uidvalidity, uid}); }

  // --- the daily cap
  struct Allowance {
    bool allowed = true;
    bool first_refusal = false;  // the first refusal of this local day: time to say so
  };
  // Whether one more reply may be generated today, besides `in_flight` replies being generated
  // that will count once they are in.
  Allowance MayReply(int64_t in_flight = 0) {
    if (max_per_day_ <= 0) return {};
    Roll();
    if (replies_today_ + in_flight < max_per_day_) return {};
    const bool first = !refused_today_;
    refused_today_ = true;
    return {false, first};
  }
  // A reply was generated.
  void Replied() {
    Roll();
    ++replies_today_;
  }
  int64_t limit() const { return max_per_day_; }

 private:
  // A new local day starts the count again.
  void Roll() {
    const std::time_t t = std::chrono::system_clock::to_time_t(now_());
    std::tm local{};
    localtime_r(&t, &local);
    const int64_t day = int64_t{local.tm_year} * 1000 + local.tm_yday;
    if (day != day_) {
      day_ = day;
      replies_today_ = 0;
      refused_today_ = false;
    }
  }

  std::set<std::pair<uint32_t, uint32_t>> skipped_;  // known from the previous listing
  std::set<std::pair<uint32_t, uint32_t>> listed_;   // skipped and listed in this cycle
  const int64_t max_per_day_;
  const Clock now_;
  int64_t day_ = -1;  // tm_year * 1000 + tm_yday of the count
  int64_t replies_today_ = 0;
  bool refused_today_ = false;
};

// Takes the automated messages out of a cycle's listing `emails` (each with ID, From, UID,
// UIDValidity and HeaderFields), remembering them in `policy`; logs "Skipping automated email" for
// each one examined for the first time and returns how many those were. A message passed over in
// an earlier cycle is taken out without a word.
template <typename EmailT>
int64_t SkipAutomatedEmails(std::vector<EmailT>& emails, ReplyPolicy& policy) {
  policy.BeginListing();
  int64_t skipped = 0;
  std::erase_if(emails, [&](const EmailT& email) {
    if (policy.AlreadySkipped(email.UIDValidity, email.UID)) return true;
    std::optional<std::string> reason = mail::AutomatedReason(email.HeaderFields, email.From);
    if (!reason) return false;
    logger::WithFields({{"messageId", email.ID}, {"from", email.From}, {"reason", *reason}})
        .Info("Skipping automated email");
    policy.Skip(email.UIDValidity, email.UID);
    ++skipped;
    return true;
  });
  return skipped;
}

}  // namespace mailer
