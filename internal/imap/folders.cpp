// ensureFolder: from a configured folder name to the path the server knows, and the folder created
// when it is missing. Gmail gets its own rules; every other server is asked once per connection
// for its personal namespace (or its hierarchy delimiter), and each folder is looked up by a LIST
// of its exact path before anything is created. Every LIST runs under a time limit of its own.
#include "internal/imap/folders.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/ascii.h"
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
// way, and a folder that really is missing shows when the caller uses it. True when the folder is
// there: created, or said to exist.
bool JudgeCreate(bool gmail, const std::string& folderPath, const base::Status& created) {
  if (created) {
    logger::WithField("folderPath", folderPath)
        .Info(gmail
                  ? "ensureFolder: Gmail - Successfully created folder/label or it already existed."
                  : "Successfully created folder or it already existed");
    return true;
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
  return exists;
}

constexpr std::array<std::string_view, 7> kSpecialUses = {
    "\\Drafts", "\\Archive", "\\Sent", "\\Trash", "\\Junk", "\\All", "\\Flagged"};

bool HasAttribute(const ListEntry& entry, std::string_view attribute) {
  return std::any_of(entry.attributes.begin(), entry.attributes.end(),
                     [&](const std::string& a) { return base::EqualsIgnoreCase(a, attribute); });
}

// A folder one can SELECT and APPEND to: not a mere level of the hierarchy (RFC 3501 \Noselect)
// nor a name listed only because something below it exists (RFC 5258 \NonExistent).
bool Selectable(const ListEntry& entry) {
  return !HasAttribute(entry, "\\Noselect") && !HasAttribute(entry, "\\NonExistent");
}

// A LIST under the time limit. The time-out text is the one every caller has reported since the
// listing ran on a task of its own.
base::Status TimedList(Session& session, const std::string& pattern,
                       const Session::ListHandler& on_entry, std::chrono::milliseconds limit,
                       std::string_view return_options = {}) {
  base::Status listed = session.List("", pattern, on_entry, limit, return_options);
  if (!listed && listed.error().IsTimeout()) {
    // The transport has closed the connection: its state after a cut-off LIST is unknown.
    logger::Error("Timeout occurred during client.List operation in goroutine");
    return base::MakeError(base::ErrorKind::kTimeout,
                           "client.List timeout after 30 seconds in goroutine");
  }
  return listed;
}

base::Result<std::string> GmailFolder(Session& session, const std::string& folderName,
                                      bool& remember) {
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
  remember = JudgeCreate(/*gmail=*/true, folderPath, session.Create(folderPath));
  return folderPath;
}

// The folder the server marks with `use`. Servers with SPECIAL-USE may leave the attribute out of
// a plain LIST (RFC 6154 says they need not send it unless asked), so they are asked for it.
base::Result<std::string> SpecialUseFolder(Session& session, const std::string& use,
                                           std::chrono::milliseconds limit) {
  logger::WithField("specialUse", use).Debug("ensureFolder: Looking up folder by special use");
  std::optional<std::string> found;
  const bool ask = session.HasCapability("SPECIAL-USE");
  base::Status listed = TimedList(
      session, "*",
      [&](ListEntry&& entry) {
        if (!found && HasAttribute(entry, use) && Selectable(entry)) found = std::move(entry.name);
      },
      limit, ask ? "(SPECIAL-USE)" : "");
  if (!listed) return base::Wrap("failed to list folders with special use " + use, listed.error());
  if (!found) return base::Error{"no folder with special use " + use};
  logger::WithFields({{"specialUse", use}, {"folderPath", *found}})
      .Debug("ensureFolder: Found folder by special use");
  return *found;
}

// The personal namespace's prefix and delimiter (RFC 2342), else the delimiter of LIST "" ""
// (RFC 3501 6.3.8: the hierarchy delimiter and the root). A NAMESPACE that is refused or cannot
// be read falls back to the LIST; a broken connection does not.
base::Status LearnLayout(Session& session, FolderMemory& memory, std::chrono::milliseconds limit) {
  std::optional<std::string> delimiter;
  std::string prefix;
  if (session.HasCapability("NAMESPACE")) {
    logger::Debug("ensureFolder: Asking for the personal namespace");
    base::Result<std::vector<Namespace>> personal = session.Namespaces();
    if (personal && !personal->empty()) {
      prefix = personal->front().prefix;
      delimiter = personal->front().delimiter;
      logger::WithFields({{"prefix", prefix}, {"delimiter", *delimiter}})
          .Debug("ensureFolder: Personal namespace");
    } else if (!personal && !session.usable()) {
      return base::Wrap("failed to list mailboxes to determine delimiter", personal.error());
    } else {
      logger::WithError(personal ? base::Error{"no personal namespace"} : personal.error())
          .Debug("ensureFolder: No personal namespace, listing the root instead");
    }
  }
  if (!delimiter) {
    logger::Debug("ensureFolder: Listing mailboxes to learn the hierarchy delimiter");
    base::Status listed = TimedList(
        session, "",
        [&delimiter](ListEntry&& entry) {
          if (delimiter) return;
          logger::WithField("mailboxName", entry.name)
              .Debug("ensureFolder: Received mailbox from LIST");
          delimiter = std::move(entry.delimiter);
          logger::WithField("delimiter", *delimiter)
              .Debug("ensureFolder: Got delimiter from mailbox info");
        },
        limit);
    if (!listed) {
      logger::WithError(listed.error()).Error("ensureFolder: Error received from listDone channel");
      return base::Wrap("failed to list mailboxes to determine delimiter", listed.error());
    }
    logger::Debug("ensureFolder: LIST completed");
  }
  // A NIL delimiter (RFC 3501 7.2.2: a flat namespace), or no entry at all.
  if (!delimiter || delimiter->empty()) {
    logger::Debug("ensureFolder: Delimiter is still empty after the LIST.");
    logger::Debug("No delimiter returned by server, using fallback '/'");
    delimiter = std::string(kSlash);
  }
  memory.layout_known = true;
  memory.prefix = std::move(prefix);
  memory.delimiter = std::move(*delimiter);
  return base::Ok();
}

// Whether the server lists `folderPath` itself as a folder one can select.
base::Result<bool> FolderListed(Session& session, const std::string& folderPath,
                                std::chrono::milliseconds limit) {
  bool listed_itself = false;
  // The path is the pattern: a name holding "*" or "%" may list others too, hence the comparison.
  base::Status listed = TimedList(
      session, folderPath,
      [&](ListEntry&& entry) {
        if (entry.name == folderPath && Selectable(entry)) listed_itself = true;
      },
      limit);
  if (!listed) return base::Wrap("failed to list folder " + folderPath, listed.error());
  return listed_itself;
}

// The path of `folderName` on a server other than Gmail, and whether the server lists it as a
// folder one can select; nothing is created.
base::Result<FolderCheck> LookUpGenericFolder(Session& session, FolderMemory& memory,
                                              const std::string& folderName,
                                              std::chrono::milliseconds limit) {
  logger::Debug("ensureFolder: Non-Gmail server. Using generic logic.");
  if (!memory.layout_known) {
    if (base::Status learnt = LearnLayout(session, memory, limit); !learnt) return learnt.error();
  }
  logger::WithField("delimiter", memory.delimiter).Debug("Determined mailbox delimiter");

  FolderCheck found{DeriveFolderPath(folderName, memory.prefix, memory.delimiter)};
  logger::WithFields({{"originalFolderName", folderName},
                      {"serverDelimiter", memory.delimiter},
                      {"derivedFolderPath", found.path}})
      .Debug("Derived folder path using server delimiter");
  // RFC 3501 5.1: INBOX always exists and cannot be created.
  if (base::EqualsIgnoreCase(found.path, kGmailInbox)) {
    found.exists = true;
    return found;
  }
  base::Result<bool> exists = FolderListed(session, found.path, limit);
  if (!exists) return exists.error();
  found.exists = *exists;
  if (found.exists) {
    logger::WithField("folderPath", found.path).Debug("ensureFolder: Folder exists");
  }
  return found;
}

// `remember` is cleared when the path may name no folder yet.
base::Result<std::string> GenericFolder(Session& session, FolderMemory& memory,
                                        const std::string& folderName,
                                        std::chrono::milliseconds limit, bool& remember) {
  base::Result<FolderCheck> found = LookUpGenericFolder(session, memory, folderName, limit);
  if (!found) return found.error();
  if (found->exists) return std::move(found->path);
  const std::string& folderPath = found->path;
  logger::WithField("folderPath", folderPath)
      .Debug("Attempting to create folder if it doesn't exist");
  // A folder that could not be created is not remembered: the next call looks and tries again.
  remember = JudgeCreate(/*gmail=*/false, folderPath, session.Create(folderPath));
  return folderPath;
}

// For a catch block of the resolution: logs the unexpected failure being handled and closes the
// session, since a command may have been cut off halfway and nothing more may be read from it.
base::Error Panicked(Session& session, const std::string& folderName) {
  const std::string panic = CurrentFailure();
  logger::WithFields({{"panic", panic}, {"folderName", folderName}})
      .Error("Panic occurred in ensureFolder");
  session.Close();
  return base::Error{"panic in ensureFolder: " + panic};
}

}  // namespace

