#include "config/decode.h"

#include <libfyaml.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/scalar.h"
#include "internal/base/ascii.h"
#include "internal/base/duration.h"
#include "internal/base/unicode.h"

namespace config {
namespace {

using yaml::Kind;

base::Error TextError(int line, int column, std::string_view what) {
  std::string m = "yaml: line " + std::to_string(line);
  if (column > 0) m += ", column " + std::to_string(column);
  m += ": ";
  m += what;
  return base::Error{std::move(m)};
}

// YAML 1.2 section 5.1, c-printable.
bool IsPrintable(int cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
         (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::string Format(const char* fmt, int value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

// ---- libfyaml plumbing -------------------------------------------------------------------------

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// libfyaml prints its diagnostics to standard error unless given an output function; everything
// it would print is kept here and only used when no collected error explains a failure.
void CaptureDiag(fy_diag*, void* user, const char* buf, size_t len) {
  try {
    static_cast<std::string*>(user)->append(buf, len);
  } catch (...) {
    // Out of memory inside a C callback: losing diagnostic text is the only safe outcome.
  }
}

// The first error libfyaml collected, as "yaml: line L, column C: <message>".
std::optional<base::Error> CollectedError(fy_diag* diag) {
  void* it = nullptr;
  while (fy_diag_error* e = fy_diag_errors_iterate(diag, &it)) {
    if (e->type >= FYET_ERROR) return TextError(e->line, e->column, e->msg ? e->msg : "error");
  }
  return std::nullopt;
}

// Rewords printed diagnostics of the form "<input>:L:C: error: <message>" (the input name is an
// address of our buffer, useless to a user).
base::Error PrintedError(std::string_view out) {
  const size_t k = out.find(": error: ");
  if (k != std::string_view::npos) {
    std::string_view head = out.substr(0, k);
    std::string_view msg = out.substr(k + 9);
    msg = msg.substr(0, msg.find('\n'));
    const size_t c2 = head.rfind(':');
    const size_t c1 =
        c2 == std::string_view::npos || c2 == 0 ? std::string_view::npos : head.rfind(':', c2 - 1);
    if (c1 != std::string_view::npos) {
      int line = 0, column = 0;
      if (std::sscanf(std::string(head.substr(c1 + 1)).c_str(), "%d:%d", &line, &column) == 2) {
        return TextError(line, column, msg);
      }
    }
    return base::Error{"yaml: " + std::string(msg)};
  }
  if (!out.empty()) return base::Error{"yaml: " + std::string(out.substr(0, out.find('\n')))};
  return base::Error{"yaml: the document could not be parsed"};
}

// ---- conversion --------------------------------------------------------------------------------

using TextRef = std::string& (*)(Config&);
using IntRef = int64_t& (*)(Config&);
using FloatRef = float& (*)(Config&);
using BoolRef = bool& (*)(Config&);
using ListRef = std::vector<std::string>& (*)(Config&);
using DurationRef = base::Duration& (*)(Config&);
using Target = std::variant<TextRef, IntRef, FloatRef, BoolRef, ListRef, DurationRef>;

struct Field {
  std::string_view section;
  std::string_view key;
  Target target;
};

// clang-format off
const Field kFields[] = {
    {"imap", "server", TextRef{[](Config& c) -> std::string& { return c.IMAP.Server; }}},
    {"imap", "port", IntRef{[](Config& c) -> int64_t& { return c.IMAP.Port; }}},
    {"imap", "username", TextRef{[](Config& c) -> std::string& { return c.IMAP.Username; }}},
    {"imap", "password", TextRef{[](Config& c) -> std::string& { return c.IMAP.Password; }}},
    {"imap", "auth", TextRef{[](Config& c) -> std::string& { return c.IMAP.Auth; }}},
    {"imap.oauth2", "token_url", TextRef{[](Config& c) -> std::string& { return c.IMAP.OAuth2.TokenURL; }}},
    {"imap.oauth2", "client_id", TextRef{[](Config& c) -> std::string& { return c.IMAP.OAuth2.ClientID; }}},
    {"imap.oauth2", "client_secret", TextRef{[](Config& c) -> std::string& { return c.IMAP.OAuth2.ClientSecret; }}},
    {"imap.oauth2", "refresh_token", TextRef{[](Config& c) -> std::string& { return c.IMAP.OAuth2.RefreshToken; }}},
    {"imap.oauth2", "scope", TextRef{[](Config& c) -> std::string& { return c.IMAP.OAuth2.Scope; }}},
    {"imap", "mailbox_in", TextRef{[](Config& c) -> std::string& { return c.IMAP.MailboxIn; }}},
    {"imap", "draft_box", TextRef{[](Config& c) -> std::string& { return c.IMAP.DraftBox; }}},
    {"imap", "processed_box", TextRef{[](Config& c) -> std::string& { return c.IMAP.ProcessedBox; }}},
    {"imap", "use_tls", BoolRef{[](Config& c) -> bool& { return c.IMAP.UseTLS; }}},
    {"imap", "tls_ca_file", TextRef{[](Config& c) -> std::string& { return c.IMAP.TLSCAFile; }}},
    {"imap", "fetch_batch_bytes", IntRef{[](Config& c) -> int64_t& { return c.IMAP.FetchBatchBytes; }}},
    {"imap", "command_timeout", DurationRef{[](Config& c) -> base::Duration& { return c.IMAP.CommandTimeout; }}},
    {"ai", "openrouter_api_key", TextRef{[](Config& c) -> std::string& { return c.AI.OpenRouterAPIKey; }}},
    {"ai", "model", TextRef{[](Config& c) -> std::string& { return c.AI.Model; }}},
    {"ai", "temperature", FloatRef{[](Config& c) -> float& { return c.AI.Temperature; }}},
    {"ai", "max_tokens", IntRef{[](Config& c) -> int64_t& { return c.AI.MaxTokens; }}},
    {"ai", "api_url", TextRef{[](Config& c) -> std::string& { return c.AI.APIURL; }}},
    {"ai", "timeout", DurationRef{[](Config& c) -> base::Duration& { return c.AI.Timeout; }}},
    {"ai", "max_replies_per_day", IntRef{[](Config& c) -> int64_t& { return c.AI.MaxRepliesPerDay; }}},
    {"ai", "concurrency", IntRef{[](Config& c) -> int64_t& { return c.AI.Concurrency; }}},
    {"context", "urls", ListRef{[](Config& c) -> std::vector<std::string>& { return c.Context.URLs; }}},
    {"context", "max_page_bytes", IntRef{[](Config& c) -> int64_t& { return c.Context.MaxPageBytes; }}},
    {"filters", "skip_automated", BoolRef{[](Config& c) -> bool& { return c.Filters.SkipAutomated; }}},
    {"polling", "interval", DurationRef{[](Config& c) -> base::Duration& { return c.Polling.Interval; }}},
    {"logging", "level", TextRef{[](Config& c) -> std::string& { return c.Logging.Level; }}},
    {"logging", "file_path", TextRef{[](Config& c) -> std::string& { return c.Logging.FilePath; }}},
    {"metrics", "textfile", TextRef{[](Config& c) -> std::string& { return c.Metrics.Textfile; }}},
};
// clang-format on

constexpr std::string_view kSections[] = {"imap",    "ai",      "context", "filters",
                                          "polling", "logging", "metrics"};

// Mappings nested in a section: {section, key}; their fields' section is "section.key".
struct Subsection {
  std::string_view section;
  std::string_view key;
  std::string_view name;
};
constexpr Subsection kSubsections[] = {{"imap", "oauth2", "imap.oauth2"}};

// Settings whose values are never shown in an error text, which ends up in the log.
constexpr std::string_view kSecretSettings[] = {"imap.password", "ai.openrouter_api_key",
                                                "imap.oauth2.client_secret",
                                                "imap.oauth2.refresh_token"};

// The Levenshtein distance of `a` and `b` (insertions, deletions and substitutions of bytes).
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known path closest to the unknown `path`, compared as full dotted paths against every
// section, subsection and key ("imap.oauth2.client_id"), so that a flattened "imap.server" at the
// top level is also recognised: a path that differs only in case, else the first one of edit
// distance 2 or less with the smallest distance, provided that distance is less than its length;
// empty when none is that close. Keys are short, so the cost of comparing with every known path
// is negligible.
std::string ClosestKnownPath(std::string_view path) {
  constexpr size_t kMaxDistance = 2;
  std::vector<std::string> known(std::begin(kSections), std::end(kSections));
  for (const Subsection& sub : kSubsections) known.emplace_back(sub.name);
  for (const Field& f : kFields) known.push_back(std::string(f.section) + "." + std::string(f.key));
  for (const std::string& k : known) {
    if (base::EqualsIgnoreCase(k, path)) return k;
  }
  std::string best;
  size_t best_distance = kMaxDistance + 1;
  for (const std::string& k : known) {
    // A distance is at least the difference of the lengths; far longer or shorter paths are
    // passed over without computing it.
    const size_t gap = k.size() > path.size() ? k.size() - path.size() : path.size() - k.size();
    if (gap >= best_distance) continue;
    const size_t d = EditDistance(k, path);
    // A known path that would have to be rewritten whole ("ai" for "42") is no suggestion.
    if (d < best_distance && d < k.size()) {
      best = k;
      best_distance = d;
    }
  }
  return best;
}

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

std::string_view KindWord(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kInt:
      return "integer";
    case Kind::kFloat:
      return "number";
    case Kind::kText:
      break;
  }
  return "text";
}

// A scalar with the kind its tag gives it.
struct Scalar {
  Kind kind;
  std::string_view text;
};

class Decoder {
 public:
  explicit Decoder(std::string_view source) : source_(source) {}

  void Root(fy_node* root, Config& cfg) {
    if (root == nullptr) return;
    const int line = Line(root, 1);
    if (fy_node_is_mapping(root)) {
      ForEachPair(root, [&](std::string_view key, fy_node* value, int key_line) {
        bool known = false;
        for (std::string_view s : kSections) {
          if (key != s) continue;
          known = true;
          Section(s, value, key_line, cfg);
        }
        if (!known) Unknown(std::string(key), key_line);
      });
      return;
    }
    const std::string expects = "the top level expects a mapping of sections, got ";
    if (!fy_node_is_scalar(root)) return Fail(line, expects + Describe(root));
    // A document that holds only null ("---" alone, "~") is as empty as an empty file.
    auto s = ScalarOf(root, line, "the top level");
    if (s && s->kind != Kind::kNull) Fail(line, expects + Describe(root, *s));
  }

  std::vector<UnknownKey>& unknown_keys() { return unknown_; }

  std::optional<base::Error> Errors() const {
    if (errors_.empty()) return std::nullopt;
    std::string m = "yaml: unmarshal errors:";
    for (const std::string& e : errors_) m += "\n  " + e;
    return base::Error{std::move(m)};
  }

 private:
  template <typename F>
  void ForEachPair(fy_node* mapping, F f) {
    void* it = nullptr;
    while (fy_node_pair* p = fy_node_mapping_iterate(mapping, &it)) {
      fy_node* key = fy_node_pair_key(p);
      // Keys that are collections or null cannot name a setting.
      if (key == nullptr || !fy_node_is_scalar(key) || fy_node_get_scalar_token(key) == nullptr) {
        continue;
      }
      f(Content(key), fy_node_pair_value(p), Line(key, 0));
    }
  }

  void Section(std::string_view section, fy_node* value, int key_line, Config& cfg) {
    const int line = Line(value, key_line);
    if (value == nullptr) return;
    if (fy_node_is_mapping(value)) {
      ForEachPair(value, [&](std::string_view key, fy_node* v, int field_key_line) {
        std::string name = std::string(section) + "." + std::string(key);
        bool known = false;
        for (const Subsection& sub : kSubsections) {
          if (sub.section != section || sub.key != key) continue;
          known = true;
          Section(sub.name, v, field_key_line, cfg);
        }
        for (const Field& f : kFields) {
          if (f.section != section || f.key != key) continue;
          known = true;
          std::visit([&](auto ref) { Decode(v, field_key_line, name, ref(cfg)); }, f.target);
        }
        if (!known) Unknown(std::move(name), field_key_line);
      });
      return;
    }
    const std::string expects = std::string(section) + " expects a mapping, got ";
    if (fy_node_is_scalar(value)) {
      auto s = ScalarOf(value, line, section);
      if (s && s->kind != Kind::kNull) Fail(line, expects + Describe(value, *s));
      return;
    }
    Fail(line, expects + Describe(value));
  }

  void Decode(fy_node* n, int key_line, const std::string& name, std::string& out) {
    const int line = Line(n, key_line);
    if (n == nullptr) return;
    if (!fy_node_is_scalar(n)) return Fail(line, name + " expects text, got " + Describe(n));
    auto s = ScalarOf(n, line, name);
    if (s && s->kind != Kind::kNull) out = std::string(s->text);
  }

  void Decode(fy_node* n, int key_line, const std::string& name, int64_t& out) {
    const int line = Line(n, key_line);
    if (n == nullptr) return;
    if (!fy_node_is_scalar(n)) return Fail(line, name + " expects an integer, got " + Describe(n));
    auto s = ScalarOf(n, line, name);
    if (!s || s->kind == Kind::kNull) return;
    if (s->kind == Kind::kInt || s->kind == Kind::kFloat) {
      if (auto num = yaml::ParseNumber(s->text)) {
        if (auto v = yaml::ToInt64(*num)) {
          out = *v;
          return;
        }
        return Fail(line, name + ": " + Describe(n, *s) + " is out of range for a 64-bit integer");
      }
    }
    Fail(line, name + " expects an integer, got " + Describe(n, *s));
  }

  void Decode(fy_node* n, int key_line, const std::string& name, float& out) {
    const int line = Line(n, key_line);
    if (n == nullptr) return;
    if (!fy_node_is_scalar(n)) return Fail(line, name + " expects a number, got " + Describe(n));
    auto s = ScalarOf(n, line, name);
    if (!s || s->kind == Kind::kNull) return;
    if (s->kind == Kind::kInt || s->kind == Kind::kFloat) {
      if (auto num = yaml::ParseNumber(s->text)) {
        out = yaml::ToFloat32(*num);
        return;
      }
    }
    Fail(line, name + " expects a number, got " + Describe(n, *s));
  }

  void Decode(fy_node* n, int key_line, const std::string& name, bool& out) {
    const int line = Line(n, key_line);
    if (n == nullptr) return;
    if (!fy_node_is_scalar(n)) return Fail(line, name + " expects a boolean, got " + Describe(n));
    auto s = ScalarOf(n, line, name);
    if (!s || s->kind == Kind::kNull) return;
    if (s->kind == Kind::kBool && !s->text.empty()) {
      out = s->text.front() == 't' || s->text.front() == 'T';
      return;
    }
    // The YAML 1.1 words stay accepted, quoted or not, because configuration files written for
    // older readers use them.
    bool v = false;
    if (s->kind == Kind::kText && yaml::BoolWord(s->text, v)) {
      out = v;
      return;
    }
    Fail(line, name + " expects a boolean, got " + Describe(n, *s));
  }

  void Decode(fy_node* n, int key_line, const std::string& name, std::vector<std::string>& out) {
    const int line = Line(n, key_line);
    if (n == nullptr) return;
    if (fy_node_is_scalar(n)) {
      auto s = ScalarOf(n, line, name);
      if (s && s->kind != Kind::kNull) {
        Fail(line, name + " expects a list of text, got " + Describe(n, *s));
      }
      return;
    }
    if (!fy_node_is_sequence(n)) {
      return Fail(line, name + " expects a list of text, got " + Describe(n));
    }
    std::vector<std::string> list;
    void* it = nullptr;
    int index = 0;
    while (fy_node* e = fy_node_sequence_iterate(n, &it)) {
      ++index;
      const int eline = Line(e, line);
      const std::string ename = name + " entry " + std::to_string(index);
      if (!fy_node_is_scalar(e)) {
        Fail(eline, ename + " expects text, got " + Describe(e));
        continue;
      }
      auto s = ScalarOf(e, eline, ename);
      if (s && s->kind != Kind::kNull) list.emplace_back(s->text);
    }
    out = std::move(list);
  }

  void Decode(fy_node* n, int key_line, const std::string& name, base::Duration& out) {
    const int line = Line(n, key_line);
    if (n == nullptr) return;
    if (!fy_node_is_scalar(n)) return Fail(line, name + " expects a duration, got " + Describe(n));
    auto s = ScalarOf(n, line, name);
    if (!s || s->kind == Kind::kNull) return;
    if (s->kind == Kind::kText) {
      auto d = base::ParseDuration(s->text);
      if (d) {
        out = *d;
        return;
      }
      return Fail(line, name + " expects a duration, got " + Describe(n, *s) + " (" +
                            d.error().message + ")");
    }
    Fail(line, name + " expects a duration, got " + Describe(n, *s));
  }

  // The kind of a scalar: an explicit !!str, !!null, !!bool, !!int or !!float tag decides (and the
  // text must fit it), "!" means text; otherwise a plain scalar is resolved by the core schema and
  // a quoted or block scalar is text. Other tags are not interpreted. std::nullopt after reporting
  // a text that does not fit its tag.
  std::optional<Scalar> ScalarOf(fy_node* n, int line, std::string_view name) {
    Scalar s{Kind::kText, Content(n)};
    const bool plain = fy_node_get_style(n) == FYNS_PLAIN;
    // An empty value ("key:" with nothing after it) has no token and is null.
    if (fy_node_get_scalar_token(n) == nullptr) {
      s.kind = Kind::kNull;
      return s;
    }
    size_t tag_len = 0;
    const char* tag_ptr = fy_node_get_tag(n, &tag_len);
    std::string_view tag = tag_ptr ? std::string_view(tag_ptr, tag_len) : std::string_view();
    if (tag.empty()) {
      if (plain) s.kind = yaml::ResolvePlain(s.text);
      return s;
    }
    if (tag == "!") return s;
    if (tag.substr(0, kTagPrefix.size()) != kTagPrefix) {
      if (plain) s.kind = yaml::ResolvePlain(s.text);
      return s;
    }
    const std::string_view short_tag = tag.substr(kTagPrefix.size());
    const Kind resolved = yaml::ResolvePlain(s.text);
    std::optional<Kind> wanted;
    if (short_tag == "str") return s;
    if (short_tag == "null") wanted = Kind::kNull;
    if (short_tag == "bool") wanted = Kind::kBool;
    if (short_tag == "int") wanted = Kind::kInt;
    if (short_tag == "float") wanted = Kind::kFloat;
    if (!wanted) {
      if (plain) s.kind = resolved;
      return s;
    }
    if (resolved == *wanted || (*wanted == Kind::kFloat && resolved == Kind::kInt)) {
      s.kind = *wanted;
      return s;
    }
    // Error texts end up in the log, which must never show a secret.
    const bool secret = std::find(std::begin(kSecretSettings), std::end(kSecretSettings), name) !=
                        std::end(kSecretSettings);
    Fail(line, std::string(name) + ": " +
                   (secret ? "the value (not shown)" : "`" + AsWritten(n) + "`") +
                   " is not a valid !!" + std::string(short_tag));
    return std::nullopt;
  }

  std::string Describe(fy_node* n, const Scalar& s) {
    return std::string(KindWord(s.kind)) + " `" + AsWritten(n) + "`";
  }

  static std::string Describe(fy_node* n) {
    return fy_node_is_mapping(n) ? "a mapping" : "a sequence";
  }

  // The scalar as it stands in the file: the source bytes of its token, with the quotes of a
  // quoted scalar; the content for block scalars, whose source spans indented lines. Line breaks
  // and tabs are shown as escapes so that each error stays on one line.
  std::string AsWritten(fy_node* n) {
    fy_token* t = fy_node_get_scalar_token(n);
    const fy_mark* start = t ? fy_token_start_mark(t) : nullptr;
    const fy_mark* end = t ? fy_token_end_mark(t) : nullptr;
    const fy_node_style style = fy_node_get_style(n);
    std::string raw;
    if (start && end && start->input_pos <= end->input_pos && end->input_pos <= source_.size() &&
        (style == FYNS_PLAIN || style == FYNS_SINGLE_QUOTED || style == FYNS_DOUBLE_QUOTED)) {
      raw = source_.substr(start->input_pos, end->input_pos - start->input_pos);
      if (style == FYNS_SINGLE_QUOTED) raw = "'" + raw + "'";
      if (style == FYNS_DOUBLE_QUOTED) raw = "\"" + raw + "\"";
    } else {
      raw = Content(n);
    }
    std::string out;
    for (char c : raw) {
      const auto u = static_cast<unsigned char>(c);
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (u < 0x20 || u == 0x7F) {
        out += Format("\\x%02x", u);
      } else {
        out += c;
      }
    }
    return out;
  }

  // The 1-based line where a node starts: its token for a scalar, its first scalar for a
  // collection (libfyaml keeps no marks of its own for collections); `fallback` when there is none
  // (an empty value, an empty collection).
  int Line(fy_node* n, int fallback) {
    if (n == nullptr) return fallback;
    if (fy_node_is_scalar(n)) {
      fy_token* t = fy_node_get_scalar_token(n);
      const fy_mark* m = t ? fy_token_start_mark(t) : nullptr;
      return m ? m->line + 1 : fallback;
    }
    void* it = nullptr;
    if (fy_node_is_mapping(n)) {
      fy_node_pair* p = fy_node_mapping_iterate(n, &it);
      return p ? Line(fy_node_pair_key(p), fallback) : fallback;
    }
    fy_node* first = fy_node_sequence_iterate(n, &it);
    return first ? Line(first, fallback) : fallback;
  }

  // The content of scalar `n`. A single-quoted one is read from the source (see
  // yaml::SingleQuotedContent) and kept here for the life of the decoder.
  std::string_view Content(fy_node* n) {
    if (fy_node_get_style(n) == FYNS_SINGLE_QUOTED) {
      fy_token* t = fy_node_get_scalar_token(n);
      const fy_mark* start = t ? fy_token_start_mark(t) : nullptr;
      const fy_mark* end = t ? fy_token_end_mark(t) : nullptr;
      if (start && end && start->input_pos <= end->input_pos && end->input_pos <= source_.size()) {
        const size_t pos = start->input_pos;
        const size_t len = end->input_pos - start->input_pos;
        return unquoted_.emplace_back(yaml::SingleQuotedContent(source_.substr(pos, len)));
      }
    }
    size_t len = 0;
    const char* s = fy_node_get_scalar(n, &len);
    return s ? std::string_view(s, len) : std::string_view();
  }

  void Fail(int line, std::string text) {
    errors_.push_back("line " + std::to_string(line) + ": " + std::move(text));
  }

  void Unknown(std::string path, int line) {
    std::string suggestion = ClosestKnownPath(path);
    unknown_.push_back({std::move(path), line, std::move(suggestion)});
  }

  std::string_view source_;
  std::vector<std::string> errors_;
  std::vector<UnknownKey> unknown_;
  std::deque<std::string> unquoted_;  // deque: the views handed out stay valid as it grows
};

}  // namespace

// Whether a line of `text` opens an explicit key in block context: after its indentation and any
// "- " of sequence entries, "?" followed by a blank or the end of the line.
bool HasBlockExplicitKey(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    size_t k = 0;
    for (;;) {
      while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
      if (k + 1 < line.size() && line[k] == '-' && (line[k + 1] == ' ' || line[k + 1] == '\t')) {
        ++k;
        continue;
      }
      break;
    }
    if (k < line.size() && line[k] == '?' &&
        (k + 1 == line.size() || line[k + 1] == ' ' || line[k + 1] == '\t')) {
      return true;
    }
    pos = end + 1;
  }
  return false;
}

base::Status ValidateYamlText(std::string_view text) {
  // libfyaml 0.7 corrupts its stack of indentation levels (and crashes when the reader is
  // destroyed) on tabs inside explicit keys ("? a:\t?", "?  k:\t?i"). No configuration needs
  // either; a file that has both is refused before libfyaml sees it.
  const bool explicit_keys = HasBlockExplicitKey(text);
  int line = 1;
  int column = 1;
  for (size_t i = 0; i < text.size();) {
    int len = 1;
    const int cp = base::DecodeUtf8(text.substr(i), len);
    if (cp < 0) {
      return TextError(
          line, column,
          "invalid UTF-8 byte " + Format("0x%02x", static_cast<unsigned char>(text[i])));
    }
    if (!IsPrintable(cp)) {
      return TextError(line, column, "character " + Format("U+%04X", cp) + " is not allowed");
    }
    if (cp == '\t' && explicit_keys) {
      return TextError(line, column,
                       "a tab in a file with explicit keys (\"? \") is not supported");
    }
    if (cp == 0xFEFF && i != 0) {
      return TextError(line, column, "byte order mark U+FEFF is allowed only at the start");
    }
    i += static_cast<size_t>(len);
    // YAML line breaks are LF, CR LF and a lone CR (section 5.4).
    if (cp == '\n' || (cp == '\r' && (i >= text.size() || text[i] != '\n'))) {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return base::Ok();
}

namespace {

// A YAML reader that keeps its diagnostics in `printed`, with aliases and merge keys applied when
// `resolve` is set. `diag` receives the diagnostics object, which must outlive the reader.
std::unique_ptr<fy_parser, ParserDeleter> MakeParser(std::string& printed, bool resolve,
                                                     std::unique_ptr<fy_diag, DiagDeleter>& diag) {
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = CaptureDiag;
  dcfg.user = &printed;
  dcfg.level = FYET_ERROR;
  dcfg.colorize = false;
  diag.reset(fy_diag_create(&dcfg));
  if (!diag) return nullptr;
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg pcfg{};
  // Resolving applies aliases and merge keys; duplicate keys stay errors (libfyaml's default).
  pcfg.flags =
      static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE |
                                      (resolve ? FYPCF_RESOLVE_DOCUMENT : 0));
  pcfg.diag = diag.get();
  return std::unique_ptr<fy_parser, ParserDeleter>(fy_parser_create(&pcfg));
}

// Whether the aliases of the first document of `text` (a merge key's included) stand for more than
// `limit` nodes in all: resolving them copies what they name, so a few lines of aliases of
// aliases ("billion laughs") would otherwise take all memory. Counting stops at the limit, so
// the cost is bounded by it. False when the document cannot be read: the caller reports that.
bool AliasesExpandBeyond(std::string_view text, size_t limit) {
  std::string printed;
  std::unique_ptr<fy_diag, DiagDeleter> diag;
  std::unique_ptr<fy_parser, ParserDeleter> parser = MakeParser(printed, false, diag);
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) return false;
  fy_document* doc = fy_parse_load_document(parser.get());
  if (doc == nullptr) return false;
  auto destroy = [&](fy_document* d) { fy_parse_document_destroy(parser.get(), d); };
  std::unique_ptr<fy_document, decltype(destroy)> doc_holder(doc, destroy);

  struct Item {
    fy_node* node;
    bool copied;  // reached through an alias
  };
  std::vector<Item> stack{{fy_document_root(doc), false}};
  size_t copied = 0;
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (item.node == nullptr) continue;
    if (item.copied && ++copied > limit) return true;
    if (fy_node_is_alias(item.node)) {
      // nullptr for an undefined alias or a cycle: the resolving reader reports both.
      stack.push_back({fy_node_resolve_alias(item.node), true});
    } else if (fy_node_is_sequence(item.node)) {
      void* it = nullptr;
      while (fy_node* e = fy_node_sequence_iterate(item.node, &it))
        stack.push_back({e, item.copied});
    } else if (fy_node_is_mapping(item.node)) {
      void* it = nullptr;
      while (fy_node_pair* p = fy_node_mapping_iterate(item.node, &it)) {
        stack.push_back({fy_node_pair_key(p), item.copied});
        stack.push_back({fy_node_pair_value(p), item.copied});
      }
    }
  }
  return false;
}

}  // namespace

base::Result<Config> DecodeConfig(std::string_view text, std::vector<UnknownKey>* unknown_keys) {
  // libfyaml lets invalid UTF-8 in a plain scalar through as null and accepts control
  // characters, so the text is checked before it is parsed.
  if (auto st = ValidateYamlText(text); !st) return st.error();
  if (AliasesExpandBeyond(text, kMaxAliasNodes)) {
    return base::MakeError(
        base::ErrorKind::kOverLimit,
        "yaml: aliases stand for more than " + std::to_string(kMaxAliasNodes) + " nodes");
  }

  std::string printed;
  std::unique_ptr<fy_diag, DiagDeleter> diag;
  std::unique_ptr<fy_parser, ParserDeleter> parser = MakeParser(printed, true, diag);
  if (!diag || !parser) return base::Error{"yaml: cannot create the YAML reader"};
  if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return base::Error{"yaml: cannot read the input"};
  }

  // Only the first document: later ones are never parsed, so their errors cannot matter.
  fy_document* doc = fy_parse_load_document(parser.get());
  auto destroy = [&](fy_document* d) { fy_parse_document_destroy(parser.get(), d); };
  std::unique_ptr<fy_document, decltype(destroy)> doc_holder(doc, destroy);

  if (auto err = CollectedError(diag.get())) return *err;
  if (doc == nullptr && (fy_diag_got_error(diag.get()) || !printed.empty())) {
    return PrintedError(printed);
  }

  Config cfg;
  if (doc == nullptr) return cfg;  // empty stream: no document at all
  Decoder decoder(text);
  decoder.Root(fy_document_root(doc), cfg);
  if (auto err = decoder.Errors()) return *err;
  if (unknown_keys != nullptr) {
    for (UnknownKey& k : decoder.unknown_keys()) unknown_keys->push_back(std::move(k));
  }
  return cfg;
}

}  // namespace config
