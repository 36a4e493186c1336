// Mailbox names on the wire: modified UTF-7 (RFC 3501 section 5.1.3). The command writer encodes
// the names this program sends; the LIST interpreter decodes the names a server reports. Pure
// functions over bytes, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace imap {

// Modified UTF-7 (RFC 3501 5.1.3): printable ASCII as itself, "&" as "&-", every other run of
// characters as "&" + modified base64 of UTF-16BE + "-". A name equal to INBOX in any letter
// case becomes "INBOX". Bytes that are not valid UTF-8 are taken as U+FFFD.
std::string EncodeMailboxName(std::string_view utf8);
// The reverse; fails with "imap: invalid modified UTF-7 mailbox name" for text that no encoder
// produces (raw 8-bit bytes, an unterminated or bad base64 run, unpaired surrogates).
base::Result<std::string> DecodeMailboxName(std::string_view mutf7);

}  // namespace imap
