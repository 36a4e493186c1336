/*
 * Submit queues a job, a thread in Work runs it, and Next hands the reply back; mu_ guards the
 * queues and counters they share. A job counts in jobs_ until a worker takes it, then in running_
 * until its reply is in. pending_ spans both and the wait in replies_, so free() can be true while
 * replies are still uncollected.
 */
#include "cmd/vellimor-ai-mailer/generation_pool.h"

#include <chrono>

namespace mailer {
namespace {

// How often Next looks at the stop signal while it waits: the signal has no way to wake it.
constexpr std::chrono::milliseconds kStopPoll{20};

}  // namespace

GenerationPool::GenerationPool(int workers, const base::StopSignal* stop)
    : workers_(workers < 1 ? 1 : static_cast<size_t>(workers)), stop_(stop) {}

GenerationPool::~GenerationPool() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    jobs_.clear();
  }
  work_.notify_all();
  // Joined after mu_ is released, since a worker must take it again to leave Work.
  for (std::thread& t : threads_) t.join();
}

void GenerationPool::Submit(size_t tag, Job job) {
  std::lock_guard lock(mu_);
  jobs_.emplace_back(tag, std::move(job));
  ++pending_;
  // A worker is started only when every existing one is busy.
  if (running_ + jobs_.size() > threads_.size() && threads_.size() < workers_) {
    // Reached with one busy thread and this job queued (1 + 1 > 1), not with one idle (0 + 1 > 1).
    threads_.emplace_back([this] { Work(); });
  }
  work_.notify_one();
}

bool GenerationPool::free() const {
  std::lock_guard lock(mu_);
  return running_ + jobs_.size() < workers_;
}

size_t GenerationPool::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool GenerationPool::ready() const {
  std::lock_guard lock(mu_);
  return !replies_.empty();
}

std::optional<GenerationPool::Done> GenerationPool::Next() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Tested before the replies, so a stop wins even over one that is ready.
    if (stop_ && stop_->Requested()) return std::nullopt;
    if (!replies_.empty()) {
      Done d = std::move(replies_.front());
      replies_.pop_front();
      --pending_;
      return d;
    }
    if (pending_ == 0) return std::nullopt;
    done_.wait_for(lock, kStopPoll);
  }
}

void GenerationPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
    if (closing_) return;
    auto [tag, job] = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    Reply reply = job();
    lock.lock();
    --running_;
    replies_.push_back(Done{tag, std::move(reply)});
    done_.notify_one();
  }
}

}  // namespace mailer
