/*
 * Acts as an IMAP client over a blocking TCP socket and parses what the server answers. A command
 * is sent under a fresh tag, and untagged responses are gathered until the line with that tag
 * arrives; the public operations then turn the outcome into a status or a parsed value. Received
 * bytes pass through buffer_, where ReadLine and ReadResponse cut them into responses with
 * literals included, and ParseWireItems turns a response into nested items. Commands run strictly
 * one after another, and those that work on messages open their mailbox first.
 */
#include "testing/imap_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/base/ascii.h"

namespace testsupport {
namespace {

using base::EqualsIgnoreCase;

std::string Errno(std::string_view op) {
  std::string m(op);
  m += ": ";
  m += std::strerror(errno);
  return m;
}

// Backslash, "*" and "}" pass as well, so flags such as \Seen and the leading "*" of an untagged
// response parse as plain atoms.
bool IsAtomChar(char c) {
  // RFC 3501 atom-specials, less "]" which fetch items such as BODY[] carry (handled apart).
  return c != ' ' && c != '(' && c != ')' && c != '{' && c != '"' && c != '\r' && c != '\n' &&
         static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
}

// Accepts unquoted decimal digits that fit 32 bits. Ten digits are enough for 4294967295 and
// cannot overflow the 64-bit sum; 4294967296 also has ten and is turned away by the final
// comparison.
std::optional<uint32_t> Number(const WireItem& item) {
  if (item.kind != WireItem::kAtom || item.text.empty() || item.text.size() > 10) {
    return std::nullopt;
  }
  uint64_t n = 0;
  for (char c : item.text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Folds two kinds of failure into one status: no usable response at all, where the underlying
// error is wrapped, and a completed command the server did not accept, where the message carries
// its tagged line.
base::Status Checked(const base::Result<WireResponse>& r, std::string_view what) {
  if (!r) return base::Wrap(what, r.error());
  if (!r->ok()) return base::Error{std::string(what) + ": " + r->tagged};
  return base::Ok();
}

// "* <n> FETCH (...)": the sequence number and the attribute list.
struct FetchData {
  uint32_t seq = 0;
  // A flat run of name, value, name, value, the layout that Attribute expects.
  std::vector<WireItem> attributes;
};

// "* 3 FETCH (UID 7 FLAGS (\Seen))" gives seq 3 and four attribute items. Other input gives
// nullopt, not an error, because callers run this over all untagged lines and skip those that are
// something else.
std::optional<FetchData> ParseFetch(const std::string& raw) {
  auto items = ParseWireItems(raw);
  if (!items || items->size() != 4 || (*items)[0].text != "*" ||
      !EqualsIgnoreCase((*items)[2].text, "FETCH") || (*items)[3].kind != WireItem::kList) {
    return std::nullopt;
  }
  auto seq = Number((*items)[1]);
  if (!seq) return std::nullopt;
  return FetchData{*seq, std::move((*items)[3].items)};
}

// Steps by two so that a value is never taken for a name; a trailing name without a value is
// ignored. The result points into data and is valid only as long as data is.
const WireItem* Attribute(const FetchData& data, std::string_view name) {
  for (size_t i = 0; i + 1 < data.attributes.size(); i += 2) {
    if (EqualsIgnoreCase(data.attributes[i].text, name)) return &data.attributes[i + 1];
  }
  return nullptr;
}

}  // namespace

// Keeps a stack of open lists, with the top level at the bottom. For "a (b c)" the "(" pushes a
// second level that collects b and c, and the ")" pops it and appends it as one list item after a.
// Quoted strings and literals both become kString items, so callers need not know which form the
// server chose.
base::Result<std::vector<WireItem>> ParseWireItems(std::string_view raw) {
  std::vector<std::vector<WireItem>> stack(1);
  size_t i = 0;
  auto at = [&](size_t pos) { return " at offset " + std::to_string(pos); };
  while (i < raw.size()) {
    char c = raw[i];
    if (c == ' ') {
      ++i;
    } else if (c == '(') {
      stack.emplace_back();
      ++i;
    } else if (c == ')') {
      // Only the top level is left here, so there is no open list to close.
      if (stack.size() == 1) return base::Error{"unbalanced )" + at(i)};
      WireItem list{WireItem::kList, "", std::move(stack.back())};
      stack.pop_back();
      stack.back().push_back(std::move(list));
      ++i;
    } else if (c == '"') {
      std::string text;
      size_t j = i + 1;
      while (true) {
        if (j >= raw.size() || raw[j] == '\r' || raw[j] == '\n') {
          return base::Error{"unterminated quoted string" + at(i)};
        }
        if (raw[j] == '"') break;
        // A backslash is dropped and the character after it is taken as it stands, so an escaped
        // quote does not end the string.
        if (raw[j] == '\\' && j + 1 < raw.size()) ++j;
        text += raw[j++];
      }
      stack.back().push_back(WireItem{WireItem::kString, std::move(text), {}});
      i = j + 1;
    } else if (c == '{') {
      // A literal such as "{5}", CRLF, "hello" is taken by length, never by content, so it may
      // hold quotes, parentheses or line breaks. Parsing resumes right behind its last byte.
      size_t close = raw.find('}', i);
      if (close == std::string_view::npos) return base::Error{"unterminated literal size" + at(i)};
      auto n = TrailingLiteral(raw.substr(i, close - i + 1));
      if (!n) return base::Error{"bad literal size" + at(i)};
      size_t start = close + 1;
      if (raw.substr(start, 2) != "\r\n") return base::Error{"no CRLF after literal size" + at(i)};
      start += 2;
      // The CRLF check above guarantees that start is within raw, so the subtraction cannot wrap
      // around.
      if (raw.size() - start < *n) return base::Error{"short literal" + at(i)};
      stack.back().push_back(WireItem{WireItem::kString, std::string(raw.substr(start, *n)), {}});
      i = start + *n;
    } else if (IsAtomChar(c)) {
      size_t j = i;
      while (j < raw.size() && IsAtomChar(raw[j])) {
        if (raw[j] == '[') {
          // A section such as [HEADER.FIELDS (SUBJECT)] belongs to the atom, spaces and all.
          size_t close = raw.find(']', j);
          if (close == std::string_view::npos) return base::Error{"unterminated [" + at(j)};
          // Scanning goes on after the bracket, so a suffix such as the "<0>" in "BODY[]<0>" stays
          // in the same atom.
          j = close + 1;
        } else {
          ++j;
        }
      }
      stack.back().push_back(WireItem{WireItem::kAtom, std::string(raw.substr(i, j - i)), {}});
      i = j;
    } else {
      return base::Error{"unexpected byte" + at(i)};
    }
  }
  // Each list still open has left one extra level on the stack.
  if (stack.size() != 1) return base::Error{"unclosed ("};
  return std::move(stack.front());
}

// Takes numeric addresses and "localhost" only; other names are not resolved. An IPv6 address may
// come in brackets, so "[::1]" is tried as "::1".
base::Result<WireClient> WireClient::Connect(const std::string& host, int port,
                                             std::chrono::milliseconds timeout) {
  std::string name = host == "localhost" ? "127.0.0.1" : host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  sockaddr_storage storage{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, name.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, name.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return base::Error{"not an IP address: " + host};
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error{Errno("socket")};
  // From here the client owns the descriptor, and the early returns below close it through its
  // destructor.
  WireClient client(fd);
  auto ms = timeout.count();
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. The options are
  // set before connect so that they already cover reading the greeting. A zero timeval means no
  // time limit.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    return base::Error{Errno("connect " + host + ":" + std::to_string(port))};
  }
  // The server speaks first. The greeting has to be consumed here, or it would end up among the
  // untagged responses of the first command.
  auto greeting = client.ReadResponse();
  if (!greeting) return base::Wrap("greeting", greeting.error());
  if (!StartsWith(*greeting, "* OK") && !StartsWith(*greeting, "* PREAUTH")) {
    return base::Error{"unexpected greeting: " + *greeting};
  }
  client.greeting_ = std::move(*greeting);
  return client;
}

// The source is left with -1 so that its destructor does not close the socket now owned here.
// buffer_ moves along because it may hold bytes already received but not yet parsed.
WireClient::WireClient(WireClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      greeting_(std::move(other.greeting_)),
      next_tag_(other.next_tag_) {}

WireClient& WireClient::operator=(WireClient&& other) noexcept {
  // Without this test a self-assignment would close the very connection it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    greeting_ = std::move(other.greeting_);
    next_tag_ = other.next_tag_;
  }
  return *this;
}

WireClient::~WireClient() { Close(); }

// Can be called repeatedly. The -1 is also what the send and read methods test to report a closed
// connection.
void WireClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Builds an IMAP quoted string with a backslash before each quote and backslash, which
// ParseWireItems undoes when reading: a"b becomes "a\"b".
std::string WireClient::Quote(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  q += '"';
  return q;
}

// The counter moves on with each call, so an answer can be matched to its own command.
std::string WireClient::NextTag() { return "W" + std::to_string(next_tag_++); }

// Repeats until everything is out, as send may take only part. MSG_NOSIGNAL makes a broken
// connection return an error instead of raising SIGPIPE.
base::Status WireClient::SendRaw(std::string_view bytes) {
  if (fd_ < 0) return base::Error{"connection closed"};
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error{Errno("send")};
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Returns one line without its line ending and leaves any bytes after it in buffer_ for the next
// read. Buffered lines are handed out before the socket is looked at.
base::Result<std::string> WireClient::ReadLine() {
  size_t scanned = 0;
  while (true) {
    size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // The bytes so far hold no newline, so the next search starts with the newly received ones.
    scanned = buffer_.size();
    if (fd_ < 0) return base::Error{"connection closed"};
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // The receive timeout set in Connect shows up as EAGAIN or EWOULDBLOCK on this blocking
    // socket.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return base::Error{"read: timed out"};
    if (n < 0) return base::Error{Errno("read")};
    if (n == 0) return base::Error{"connection closed"};
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// Reads one complete response, which spans several lines when it has literals. A line ending in
// "{5}" is followed by five bytes of content and then the rest of the line, which may itself
// announce another literal.
base::Result<std::string> WireClient::ReadResponse() {
  auto line = ReadLine();
  if (!line) return line.error();
  std::string raw = std::move(*line);
  // Only the text after the last literal is tested for a new size. Otherwise a literal whose
  // content ends in "{3}", followed by an empty rest, would be mistaken for another announcement.
  size_t segment_start = 0;
  while (auto n = TrailingLiteral(std::string_view(raw).substr(segment_start))) {
    while (buffer_.size() < *n) {
      char chunk[65536];
      ssize_t got = fd_ < 0 ? 0 : ::recv(fd_, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return base::Error{"read: timed out"};
      }
      if (got < 0) return base::Error{Errno("read")};
      if (got == 0) return base::Error{"connection closed"};
      buffer_.append(chunk, static_cast<size_t>(got));
    }
    // ReadLine removed this line ending, and ParseWireItems requires it between the size and the
    // content.
    raw += "\r\n";
    raw.append(buffer_, 0, *n);
    buffer_.erase(0, *n);
    segment_start = raw.size();
    auto rest = ReadLine();
    if (!rest) return rest.error();
    raw += *rest;
  }
  return raw;
}

// Takes a response that may already be partly filled, so that CommandWithLiteral can pass on the
// untagged lines it met while waiting to send its literal.
base::Result<WireResponse> WireClient::ReadUntilTagged(const std::string& tag,
                                                       WireResponse response) {
  while (true) {
    auto raw = ReadResponse();
    if (!raw) return raw.error();
    // The space is part of the comparison, so the tag W1 does not match a line tagged W12.
    if (StartsWith(*raw, tag + " ")) {
      response.tagged = std::move(*raw);
      std::string_view rest = std::string_view(response.tagged).substr(tag.size() + 1);
      // The status is the first word after the tag: "W3 OK done" gives "OK".
      response.status = std::string(rest.substr(0, rest.find(' ')));
      return response;
    }
    // A "+" means that the server is waiting for more input. Nothing more will be sent for this
    // command, so reading on would only run into the timeout.
    if (StartsWith(*raw, "+")) return base::Error{"unexpected continuation request: " + *raw};
    response.untagged.push_back(std::move(*raw));
  }
}

base::Result<WireResponse> WireClient::Command(std::string_view text) {
  std::string tag = NextTag();
  std::string line = tag + " " + std::string(text) + "\r\n";
  if (auto s = SendRaw(line); !s) return s.error();
  return ReadUntilTagged(tag, {});
}

// Sends the line up to the literal's byte count, waits for the server's "+", and only then sends
// the content. Untagged responses arriving in between are kept in the result.
base::Result<WireResponse> WireClient::CommandWithLiteral(std::string_view prefix,
                                                          std::string_view literal,
                                                          std::string_view suffix) {
  std::string tag = NextTag();
  std::string line =
      tag + " " + std::string(prefix) + " {" + std::to_string(literal.size()) + "}\r\n";
  if (auto s = SendRaw(line); !s) return s.error();
  WireResponse response;
  while (true) {
    auto raw = ReadResponse();
    if (!raw) return raw.error();
    if (StartsWith(*raw, "+")) break;
    if (StartsWith(*raw, tag + " ")) {
      // Refused before the literal (RFC 3501 7.5): the command is over.
      response.tagged = std::move(*raw);
      std::string_view rest = std::string_view(response.tagged).substr(tag.size() + 1);
      response.status = std::string(rest.substr(0, rest.find(' ')));
      return response;
    }
    response.untagged.push_back(std::move(*raw));
  }
  // The final CRLF ends the command line and is not counted in the announced literal size.
  std::string tail = std::string(literal) + std::string(suffix) + "\r\n";
  if (auto s = SendRaw(tail); !s) return s.error();
  return ReadUntilTagged(tag, std::move(response));
}

base::Status WireClient::Login(const std::string& user, const std::string& password) {
  return Checked(Command("LOGIN " + Quote(user) + " " + Quote(password)), "LOGIN");
}

// The socket is closed whether or not the server agreed, so commands after this fail with
// "connection closed".
base::Status WireClient::Logout() {
  auto r = Command("LOGOUT");
  base::Status s = Checked(r, "LOGOUT");
  Close();
  return s;
}

base::Result<std::vector<std::string>> WireClient::Capabilities() {
  auto r = Command("CAPABILITY");
  if (auto s = Checked(r, "CAPABILITY"); !s) return s.error();
  for (const std::string& line : r->untagged) {
    if (!StartsWith(line, "* CAPABILITY ")) continue;
    auto items = ParseWireItems(line);
    if (!items) return base::Wrap("CAPABILITY", items.error());
    std::vector<std::string> caps;
    // Items 0 and 1 are "*" and "CAPABILITY" themselves.
    for (size_t i = 2; i < items->size(); ++i) caps.push_back((*items)[i].text);
    return caps;
  }
  return base::Error{"CAPABILITY: no untagged CAPABILITY response"};
}

base::Status WireClient::Create(const std::string& mailbox) {
  return Checked(Command("CREATE " + Quote(mailbox)), "CREATE " + mailbox);
}

// Opens a mailbox with the given verb, SELECT or EXAMINE, and returns its message count: "* 5
// EXISTS" gives 5. Lines that do not parse are passed over, since untagged responses can carry
// free text that does not fit the item syntax.
base::Result<uint32_t> WireClient::Open(const std::string& verb, const std::string& mailbox) {
  auto r = Command(verb + " " + Quote(mailbox));
  if (auto s = Checked(r, verb + " " + mailbox); !s) return s.error();
  for (const std::string& line : r->untagged) {
    auto items = ParseWireItems(line);
    if (items && items->size() == 3 && EqualsIgnoreCase((*items)[2].text, "EXISTS")) {
      if (auto n = Number((*items)[1])) return *n;
    }
  }
  return base::Error{verb + " " + mailbox + ": no EXISTS response"};
}

base::Result<uint32_t> WireClient::Select(const std::string& mailbox) {
  return Open("SELECT", mailbox);
}

// Sends the message as a literal and returns the UID the server gave it, taken from the response
// code in the tagged line. With no flags the command carries an empty list, "()".
base::Result<uint32_t> WireClient::Append(const std::string& mailbox,
                                          const std::vector<std::string>& flags,
                                          std::string_view message) {
  std::string flag_list;
  for (const std::string& f : flags) {
    if (!flag_list.empty()) flag_list += ' ';
    flag_list += f;
  }
  auto r = CommandWithLiteral("APPEND " + Quote(mailbox) + " (" + flag_list + ")", message);
  if (auto s = Checked(r, "APPEND " + mailbox); !s) return s.error();
  // "<tag> OK [APPENDUID <uidvalidity> <uid>] ..." (RFC 4315).
  size_t code = r->tagged.find("[APPENDUID ");
  if (code != std::string::npos) {
    // Cuts out what lies between the brackets: "[APPENDUID 9 42]" parses as three items, and the
    // last one, 42, is the UID.
    auto items = ParseWireItems(r->tagged.substr(code + 1, r->tagged.find(']', code) - code - 1));
    if (items && items->size() == 3) {
      if (auto uid = Number((*items)[2])) return *uid;
    }
  }
  // The server has already answered OK at this point, so this error means that the UID is unknown,
  // not that the message was refused.
  return base::Error{"APPEND " + mailbox + ": no APPENDUID in " + r->tagged};
}

// Uses EXAMINE, which opens the mailbox read-only, so looking at the flags does not change them.
base::Result<std::vector<MessageFlags>> WireClient::FetchFlags(const std::string& mailbox) {
  auto exists = Open("EXAMINE", mailbox);
  if (!exists) return exists.error();
  std::vector<MessageFlags> out;
  // In an empty mailbox "1:*" refers to no message and a server may reject it, so the command is
  // not sent.
  if (*exists == 0) return out;
  auto r = Command("FETCH 1:* (UID FLAGS)");
  if (auto s = Checked(r, "FETCH"); !s) return s.error();
  for (const std::string& line : r->untagged) {
    auto data = ParseFetch(line);
    if (!data) continue;
    const WireItem* uid = Attribute(*data, "UID");
    const WireItem* flags = Attribute(*data, "FLAGS");
    if (uid == nullptr || flags == nullptr || !Number(*uid)) continue;
    MessageFlags m{data->seq, *Number(*uid), {}};
    for (const WireItem& f : flags->items) {
      // \Recent is managed by the server and depends on the session, so it is left out of the
      // flags compared by callers.
      if (!EqualsIgnoreCase(f.text, "\\Recent")) m.flags.push_back(f.text);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The numbers returned are UIDs with by_uid and sequence numbers otherwise. criteria goes into the
// command unchanged, so the caller does any quoting. No match gives an empty vector, not an error.
base::Result<std::vector<uint32_t>> WireClient::Search(const std::string& mailbox,
                                                       std::string_view criteria, bool by_uid) {
  auto exists = Open("EXAMINE", mailbox);
  if (!exists) return exists.error();
  auto r = Command(std::string(by_uid ? "UID SEARCH " : "SEARCH ") + std::string(criteria));
  if (auto s = Checked(r, "SEARCH"); !s) return s.error();
  std::vector<uint32_t> out;
  for (const std::string& line : r->untagged) {
    if (!StartsWith(line, "* SEARCH")) continue;
    auto items = ParseWireItems(line);
    if (!items) return base::Wrap("SEARCH", items.error());
    for (size_t i = 2; i < items->size(); ++i) {
      if (auto n = Number((*items)[i])) out.push_back(*n);
    }
  }
  return out;
}

base::Result<std::string> WireClient::FetchRaw(const std::string& mailbox, uint32_t uid) {
  auto exists = Open("EXAMINE", mailbox);
  if (!exists) return exists.error();
  // PEEK keeps the fetch from setting \Seen. The server names the item BODY[] in its answer, which
  // is why that is the name looked up below.
  auto r = Command("UID FETCH " + std::to_string(uid) + " BODY.PEEK[]");
  if (auto s = Checked(r, "FETCH"); !s) return s.error();
  for (const std::string& line : r->untagged) {
    auto data = ParseFetch(line);
    if (!data) continue;
    const WireItem* got_uid = Attribute(*data, "UID");
    const WireItem* body = Attribute(*data, "BODY[]");
    // A server may send FETCH data for other messages at any time, so the UID is compared. An
    // unreadable UID gives nullopt, which is unequal to every number and is skipped too.
    if (got_uid == nullptr || Number(*got_uid) != uid || body == nullptr) continue;
    return body->IsNil() ? std::string() : body->text;
  }
  return base::Error{"no message with UID " + std::to_string(uid) + " in " + mailbox};
}

base::Result<std::vector<MailboxEntry>> WireClient::ListMailboxes() {
  auto r = Command("LIST \"\" \"*\"");
  if (auto s = Checked(r, "LIST"); !s) return s.error();
  std::vector<MailboxEntry> out;
  for (const std::string& line : r->untagged) {
    if (!StartsWith(line, "* LIST ")) continue;
    auto items = ParseWireItems(line);
    if (!items) return base::Wrap("LIST", items.error());
    // The five items are "*", "LIST", the attribute list, the delimiter and the name.
    if (items->size() != 5 || (*items)[2].kind != WireItem::kList) {
      return base::Error{"LIST: unexpected response " + line};
    }
    MailboxEntry e;
    for (const WireItem& a : (*items)[2].items) e.attributes.push_back(a.text);
    // NIL means that the server has no hierarchy delimiter, and the field then keeps its initial
    // value.
    if (!(*items)[3].IsNil()) e.delimiter = (*items)[3].text;
    e.name = (*items)[4].text;
    out.push_back(std::move(e));
  }
  return out;
}

// Uses SELECT where the reading methods use EXAMINE, because flags cannot be changed in a mailbox
// opened read-only. change is sent as given, for example "+FLAGS (\Seen)".
base::Status WireClient::Store(const std::string& mailbox, uint32_t uid, std::string_view change) {
  if (auto s = Select(mailbox); !s) return s.error();
  return Checked(Command("UID STORE " + std::to_string(uid) + " " + std::string(change)), "STORE");
}

// Returns the size announced at the end of a line: both "{12}" and the non-synchronizing form
// "{12+}" give 12. Empty braces, other characters and more than twelve digits give nullopt, so the
// line counts as ordinary text.
std::optional<size_t> TrailingLiteral(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  size_t n = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

}  // namespace testsupport
