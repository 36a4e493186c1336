// vellimor-demo: shows the service doing its job with nothing configured by the user. It starts a
// throwaway Dovecot on 127.0.0.1 with sample mail, a local context page and, unless
// OPENROUTER_API_KEY is set, a stand-in chat-completions server (no model runs); writes a
// configuration, runs the real program until its first processing cycle completes, stops it with
// SIGTERM and prints the drafts, the processed folder and what is left in the inbox.
//
// Usage: vellimor-demo [--keep] [PATH-OF-vellimor-ai-mailer]
//
// Every process it starts (Dovecot, the service) and every server thread is owned by an object
// whose destructor ends it, so each way out, a failure or Ctrl-C included, cleans up. Exit status
// 0 when the cycle answered every unread message and the shutdown was orderly, 1 otherwise.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/mime/charset.h"
#include "internal/mime/header.h"
#include "internal/mime/media_type.h"
#include "internal/mime/rfc2047.h"
#include "internal/mime/transfer.h"
#include "testing/chat_server.h"
#include "testing/dovecot.h"
#include "testing/http_server.h"
#include "testing/imap_wire.h"
#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::DovecotServer;
using testsupport::Stream;
using testsupport::WireClient;

// Bounds the wait for the first processing cycle. RunDemo's timeout message spells the figure out
// as 120 s, so the two have to be changed together.
constexpr auto kCycleLimit = 120s;
// Time the service gets between SIGTERM and its exit. The problem text in RunDemo repeats it as 30
// s.
constexpr auto kShutdownLimit = 30s;
constexpr std::string_view kProgram = "vellimor-ai-mailer";

// ---------------------------------------------------------------------------------------------
// Output

void Say(const std::string& text) { std::cout << text << std::endl; }

// Title and rule together fill 70 columns: "Log" is 3 characters and gets 67 equal signs. The
// comparison comes before the subtraction because both sides are unsigned, and a title of more
// than 70 characters would otherwise ask for a gigantic string.
void Section(const std::string& title) {
  std::cout << "\n=== " << title << " "
            << std::string(title.size() < 70 ? 70 - title.size() : 0, '=') << std::endl;
}

// ---------------------------------------------------------------------------------------------
// Signals: SIGINT, SIGTERM and SIGHUP are blocked from the start (before any server thread
// exists) and only polled, so that Ctrl-C unwinds through the destructors instead of leaving
// Dovecot and the service behind. Children get a clean signal mask from their spawners.

sigset_t StopSignals() {
  // main blocks exactly this set and Interrupted polls it. The two must agree, since a signal that
  // is polled for but not blocked would take its default action and end the process before any
  // destructor ran.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Taking a pending signal consumes it, so a second poll would find nothing. The static flag
// latches the first hit and makes every later call return true as well.
bool Interrupted() {
  static bool seen = false;
  if (seen) return true;
  sigset_t set = StopSignals();
  // A zero timeout turns the wait into a poll. With nothing pending sigtimedwait returns -1, and
  // with Ctrl-C pending it returns the signal number, so only a positive result counts.
  timespec zero{0, 0};
  seen = sigtimedwait(&set, nullptr, &zero) > 0;
  return seen;
}

// ---------------------------------------------------------------------------------------------
// The scratch directory with the configuration and the log

class ScratchDir {
 public:
  static base::Result<ScratchDir> Make() {
    // mkdtemp replaces the six X characters in place, which is why this is a mutable string handed
    // over through data() and why the same string is the finished path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellimor-demo-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return base::Error{"mkdtemp " + tmpl + " failed"};
    return ScratchDir(tmpl);
  }
  // Emptying the source's path leaves one owner, so the moved-from object's destructor removes
  // nothing. The keep mark is not carried over: Keep has to be called on the object in its final
  // place, as RunDemo does.
  ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // Removes the whole tree unless the path was moved away or Keep was called. Removal errors land
  // in ec and are dropped, because a destructor has nobody to report them to.
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty() && !keep_) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void Keep() { keep_ = true; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
  bool keep_ = false;
};

base::Status WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // Closing before the check forces the buffered text out, so a full disk shows up in the stream
  // state. Testing right after the insertion could still report success.
  out.close();
  if (!out) return base::Error{"cannot write " + path};
  return base::Ok();
}

