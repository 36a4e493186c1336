// Folder resolution, internal to the imap folder: from a configured folder name ("/" between
// levels) to the path the server knows, the folder created when it is missing. IMAPClient's
// ensureFolder runs it on its current connection; tests run it on a session of their own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/imap/session.h"

namespace imap {

// The wire path of `folderName` on the server `server` (imap.server): Gmail's rules for Gmail,
// else the hierarchy delimiter of the first entry of LIST "" "*", which must end within
// `list_limit` (zero: no limit of its own). Then CREATE of that path; a refused CREATE is only
// logged. `session` must be logged in; the selection stays as it is. Runs every command on the
// calling thread.
// Errors (and no path): "failed to list mailboxes to determine delimiter: %v" (a refused or
// broken LIST; "client.List timeout after 30 seconds in goroutine" when it ran out of time;
// "panic in List goroutine: %v" for an unexpected failure while listing), "panic in
// ensureFolder: %v" (an unexpected failure elsewhere). After a LIST that ran out of time or an
// unexpected failure the session is closed, so that the next operation opens a new connection.
base::Result<std::string> ensureFolderOn(Session& session, std::string_view server,
                                         const std::string& folderName,
                                         std::chrono::milliseconds list_limit);

}  // namespace imap
