// processEmails: one processing cycle. Every unread message of the watched folder gets a reply
// written, stored as a draft, and is then moved out of the inbox; the steps' order, what a failure
// of each means and what is counted are fixed here, the work itself is done by the mailbox, context
// and reply components. The messages are taken a batch at a time (imap.fetch_batch_bytes of
// message bytes), each batch fetched and answered before the next, so that memory is bounded by a
// batch. Up to ai.concurrency replies of a batch are generated at the same time on worker threads
// (generation_pool.h); the mailbox stays on the processing task, which saves each draft as its
// reply is ready and marks the batch's answered messages together once its drafts are saved (one
// STORE and one MOVE for the set). A message that already has a draft is only marked; one whose
// draft saving or marking keeps failing is postponed (postponements.h). With
// filters.skip_automated, automated mail is passed over untouched; ai.max_replies_per_day caps the
// replies of a local day (reply_policy.h). Runs on the processing task and never ends the process;
// returns what the cycle did (CycleOutcome), and so whether it went without error. With `stop`
// requested, a cycle that generates in parallel stops waiting at once: the replies still running
// are dropped, their messages stay unread, and the cycle counts as not complete.
//
// A template over the three components so that the cycle's rules can be tested with fakes; the
// service instantiates it with imap::IMAPClient, fetcher::Fetcher and ai::AI (see app.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "cmd/vellimor-ai-mailer/generation_pool.h"
#include "cmd/vellimor-ai-mailer/postponements.h"
#include "cmd/vellimor-ai-mailer/reply_policy.h"
#include "config/config.h"
#include "internal/base/progress.h"
#include "internal/base/stop_signal.h"
#include "internal/logger/logger.h"

namespace mailer {

// What one cycle did, for the service's metrics and its exit status after a single cycle.
struct CycleOutcome {
  // False when the cycle ended early: the listing, the context pages, the draft folder or the
  // bodies of a batch failed (each logged as an error).
  bool complete = true;
  int64_t totalEmails = 0;  // unread messages listed
  int64_t processed = 0;    // answered (or found answered) and moved
  // The messages that failed, by the step that failed: the reply, saving the draft, marking.
  int64_t failedGenerate = 0;
  int64_t failedSave = 0;
  int64_t failedMark = 0;
  // Tokens the model's answers reported during the cycle.
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;