// A file that cannot be opened yields an empty string. The callers use this for log tails inside
// failure reports, where an absent log should not hide the actual failure.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------------------------
// Sample mail

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs of 0 or 1 byte. The loop
  // leaves 0, 1 or 2 bytes over: 5 bytes make one full group, i ends at 3, and 3 + 2 == 5 selects
  // the two-byte branch.
  for (; i + 2 < data.size(); i += 3) {
    // The casts matter for bytes from 0x80 up: where char is signed they would turn negative,
    // spread ones over the upper bits and produce an index far outside the alphabet.
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  if (i + 1 == data.size()) {
    // One byte left over gives two digits and two pad signs. "M" is 0x4D, so v is 0x4D0000, the
    // top six bits are 19 (T), the next six are 16 (Q), and the result is "TQ==".
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    // Two bytes left over give three digits and one pad sign: "Ma" becomes "TWE=".
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  // RFC 2045 6.8: lines of at most 76 characters.
  std::string wrapped;
  // Every piece, the last and shorter one included, ends in CRLF. Samples depends on that, as it
  // puts the closing boundary directly behind the encoded data and a boundary must start a line.
  // 100 digits become lines of 76 and 24; empty input stays empty.
  for (size_t at = 0; at < out.size(); at += 76) wrapped += out.substr(at, 76) + "\r\n";
  return wrapped;
}

// The flags do double duty. They are what the message is appended with, and an empty list marks it
// as unread, meaning RunDemo expects an answer to it.
struct Sample {
  std::string label;
  std::vector<std::string> flags;
  std::string raw;
};

// The order is part of the contract: RunDemo takes the last element as the one already-read
// message and expects it alone to remain in INBOX. New unread samples therefore go before it, and
// a second flagged one would break that check.
std::vector<Sample> Samples() {
  // Kept apart from the message text because it has to pass through Base64 before it can stand in
  // the attachment part.
  const std::string pdf =
      "%PDF-1.4\n% vellimor demo attachment\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
  return {
      {"English, plain text",
       {},
       "From: Ann Example <ann@example.org>\r\n"
       "To: Alice <alice@example.test>\r\n"
       "Subject: Opening hours on Saturday\r\n"
       "Date: Mon, 03 Mar 2025 09:12:00 +0100\r\n"
       "Message-ID: <demo-english@example.org>\r\n"
       "MIME-Version: 1.0\r\n"
       "Content-Type: text/plain; charset=UTF-8\r\n"
       "\r\n"
       "Hello,\r\n"
       "\r\n"
       "are you open on Saturdays, and do I need an appointment?\r\n"
       "\r\n"
       "Thanks,\r\n"
       "Ann\r\n"},
      {"German, plain text (UTF-8)",
       {},
       "From: Bernd Beispiel <bernd@example.de>\r\n"
       "To: Alice <alice@example.test>\r\n"
       "Subject: Frage zur Rechnung\r\n"
       "Date: Mon, 03 Mar 2025 10:30:00 +0100\r\n"
       "Message-ID: <demo-german@example.de>\r\n"
       "MIME-Version: 1.0\r\n"
       "Content-Type: text/plain; charset=UTF-8\r\n"
       "Content-Transfer-Encoding: 8bit\r\n"
       "\r\n"
       "Guten Tag,\r\n"
       "\r\n"
       "ich habe eine Frage zu meiner Rechnung: die Summe ist nicht die, die ich erwartet\r\n"
       "habe. K\u00f6nnen Sie mir das bitte erkl\u00e4ren?\r\n"
       "\r\n"
       "Mit freundlichen Gr\u00fc\u00dfen\r\n"
       "Bernd Beispiel\r\n"},
      {"English, with a PDF attachment",
       {},
       "From: Carol Client <carol@example.com>\r\n"
       "Reply-To: Accounts <accounts@example.com>\r\n"
       "To: Alice <alice@example.test>\r\n"
       "Subject: Invoice 2025-031 attached\r\n"
       "Date: Mon, 03 Mar 2025 11:05:00 +0100\r\n"
       "Message-ID: <demo-attachment@example.com>\r\n"
       "MIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"demo-mixed\"\r\n"
       "\r\n"
       "This is a multi-part message in MIME format.\r\n"
       "--demo-mixed\r\n"
       "Content-Type: text/plain; charset=UTF-8\r\n"
       "\r\n"
       "Hi,\r\n"
       "\r\n"
       "please find the invoice for March attached. Could you confirm that the\r\n"
       "delivery address on it is correct?\r\n"
       "\r\n"
       "Best regards,\r\n"
       "Carol\r\n"
       "--demo-mixed\r\n"
       "Content-Type: application/pdf; name=\"invoice-2025-031.pdf\"\r\n"
       "Content-Disposition: attachment; filename=\"invoice-2025-031.pdf\"\r\n"
       "Content-Transfer-Encoding: base64\r\n"
       "\r\n" +
           Base64(pdf) + "--demo-mixed--\r\n"},
      {"German, multipart/alternative with a Latin-1 quoted-printable text part",
       {},
       "From: Dieter Kunde <dieter@example.at>\r\n"
       "To: Alice <alice@example.test>\r\n"
       "Subject: Termin am Samstag?\r\n"
       "Date: Mon, 03 Mar 2025 12:45:00 +0100\r\n"
       "Message-ID: <demo-latin1@example.at>\r\n"
       "MIME-Version: 1.0\r\n"
       "Content-Type: multipart/alternative; boundary=\"demo-alt\"\r\n"
       "\r\n"
       "--demo-alt\r\n"
       "Content-Type: text/plain; charset=ISO-8859-1\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n"
       "\r\n"
       "Hallo,\r\n"
       "\r\n"
       "ich w=FCrde gerne wissen, ob Sie auch am Samstag ge=F6ffnet haben und ob ma=\r\n"
       "n daf=FCr einen Termin braucht.\r\n"
       "\r\n"
       "Viele Gr=FC=DFe\r\n"
       "Dieter\r\n"
       "--demo-alt\r\n"
       "Content-Type: text/html; charset=ISO-8859-1\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n"
       "\r\n"
       "<p>Hallo,</p><p>ich w=FCrde gerne wissen, ob Sie auch am Samstag ge=F6ffnet h=\r\n"
       "aben und ob man daf=FCr einen Termin braucht.</p><p>Viele Gr=FC=DFe<br>Dieter</p>\r\n"
       "--demo-alt--\r\n"},
      {"already read (must stay untouched)",
       {"\\Seen"},
       "From: Newsletter <news@example.net>\r\n"
       "To: Alice <alice@example.test>\r\n"
       "Subject: Our March newsletter\r\n"
       "Date: Sun, 02 Mar 2025 08:00:00 +0100\r\n"
       "Message-ID: <demo-read@example.net>\r\n"
       "\r\n"
       "You have read this one already.\r\n"},
  };
}

// The page holds the facts the sample mails ask for, Saturday hours, appointments and invoice
// addresses, so a model given this context can answer from it.
constexpr std::string_view kFaqPage =
    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Example Shop - FAQ"
    "</title></head>\n<body>\n<h1>Frequently asked questions</h1>\n"
    "<h2>When are you open?</h2><p>Monday to Friday 9:00-18:00, Saturday 10:00-14:00. No "
    "appointment is needed.</p>\n"
    "<h2>Invoices</h2><p>Invoices are sent by e-mail as PDF. Address changes: reply to the "
    "invoice mail and our accounts team corrects it within two working days.</p>\n"
    "</body></html>\n";

// ---------------------------------------------------------------------------------------------
// Reading the mailbox afterwards

struct Stored {
  // Carries the uid along with the flags; Contents uses it to fetch the matching raw text.
  testsupport::MessageFlags flags;
  std::string raw;
};

// Lists the flags first to learn the uids, then fetches each message by uid so that flags and text
// stay paired. The first failed fetch discards what was gathered, so a caller gets the complete
// folder or an error. An empty folder is a success with no elements.
base::Result<std::vector<Stored>> Contents(WireClient& wire, const std::string& mailbox) {
  auto flags = wire.FetchFlags(mailbox);
  if (!flags) return flags.error();
  std::vector<Stored> out;
  for (const auto& f : *flags) {
    auto raw = wire.FetchRaw(mailbox, f.uid);
    if (!raw) return raw.error();
    out.push_back({f, *raw});
  }
  return out;
}

std::string FlagList(const testsupport::MessageFlags& f) {
  std::string out;
  for (const std::string& flag : f.flags) out += (out.empty() ? "" : " ") + flag;
  return out.empty() ? "(none)" : out;
}

// Encoded words are decoded so that a non-ASCII subject prints readably. It works on seeded
// samples and on stored messages alike, and an unreadable or missing header turns into a
// placeholder instead of a failure.
std::string SubjectOf(const std::string& raw) {
  auto block = mime::ReadHeader(raw);
  if (!block) return "(unreadable header)";
  auto subject = block->header.Get("Subject");
  return subject ? mime::DecodeWords(*subject) : "(no subject)";
}

// The body of a single-part message as text: transfer encoding undone, charset to UTF-8.
std::string DecodedBody(const std::string& raw, const mime::Header& header, size_t body_offset) {
  // The transfer encoding has to be undone before the charset is looked at, because the charset
  // describes the decoded bytes. In a Latin-1 quoted-printable body "=FC" first becomes the byte
  // 0xFC and only then the two UTF-8 bytes of the letter.
  std::string body = raw.substr(body_offset);
  auto cte = header.Get("Content-Transfer-Encoding");
  switch (mime::ParseTransferEncoding(cte ? *cte : "")) {
    case mime::TransferEncoding::kQuotedPrintable:
      body = mime::DecodeQuotedPrintable(body);
      break;
    case mime::TransferEncoding::kBase64:
      body = mime::DecodeBase64(body);
      break;
    // Encodings that do not transform the bytes, such as 8bit, leave the body as it is.
    default:
      break;
  }
  // Used when there is no Content-Type, when it cannot be parsed and when it names no charset.
  std::string charset = "utf-8";
  if (auto ct = header.Get("Content-Type")) {
    if (auto type = mime::ParseMediaType(*ct); type && type->params.count("charset")) {
      charset = type->params.at("charset");
    }
  }
  // An empty optional means the conversion failed. The bytes are then cleaned up as UTF-8, so that
  // something printable is still shown.
  if (std::optional<std::string> utf8 = mime::ToUtf8(charset, body)) return *utf8;
  return mime::SanitizeUtf8(body);
}

// Prints the header fields in stored order with their values as ReadHeader returned them, so
// encoded words remain visible here, unlike in SubjectOf. A draft whose header cannot be read is
// printed raw rather than skipped.
void PrintDraft(size_t n, const Stored& draft) {
  Section("Draft " + std::to_string(n) + " (flags: " + FlagList(draft.flags) + ")");
  auto block = mime::ReadHeader(draft.raw);
  if (!block) {
    Say(draft.raw);
    return;
  }
  for (const auto& field : block->header.fields) Say(field.name + ": " + field.value);
  Say("");
  std::string body = DecodedBody(draft.raw, block->header, block->body_offset);
  // Mail lines end in CRLF; dropping the CR leaves plain line ends for the terminal.
  body.erase(std::remove(body.begin(), body.end(), '\r'), body.end());
  Say(body);
}

// ---------------------------------------------------------------------------------------------
// The run

struct Options {
  bool keep = false;
  std::string binary;  // empty: looked for
};

// Rejecting the empty string lets FindService's "not found" result go straight into this test in
// RunDemo.
bool Executable(const std::string& path) {
  return !path.empty() && access(path.c_str(), X_OK) == 0;
}

// The program given, else the one of the build tree this tool belongs to (the tool is
// build/testing/vellimor-demo, the service build/cmd/vellimor-ai-mailer/vellimor-ai-mailer), else
// build/ under the working directory.
// The path is made absolute: the service runs in the scratch directory.
std::string FindService(const std::string& given) {
  std::error_code ec;
  // A path the user gave is neither checked here nor replaced by a search. If it is wrong, RunDemo
  // fails on it instead of quietly running a different build.
  if (!given.empty()) return std::filesystem::absolute(given, ec).string();
  std::vector<std::filesystem::path> candidates;
  // Resolves this tool's own location whatever the working directory is. If the link cannot be
  // read, that candidate is left out and only the one under the working directory is tried.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::filesystem::path dir = self.parent_path();
    candidates.push_back(dir / "../cmd/vellimor-ai-mailer" / kProgram);
  }
  candidates.push_back(std::filesystem::path("build/cmd/vellimor-ai-mailer") / kProgram);
  for (const auto& c : candidates) {
    if (Executable(c.string())) return std::filesystem::weakly_canonical(c, ec).string();
  }
  return "";
}