std::string DeriveFolderPath(std::string_view folderName, std::string_view prefix,
                             std::string_view delimiter) {
  std::string path =
      delimiter == kSlash ? std::string(folderName) : ReplaceAll(folderName, kSlash, delimiter);
  if (prefix.empty() || base::EqualsIgnoreCase(path, kGmailInbox)) return path;
  // "INBOX" in a prefix is the INBOX, whose name is the same in any case (RFC 3501 5.1).
  const size_t inbox = prefix.starts_with(kGmailInbox) ? kGmailInbox.size() : 0;
  const bool prefixed =
      path.size() >= prefix.size() &&
      base::EqualsIgnoreCase(std::string_view(path).substr(0, inbox), prefix.substr(0, inbox)) &&
      std::string_view(path).substr(inbox, prefix.size() - inbox) == prefix.substr(inbox);
  return prefixed ? path : std::string(prefix) + path;
}

std::optional<std::string> SpecialUseName(std::string_view folderName) {
  for (std::string_view use : kSpecialUses) {
    if (base::EqualsIgnoreCase(folderName, use)) return std::string(use);
  }
  return std::nullopt;
}

bool IsMissingFolder(const base::Error& error, bool remembered) {
  if (error.HasCode("TRYCREATE") || error.HasCode("NONEXISTENT")) return true;
  return remembered && error.IsRefused() && error.code.empty();
}