  int64_t errors() const { return failedGenerate + failedSave + failedMark; }
  // The cycle had no error: the inbox could be read and, when it held unread mail, the context
  // pages, the draft folder and every message's steps worked (a postponed message is not tried,
  // so it is no error of this cycle). `-once` exits with status 1 otherwise.
  bool ok() const { return complete && errors() == 0; }
};

// The batch limit when imap.fetch_batch_bytes is zero: 32 MiB of message bytes.
inline constexpr int64_t kDefaultFetchBatchBytes = 32 << 20;

// The most model calls of a cycle in flight at once (ai.concurrency is capped to it).
inline constexpr int kMaxConcurrency = 16;

// ai.concurrency as used: zero or negative means 1, more than kMaxConcurrency means that.
inline int effectiveConcurrency(int64_t configured) {
  if (configured < 1) return 1;
  return configured > kMaxConcurrency ? kMaxConcurrency : static_cast<int>(configured);
}

// Splits `emails` in order into batches whose sizes add up to at most `limit` bytes; a message
// larger than `limit` forms a batch alone.
template <typename EmailT>
std::vector<std::vector<EmailT>> splitIntoBatches(std::vector<EmailT> emails, int64_t limit) {
  std::vector<std::vector<EmailT>> batches;
  uint64_t bytes = 0;
  for (EmailT& e : emails) {
    if (batches.empty() || (!batches.back().empty() && bytes + e.Size > uint64_t(limit))) {
      batches.emplace_back();
      bytes = 0;
    }
    bytes += e.Size;
    batches.back().push_back(std::move(e));
  }
  return batches;
}

// The Replier's counters() (ai::Counters) give the tokens its answers reported, which the cycle
// adds to its totals.
template <typename Mailbox, typename ContextSource, typename Replier>
CycleOutcome processEmails(Mailbox& imapClient, ContextSource& fetcher, Replier& aiProcessor,
                           const config::Config& cfg, Postponements& postponements,
                           ReplyPolicy& policy, const base::StopSignal* stop = nullptr) {
  logger::Debug("Starting email processing cycle");
  CycleOutcome outcome;

  // What every unread message is; the bodies come a batch at a time further down.
  auto fetched = imapClient.ListUnprocessedEmails();
  base::RecordProgress();
  if (!fetched) {
    logger::WithError(fetched.error()).Error("Failed to fetch emails");
    outcome.complete = false;
    return outcome;
  }
  const size_t totalEmails = fetched->size();
  outcome.totalEmails = static_cast<int64_t>(totalEmails);
  logger::WithField("emailCount", totalEmails).Debug("Fetched unprocessed emails");
  // Automated mail is left as it is, decided on the listing alone: its body is never fetched.
  const int64_t skippedCount =
      cfg.Filters.SkipAutomated ? SkipAutomatedEmails(*fetched, policy) : 0;
  const auto logTotals = [&] {
    logger::WithFields({{"totalEmails", totalEmails},
                        {"processed", outcome.processed},
                        {"errors", outcome.errors()},
                        {"skipped", skippedCount},
                        {"promptTokens", outcome.promptTokens},
                        {"completionTokens", outcome.completionTokens}})
        .Info("Completed email processing cycle");
  };
  if (fetched->empty()) {
    if (skippedCount > 0) {
      logTotals();
    } else {
      logger::Debug("No new emails to process");
    }
    return outcome;
  }

  // Fetched once per cycle, and only when there is mail to answer; every message of the cycle
  // gets the same pages.
  logger::WithField("urlCount", cfg.Context.URLs.size())
      .Debug("Fetching context from configured URLs");
  auto context = fetcher.FetchAllURLs(cfg.Context.URLs);
  base::RecordProgress();
  if (!context) {
    logger::WithError(context.error()).Error("Failed to fetch context content");
    outcome.complete = false;
    return outcome;
  }
  const auto& contextContent = *context;
  logger::WithField("contextCount", contextContent.size())
      .Debug("Successfully fetched context content");

  postponements.BeginCycle();
  const int64_t limit =
      cfg.IMAP.FetchBatchBytes > 0 ? cfg.IMAP.FetchBatchBytes : kDefaultFetchBatchBytes;

  // The tokens of the cycle are what the replier's totals grow by until its end.
  const auto tokensBefore = aiProcessor.counters();
  // Each message counts exactly once: as processed when all steps succeed, otherwise as an error
  // at the first step that fails, after which the next message is taken. A batch that cannot be
  // handled leaves the rest of the cycle out (outcome.complete false).
  bool handled_any = false;  // totals are written once a batch got as far as its messages
  const auto failed = [&postponements](const auto& email) {
    const Postponements::Decision d = postponements.Failed(email.ID);
    if (d.wait_cycles > 0) {
      logger::WithFields({{"messageId", email.ID},
                          {"failures", d.failures},
                          {"nextAttemptInCycles", d.wait_cycles}})
          .Warn("Postponing email after repeated failures");
    }
  };

  // ai.max_replies_per_day: once reached, the messages still to answer stay unread until the next
  // local day.
  // `inFlight`: replies being generated, which count against the day once they are in.
  const auto replyAllowed = [&policy](int64_t inFlight = 0) {
    const ReplyPolicy::Allowance a = policy.MayReply(inFlight);
    if (a.first_refusal) {
      logger::WithField("limit", policy.limit()).Warn("Daily reply limit reached");
    }
    return a.allowed;
  };

  const auto logStart = [](const auto& email) {
    logger::WithFields({{"subject", email.Subject}, {"from", email.From}, {"messageId", email.ID}})
        .Info("Processing email");
  };
  // The last step: the batch's messages whose draft is there, moved out of the inbox together,
  // and each counted.
  const auto markProcessed = [&](const auto& emails) {
    if (emails.empty()) return;
    auto marked = imapClient.MarkBatchAsProcessed(emails);
    base::RecordProgress();
    for (size_t i = 0; i < emails.size(); ++i) {
      const auto& email = emails[i];
      if (!marked[i]) {
        logger::WithFields({{"subject", email.Subject}, {"error", marked[i].error()}})
            .Error("Failed to mark email as processed");
        ++outcome.failedMark;
        failed(email);
        continue;
      }
      logger::WithFields({{"subject", email.Subject},
                          {"from", email.From},
                          {"messageId", email.ID},
                          {"draftBox", cfg.IMAP.DraftBox},
                          {"processedBox", cfg.IMAP.ProcessedBox}})
          .Info("Successfully processed email");
      postponements.Succeeded(email.ID);
      ++outcome.processed;
    }
  };

  const int concurrency = effectiveConcurrency(cfg.AI.Concurrency);
  bool stopped = false;

  for (auto& batch : splitIntoBatches(std::move(*fetched), limit)) {
    std::erase_if(batch, [&postponements](const auto& email) {
      if (postponements.Due(email.ID)) return false;
      logger::WithField("messageId", email.ID).Debug("Email postponed after repeated failures");
      return true;
    });
    if (batch.empty()) continue;

    // A message whose draft is already there (stored by an earlier try whose answer was lost, or
    // by another instance) only needs marking. The lookup also tells, before any model call,
    // whether drafts can be stored at all.
    auto answered = imapClient.FindAnsweredEmails(batch);
    base::RecordProgress();
    if (!answered) {
      logger::WithFields({{"draftBox", cfg.IMAP.DraftBox}, {"error", answered.error()}})
          .Error("Draft folder cannot be used");
      outcome.complete = false;
      break;
    }
    const std::set<std::string> hasDraft(answered->begin(), answered->end());

    // Only the messages still to answer need their bytes.
    std::remove_reference_t<decltype(batch)> toAnswer;
    std::remove_reference_t<decltype(batch)> toMark;
    for (auto& email : batch) (hasDraft.contains(email.ID) ? toMark : toAnswer).push_back(email);
    batch.clear();
    if (!toAnswer.empty() && !replyAllowed()) toAnswer.clear();
    auto bodies = imapClient.FetchBodies(toAnswer);
    base::RecordProgress();
    if (!bodies) {
      logger::WithError(bodies.error()).Error("Failed to fetch emails");
      outcome.complete = false;
      break;
    }
    handled_any = true;

    // The messages to move at the end of the batch: those with a draft, found or saved.
    std::remove_reference_t<decltype(batch)> toMove;
    for (auto& email : toMark) {
      logStart(email);
      logger::WithFields({{"messageId", email.ID}, {"draftBox", cfg.IMAP.DraftBox}})
          .Info("Draft already exists for email");
      toMove.push_back(std::move(email));
    }

    // A reply that is in: its draft saved on this task, the message kept for the move.
    const auto replied = [&](auto& email, auto& response) {
      if (!response) {
        logger::WithFields({{"subject", email.Subject}, {"error", response.error()}})
            .Error("Failed to generate reply");
        ++outcome.failedGenerate;
        return;
      }
      logger::WithField("responseLength", response->size()).Debug("Generated AI response");
      policy.Replied();  // a failed reply is not counted against the day

      auto saved = imapClient.SaveDraft(email, *response);
      base::RecordProgress();
      if (!saved) {
        logger::WithFields({{"subject", email.Subject}, {"error", saved.error()}})
            .Error("Failed to save draft");
        ++outcome.failedSave;
        failed(email);
        return;
      }
      logger::Debug("Saved response as draft");
      email.Body.clear();  // only the move is left; the bytes are not needed any more
      toMove.push_back(std::move(email));
    };

    if (concurrency == 1) {
      for (auto& email : toAnswer) {
        if (!replyAllowed()) break;
        logStart(email);
        auto response = aiProcessor.GenerateReply(email.Body, contextContent);
        base::RecordProgress();
        replied(email, response);
      }
    } else {
      // The calls run on the pool's threads; whatever touches the mailbox or the counts stays
      // here. A message is started (and logged) only when a worker is free, so that its events
      // stay together.
      GenerationPool pool(concurrency, stop);
      size_t next = 0;
      bool capped = false;
      const auto stopping = [stop] { return stop != nullptr && stop->Requested(); };
      for (;;) {
        while (!capped && next < toAnswer.size() && pool.free() && !pool.ready() && !stopping()) {
          if (!replyAllowed(static_cast<int64_t>(pool.pending()))) {
            capped = true;
            break;
          }
          const auto& email = toAnswer[next];
          logStart(email);
          pool.Submit(next, [&aiProcessor, &email, &contextContent] {
            return GenerationPool::Reply(aiProcessor.GenerateReply(email.Body, contextContent));
          });
          ++next;
        }
        std::optional<GenerationPool::Done> done = pool.Next();
        if (!done) {
          stopped = stopping();
          break;
        }
        base::RecordProgress();
        replied(toAnswer[done->tag], done->reply);
      }
      if (stopped) {
        logger::WithField("abandoned", pool.pending())
            .Info("Shutting down: replies still being generated are dropped");
      }
    }
    if (stopped) {
      outcome.complete = false;
      break;
    }
    markProcessed(toMove);
  }
  outcome.promptTokens = aiProcessor.counters().prompt_tokens - tokensBefore.prompt_tokens;
  outcome.completionTokens =
      aiProcessor.counters().completion_tokens - tokensBefore.completion_tokens;
  if (!handled_any && skippedCount == 0) return outcome;
  logTotals();
  return outcome;
}

}  // namespace mailer