// Makes a YAML double-quoted scalar, in which a quote or a backslash needs a backslash in front:
// a"b comes out as "a\"b". Paths and passwords go through here so that their characters cannot
// change the structure of the configuration.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The value of `key=` in a plain log line (bare or quoted), or "".
std::string LogField(const std::string& line, const std::string& key) {
  // The leading space keeps a key from matching the end of a longer one: "errors" does not match
  // inside "totalerrors=3". It also means that a field at the very start of a line is not found.
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  // Skips the space, the key and the equals sign: for "level" that is 5 + 2 = 7 characters.
  at += key.size() + 2;
  if (at < line.size() && line[at] == '"') {
    std::string v;
    for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
      // A backslash is dropped and the character behind it taken literally, so an escaped quote
      // belongs to the value and does not end it.
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      v += line[i];
    }
    return v;
  }
  // A bare value runs to the next space. If none follows, npos minus the start is still a huge
  // count, which substr clips to the end of the line.
  return line.substr(at, line.find(' ', at) - at);
}

// Lines of the service's log worth showing while it works: everything above debug.
void EchoProgress(const std::string& out, size_t& shown) {
  // The output passed in is everything received so far, and the caller's offset remembers how much
  // of it was handled. An unfinished last line stays unconsumed until its newline arrives, so no
  // line is shown in halves or twice.
  size_t nl;
  while ((nl = out.find('\n', shown)) != std::string::npos) {
    std::string line = out.substr(shown, nl - shown);
    // Advanced before the level is tested, so that skipped debug lines are consumed too.
    shown = nl + 1;
    const std::string level = LogField(line, "level");
    if (level == "debug" || level == "trace") continue;
    std::string text = "  [service " + level + "] " + LogField(line, "msg");
    // These are the fields worth a reader's time. A line that lacks one yields an empty value, and
    // the field is left out.
    for (const char* key : {"subject", "from", "error", "totalEmails", "processed", "errors"}) {
      std::string v = LogField(line, key);
      if (!v.empty()) text += std::string("  ") + key + "=" + v;
    }
    Say(text);
  }
}

