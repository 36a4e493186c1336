// GenerationPool: the worker threads on which a cycle's model calls run side by side
// (ai.concurrency). The processing task submits a call per message and takes the replies back one
// at a time, in the order they finish, and does everything else (drafts, marking, counting)
// itself. Owned by one cycle on the processing task, which alone calls its methods; the jobs run
// on its threads and must not touch the mailbox. At most `workers` jobs run at once; threads are
// started as jobs arrive. The destructor takes no new jobs and joins the threads, waiting for the
// jobs that are still running (their replies are dropped). Never fails.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/stop_signal.h"

namespace mailer {

class GenerationPool {
 public:
  using Reply = base::Result<std::string>;
  using Job = std::function<Reply()>;
  struct Done {
    size_t tag;  // as given to Submit
    Reply reply;
  };

  // `workers` below 1 counts as 1. `stop` (may be null) ends the wait of Next at once; it must
  // outlive the pool.
  GenerationPool(int workers, const base::StopSignal* stop);
  ~GenerationPool();
  GenerationPool(const GenerationPool&) = delete;
  GenerationPool& operator=(const GenerationPool&) = delete;

  // Starts `job` on a free worker, a new one while fewer than `workers` exist. Call only while
  // free() is true.
  void Submit(size_t tag, Job job);

  // Whether a job submitted now starts at once: fewer than `workers` jobs are running or waiting.
  bool free() const;
  // Submitted jobs whose reply Next has not yet returned.
  size_t pending() const;
  // A reply is waiting for Next.
  bool ready() const;

  // The next finished reply, waiting for one while jobs are running. nullopt when nothing is
  // pending, or as soon as stop is requested (the replies still to come are then dropped).
  std::optional<Done> Next();

 private:
  void Work();

  const size_t workers_;
  const base::StopSignal* const stop_;
  mutable std::mutex mu_;
  std::condition_variable work_;             // a job arrived, or closing
  std::condition_variable done_;             // a reply arrived
  std::deque<std::pair<size_t, Job>> jobs_;  // guarded by mu_
  std::deque<Done> replies_;                 // guarded by mu_
  size_t pending_ = 0;                       // submitted, reply not taken; guarded by mu_
  size_t running_ = 0;                       // taken by a worker, reply not yet in; guarded by mu_
  bool closing_ = false;                     // guarded by mu_
  std::vector<std::thread> threads_;         // processing task only
};

}  // namespace mailer
