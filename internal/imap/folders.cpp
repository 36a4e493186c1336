// ensureFolder: from a configured folder name to the path the server knows, and the folder created
// when it is missing. Gmail gets its own rules; every other server is asked for its hierarchy
// delimiter by a LIST on a short-lived listing task.
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/base/queue.h"
#include "internal/imap/client.h"
#include "internal/imap/recovery.h"
#include "internal/logger/logger.h"

namespace imap {
namespace {

constexpr char kGmailHost[] = "imap.gmail.com";
constexpr std::string_view kGmailSystemPrefix = "[Gmail]/";
constexpr std::string_view kGmailInbox = "INBOX";
// The configured names use "/" between levels, and so does Gmail; a server that names no
// delimiter gets the names as configured.
constexpr char kSlash[] = "/";
constexpr size_t kMailboxQueue = 10;

// Lower case for comparing with ASCII text: A-Z, and the two characters outside ASCII whose lower
// case is an ASCII letter (U+0130 to i, U+212A KELVIN SIGN to k), as a full Unicode lower-casing
// gives them. Every other byte stays, so the result equals an ASCII text exactly when a Unicode
// lower-casing of `s` would.
std::string LowerForComparison(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.substr(i, 2) == "\xC4\xB0") {
      out += 'i';
      ++i;
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at; (at = text.find(from, start)) != std::string_view::npos;
       start = at + from.size()) {
    out.append(text, start, at - start);
    out.append(to);
  }
  out.append(text, start);
  return out;
}

// A refused CREATE is no failure of ensureFolder: servers word "it is there already" in their own
// way, and a folder that really is missing shows when the caller uses it.
void JudgeCreate(bool gmail, const std::string& folderPath, const base::Status& created) {
  if (created) {
    logger::WithField("folderPath", folderPath)
        .Info(gmail
                  ? "ensureFolder: Gmail - Successfully created folder/label or it already existed."
                  : "Successfully created folder or it already existed");
    return;
  }
  // RFC 5530 gives the refusal a code; servers without it are judged by their words.
  const std::string text = LowerForComparison(created.error().message);
  const bool exists = created.error().HasCode("ALREADYEXISTS") ||
                      text.find("already exists") != std::string::npos ||
                      text.find("mailbox exists") != std::string::npos;
  const logger::LogEntry entry =
      logger::WithFields({{"folder", folderPath}, {"error", created.error()}});
  if (exists) {
    entry.Debug(gmail ? "ensureFolder: Gmail - Folder creation failed (likely already exists)."
                      : "Folder creation failed (likely already exists)");
  } else {
    entry.Warn(gmail ? "ensureFolder: Gmail - Folder creation failed (and not 'already exists')"
                     : "Folder creation failed (and not 'already exists')");
  }
}

base::Result<std::string> GmailFolder(Session& session, const std::string& folderName) {
  logger::Debug("ensureFolder: Detected Gmail server. Using Gmail-specific logic.");
  const std::string& folderPath = folderName;
  logger::WithFields(
      {{"folderName", folderName}, {"assumedDelimiter", kSlash}, {"derivedFolderPath", folderPath}})
      .Debug("ensureFolder: Gmail - folder path set");
  // Gmail's own folders cannot be created (CREATE of them is refused), and INBOX always exists.
  if (folderPath.starts_with(kGmailSystemPrefix) || folderPath == kGmailInbox) {
    logger::WithField("folderPath", folderPath)
        .Debug("ensureFolder: Gmail - Skipping CREATE for system folder.");
    return folderPath;
  }
  logger::WithField("folderPath", folderPath)
      .Debug("ensureFolder: Gmail - Attempting to create folder (label).");
  JudgeCreate(/*gmail=*/true, folderPath, session.Create(folderPath));
  return folderPath;
}

// What ensureFolder and its listing task share; each has one writer and one reader.
struct Listing {
  base::BoundedQueue<ListEntry> mailboxes{kMailboxQueue};
  base::BoundedQueue<base::Status> listDone{1};
};

// Ends a LIST that outlasts `limit` by closing the session: the command then fails at once, and
// the connection counts as broken, so that the next ensureConnection opens a new one. (A LIST left
// running would hold the session lock, and its late replies would be read as the next command's.)
class ListWatchdog {
 public:
  ListWatchdog(Session& session, std::chrono::milliseconds limit)
      : thread_([this, &session, limit] {
          // Nothing is ever pushed: the wait ends with Stop (which closes the queue) or the limit.
          if (limit > std::chrono::milliseconds::zero()) {
            (void)stop_.PopUntil(std::chrono::steady_clock::now() + limit);
          } else {
            (void)stop_.Pop();
          }
          if (!settled_.exchange(true)) session.Close();
        }) {}
  ListWatchdog(const ListWatchdog&) = delete;
  ListWatchdog& operator=(const ListWatchdog&) = delete;
  ~ListWatchdog() { Stop(); }

