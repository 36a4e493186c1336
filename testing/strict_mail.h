// A strict reader of the messages this service stores: what a server that refuses 8-bit mail
// (Cyrus with reject8bit), a mail reader and Python's standard `email` package all accept. Tests
// run every draft they look at through it, and decode the body before they compare its HTML.
// Functions of the test process, any thread; CheckStrictMessage starts /usr/bin/python3 (Debian's,
// installed by scripts/setup) with the message on its standard input. Failures are values.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace testsupport {

// Ok when `raw` (a whole message) passes every check; else an error naming the first fault:
//   "bare LF at offset N" / "bare CR at offset N"   a line break that is not CR LF
//   "line N has M octets (over 998)"
//   "header line N has M characters (over 78)": "<line>"
//   "header line N has a byte outside ASCII: 0xXX"
//   "no Date field", "no From field", "no MIME-Version field", "MIME-Version is not 1.0: ..."
//   "no Content-Type field", "unreadable Content-Type ...", "unreadable header: ..."
//   "body has 8-bit bytes without a Content-Transfer-Encoding that allows them (...)"
//   "quoted-printable body line N has M characters (over 76)"
//   "python email: <defects>"   the defects of the parsed message, its parts and header values
//   "python3: ..."              the checker could not run
base::Status CheckStrictMessage(std::string_view raw);

// The body of a single-part message after its Content-Transfer-Encoding is undone (identity,
// quoted-printable or base64), as a reader shows it. Errors: an unreadable header, a multipart
// message, an encoding that is not one of those three.
base::Result<std::string> DecodedBody(std::string_view raw);

// The value of the first `name` field of `raw`'s header, unfolded and with its RFC 2047 words
// decoded (UTF-8 and Latin-1): what a reader shows. Errors: an unreadable header, no such field.
base::Result<std::string> DecodedField(std::string_view raw, std::string_view name);

}  // namespace testsupport
