// Header fields written for a message this service composes (RFC 5322 2.2, RFC 2047): a value
// outside ASCII goes out as UTF-8 encoded-words, and every field is folded so that its lines stay
// within 78 characters where the value gives a place to fold. Pure functions, any thread; they
// never fail. The inverse is mime::ReadHeader (unfolding) followed by mime::DecodeWords.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mime {

// The longest header line these functions write where they can choose (RFC 5322 2.1.1).
inline constexpr std::size_t kFoldedLineLimit = 78;

// "<name>: <value>" without a final CR LF, for an unstructured value (Subject): lines joined by
// CR LF + blank. A value of printable ASCII, blanks and tabs is written as it is, folded before
// a blank where a line would pass 78 characters (a run of more than 78 characters without a blank
// stays on one line; a value that would leave a line over 998 octets is encoded as below). Any
// other value (bytes above 0x7F, control characters, or text that reads as an encoded-word "=?")
// becomes a sequence of "=?UTF-8?B?...?=" words of whole characters, each at most 75 characters,
// one per line. `value` must not hold CR or LF; `name` is ASCII. Unfolding and DecodeWords give
// `value` back exactly, but for the blanks at either end of a value written as it is, which
// ReadHeader trims as every reader does.
std::string WriteUnstructuredField(std::string_view name, std::string_view value);

// "<name>: <value>" folded before blanks as WriteUnstructuredField folds ASCII text, never
// encoded, for a structured field where an encoded-word is not allowed (In-Reply-To, References:
// msg-ids); the bytes of `value` are written as they are.
std::string WriteFoldedField(std::string_view name, std::string_view value);

// As WriteUnstructuredField, for an address field (From, To) holding one address: a display name
// before "<addr>" is written as WriteUnstructuredField writes text, the address itself (the whole
// value when there is no "<") as it is, since an encoded-word is not allowed inside one (RFC 2047
// 5).
std::string WriteAddressField(std::string_view name, std::string_view value);

}  // namespace mime
