// The one helper of the recovery boundaries of the mailbox writes (ensureFolder, its listing task,
// SaveDraft, MarkAsProcessed): the description of the failure being handled, for their
// "Panic occurred in ..." events and "panic in ...: %v" errors. Call only inside a catch block.
#pragma once

#include <exception>
#include <string>

namespace imap {

inline std::string CurrentFailure() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace imap