base::Result<std::string> ensureFolderOn(Session& session, FolderMemory& memory,
                                         std::string_view server, const std::string& folderName,
                                         std::chrono::milliseconds list_limit, bool* remembered) {
  if (remembered) *remembered = false;
  try {
    logger::WithField("folderNameInput", folderName)
        .Debug("Ensuring folder exists (ensureFolder start)");
    if (auto known = memory.paths.find(folderName); known != memory.paths.end()) {
      logger::WithField("folderPath", known->second)
          .Debug("ensureFolder: Folder already resolved on this connection");
      if (remembered) *remembered = true;
      return known->second;
    }
    base::Result<std::string> path = base::Error{""};
    bool remember = true;
    if (std::optional<std::string> use = SpecialUseName(folderName)) {
      path = SpecialUseFolder(session, *use, list_limit);
    } else if (LowerForComparison(server) == kGmailHost) {
      // The host name alone decides; the port is a setting of its own.
      path = GmailFolder(session, folderName, remember);
    } else {
      path = GenericFolder(session, memory, folderName, list_limit, remember);
    }
    if (!path) return path.error();
    if (remember) memory.paths[folderName] = *path;
    return path;
  } catch (...) {
    return Panicked(session, folderName);
  }
}

base::Result<FolderCheck> checkFolderOn(Session& session, FolderMemory& memory,
                                        std::string_view server, const std::string& folderName,
                                        std::chrono::milliseconds list_limit) {
  try {
    if (std::optional<std::string> use = SpecialUseName(folderName)) {
      base::Result<std::string> path = SpecialUseFolder(session, *use, list_limit);
      if (!path) return path.error();
      return FolderCheck{std::move(*path), true};
    }
    if (LowerForComparison(server) == kGmailHost) {
      // The same rules as GmailFolder: the name as it is; Gmail's own folders are always there,
      // any other label is there when LIST shows it.
      FolderCheck found{folderName, true};
      if (folderName.starts_with(kGmailSystemPrefix) || folderName == kGmailInbox) return found;
      base::Result<bool> listed = FolderListed(session, folderName, list_limit);
      if (!listed) return listed.error();
      found.exists = *listed;
      return found;
    }
    return LookUpGenericFolder(session, memory, folderName, list_limit);
  } catch (...) {
    return Panicked(session, folderName);
  }
}