  // Called when the LIST has ended; true when the limit had passed before (the watchdog fired).
  bool Stop() {
    const bool fired = settled_.exchange(true);
    stop_.Close();
    if (thread_.joinable()) thread_.join();
    return fired;
  }

 private:
  base::BoundedQueue<bool> stop_{1};
  std::atomic<bool> settled_{false};  // whoever sets it first decides: the LIST or the limit
  std::thread thread_;                // last: it uses the members above
};

// The listing task: one LIST "" "*", its entries into `listing.mailboxes` as they arrive, its
// result into `listing.listDone`. `session` outlives the task (ensureFolder joins it).
void RunListingTask(Session& session, const std::string& folderName, Listing& listing,
                    std::chrono::milliseconds limit,
                    const std::function<void(std::string_view)>& fault_point) {
  // Closed on every way out, so that ensureFolder's wait for the first entry always ends.
  struct CloseOnExit {
    base::BoundedQueue<ListEntry>& queue;
    ~CloseOnExit() { queue.Close(); }
  } close_mailboxes{listing.mailboxes};
  try {
    logger::Debug("ensureFolder: List goroutine started");
    if (fault_point) fault_point("List goroutine");
    logger::Debug("ensureFolder: List goroutine: Entering select for client.List or timeout");
    ListWatchdog watchdog(session, limit);
    base::Status result = session.List("", "*", [&listing](ListEntry&& entry) {
      // ensureFolder takes the first entry only. Once the queue is full the rest are dropped, so
      // that neither this task nor the reading of the connection ever waits on it, however many
      // mailboxes the server lists.
      (void)listing.mailboxes.TryPush(std::move(entry));
    });
    listing.mailboxes.Close();
    // listDone has one place and this is its only post: it never blocks, also when nobody waits.
    if (watchdog.Stop()) {
      logger::Error("Timeout occurred during client.List operation in goroutine");
      (void)listing.listDone.TryPush(
          base::Error{"client.List timeout after 30 seconds in goroutine"});
    } else {
      (void)listing.listDone.TryPush(std::move(result));
      logger::Debug(
          "ensureFolder: List goroutine: client.List call completed and sent to listDone");
    }
    logger::Debug("ensureFolder: List goroutine finished");
  } catch (...) {
    const std::string panic = CurrentFailure();
    logger::WithFields({{"panic", panic}, {"folderName", folderName}})
        .Error("Panic occurred in ensureFolder's List goroutine");
    // The LIST may have been left half read.
    session.Close();
    (void)listing.listDone.TryPush(base::Error{"panic in List goroutine: " + panic});
  }
}

// Joins the listing task on every way out of ensureFolder. When ensureFolder is left by an
// exception, the session is closed first, so that a LIST still running ends at once.
class TaskJoiner {
 public:
  TaskJoiner(Session& session, std::thread task)
      : session_(session), task_(std::move(task)), exceptions_(std::uncaught_exceptions()) {}
  TaskJoiner(const TaskJoiner&) = delete;
  TaskJoiner& operator=(const TaskJoiner&) = delete;
  ~TaskJoiner() {
    if (std::uncaught_exceptions() > exceptions_) session_.Close();
    if (task_.joinable()) task_.join();
  }

 private:
  Session& session_;
  std::thread task_;
  const int exceptions_;
};

}  // namespace

