// WireClient: a small blocking IMAP4rev1 client over plain TCP, written apart from the service's
// IMAP layer so that tests can seed and inspect mailboxes without trusting the code under test.
// One owner, one thread at a time. Every call that waits is bounded by the socket timeout given
// to Connect. A NO or BAD from the server is an Error naming the command and carrying the tagged
// line; Command() alone hands the status back instead. Mailbox names go on the wire as given (a
// quoted string): pass names in modified UTF-7 yourself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace testsupport {

// One parsed element of a response: an atom (NIL, numbers, flags such as \Seen, fetch item names
// such as BODY[] with their section), a string (quoted or literal, unescaped), or a list.
struct WireItem {
  enum Kind { kAtom, kString, kList };
  Kind kind = kAtom;
  std::string text;             // atom or string contents
  std::vector<WireItem> items;  // list elements

  bool IsNil() const { return kind == kAtom && text == "NIL"; }
  bool operator==(const WireItem&) const = default;
};

// Parses the elements of `raw` (a response without its final CRLF, literals inline as
// "{n}\r\n" + n bytes). Fails on an unbalanced list or quote or a short literal.
base::Result<std::vector<WireItem>> ParseWireItems(std::string_view raw);

// The size of the literal announced at the end of `line` ("{12}", or the LITERAL+ form "{12+}");
// nullopt when the line does not end with one.
std::optional<size_t> TrailingLiteral(std::string_view line);

struct WireResponse {
  std::vector<std::string> untagged;  // responses before the tagged one, literals inline
  std::string tagged;                 // the tagged line, without CRLF
  std::string status;                 // "OK", "NO" or "BAD"
  bool ok() const { return status == "OK"; }
};

struct MessageFlags {
  uint32_t seq = 0;
  uint32_t uid = 0;
  // As the server wrote them, e.g. "\Seen"; without \Recent, which only tells which session
  // saw the message first.
  std::vector<std::string> flags;
};

struct MailboxEntry {
  std::vector<std::string> attributes;  // e.g. "\HasNoChildren"
  std::string delimiter;                // empty for NIL
  std::string name;                     // as on the wire (modified UTF-7)
};

class WireClient {
 public:
  // Connects to an IPv4 or IPv6 literal (or "localhost") and reads the greeting, which must be
  // "* OK" or "* PREAUTH".
  static base::Result<WireClient> Connect(
      const std::string& host, int port,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));

  WireClient(WireClient&& other) noexcept;
  WireClient& operator=(WireClient&& other) noexcept;
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;
  ~WireClient();

  const std::string& greeting() const { return greeting_; }

  // Sends "<tag> <text>\r\n" and reads up to the tagged reply; fails only when the connection
  // breaks or a continuation request arrives.
  base::Result<WireResponse> Command(std::string_view text);
  // Sends "<tag> <prefix> {n}", waits for the continuation, then the literal and `suffix`. A
  // tagged reply instead of the continuation ends the command.
  base::Result<WireResponse> CommandWithLiteral(std::string_view prefix, std::string_view literal,
                                                std::string_view suffix = "");

  base::Status Login(const std::string& user, const std::string& password);
  base::Status Logout();
  // The capability list (CAPABILITY command), in the server's order.
  base::Result<std::vector<std::string>> Capabilities();
  base::Status Create(const std::string& mailbox);
  // SELECT; returns the EXISTS count.
  base::Result<uint32_t> Select(const std::string& mailbox);
  // APPEND with a synchronising literal; returns the UID from APPENDUID (fails without it).
  base::Result<uint32_t> Append(const std::string& mailbox, const std::vector<std::string>& flags,
                                std::string_view message);
  // The following open the mailbox with EXAMINE, so they change nothing (no \Recent, no \Seen).
  base::Result<std::vector<MessageFlags>> FetchFlags(const std::string& mailbox);
  // UID SEARCH (by_uid) or SEARCH with `criteria`, e.g. "UNSEEN" or "HEADER Message-ID <a@b>".
  base::Result<std::vector<uint32_t>> Search(const std::string& mailbox, std::string_view criteria,
                                             bool by_uid = true);
  // BODY.PEEK[] of the message with `uid`, byte for byte.
  base::Result<std::string> FetchRaw(const std::string& mailbox, uint32_t uid);
  // LIST "" "*".
  base::Result<std::vector<MailboxEntry>> ListMailboxes();
  // SELECT, then "UID STORE <uid> <change>", e.g. change = "+FLAGS (\Seen)".
  base::Status Store(const std::string& mailbox, uint32_t uid, std::string_view change);

  // Raw access for tests of connection handling.
  base::Status SendRaw(std::string_view bytes);
  // The next response (literals inline, without the final CRLF); fails at end of stream with
  // "connection closed".
  base::Result<std::string> ReadResponse();
  void Close();

  // `s` as an IMAP quoted string.
  static std::string Quote(std::string_view s);

 private:
  explicit WireClient(int fd) : fd_(fd) {}
  std::string NextTag();
  base::Result<WireResponse> ReadUntilTagged(const std::string& tag, WireResponse response);
  base::Result<uint32_t> Open(const std::string& verb, const std::string& mailbox);
  base::Result<std::string> ReadLine();

  int fd_ = -1;
  std::string buffer_;  // received bytes not yet consumed
  std::string greeting_;
  int next_tag_ = 1;
};

}  // namespace testsupport