std::shared_ptr<Session> IMAPClient::sessionWithFolderMemory() {
  const std::shared_ptr<Session> current = session();
  // What the last connection taught does not hold for a new one (a server restarted with
  // another set-up, a fail-over to another host).
  if (folders_session_.lock() != current) {
    folders_ = FolderMemory();
    folders_session_ = current;
  }
  return current;
}

base::Result<FolderCheck> IMAPClient::CheckTargetFolder(const std::string& folderName) {
  const std::shared_ptr<Session> current = sessionWithFolderMemory();
  return checkFolderOn(*current, folders_, config_.Server, folderName, limits_.list);
}

base::Result<std::string> IMAPClient::ensureFolder(const std::string& folderName,
                                                   bool* remembered) {
  const std::shared_ptr<Session> current = sessionWithFolderMemory();
  return ensureFolderOn(*current, folders_, config_.Server, folderName, limits_.list, remembered);
}

base::Result<std::string> IMAPClient::resolveTargetFolderAgain(const std::string& folderName,
                                                               std::string_view role,
                                                               const std::string& stalePath,
                                                               const base::Error& refusal) {
  logger::WithFields({{"folder", stalePath}, {"error", refusal}})
      .Info("Folder is missing on the server, resolving it again");
  folders_.paths.erase(folderName);
  return ensureTargetFolder(folderName, role);
}

base::Status IMAPClient::onTargetFolder(
    const std::string& folderName, std::string_view role,
    const std::function<base::Status(const std::string& path)>& op) {
  bool remembered = false;
  base::Result<std::string> folder = ensureTargetFolder(folderName, role, &remembered);
  if (!folder) return folder.error();
  base::Status done = op(*folder);
  // Deleted or renamed by a person since it was resolved: once more, with a fresh look.
  if (done || !IsMissingFolder(done.error(), remembered)) return done;
  folder = resolveTargetFolderAgain(folderName, role, *folder, done.error());
  if (!folder) return folder.error();
  return op(*folder);
}

base::Result<std::string> IMAPClient::ensureTargetFolder(const std::string& folderName,
                                                         std::string_view role, bool* remembered) {
  base::Result<std::string> folder = ensureFolder(folderName, remembered);
  if (folder) return folder;
  return base::Rephrase(folder.error(), "failed to ensure " + std::string(role) + " folder: " +
                                            folderName + ", error: " + folder.error().message);
}

}  // namespace imap
