// ensureFolder: from a configured folder name to the path the server knows, and the folder created
// when it is missing. Gmail gets its own rules; every other server is asked for its hierarchy
// delimiter by a LIST, under a time limit of its own.
#include "internal/imap/folders.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The delimiter of the first entry of LIST "" "*" (empty for NIL), or nullopt when the server
// listed nothing. Only the first entry counts; the others are passed over as they are read, so
// that a server with thousands of mailboxes costs no memory. This step has a recovery boundary of
// its own: an unexpected failure while listing is a failed listing.
base::Result<std::optional<std::string>> ListDelimiter(Session& session,
                                                       const std::string& folderName,
                                                       std::chrono::milliseconds limit) {
  try {
    logger::Debug("ensureFolder: Listing mailboxes to learn the hierarchy delimiter");
    std::optional<std::string> delimiter;
    base::Status listed = session.List(
        "", "*",
        [&delimiter](ListEntry&& entry) {
          if (delimiter) return;
          logger::WithField("mailboxName", entry.name)
              .Debug("ensureFolder: Received mailbox from LIST");
          delimiter = std::move(entry.delimiter);
          logger::WithField("delimiter", *delimiter)
              .Debug("ensureFolder: Got delimiter from mailbox info");
        },
        limit);
    if (!delimiter) logger::Debug("ensureFolder: LIST returned no mailbox");
    if (!listed && listed.error().IsTimeout()) {
      // The transport has closed the connection: its state after a cut-off LIST is unknown.
      logger::Error("Timeout occurred during client.List operation in goroutine");
      return base::MakeError(base::ErrorKind::kTimeout,
                             "client.List timeout after 30 seconds in goroutine");
    }
    if (!listed) return listed.error();
    logger::Debug("ensureFolder: LIST completed");
    return delimiter;
  } catch (...) {
    const std::string panic = CurrentFailure();
    logger::WithFields({{"panic", panic}, {"folderName", folderName}})
        .Error("Panic occurred in ensureFolder's List goroutine");
    // The LIST may have been left half read.
    session.Close();
    return base::Error{"panic in List goroutine: " + panic};
  }
}

}  // namespace

base::Result<std::string> ensureFolderOn(Session& session, std::string_view server,
                                         const std::string& folderName,
                                         std::chrono::milliseconds list_limit) {
  try {
    logger::WithField("folderNameInput", folderName)
        .Debug("Ensuring folder exists (ensureFolder start)");
    // The host name alone decides; the port is a setting of its own.
    if (LowerForComparison(server) == kGmailHost) return GmailFolder(session, folderName);

    logger::Debug("ensureFolder: Non-Gmail server. Using generic logic.");
    base::Result<std::optional<std::string>> listed =
        ListDelimiter(session, folderName, list_limit);
    if (!listed) {
      logger::WithError(listed.error()).Error("ensureFolder: Error received from listDone channel");
      return base::Wrap("failed to list mailboxes to determine delimiter", listed.error());
    }

    // A NIL delimiter (RFC 3501 7.2.2: a flat namespace), or no entry at all.
    std::string delimiter = listed->value_or(std::string());
    if (delimiter.empty()) {
      logger::Debug("ensureFolder: Delimiter is still empty after the LIST.");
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
    JudgeCreate(/*gmail=*/false, folderPath, session.Create(folderPath));
    return folderPath;
  } catch (...) {
    const std::string panic = CurrentFailure();
    logger::WithFields({{"panic", panic}, {"folderName", folderName}})
        .Error("Panic occurred in ensureFolder");
    // A command may have been cut off halfway: nothing more is read from this connection.
    session.Close();
    return base::Error{"panic in ensureFolder: " + panic};
  }
}

base::Result<std::string> IMAPClient::ensureFolder(const std::string& folderName) {
  return ensureFolderOn(*session(), config_.Server, folderName, limits_.list);
}

base::Result<std::string> IMAPClient::ensureTargetFolder(const std::string& folderName,
                                                         std::string_view role) {
  base::Result<std::string> folder = ensureFolder(folderName);
  if (folder) return folder;
  return base::Rephrase(folder.error(), "failed to ensure " + std::string(role) + " folder: " +
                                            folderName + ", error: " + folder.error().message);
}

}  // namespace imap
