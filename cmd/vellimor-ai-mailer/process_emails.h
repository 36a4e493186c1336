// processEmails: one processing cycle. Every unread message of the watched folder gets a reply
// written, stored as a draft, and is then moved out of the inbox; the steps' order, what a failure
// of each means and what is counted are fixed here, the work itself is done by the mailbox, context
// and reply components. Runs on the processing task; returns nothing and never ends the process.
//
// A template over the three components so that the cycle's rules can be tested with fakes; the
// service instantiates it with imap::IMAPClient, fetcher::Fetcher and ai::AI (see app.cpp).
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "internal/base/progress.h"
#include "internal/logger/logger.h"

namespace mailer {

template <typename Mailbox, typename ContextSource, typename Replier>
void processEmails(Mailbox& imapClient, ContextSource& fetcher, Replier& aiProcessor,
                   const config::Config& cfg) {
  logger::Debug("Starting email processing cycle");

  auto fetched = imapClient.FetchUnprocessedEmails();
  base::RecordProgress();
  if (!fetched) {
    logger::WithError(fetched.error()).Error("Failed to fetch emails");
    return;
  }
  const auto& emails = *fetched;
  logger::WithField("emailCount", emails.size()).Debug("Fetched unprocessed emails");
  if (emails.empty()) {
    logger::Debug("No new emails to process");
    return;
  }

  // Fetched once per cycle, and only when there is mail to answer; every message of the cycle
  // gets the same pages.
  logger::WithField("urlCount", cfg.Context.URLs.size())
      .Debug("Fetching context from configured URLs");
  auto context = fetcher.FetchAllURLs(cfg.Context.URLs);
  base::RecordProgress();
  if (!context) {
    logger::WithError(context.error()).Error("Failed to fetch context content");
    return;
  }
  const auto& contextContent = *context;
  logger::WithField("contextCount", contextContent.size())
      .Debug("Successfully fetched context content");

  // Each message counts exactly once: as processed when all three steps succeed, otherwise as an
  // error at the first step that fails, after which the next message is taken.
  int64_t processedCount = 0;
  int64_t errorCount = 0;
  for (const auto& email : emails) {
    logger::WithFields({{"subject", email.Subject}, {"from", email.From}, {"messageId", email.ID}})
        .Info("Processing email");

    auto response = aiProcessor.GenerateReply(email.Body, contextContent);
    base::RecordProgress();
    if (!response) {
      logger::WithFields({{"subject", email.Subject}, {"error", response.error()}})
          .Error("Failed to generate reply");
      ++errorCount;
      continue;
    }
    logger::WithField("responseLength", response->size()).Debug("Generated AI response");

    auto saved = imapClient.SaveDraft(email, *response);
    base::RecordProgress();
    if (!saved) {
      logger::WithFields({{"subject", email.Subject}, {"error", saved.error()}})
          .Error("Failed to save draft");
      ++errorCount;
      continue;
    }
    logger::Debug("Saved response as draft");

    auto marked = imapClient.MarkAsProcessed(email);
    base::RecordProgress();
    if (!marked) {
      logger::WithFields({{"subject", email.Subject}, {"error", marked.error()}})
          .Error("Failed to mark email as processed");
      ++errorCount;
      continue;
    }
    logger::WithFields({{"subject", email.Subject}, {"from", email.From}})
        .Info("Successfully processed email");
    ++processedCount;
  }

  logger::WithFields({{"totalEmails", emails.size()},
                      {"processed", processedCount},
                      {"errors", errorCount}})
      .Info("Completed email processing cycle");
}

}  // namespace mailer
