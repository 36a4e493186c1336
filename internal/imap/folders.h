// Folder resolution, internal to the imap folder: from a configured folder name ("/" between
// levels, or a special-use name such as "\Drafts") to the path the server knows, the folder
// created when it is missing. What a connection has taught (its personal namespace, its
// delimiter, the paths resolved) is kept in a FolderMemory that lives as long as the connection:
// IMAPClient keeps one beside its current connection and starts afresh when that is replaced;
// tests run it on a session of their own. One thread at a time per memory.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/imap/session.h"

namespace imap {

// The folder layout of one connection's server, learnt once, and the paths resolved on it.
struct FolderMemory {
  bool layout_known = false;
  std::string prefix;     // the personal namespace's prefix ("INBOX." on Courier); may be empty
  std::string delimiter;  // the hierarchy delimiter; "/" when the server names none
  std::map<std::string, std::string> paths;  // configured name -> path on the wire
};

// The path for `folderName` in a personal namespace with `prefix` and `delimiter` (a non-empty
// delimiter; "/" for a flat namespace): every "/" becomes the delimiter, and the prefix goes in
// front unless the name is INBOX (any case) or already starts with the prefix (the INBOX part of
// it compared in any case, as INBOX is).
std::string DeriveFolderPath(std::string_view folderName, std::string_view prefix,
                             std::string_view delimiter);

// The RFC 6154 attribute `folderName` stands for when it is exactly one of them, in any case
// ("\drafts" gives "\Drafts"); nullopt for an ordinary name.
std::optional<std::string> SpecialUseName(std::string_view folderName);

// The wire path of `folderName` on the server `server` (imap.server), remembered in `memory`:
// - a remembered path is returned at once, with no command;
// - a special-use name: the folder the server marks with that attribute (LIST "" "*" RETURN
//   (SPECIAL-USE) where it has SPECIAL-USE, else the attributes of LIST "" "*"); none is created;
// - Gmail: the name as it is, CREATE unless it is one of Gmail's own folders;
// - any other server: the delimiter and personal prefix of NAMESPACE (where the server has it),
//   else the delimiter of LIST "" "", learnt once per memory; then a LIST of the exact path, and
//   CREATE only when that shows no selectable folder. A refused CREATE is only logged (a warning
//   unless the server says the folder exists), and its path is not remembered.
// Each LIST must end within `list_limit` (zero: no limit of its own). `session` must be logged
// in; the selection stays as it is. Runs every command on the calling thread.
// Errors (and no path): "failed to list mailboxes to determine delimiter: %v" (NAMESPACE and
// LIST "" "" failed or broke; "client.List timeout after 30 seconds in goroutine" when the LIST
// ran out of time), "failed to list folder %s: %v" (the LIST of the exact path),
// "failed to list folders with special use %s: %v", "no folder with special use %s",
// "panic in ensureFolder: %v" (an unexpected failure). After a LIST that ran out of time or an
// unexpected failure the session is closed, so that the next operation opens a new connection.
// `remembered`, when given, is set to whether the path came from `memory` without a command.
base::Result<std::string> ensureFolderOn(Session& session, FolderMemory& memory,
                                         std::string_view server, const std::string& folderName,
                                         std::chrono::milliseconds list_limit,
                                         bool* remembered = nullptr);

// Where a folder is, or would be, without anything created: its wire path and whether the server
// has it now.
struct FolderCheck {
  std::string path;
  bool exists = false;
};

// The dry run of ensureFolderOn: the same rules and commands (the special-use lookup, Gmail's
// names, the layout learnt once per memory and the LIST of the exact path) but no CREATE, and no
// path remembered, since a missing folder may be created by the service later. A special-use name
// the server marks on no folder is an error, as for ensureFolderOn; the other errors are its too.
base::Result<FolderCheck> checkFolderOn(Session& session, FolderMemory& memory,
                                        std::string_view server, const std::string& folderName,
                                        std::chrono::milliseconds list_limit);

// Whether a command on a folder failed because the folder is not there (any more), so that its
// path must be resolved again: a refusal with [TRYCREATE] (RFC 3501) or [NONEXISTENT]
// (RFC 5530), or, for a path that was remembered rather than just looked up, a refusal with no
// code at all (Dovecot refuses SELECT of a deleted folder with a bare NO).
bool IsMissingFolder(const base::Error& error, bool remembered);

}  // namespace imap