base::Result<std::string> IMAPClient::ensureFolder(const std::string& folderName) {
  try {
    if (writes_.fault_point) writes_.fault_point("ensureFolder");
    logger::WithField("folderNameInput", folderName)
        .Debug("Ensuring folder exists (ensureFolder start)");
    const std::shared_ptr<Session> session = this->session();
    // The host name alone decides; the port is a setting of its own.
    if (LowerForComparison(config_.Server) == kGmailHost) return GmailFolder(*session, folderName);

    logger::Debug("ensureFolder: Non-Gmail server. Using generic logic.");
    logger::Debug("ensureFolder: Creating channels mailboxes and listDone");
    Listing listing;
    logger::Debug("ensureFolder: Channels created. Attempting to start List goroutine");
    TaskJoiner task(*session, std::thread(RunListingTask, std::ref(*session), std::cref(folderName),
                                          std::ref(listing), writes_.list_limit,
                                          std::cref(writes_.fault_point)));
    logger::Debug("ensureFolder: List goroutine launched.");

    logger::Debug("ensureFolder: Attempting to range over mailboxes channel");
    std::string delimiter;
    // No limit of its own: the queue is closed when the LIST ends, and the listing task's limit
    // ends the LIST.
    if (std::optional<ListEntry> first = listing.mailboxes.Pop()) {
      logger::WithField("mailboxName", first->name)
          .Debug("ensureFolder: Received mailbox from channel");
      delimiter = first->delimiter;
      logger::WithField("delimiter", delimiter)
          .Debug("ensureFolder: Got delimiter from mailbox info");
    } else {
      logger::Debug(
          "ensureFolder: Did not receive any mailboxes from channel (it might have been empty or "
          "closed early).");
    }

    logger::Debug(
        "ensureFolder: Finished ranging over mailboxes. Attempting to read from listDone channel "
        "with timeout");
    std::optional<base::Status> listErr =
        writes_.list_done_limit > std::chrono::milliseconds::zero()
            ? listing.listDone.PopUntil(std::chrono::steady_clock::now() + writes_.list_done_limit)
            : listing.listDone.Pop();
    if (!listErr) {
      logger::Error("ensureFolder: Timeout waiting for listDone channel");
      // The LIST still holds the connection: end it, so that the listing task finishes (its late
      // post stays unread) and the next ensureConnection opens a new connection.
      session->Close();
      return base::Error{"timeout waiting for LIST operation to complete"};
    }
    if (!*listErr) {
      logger::WithError(listErr->error())
          .Error("ensureFolder: Error received from listDone channel");
      return base::Wrap("failed to list mailboxes to determine delimiter", listErr->error());
    }
    logger::Debug("ensureFolder: Successfully read from listDone channel.");

    // A NIL delimiter (RFC 3501 7.2.2: a flat namespace), or no entry at all.
    if (delimiter.empty()) {
      logger::Debug(
          "ensureFolder: Delimiter is still empty after processing listDone and mailboxes.");
      logger::Debug("No delimiter returned by server, using fallback '/'");
      delimiter = std::string(kSlash);
    }
    logger::WithField("delimiter", delimiter).Debug("Determined mailbox delimiter");

    const std::string folderPath =
        delimiter == kSlash ? folderName : ReplaceAll(folderName, kSlash, delimiter);
    logger::WithFields({{"originalFolderName", folderName},
                        {"serverDelimiter", delimiter},
                        {"derivedFolderPath", folderPath}})
        .Debug("Derived folder path using server delimiter");

    logger::WithField("folderPath", folderPath)
        .Debug("Attempting to create folder if it doesn't exist");
    JudgeCreate(/*gmail=*/false, folderPath, session->Create(folderPath));
    return folderPath;
  } catch (...) {
    const std::string panic = CurrentFailure();
    logger::WithFields({{"panic", panic}, {"folderName", folderName}})
        .Error("Panic occurred in ensureFolder");
    // A command may have been cut off halfway: nothing more is read from this connection.
    if (const std::shared_ptr<Session> current = session()) current->Close();
    return base::Error{"panic in ensureFolder: " + panic};
  }
}

}  // namespace imap