// Flushes standard output first so that the progress text appears before the failure. Returning 1
// lets callers write the report and the exit status as one statement.
int Fail(const std::string& why) {
  std::cout << std::flush;
  std::cerr << "\nvellimor-demo: FAILED: " << why << std::endl;
  return 1;
}

// The last `lines` lines of `text`.
std::string Tail(const std::string& text, size_t lines) {
  // Walks back from the end and stops behind the newline that precedes the wanted lines. For
  // "a\nb\nc\n" and 2 lines it skips the final newline, counts the ones after b and after a, and
  // returns "b\nc\n". With fewer lines than asked for, it reaches 0 and returns everything.
  size_t at = text.size();
  if (at > 0 && text[at - 1] == '\n') --at;  // the final line end closes the last line
  for (size_t n = 0; at > 0; --at) {
    if (text[at - 1] == '\n' && ++n == lines) break;
  }
  return text.substr(at);
}

// Setup failures return at once, since nothing useful can follow. After the cycle, findings are
// mostly collected in a list instead, so that the drafts and folders are still printed. The order
// of the locals matters too: they are destroyed in reverse, the service first and the scratch
// directory last.
int RunDemo(const Options& options) {
  const std::string service = FindService(options.binary);
  if (!Executable(service)) {
    return Fail(
        "the service program was not found; build it (ninja -C build vellimor-ai-mailer) "
        "or give its path as the argument");
  }
  if (!DovecotServer::Available()) {
    return Fail("dovecot is not installed; scripts/setup installs it (dovecot-imapd)");
  }

  // Declared before the servers and the service so that it outlives them: the directory is removed
  // only after the program writing its log there has been ended.
  auto scratch = ScratchDir::Make();
  if (!scratch) return Fail(scratch.error().message);
  const std::string dir = scratch->path();
  // Set before anything else can fail, so --keep also preserves the configuration and log of a
  // failed run.
  if (options.keep) scratch->Keep();
  const std::string config_path = dir + "/config.yaml";
  const std::string log_path = dir + "/service.log";

  Section("Setting up (everything on 127.0.0.1, removed afterwards)");
  auto dovecot = DovecotServer::Start();
  if (!dovecot) return Fail("Dovecot did not start: " + dovecot.error().message);
  Say("Throwaway Dovecot IMAP server on 127.0.0.1:" + std::to_string((*dovecot)->imap_port()) +
      ", user " + (*dovecot)->user() + ", mail in " + (*dovecot)->dir());

  std::vector<Sample> samples = Samples();
  {
    // This session only seeds the inbox and logs out before the service starts. A second
    // connection, opened after the service has ended, reads the results.
    auto wire = WireClient::Connect((*dovecot)->host(), (*dovecot)->imap_port());
    if (!wire) return Fail("cannot connect to Dovecot: " + wire.error().message);
    if (auto s = wire->Login((*dovecot)->user(), (*dovecot)->password()); !s) {
      return Fail("cannot log in to Dovecot: " + s.error().message);
    }
    for (const Sample& sample : samples) {
      if (auto uid = wire->Append("INBOX", sample.flags, sample.raw); !uid) {
        return Fail("cannot seed the inbox: " + uid.error().message);
      }
      Say("  seeded INBOX: \"" + SubjectOf(sample.raw) + "\" - " + sample.label);
    }
    (void)wire->Logout();
  }
  // With five samples, one of them carrying \Seen, this is 4. The cycle's totals and the number of
  // drafts are both compared with it.
  const size_t unread = static_cast<size_t>(std::count_if(
      samples.begin(), samples.end(), [](const Sample& s) { return s.flags.empty(); }));

  auto context = testsupport::HttpServer::Start();
  if (!context) return Fail("context page server: " + context.error().message);
  (*context)->Route("/faq.html", testsupport::Reply::With(200, std::string(kFaqPage),
                                                          "text/html; charset=utf-8"));
  const std::string context_url = (*context)->base_url() + "/faq.html";
  Say("Context page (a small FAQ) at " + context_url);

  const char* api_key = std::getenv("OPENROUTER_API_KEY");
  const bool real_api = api_key != nullptr && *api_key != '\0';
  // Declared outside the branch that fills it, because the server must go on answering while the
  // service runs.
  std::unique_ptr<testsupport::ChatServer> stand_in;
  std::string yaml;
  // Adds only the line end; the YAML nesting comes from the leading spaces in each literal.
  auto line = [&yaml](const std::string& text) { yaml += text + "\n"; };
  line("# Written by vellimor-demo for one run against a throwaway local mailbox.");
  line("imap:");
  line("  server: 127.0.0.1");
  line("  port: " + std::to_string((*dovecot)->imap_port()));
  line("  username: " + (*dovecot)->user());
  line("  password: " + Quoted((*dovecot)->password()));
  line("  mailbox_in: INBOX");
  line("  draft_box: Drafts");
  line("  processed_box: Processed");
  // The port above is Dovecot's plain listener, and its configuration permits plaintext logins.
  line("  use_tls: false");
  line("ai:");
  if (real_api) {
    Say("OPENROUTER_API_KEY is set: the REAL OpenRouter API answers (model openai/gpt-4o-mini); "
        "the demo mail is sent to it.");
    // The key stays in the environment; the configuration only names it.
    line("  openrouter_api_key: ${OPENROUTER_API_KEY}");
    line("  model: openai/gpt-4o-mini");
    line("  api_url: \"\"");
    line("  timeout: 2m");
  } else {
    auto started = testsupport::ChatServer::StartStandIn();
    if (!started) return Fail("stand-in chat server: " + started.error().message);
    stand_in = std::move(*started);
    Say("STAND-IN chat-completions server at " + stand_in->url());
    Say("  No language model runs: it guesses German or English from a few common words and");
    Say("  answers with a short canned HTML reply that quotes the mail's Subject.");
    Say("  Set OPENROUTER_API_KEY to use the real API instead.");
    line("  openrouter_api_key: stand-in-needs-no-key");
    line("  model: stand-in");
    line("  api_url: " + Quoted(stand_in->url()));
    line("  timeout: 1m");
  }
  line("  temperature: 0.7");
  line("  max_tokens: 1000");
  line("context:");
  line("  urls:");
  line("    - " + Quoted(context_url));
  line("polling:");
  // The message printed before the start mentions this 2 s interval, so change both.
  line("  interval: 2s");
  line("logging:");
  // The log file gets the debug lines, while EchoProgress filters them out of the console view.
  line("  level: debug");
  line("  file_path: " + Quoted(log_path));
  if (auto s = WriteText(config_path, yaml); !s) return Fail(s.error().message);
  Say("Configuration: " + config_path);

  // The local servers must be reached directly even where a proxy is configured; the real API
  // keeps whatever proxy the environment names.
  std::string no_proxy = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      no_proxy = std::string(v) + "," + no_proxy;
      break;
    }
  }

  Section("Running " + service);
  Say("debug level, 2 s interval; the first cycle runs one interval after start-up");
  // The instance lock goes to the scratch directory too, so that nothing is left behind.
  auto child = ChildProcess::Start(
      service, {"-config", config_path},
      {dir, {"no_proxy=" + no_proxy, "NO_PROXY=" + no_proxy, "RUNTIME_DIRECTORY=" + dir}, {}});
  if (!child) return Fail("cannot start the service: " + child.error().message);

  // Until the first cycle is over: its totals, or the event that ended it early.
  const auto deadline = std::chrono::steady_clock::now() + kCycleLimit;
  // Lives across the loop and the shutdown, so the calls after it continue where the last one
  // stopped.
  size_t shown = 0;
  std::string outcome;
  while (outcome.empty()) {
    // The text is one that does not occur in the service's output, which turns the call into a
    // pause of up to 200 ms between rounds.
    child->WaitForText(Stream::kStdout, "\x01never\x01", 200ms);
    EchoProgress(child->out(), shown);
    // These strings have to match the service's log messages to the letter, quotes included. The
    // loop does not stop at a hit, so if output holds both the completion and a later entry of
    // this list, the later entry becomes the outcome.
    for (const char* end : {"Completed email processing cycle", "Failed to fetch emails",
                            "Failed to fetch context content"}) {
      if (child->out().find(std::string("msg=\"") + end + "\"") != std::string::npos) outcome = end;
    }
    // Leaving here, ahead of the checks below, means a cycle that did finish is not reported as an
    // interruption, an early exit or a timeout.
    if (!outcome.empty()) break;
    // Ctrl-C reaches the whole process group, the service included: say why it ended.
    if (Interrupted()) return Fail("interrupted; everything started has been stopped");
    // A zero wait merely asks whether the service has ended. Output that arrived since the last
    // echo is shown before the failure is reported.
    if (auto status = child->Wait(0ms)) {
      EchoProgress(child->out(), shown);
      return Fail("the service ended early with " + testsupport::ToString(*status) +
                  (child->err().empty() ? "" : ":\n" + child->err()) +
                  (options.keep ? "" : "\nlog tail:\n" + Tail(ReadText(log_path), 15)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail("no processing cycle completed within 120 s; log tail:\n" +
                  Tail(ReadText(log_path), 15));
    }
  }

  Say("Sending SIGTERM to the service");
  child->Signal(SIGTERM);
  // Empty if the service is still running at the limit. That is recorded as a problem, and the
  // child's destructor ends the process later.
  std::optional<testsupport::ExitStatus> status = child->Wait(kShutdownLimit);
  EchoProgress(child->out(), shown);
  std::vector<std::string> problems;
  if (!status) {
    problems.push_back("the service did not exit within 30 s of SIGTERM");
  } else if (*status != testsupport::ExitStatus::Exited(0)) {
    problems.push_back("the service ended with " + testsupport::ToString(*status));
  } else {
    Say("The service exited with status 0");
  }
  if (outcome != "Completed email processing cycle") {
    problems.push_back("the cycle ended early: " + outcome);
  } else {
    // The search cannot miss, because the outcome was set from this same quoted text. The line is
    // cut at its newline so that LogField sees one record only.
    size_t at = child->out().find("msg=\"Completed email processing cycle\"");
    std::string line = child->out().substr(at, child->out().find('\n', at) - at);
    const std::string expected = std::to_string(unread);
    // The values are compared as text, here errors=0, processed=4 and totalEmails=4. A field
    // missing from the line reads as an empty string and therefore counts as a mismatch.
    if (LogField(line, "errors") != "0" || LogField(line, "processed") != expected ||
        LogField(line, "totalEmails") != expected) {
      problems.push_back("the cycle did not answer every unread message: " + line);
    }
  }

  auto wire = WireClient::Connect((*dovecot)->host(), (*dovecot)->imap_port());
  if (!wire) return Fail("cannot connect to Dovecot: " + wire.error().message);
  if (auto s = wire->Login((*dovecot)->user(), (*dovecot)->password()); !s) {
    return Fail("cannot log in to Dovecot: " + s.error().message);
  }
  // All three folders are read before anything is printed. Unreadable Drafts or Processed folders
  // become entries in the problem list, while an unreadable INBOX ends the run because the code
  // below dereferences it without a test.
  auto drafts = Contents(*wire, "Drafts");
  auto processed = Contents(*wire, "Processed");
  auto inbox = Contents(*wire, "INBOX");
  if (!drafts) problems.push_back("no Drafts folder: " + drafts.error().message);
  if (!processed) problems.push_back("no Processed folder: " + processed.error().message);
  if (!inbox) return Fail("cannot read INBOX: " + inbox.error().message);

  if (drafts) {
    for (size_t i = 0; i < drafts->size(); ++i) PrintDraft(i + 1, (*drafts)[i]);
    if (drafts->size() != unread) {
      problems.push_back(std::to_string(drafts->size()) + " drafts instead of " +
                         std::to_string(unread));
    }
  }
  Section("Folder Processed (the answered originals)");
  if (processed) {
    for (const Stored& m : *processed) {
      Say("  \"" + SubjectOf(m.raw) + "\"  flags: " + FlagList(m.flags));
    }
    if (processed->empty()) Say("  (empty)");
  }
  Section("Left in INBOX");
  for (const Stored& m : *inbox) Say("  \"" + SubjectOf(m.raw) + "\"  flags: " + FlagList(m.flags));
  if (inbox->empty()) Say("  (empty)");
  const Sample& read = samples.back();
  // The size is tested first, which also guards the access to element 0. The text must match byte
  // for byte and the flag list as a whole, so an added flag or a rewritten header is noticed.
  if (inbox->size() != 1 || (*inbox)[0].raw != read.raw || (*inbox)[0].flags.flags != read.flags) {
    problems.push_back("INBOX should hold only the already-read message, unchanged");
  }
  (void)wire->Logout();

  Section("Log");
  if (options.keep) {
    Say("Kept: " + log_path + "\n      " + config_path);
  } else {
    Say("Last lines of " + log_path + " (removed with the scratch directory; --keep keeps it):");
    std::cout << Tail(ReadText(log_path), 12);
  }

  if (!problems.empty()) {
    // Each problem gets its own line, so one run reports everything that went wrong.
    std::string all;
    for (const std::string& p : problems) all += "\n  - " + p;
    return Fail(all);
  }
  Say(std::string("\nvellimor-demo: OK: ") + std::to_string(unread) +
      " unread messages answered as drafts" +
      (real_api ? " by the OpenRouter API" : " by the stand-in") +
      "; the read message is untouched.");
  return 0;
}

}  // namespace

// The signals must be blocked before RunDemo starts the servers: new threads inherit this mask,
// and a thread without it could receive Ctrl-C and end the process on the spot.
int main(int argc, char** argv) {
  sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A closed terminal must not end the demo half-way with a write error signal.
  signal(SIGPIPE, SIG_IGN);

  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--keep" || arg == "-keep") {
      options.keep = true;
    } else if (arg == "-h" || arg == "--help" || arg == "-help") {
      std::cout
          << "Usage: " << argv[0] << " [--keep] [PATH-OF-" << kProgram << "]\n"
          << "Runs the service once against a throwaway local mailbox and prints the drafts.\n"
          << "  --keep  keep the scratch directory with the configuration and the log\n";
      return 0;
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "vellimor-demo: unknown option " << arg << "\n";
      // Status 2 separates a usage error from a failed demo, which gives 1.
      return 2;
    } else {
      // If several paths are given, the last one counts. An empty argument also ends up here and
      // leaves the search in FindService active.
      options.binary = arg;
    }
  }
  return RunDemo(options);
}
