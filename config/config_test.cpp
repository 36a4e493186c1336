/*
 * Feeds YAML text to the configuration reader and compares what comes back in full: the decoded
 * field, or the exact error message with its line and, for syntax errors, its column. Single
 * values go through CheckForms, which builds a one-key document around each, decodes it and reads
 * one field back; whole documents go straight to DecodeConfig, and raw bytes also to
 * ValidateYamlText. What needs files, environment variables or log output runs in the LoadTest
 * fixture, which gives each test a fresh temporary directory and points the logger at a file in
 * it. Tests that read the log in a loop remember its size first and look only at what was added. A
 * change of wording in the reader therefore has to be made in these tables too.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/decode.h"
#include "config/warnings.h"
#include "internal/base/file.h"
#include "internal/logger/format.h"
#include "internal/logger/logger.h"

namespace config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- value forms, one table per field type ------------------------------------------------------

// The file "<section>:\n  <key>: <value>\n", so every value sits on line 2.
base::Result<Config> DecodeOne(const std::string& section, const std::string& key,
                               const std::string& value) {
  // The value is pasted in as raw YAML, so a row decides for itself about quotes, tags and block
  // style. A value that goes on over several lines has to bring its own indentation, deeper than
  // the two blanks of the key; the rows here use four.
  return DecodeConfig(section + ":\n  " + key + ": " + value + "\n");
}

std::string OneError(const std::string& entry) {
  return "yaml: unmarshal errors:\n  line 2: " + entry;
}

// The wanted value is compared with ==, so a float has to match to the last bit and NaN can't be a
// row: it is unequal even to itself.
template <typename T>
struct Accepted {
  std::string value;
  T want;
};

// One row stands for a document with exactly one conversion error, since the whole message is
// compared and a second entry would make it longer.
struct Refused {
  std::string value;
  std::string entry;  // the one line of the error after "line 2: "
};

// Runs both tables over one key. T has to be given at the call, as in CheckForms<int64_t>, because
// it can't be deduced from a lambda or from braced rows. An ASSERT in here returns from this
// function only: the remaining rows are skipped, but the calling test goes on with its next
// statement.
template <typename T>
void CheckForms(const std::string& section, const std::string& key,
                const std::function<T(const Config&)>& get, const std::vector<Accepted<T>>& ok,
                const std::vector<Refused>& bad) {
  // The trace adds the key and the YAML value to a failure, which would otherwise give only this
  // shared line and not the row.
  for (const auto& c : ok) {
    SCOPED_TRACE(key + ": " + c.value);
    auto r = DecodeOne(section, key, c.value);
    // Has to be fatal: the next line dereferences r, and there is no Config in it when decoding
    // failed.
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(get(*r), c.want);
  }
  // A refused row is also a check against leniency: a form that starts to be accepted fails here
  // instead of slipping through.
  for (const auto& c : bad) {
    SCOPED_TRACE(key + ": " + c.value);
    auto r = DecodeOne(section, key, c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, OneError(c.entry));
  }
}

// A text field takes the characters of a plain scalar as written, whatever type they look like, so
// 017 and 1.50 lose nothing. Only the plain null forms and an empty value give "", while a quoted
// "null" stays a word. Inside single quotes two quotes stand for one: the row of ten quotes has
// two as delimiters and eight inside, which gives four. An explicit tag still counts: !!int abc is
// refused although the field wants text.
TEST(ValueFormsTest, Text) {
  CheckForms<std::string>("imap", "server", [](const Config& c) { return c.IMAP.Server; },
                          {
                              {"mail.example.com", "mail.example.com"},
                              {"two words", "two words"},
                              {"017", "017"},  // digits keep their exact characters
                              {"0x1F", "0x1F"},
                              {"yes", "yes"},
                              {"true", "true"},
                              {"1.50", "1.50"},
                              {".inf", ".inf"},
                              {"'it''s'", "it's"},
                              {"'  padded  '", "  padded  "},
                              // Quotes in a row, which libfyaml 0.7 decodes wrongly.
                              {"'a''''b'", "a''b"},
                              {"'it''s ''''quoted'''''", "it's ''quoted''"},
                              {"''''''''''", "''''"},
                              {"'" + std::string(84, '\'') + "'", std::string(42, '\'')},
                              // Folding: a break is a blank, n breaks are n - 1 line feeds.
                              {"'one\n    two  \n    three'", "one two three"},
                              {"'one\n\n   \n    two'", "one\n\ntwo"},
                              {"'one \t\r\n    two'", "one two"},
                              {"'''a''\n    ''b'''", "'a' 'b'"},
                              {"'\n    lead'", " lead"},
                              {"'trail\n    '", "trail "},
                              {R"("tab\there")", "tab\there"},
                              {R"("\u00e9\x41")",
                               "\xc3\xa9"
                               "A"},
                              {R"("null")", "null"},
                              {R"("")", ""},
                              {"!!str 5", "5"},
                              {"|\n    line one\n    line two", "line one\nline two\n"},
                              {">-\n    folded\n    text", "folded text"},
                              {"", ""},
                              {"~", ""},
                              {"null", ""},
                              {"Null", ""},
                              {"NULL", ""},
                          },
                          {
                              {"[a, b]", "imap.server expects text, got a sequence"},
                              {"{a: 1}", "imap.server expects text, got a mapping"},
                              {"!!int abc", "imap.server: `abc` is not a valid !!int"},
                          });
  // Errors reach the log, so a secret setting never shows its value.
  auto r = DecodeOne("imap", "password", "!!int hunter2");
  // The !!int tag forces a failure that for an ordinary key would quote the value, as the `abc`
  // row above does. For imap.password the same message has to say "(not shown)" instead.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            OneError("imap.password: the value (not shown) is not a valid !!int"));
}

// Integers may be written in several bases, with underscores between digits, or as a decimal
// number that is cut toward zero: 2.5E-1 is 0.25 and gives 0, -1.9 gives -1. Quotes turn a number
// into text, which is refused. The tag is stricter than the field: a bare 1.9 is cut to 1, but
// !!int 1.5 is an error.
TEST(ValueFormsTest, Integer) {
  // The rows try both ends of the range from both sides. kMax with a fraction of .9 still fits
  // because the fraction is dropped before the range matters; one more than kMax does not. The
  // wording follows the form written: digits alone are called an "integer" out of range, forms
  // such as 9.3e18 or .inf a "number".
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  CheckForms<int64_t>(
      "imap", "port", [](const Config& c) { return c.IMAP.Port; },
      {
          {"993", 993},
          {"+5", 5},
          {"-42", -42},
          {"0", 0},
          {"017", 17},  // decimal, not YAML 1.1 octal
          {"0o17", 15},
          {"0x1F", 31},
          {"0xff", 255},
          {"0b101", 5},
          {"-0x10", -16},
          {"1_000_000", 1000000},
          {"0xff_ff", 65535},
          {"1.9", 1},
          {"-1.9", -1},
          {"-0.5", 0},
          {"1e3", 1000},
          {"12.5e1", 125},
          {"2.5E-1", 0},
          {"9223372036854775807", kMax},
          {"-9223372036854775808", kMin},
          {"-0x8000000000000000", kMin},
          {"9223372036854775807.9", kMax},  // cut exactly, not rounded through a double
          {"!!int 8", 8},
          {"", 0},
          {"~", 0},
      },
      {
          {"abc", "imap.port expects an integer, got text `abc`"},
          {R"("993")", "imap.port expects an integer, got text `\"993\"`"},
          {"'993'", "imap.port expects an integer, got text `'993'`"},
          {"true", "imap.port expects an integer, got boolean `true`"},
          {"1_", "imap.port expects an integer, got text `1_`"},
          {"0x", "imap.port expects an integer, got text `0x`"},
          {"0o8", "imap.port expects an integer, got text `0o8`"},
          {"0x_ff", "imap.port expects an integer, got text `0x_ff`"},
          {"[1]", "imap.port expects an integer, got a sequence"},
          {"9223372036854775808",
           "imap.port: integer `9223372036854775808` is out of range for a 64-bit integer"},
          {"-9223372036854775809",
           "imap.port: integer `-9223372036854775809` is out of range for a 64-bit integer"},
          {"0x10000000000000000",
           "imap.port: integer `0x10000000000000000` is out of range for a 64-bit integer"},
          {"9.3e18", "imap.port: number `9.3e18` is out of range for a 64-bit integer"},
          {"1e400", "imap.port: number `1e400` is out of range for a 64-bit integer"},
          {".inf", "imap.port: number `.inf` is out of range for a 64-bit integer"},
          {"-.inf", "imap.port: number `-.inf` is out of range for a 64-bit integer"},
          {".nan", "imap.port: number `.nan` is out of range for a 64-bit integer"},
          {"!!int 1.5", "imap.port: `1.5` is not a valid !!int"},
      });
}

// Floats are compared exactly, so each wanted literal is the float nearest to the text. 16777217
// is 2^24 + 1, halfway between two floats, and goes to the even one, 16777216. Too large a value
// isn't an error here as it is for integers: 1e39 lies above the largest float, about 3.4e38, and
// becomes infinity.
TEST(ValueFormsTest, Float32) {
  const float kInf = std::numeric_limits<float>::infinity();
  CheckForms<float>("ai", "temperature", [](const Config& c) { return c.AI.Temperature; },
                    {
                        {"0.7", 0.7f},
                        {"0.1", 0.1f},
                        {"1", 1.0f},
                        {"-2", -2.0f},
                        {".5", 0.5f},
                        {"5.", 5.0f},
                        {"1e3", 1000.0f},
                        {"1_000.5", 1000.5f},
                        {"0x10", 16.0f},
                        {"16777217", 16777216.0f},  // nearest float
                        // Just above the midpoint between 1 and the next float: rounding through a
                        // double would land on the midpoint and then tie to 1.
                        {"1.00000005960464477539062501", 1.00000011920928955078125f},
                        {".inf", kInf},
                        {"-.Inf", -kInf},
                        {"1e39", kInf},
                        {"", 0.0f},
                    },
                    {
                        {R"("0.7")", "ai.temperature expects a number, got text `\"0.7\"`"},
                        {"warm", "ai.temperature expects a number, got text `warm`"},
                        {"false", "ai.temperature expects a number, got boolean `false`"},
                        {"{a: 1}", "ai.temperature expects a number, got a mapping"},
                    });

  // Checked apart from the table, whose EXPECT_EQ would fail on NaN even when decoding is right.
  auto r = DecodeOne("ai", "temperature", ".NaN");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(std::isnan(r->AI.Temperature));
}

// Each word is accepted in lower case, capitalised and in upper case, but not mixed, so tRUE is
// text. Numbers are never taken as truth values: 1 and 0 are refused by name as integers.
TEST(ValueFormsTest, Boolean) {
  std::vector<Accepted<bool>> ok;
  // Quotes make a difference between the words: "yes", 'on' and "Y" still count in quotes, while
  // "true" and 'false' in quotes are text and stand in the refused rows. Keep both groups when
  // changing how quoted scalars are converted.
  for (const char* t : {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON",
                        "\"yes\"", "'on'", "\"Y\""}) {
    ok.push_back({t, true});
  }
  // The empty value and ~ are in this list because null gives the zero value of the field, which
  // for a boolean is false.
  for (const char* f : {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF",
                        "\"no\"", "'OFF'", "", "~"}) {
    ok.push_back({f, false});
  }
  CheckForms<bool>("imap", "use_tls", [](const Config& c) { return c.IMAP.UseTLS; }, ok,
                   {
                       {R"("true")", "imap.use_tls expects a boolean, got text `\"true\"`"},
                       {"'false'", "imap.use_tls expects a boolean, got text `'false'`"},
                       {"tRUE", "imap.use_tls expects a boolean, got text `tRUE`"},
                       {"yES", "imap.use_tls expects a boolean, got text `yES`"},
                       {"1", "imap.use_tls expects a boolean, got integer `1`"},
                       {"0", "imap.use_tls expects a boolean, got integer `0`"},
                       {"[true]", "imap.use_tls expects a boolean, got a sequence"},
                   });
}

// Entries follow the text rule, so [017, yes, 1.0] keeps its spelling. A null entry disappears and
// shortens the list: [a, ~, null, b] has two entries afterwards, whereas [""] keeps its one empty
// text. A single scalar isn't turned into a list of one. The entry number in an error counts from
// 1, so the [b] in [a, [b]] is entry 2.
TEST(ValueFormsTest, ListOfText) {
  using List = std::vector<std::string>;
  CheckForms<List>("context", "urls", [](const Config& c) { return c.Context.URLs; },
                   {
                       {"[https://a.example/x, 'https://b.example/']",
                        List{"https://a.example/x", "https://b.example/"}},
                       {"[017, yes, 1.0]", List{"017", "yes", "1.0"}},
                       {"[a, ~, null, b]", List{"a", "b"}},  // null entries are dropped
                       {"[\"\"]", List{""}},
                       {"[]", List{}},
                       {"~", List{}},
                       {"", List{}},
                       {"\n    - https://a.example/\n    -\n    - \"https://b.example/\"",
                        List{"https://a.example/", "https://b.example/"}},
                   },
                   {
                       {"https://a.example/",
                        "context.urls expects a list of text, got text `https://a.example/`"},
                       {"5", "context.urls expects a list of text, got integer `5`"},
                       {"{a: b}", "context.urls expects a list of text, got a mapping"},
                       {"[a, [b]]", "context.urls entry 2 expects text, got a sequence"},
                       {"[a, {b: c}]", "context.urls entry 2 expects text, got a mapping"},
                   });
}

// A duration needs a unit, and its quotes don't matter: 90s and '90s' are equal. Zero shows the
// difference to a number: bare 0 is an integer and refused, while "0" in quotes is text that the
// duration parser takes.
TEST(ValueFormsTest, Duration) {
  // Text that can't be parsed carries the parser's own reason in brackets; integers, booleans and
  // sequences are refused by type and have no such part. 3000000h has a known unit and is still
  // refused: it would be 1.08e19 nanoseconds, more than the 9.22e18 a signed 64-bit count can
  // hold.
  CheckForms<base::Duration>(
      "polling", "interval", [](const Config& c) { return c.Polling.Interval; },
      {
          {"5m", 5min},
          {"1h30m", 90min},
          {"2h45m", 165min},
          {"300ms", 300ms},
          {"90s", 90s},
          {"1.5h", 90min},
          {"-5m", -5min},
          {"+1s", 1s},
          {"\"1µs\"", 1us},
          {"'90s'", 90s},
          {"\"0\"", 0s},
          {"~", 0s},
          {"", 0s},
      },
      {
          {"300", "polling.interval expects a duration, got integer `300`"},
          {"0", "polling.interval expects a duration, got integer `0`"},
          {"1.5", "polling.interval expects a duration, got number `1.5`"},
          {"true", "polling.interval expects a duration, got boolean `true`"},
          {R"("300")",
           "polling.interval expects a duration, got text `\"300\"` "
           "(time: missing unit in duration \"300\")"},
          {"5d",
           "polling.interval expects a duration, got text `5d` "
           "(time: unknown unit \"d\" in duration \"5d\")"},
          {"soon",
           "polling.interval expects a duration, got text `soon` "
           "(time: invalid duration \"soon\")"},
          {"3000000h",
           "polling.interval expects a duration, got text `3000000h` "
           "(time: invalid duration \"3000000h\")"},
          {"[5m]", "polling.interval expects a duration, got a sequence"},
      });
}

// ---- whole documents ----------------------------------------------------------------------------

// Special-use folder names carry a backslash: bare and single-quoted scalars keep it as written.
TEST(DecodeTest, SpecialUseFolderNames) {
  auto r = DecodeConfig("imap:\n  draft_box: '\\Drafts'\n  processed_box: \\Archive\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->IMAP.DraftBox, "\\Drafts");
  EXPECT_EQ(r->IMAP.ProcessedBox, "\\Archive");
}

// Each value differs from the zero value of its field, so a key that is not wired to its field
// shows up as a mismatch. imap.auth and the imap.oauth2 mapping aren't in this document;
// OAuth2Settings covers them.
TEST(DecodeTest, EveryKey) {
  // Several values are spelt so that a wrong type would change them: the password 00123 must keep
  // its zeros, 8_388_608 must lose its underscores, and use_tls is given as yes rather than true.
  auto r = DecodeConfig(R"(# a complete file
imap:
  server: imap.example.com
  port: 993
  username: bot@example.com
  password: 00123
  mailbox_in: INBOX
  draft_box: Drafts
  processed_box: INBOX/Done
  use_tls: yes
  tls_ca_file: /etc/ssl/private/company-ca.pem
  fetch_batch_bytes: 8_388_608
  command_timeout: 2m30s
ai:
  openrouter_api_key: sk-test
  model: openai/gpt-4o-mini
  temperature: 0.7
  max_tokens: 2048
  api_url: http://127.0.0.1:8080/v1/chat/completions
  timeout: 90s
  max_replies_per_day: 500
  concurrency: 8
context:
  urls:
    - https://example.com/faq
    - https://example.com/prices
  max_page_bytes: 1_048_576
filters:
  skip_automated: on
polling:
  interval: 5m
logging:
  level: debug
  file_path: /var/log/mailer.log
metrics:
  textfile: /var/lib/node_exporter/textfile/vellimor.prom
)");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const Config& c = *r;
  EXPECT_EQ(c.IMAP.Server, "imap.example.com");
  EXPECT_EQ(c.IMAP.Port, 993);
  EXPECT_EQ(c.IMAP.Username, "bot@example.com");
  EXPECT_EQ(c.IMAP.Password, "00123");
  EXPECT_EQ(c.IMAP.MailboxIn, "INBOX");
  EXPECT_EQ(c.IMAP.DraftBox, "Drafts");
  EXPECT_EQ(c.IMAP.ProcessedBox, "INBOX/Done");
  EXPECT_TRUE(c.IMAP.UseTLS);
  EXPECT_EQ(c.IMAP.TLSCAFile, "/etc/ssl/private/company-ca.pem");
  EXPECT_EQ(c.IMAP.FetchBatchBytes, 8388608);
  // 2m30s is 2 * 60 + 30 = 150 seconds; chrono compares across units, so the literal needn't be in
  // the unit of the field.
  EXPECT_EQ(c.IMAP.CommandTimeout, 150s);
  EXPECT_EQ(c.AI.OpenRouterAPIKey, "sk-test");
  EXPECT_EQ(c.AI.Model, "openai/gpt-4o-mini");
  // Exact equality works because the decoder and the compiler both round 0.7 to the nearest float.
  // A value read through 0.7 as a double and compared as one would differ.
  EXPECT_EQ(c.AI.Temperature, 0.7f);
  EXPECT_EQ(c.AI.MaxTokens, 2048);
  EXPECT_EQ(c.AI.APIURL, "http://127.0.0.1:8080/v1/chat/completions");
  EXPECT_EQ(c.AI.Timeout, 90s);
  EXPECT_EQ(c.AI.MaxRepliesPerDay, 500);
  EXPECT_EQ(c.AI.Concurrency, 8);
  EXPECT_TRUE(c.Filters.SkipAutomated);
  EXPECT_EQ(c.Context.URLs,
            (std::vector<std::string>{"https://example.com/faq", "https://example.com/prices"}));
  EXPECT_EQ(c.Context.MaxPageBytes, 1048576);
  EXPECT_EQ(c.Polling.Interval, 5min);
  EXPECT_EQ(c.Logging.Level, "debug");
  EXPECT_EQ(c.Logging.FilePath, "/var/log/mailer.log");
  EXPECT_EQ(c.Metrics.Textfile, "/var/lib/node_exporter/textfile/vellimor.prom");
}

// imap.oauth2 is a mapping inside imap; its keys are read there only, and its secrets are never
// shown in an error.
TEST(DecodeTest, OAuth2Settings) {
  // The last line of the document puts another token_url at the top level. It must not reach
  // OAuth2.TokenURL, which is why the two values differ: if names were matched without their
  // section, the check below would find the wrong one.
  auto r = DecodeConfig(R"(imap:
  auth: xoauth2
  oauth2:
    token_url: https://oauth2.googleapis.com/token
    client_id: 123.apps.googleusercontent.com
    client_secret: "s3cr3t"
    refresh_token: 1//refresh
    scope: https://mail.google.com/
token_url: http://top-level.invalid/
)");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const OAuth2Config& o = r->IMAP.OAuth2;
  EXPECT_EQ(r->IMAP.Auth, "xoauth2");
  EXPECT_EQ(o.TokenURL, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(o.ClientID, "123.apps.googleusercontent.com");
  EXPECT_EQ(o.ClientSecret, "s3cr3t");
  EXPECT_EQ(o.RefreshToken, "1//refresh");
  EXPECT_EQ(o.Scope, "https://mail.google.com/");
  // DecodeConfig leaves this field empty; Load fills it in when it resolves a file reference, as
  // RefreshTokenFileIsKept shows.
  EXPECT_EQ(o.RefreshTokenFile, "");

  struct Case {
    std::string text, error;
  };
  // The names in these errors are full dotted paths, three parts deep for a key in the subsection.
  // Two rows put a tag on a secret that its text can't satisfy, which is the way to get an error
  // about a text field whose content must stay out of the message.
  for (const Case& c : std::vector<Case>{
           {"imap:\n  oauth2: x\n",
            "yaml: unmarshal errors:\n  line 2: imap.oauth2 expects a "
            "mapping, got text `x`"},
           {"imap:\n  oauth2:\n    client_id: [a]\n",
            "yaml: unmarshal errors:\n  line 3: imap.oauth2.client_id expects text, got a "
            "sequence"},
           {"imap:\n  oauth2:\n    refresh_token: !!int tok-123\n",
            "yaml: unmarshal errors:\n  line 3: imap.oauth2.refresh_token: the value (not shown) "
            "is not a valid !!int"},
           {"imap:\n  oauth2:\n    client_secret: !!bool sec-456\n",
            "yaml: unmarshal errors:\n  line 3: imap.oauth2.client_secret: the value (not shown) "
            "is not a valid !!bool"},
       }) {
    SCOPED_TRACE(c.text);
    auto bad = DecodeConfig(c.text);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, c.error);
  }
}

// Checks the step after decoding, where auth is turned into a method and the settings this method
// needs are demanded. An empty auth means password, and the method name is matched without regard
// to case. Errors about a missing setting give the method in lower case, so OAuthBearer is
// reported as oauthbearer.
TEST(CheckIMAPAuthTest, MethodsAndTheirSettings) {
  // A configuration complete enough for the OAuth2 methods; rows take one thing away from it.
  // ClientSecret is left empty here, so each accepted OAuth2 row also shows that none is needed.
  IMAPConfig full;
  full.OAuth2.TokenURL = "http://127.0.0.1:1/token";
  full.OAuth2.ClientID = "id";
  full.OAuth2.RefreshToken = "rt";
  // method decides which half of a row counts: with a value the check must succeed and give it,
  // with nullopt it must fail with error.
  struct Case {
    std::string auth;
    std::function<void(IMAPConfig&)> change;
    std::optional<IMAPAuth> method;
    std::string error;
  };
  const auto none = [](IMAPConfig&) {};
  for (const Case& c : std::vector<Case>{
           {"", none, IMAPAuth::kPassword, ""},
           {"password", [](IMAPConfig& i) { i.OAuth2 = {}; }, IMAPAuth::kPassword, ""},
           {"XOAUTH2", none, IMAPAuth::kXOAuth2, ""},
           {"oauthbearer", none, IMAPAuth::kOAuthBearer, ""},
           // A public client has no secret.
           {"xoauth2", [](IMAPConfig& i) { i.OAuth2.ClientSecret.clear(); }, IMAPAuth::kXOAuth2,
            ""},
           {"xoauth2", [](IMAPConfig& i) { i.OAuth2.TokenURL.clear(); }, std::nullopt,
            "imap.oauth2.token_url is required for imap.auth xoauth2"},
           {"OAuthBearer", [](IMAPConfig& i) { i.OAuth2.ClientID.clear(); }, std::nullopt,
            "imap.oauth2.client_id is required for imap.auth oauthbearer"},
           {"xoauth2", [](IMAPConfig& i) { i.OAuth2.RefreshToken.clear(); }, std::nullopt,
            "imap.oauth2.refresh_token is required for imap.auth xoauth2"},
           {"plain", none, std::nullopt,
            "imap.auth: unknown method `plain` (want password, xoauth2 or oauthbearer)"},
       }) {
    // auth alone wouldn't tell the rows apart, since several use xoauth2; the expected error makes
    // the trace unique among the failing ones.
    SCOPED_TRACE(c.auth + " " + c.error);
    // A fresh copy for each row, because change clears fields: without it the row that removes
    // TokenURL would make the later ones fail for the same reason.
    IMAPConfig cfg = full;
    cfg.Auth = c.auth;
    c.change(cfg);
    base::Result<IMAPAuth> r = CheckIMAPAuth(cfg);
    if (c.method) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, *c.method);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// The example shipped with the package decodes, and shows the defaults it claims.
TEST(DecodeTest, ExampleConfiguration) {
  // VELLIMOR_SOURCE_DIR has to be defined by the build as the root of the source tree, so that the
  // file is found whatever directory the test is started in.
  auto text = base::ReadFile(std::string(VELLIMOR_SOURCE_DIR) + "/config.example.yaml");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  auto r = DecodeConfig(*text);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->IMAP.MailboxIn, "INBOX");
  // 32 << 20 is 33554432, that is 32 MiB; the page limit further down is 5 << 20, or 5242880.
  // These numbers are tied to the text of the example file and have to change together with it.
  EXPECT_EQ(r->IMAP.FetchBatchBytes, 32 << 20);
  EXPECT_EQ(r->IMAP.CommandTimeout, 120s);
  EXPECT_EQ(r->AI.Timeout, 10min);
  EXPECT_EQ(r->Polling.Interval, 5min);
  EXPECT_EQ(r->Context.MaxPageBytes, 5 << 20);
  EXPECT_TRUE(r->Filters.SkipAutomated);
  EXPECT_EQ(r->AI.MaxRepliesPerDay, 0);
  EXPECT_EQ(r->AI.Concurrency, 4);
}

// Shared by the tests for empty input at both levels, DecodeConfig and Load. It looks at a
// selection of fields with at least one from each section, so a new key is not covered until it is
// added here. EXPECT is used throughout, so one run shows each field that isn't zero.
void ExpectZero(const Config& c) {
  EXPECT_EQ(c.IMAP.Server, "");
  EXPECT_EQ(c.IMAP.Port, 0);
  EXPECT_EQ(c.IMAP.Password, "");
  EXPECT_FALSE(c.IMAP.UseTLS);
  EXPECT_EQ(c.IMAP.FetchBatchBytes, 0);
  EXPECT_EQ(c.IMAP.CommandTimeout, 0s);
  EXPECT_EQ(c.AI.Temperature, 0.0f);
  EXPECT_EQ(c.AI.MaxTokens, 0);
  EXPECT_EQ(c.AI.MaxRepliesPerDay, 0);
  EXPECT_EQ(c.AI.Concurrency, 0);
  EXPECT_FALSE(c.Filters.SkipAutomated);
  EXPECT_TRUE(c.Context.URLs.empty());
  EXPECT_EQ(c.Context.MaxPageBytes, 0);
  EXPECT_EQ(c.Polling.Interval, 0s);
  EXPECT_EQ(c.Logging.Level, "");
  EXPECT_EQ(c.Metrics.Textfile, "");
}

// Null is accepted at each level and means "not set": for the whole document, for a section and
// for a single key. None of these is an error, nor is a document that holds nothing but a comment.
TEST(DecodeTest, EmptyAndNullGiveZeroValues) {
  // The last text begins with a UTF-8 byte order mark, which has to be skipped. If it were taken
  // as part of the key, imap would become an unknown key, and unknown keys raise no error, so this
  // row shows only that the mark itself is accepted.
  for (const char* text :
       {"", "\n", "# only a comment\n", "---\n", "--- ~\n", "null\n",
        "imap:\nai: ~\ncontext: null\nfilters: ~\npolling: Null\nlogging: NULL\nmetrics:\n",
        "imap:\n  server:\n  port: ~\n  use_tls: null\n"
        "context:\n  urls:\npolling:\n  interval: ~\n",
        "\xef\xbb\xbfimap:\n"}) {
    SCOPED_TRACE(text);
    auto r = DecodeConfig(text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ExpectZero(*r);
  }
}

// The two limits of the IMAP section take the integer and duration forms of every other key; a
// size with a unit or a timeout without one is refused, not guessed at.
TEST(DecodeTest, ImapLimits) {
  // 0x200_0000 is 2 * 16^6 = 33554432, the same number as the decimal row. Zero and -1 pass as
  // well: decoding settles the form of a value, not whether it makes sense as a limit, so code
  // that uses the field can meet both.
  CheckForms<int64_t>(
      "imap", "fetch_batch_bytes", [](const Config& c) { return c.IMAP.FetchBatchBytes; },
      {{"33554432", 33554432}, {"0x200_0000", 33554432}, {"0", 0}, {"-1", -1}, {"~", 0}},
      {{"32MiB", "imap.fetch_batch_bytes expects an integer, got text `32MiB`"},
       {R"("1024")", "imap.fetch_batch_bytes expects an integer, got text `\"1024\"`"}});
  // The same forms in another section: 0x50_0000 is 5 * 16^5 = 5242880. A plain 5MB is text, and
  // so is a number in quotes.
  CheckForms<int64_t>(
      "context", "max_page_bytes", [](const Config& c) { return c.Context.MaxPageBytes; },
      {{"5242880", 5242880}, {"0x50_0000", 5242880}, {"0", 0}, {"-1", -1}, {"~", 0}},
      {{"5MB", "context.max_page_bytes expects an integer, got text `5MB`"},
       {R"("5242880")", "context.max_page_bytes expects an integer, got text `\"5242880\"`"}});
  // In "2 minutes" the parser takes what follows the digits as the unit, blank included, and that
  // is how the message shows it. A negative timeout decodes just as a negative size does.
  CheckForms<base::Duration>(
      "imap", "command_timeout", [](const Config& c) { return c.IMAP.CommandTimeout; },
      {{"120s", 120s}, {"2m", 120s}, {"500ms", 500ms}, {"\"0\"", 0s}, {"-1s", -1s}, {"", 0s}},
      {{"120", "imap.command_timeout expects a duration, got integer `120`"},
       {"2 minutes",
        "imap.command_timeout expects a duration, got text `2 minutes` "
        "(time: unknown unit \" minutes\" in duration \"2 minutes\")"}});
}

// Unknown keys don't make decoding fail; they are handed out through the optional second argument
// in the order of the file. Keys are compared with their case, so Port and port are two keys, not
// a duplicate, and only the second one sets the field.
TEST(DecodeTest, UnknownKeysAreIgnoredAndReportedWithTheirLines) {
  std::vector<UnknownKey> unknown;
  auto r = DecodeConfig(R"(imap:
  mailboxin: INBOX
  Port: 993
  port: 143
  extra: {nested: [1, {a: b}]}
  ? [complex, key]
  : value
IMAP:
  port: abc
unknown_section: [1, 2]
42: x
)",
                        &unknown);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->IMAP.MailboxIn, "");
  EXPECT_EQ(r->IMAP.Port, 143);
  // A collection as key names nothing and is passed over; what an unknown section holds is not
  // looked at (its "port: abc" is no error either).
  EXPECT_EQ(unknown, (std::vector<UnknownKey>{{"imap.mailboxin", 2, "imap.mailbox_in"},
                                              {"imap.Port", 3, "imap.port"},
                                              {"imap.extra", 5, ""},
                                              {"IMAP", 8, "imap"},
                                              {"unknown_section", 10, ""},
                                              {"42", 11, ""}}));
}

// The closest known path is found by the edit distance of full dotted paths, so a key misspelt,
// a section misspelt and a key flattened to the top level are all recognised.
TEST(DecodeTest, UnknownKeySuggestions) {
  // Each text has exactly one unknown key, and want gives its path, line and suggestion. An empty
  // suggestion means that no known path is near enough.
  struct Case {
    std::string text;
    UnknownKey want;
  };
  // Worked distances: metrix becomes metrics by changing x to c and adding s, two edits, so it is
  // still recognised. The key apiurl_x needs a _ put in and two characters taken off, three edits,
  // so it isn't. A top-level key spelt imap.server has distance 0 to the known path, but is
  // unknown all the same, because it is one key and not a key inside a section.
  const std::vector<Case> cases = {
      {"imap:\n  use_tsl: true\n", {"imap.use_tsl", 2, "imap.use_tls"}},
      {"imap:\n  sever: mail.example.com\n", {"imap.sever", 2, "imap.server"}},
      {"polling:\n  intervall: 5m\n", {"polling.intervall", 2, "polling.interval"}},
      {"metrix:\n  textfile: /var/lib/x.prom\n", {"metrix", 1, "metrics"}},
      {"metrics:\n  text_file: /x.prom\n", {"metrics.text_file", 2, "metrics.textfile"}},
      {"ai:\n  max_token: 5\n", {"ai.max_token", 2, "ai.max_tokens"}},
      {"ai:\n  maxtokens: 5\n", {"ai.maxtokens", 2, "ai.max_tokens"}},
      // Two edits at most: "api_uri" is one away, "apiurl_x" three.
      {"ai:\n  api_uri: x\n", {"ai.api_uri", 2, "ai.api_url"}},
      {"ai:\n  apiurl_x: x\n", {"ai.apiurl_x", 2, ""}},
      // Case alone never hides a suggestion, however many letters differ.
      {"LOGGING:\n  level: info\n", {"LOGGING", 1, "logging"}},
      {"imap.server: mail.example.com\n", {"imap.server", 1, "imap.server"}},
      {"imap:\n  server: x\n  level: debug\n", {"imap.level", 3, ""}},
      {"# comment\n\ncontext:\n  url:\n    - https://x.example/\n",
       {"context.url", 4, "context.urls"}},
      // Inside a subsection, and the subsection itself.
      {"imap:\n  oauth2:\n    clientid: x\n", {"imap.oauth2.clientid", 3, "imap.oauth2.client_id"}},
      {"imap:\n  oauth:\n    client_id: x\n", {"imap.oauth", 2, "imap.oauth2"}},
      // Aliases and merge keys are applied first: a merged key is checked as if written there.
      {"base: &b {port: 1}\n", {"base", 1, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<UnknownKey> unknown;
    auto r = DecodeConfig(c.text, &unknown);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Comparing the whole list also shows that nothing under an unknown section is reported:
    // LOGGING gives one entry, and its level key none.
    EXPECT_EQ(unknown, std::vector<UnknownKey>{c.want});
  }

  // The misspelt porrt is written under x-defaults, an unknown section that isn't looked into, and
  // reaches imap through the merge key. It has to be reported once, under the path where it takes
  // effect. The line of that entry is deliberately not part of the checks below.
  std::vector<UnknownKey> merged;
  auto r = DecodeConfig("x-defaults: &d {porrt: 1}\nimap:\n  <<: *d\n  server: s\n", &merged);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Fatal, because the next lines index the vector and would read past its end if an entry were
  // missing.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].Key, "x-defaults");
  EXPECT_EQ(merged[1].Key, "imap.porrt");
  EXPECT_EQ(merged[1].DidYouMean, "imap.port");

  // A file with conversion errors fails as before and reports no unknown key.
  std::vector<UnknownKey> none;
  // This text has both a bad port and the unknown key sever. The error wins and the list stays
  // empty, so a caller can't rely on suggestions when decoding fails.
  EXPECT_FALSE(DecodeConfig("imap:\n  port: x\n  sever: y\n", &none).has_value());
  EXPECT_TRUE(none.empty());
  // Every known key of a complete file is known.
  for (const char* file : {"/config/fuzz_corpus/every_key.yaml", "/config.example.yaml"}) {
    SCOPED_TRACE(file);
    auto text = base::ReadFile(std::string(VELLIMOR_SOURCE_DIR) + file);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(DecodeConfig(*text, &none).has_value());
    EXPECT_TRUE(none.empty());
  }
}

TEST(DecodeTest, EveryConversionErrorIsReportedTogether) {
  auto r = DecodeConfig(R"(imap:
  server: [a]
  port: abc
  username: fine
  use_tls: "true"
ai:
  temperature: hot
  max_tokens: 1e30
context:
  urls: https://one.example/
polling:
  interval: 300
logging: plain
)");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "yaml: unmarshal errors:\n"
            "  line 2: imap.server expects text, got a sequence\n"
            "  line 3: imap.port expects an integer, got text `abc`\n"
            "  line 5: imap.use_tls expects a boolean, got text `\"true\"`\n"
            "  line 7: ai.temperature expects a number, got text `hot`\n"
            "  line 8: ai.max_tokens: number `1e30` is out of range for a 64-bit integer\n"
            "  line 10: context.urls expects a list of text, got text `https://one.example/`\n"
            "  line 12: polling.interval expects a duration, got integer `300`\n"
            "  line 13: logging expects a mapping, got text `plain`");
}

TEST(DecodeTest, WrongShapes) {
  struct Case {
    std::string text;
    std::string error;
  };
  // In the last row the line break inside the quotes is shown as \n, which keeps one error on one
  // line of the message, as the list form needs.
  for (const Case& c : std::vector<Case>{
           {"- imap\n",
            "yaml: unmarshal errors:\n  line 1: the top level expects a mapping of sections, got a "
            "sequence"},
           {"just text\n",
            "yaml: unmarshal errors:\n  line 1: the top level expects a mapping of sections, got "
            "text `just text`"},
           {"imap: [a]\n",
            "yaml: unmarshal errors:\n  line 1: imap expects a mapping, got a sequence"},
           {"imap: ''\n",
            "yaml: unmarshal errors:\n  line 1: imap expects a mapping, got text `''`"},
           {"ai:\n  - model\n",
            "yaml: unmarshal errors:\n  line 2: ai expects a mapping, got a sequence"},
           // A multi-line value names its own form escaped, on one line.
           {"imap:\n  port: \"99\n    3\"\n",
            "yaml: unmarshal errors:\n  line 2: imap.port expects an integer, got text "
            "`\"99\\n    3\"`"},
       }) {
    SCOPED_TRACE(c.text);
    auto r = DecodeConfig(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// Syntax errors end decoding at once with a single position and without the "unmarshal errors"
// heading, unlike conversion errors, which are collected. Duplicate keys belong to this group and
// are compared by content: "port" in quotes and a plain port are the same key.
TEST(DecodeTest, SyntaxErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"imap:\n  port: 1\n  port: 2\n", "yaml: line 3, column 3: duplicate key"},
           {"imap:\n  \"port\": 1\n  port: 2\n", "yaml: line 3, column 3: duplicate key"},
           {"imap: {port: 1, port: 1}\n", "yaml: line 1, column 17: duplicate key"},
           {"imap:\n  port: 1\nai: {}\nimap: {}\n", "yaml: line 4, column 1: duplicate key"},
           {"imap:\n\tport: 1\n",
            "yaml: line 2, column 1: tab character may not be used as indentation"},
           {"imap:\n  server\n  port: 1\n", "yaml: line 2, column 3: invalid multiline plain key"},
           {"imap:\n  port: 1\n  server\n", "yaml: line 3, column 3: invalid value after mapping"},
           {"imap:\n  server: \"unterminated\n",
            "yaml: line 2, column 12: double-quoted scalar without closing quote"},
           {"context:\n  urls: [a, b\n",
            "yaml: line 3, column 1: flow sequence without a closing bracket"},
           {"logging:\n  level: *undefined\n", "yaml: line 2, column 11: invalid alias"},
       }) {
    SCOPED_TRACE(c.text);
    auto r = DecodeConfig(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// Inputs found by config_fuzz (config_fuzz.cpp), with what they must give.
TEST(DecodeTest, FuzzFindings) {
  // The name is there for the trace, because the texts themselves are full of tabs and quotes and
  // hard to tell apart in a failure report.
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // A single-quoted scalar with many '' in a row: libfyaml 0.7 leaked its text and filled it with
  // uninitialised bytes.
  const std::string quotes = "'D_inDD.DDDDD" + std::string(84, '\'') + "D2.DD'";
  // The first row is refused for its shape, a text at the top level, and quotes the scalar as
  // written with its 84 inner quotes. The tab rows give the column of the first tab: in "? _:"
  // four characters come before it, so it is 5. The row with a'b matters because a quote in the
  // middle of a plain key opens no quoted scalar; a scan that thought so would miss the tab behind
  // it.
  for (const Case& c : std::vector<Case>{
           {"quotes in a row at the top level", quotes,
            "yaml: unmarshal errors:\n  line 1: the top level expects a mapping of sections, got "
            "text `" +
                quotes + "`"},
           // Tabs in a file with explicit keys: libfyaml 0.7 crashed on destroying its reader.
           {"tab before ? in an explicit key", "? _:\t?",
            "yaml: line 1, column 5: a tab in a file with explicit keys (\"? \") is not supported"},
           {"tab on the next line of an explicit key", "?\n  _:\t-",
            "yaml: line 2, column 5: a tab in a file with explicit keys (\"? \") is not supported"},
           {"a quote in the explicit key", "? a'b:\t?",
            "yaml: line 1, column 7: a tab in a file with explicit keys (\"? \") is not supported"},
           {"an explicit key in a sequence", "- ? x:\t?i",
            "yaml: line 1, column 7: a tab in a file with explicit keys (\"? \") is not supported"},
           {"the fuzzer's input",
            "imap:\n# portmperature: hot\n?  max_tokens:\t\t\t\t\t\t\t?\t\t\t\t\t0iog:\n  "
            "intelain\n",
            "yaml: line 3, column 15: a tab in a file with explicit keys (\"? \") is not "
            "supported"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = DecodeConfig(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  // Without explicit keys tabs stay where YAML allows them; a "?" inside a value is no key.
  auto tabs = DecodeConfig("imap:\n  server:\tmail.example.org\n  username: 'a\t? b'  #\t- x\n");
  // The counterpart to the refusals above: a tab after a colon, inside quotes and in a comment are
  // all accepted here, although the quoted text contains "? " and the comment "- ". A check that
  // only searched for a question mark and a tab would refuse this file.
  ASSERT_TRUE(tabs.has_value()) << tabs.error().message;
  EXPECT_EQ(tabs->IMAP.Server, "mail.example.org");
  EXPECT_EQ(tabs->IMAP.Username, "a\t? b");
  // The same scalar as a value: its content, not the bytes libfyaml made of it.
  auto r = DecodeConfig("imap:\n  server: " + quotes + "\n");
  // As a value the scalar is accepted, and its 84 inner quotes come out as 42. The error row above
  // shows the source form; this one shows the decoded content.
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->IMAP.Server, "D_inDD.DDDDD" + std::string(42, '\'') + "D2.DD");
}

// Whatever follows the end of the first document is not parsed at all, so its errors don't count.
TEST(DecodeTest, OnlyTheFirstDocumentIsRead) {
  // The second document repeats a key, indents with a tab and leaves a sequence open, each of
  // which would be an error in the first. The result still has port 1.
  auto r = DecodeConfig(
      "imap:\n  port: 1\n---\nimap:\n  port: 2\n  port: 3\n\tbroken: [\n--- \"unterminated\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->IMAP.Port, 1);

  // Here the first document starts with an explicit --- and is closed by "...". The directive and
  // the stray colons after it must not be reached.
  r = DecodeConfig("--- \nimap: {port: 7}\n...\n%YAML 1.2\n---\n: : :\n");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->IMAP.Port, 7);
}

// An alias takes the value of its anchor across sections: logging.level gets the text written for
// ai.model. The merge into ignored is valid YAML in an unknown section, so it changes nothing and
// raises no error.
TEST(DecodeTest, AliasesAndMergeKeys) {
  auto r = DecodeConfig(R"(ai:
  model: &name shared-model
logging:
  level: *name
imap: &base
  server: imap.example.com
  port: 993
ignored:
  <<: *base
)");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Logging.Level, "shared-model");
  EXPECT_EQ(r->IMAP.Port, 993);
}

// Aliases of aliases: nine lines standing for a thousand million nodes would take all memory when
// resolved. The limit counts the nodes the aliases stand for, not those written out.
TEST(DecodeTest, AliasExpansionIsBounded) {
  // Joins n copies with ", " for use inside [ ] or { }; the test on i keeps the separator away
  // from the first copy.
  auto repeat = [](const std::string& item, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + item;
    return s;
  };
  // a0 holds ten items, and each further level holds ten aliases of the one before. a1 thus stands
  // for 100 items and a8 for 10^9, though the text is only a few hundred characters long. The
  // alias under imap.server asks for the largest.
  std::string laughs = "a0: &a0 [" + repeat("x", 10) + "]\n";
  for (int i = 1; i < 9; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
              repeat("*a" + std::to_string(i - 1), 10) + "]\n";
  }
  laughs += "imap: {server: *a8}\n";
  // 99 and 100 copies of a sequence of 1000 items: 99 099 and 100 100 nodes.
  const std::string thousand = "big: &big [" + repeat("x", 1000) + "]\n";
  // 150000 items, more than the limit of 100000, but written out: memory for them grows with the
  // file and not beyond it, so they must pass.
  const std::string written = "ignored: [" + repeat("x", 150000) + "]\nimap: {port: 1}\n";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: decoded
  };
  // One copy of big counts as 1001 nodes, the sequence and its 1000 items. 99 copies give 99099
  // and pass, 100 give 100100 and fail. In the merge row each of the 100 entries pulls in m, which
  // itself holds an alias of big, so aliases reached through a merge key have to be counted with
  // what they stand for.
  for (const Case& c : std::vector<Case>{
           {"billion laughs", laughs, "yaml: aliases stand for more than 100000 nodes"},
           {"merge keys count too",
            thousand + "m: &m {" + repeat("k: *big", 1) + "}\n" + "n: [" + repeat("{<<: *m}", 100) +
                "]\n",
            "yaml: aliases stand for more than 100000 nodes"},
           {"just below the limit", thousand + "copies: [" + repeat("*big", 99) + "]\n", ""},
           {"just above the limit", thousand + "copies: [" + repeat("*big", 100) + "]\n",
            "yaml: aliases stand for more than 100000 nodes"},
           {"nodes written out do not count", written, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto r = DecodeConfig(c.text);
    // An empty error marks a row that must decode; the rest of the loop body is for failures and
    // is skipped.
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // The kind sets this refusal apart from malformed text, so a caller can tell the two without
    // looking at the message.
    EXPECT_EQ(r.error().kind, base::ErrorKind::kOverLimit);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// ---- the text itself -------------------------------------------------------------------------

TEST(ValidateYamlTextTest, RefusesWhatYamlCannotHold) {
  // text is a std::string so that it can hold a zero byte; that row gives the length 7, as a plain
  // literal would end at the zero.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // Some literals are cut in two after a \x escape, because a following letter such as b would be
  // read as another hex digit. Columns count characters: in the row with two longer characters
  // before U+0001 these take columns 4 and 5, so the error is in column 6, where bytes would give
  // 9. The last row walks along the edges of what is allowed: U+0085 though U+0080 is refused, the
  // characters on either side of the surrogates, U+FFFD, and U+10FFFF.
  for (const Case& c : std::vector<Case>{
           {"imap:\n  server: a\xff"
            "b\n",
            "yaml: line 2, column 12: invalid UTF-8 byte 0xff"},
           {"a: \xc3\n", "yaml: line 1, column 4: invalid UTF-8 byte 0xc3"},
           {"a: \xc0\xaf\n", "yaml: line 1, column 4: invalid UTF-8 byte 0xc0"},      // overlong
           {"a: \xed\xa0\x80\n", "yaml: line 1, column 4: invalid UTF-8 byte 0xed"},  // surrogate
           {"a: x\x01y\n", "yaml: line 1, column 5: character U+0001 is not allowed"},
           {std::string("a: x\0y\n", 7), "yaml: line 1, column 5: character U+0000 is not allowed"},
           {"a: \x7f\n", "yaml: line 1, column 4: character U+007F is not allowed"},
           {"a: \xc2\x80\n", "yaml: line 1, column 4: character U+0080 is not allowed"},
           {"a: \xef\xbf\xbe\n", "yaml: line 1, column 4: character U+FFFE is not allowed"},
           {"a: 1\nb: \xef\xbb\xbfx\n",
            "yaml: line 2, column 4: byte order mark U+FEFF is allowed only at the start"},
           // Columns count characters, lines count LF, CR LF and a lone CR.
           {"a: \xc3\xa9\xe2\x82\xac\x01\n",
            "yaml: line 1, column 6: character U+0001 is not allowed"},
           {"a: 1\r\nb: 2\rc: \x02\n", "yaml: line 3, column 4: character U+0002 is not allowed"},
           {"\xef\xbb\xbf"
            "a: \tx\r\n",
            ""},
           {"a: \xc2\x85 \xc2\xa0 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbd \xf0\x9f\x98\x80 "
            "\xf4\x8f\xbf\xbf\n",
            ""},
       }) {
    SCOPED_TRACE(c.text);
    auto st = ValidateYamlText(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message;
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, c.error);
      // Load goes through the same check before anything is parsed.
      auto r = DecodeConfig(c.text);
      // The message must be the same through DecodeConfig, not a different one from the parser
      // further on.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// ---- Load: files, secret references, events
// -------------------------------------------------------

class LoadTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, so the tests can rely on the
  // directory and the log file. TearDown still runs then, possibly with nothing opened.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "config_test.XXXXXX").string();
    // mkdtemp writes the chosen name over the XXXXXX in place, which is why it gets the string's
    // own buffer, and why tmpl is the real path only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // Values from the environment the tests were started in would otherwise decide the rows that
    // expect an unset variable.
    unsetenv("VELLIMOR_TEST_SECRET");
    unsetenv("VELLIMOR_TEST_UNSET");
    log_path_ = dir_ + "/stderr.log";
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log_fd_, 0);
    // From here on the lines meant for standard error go to the file that Log() reads. It has to
    // come after the open, when the descriptor is valid.
    logger::testing::Reset(STDOUT_FILENO, log_fd_);
  }
  void TearDown() override {
    // The logger is set back before its descriptor is closed. In the other order it would hold a
    // closed number, which the system may give to the next file that is opened.
    logger::testing::Reset();
    if (log_fd_ >= 0) ::close(log_fd_);
    unsetenv("VELLIMOR_TEST_SECRET");
    std::filesystem::remove_all(dir_);
  }

  // What the logger wrote to standard error since the test began.
  std::string Log() const {
    // Reads by path and not through log_fd_, which is open for writing only. The result holds
    // everything since SetUp; a test with several rounds takes the size before a round and cuts
    // the text there.
    auto r = base::ReadFile(log_path_);
    return r ? *r : std::string();
  }

  // Creates the file or replaces one of the same name, and returns its path for Load or for a file
  // reference. EXPECT is used because ASSERT can't stand in a function that returns a value; the
  // null check below keeps a failed open from reaching fwrite.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    return path;
  }

  // Both values go in as raw YAML, so a row can put quotes around one. Each call replaces
  // config.yaml, which lets a loop write and load one row after the other.
  std::string WriteConfig(const std::string& password, const std::string& api_key) {
    return Write("config.yaml", "imap:\n  password: " + password +
                                    "\nai:\n  openrouter_api_key: " + api_key + "\n");
  }

  std::string dir_;
  std::string log_path_;
  // -1 means not opened, so that TearDown closes nothing if SetUp stopped early.
  int log_fd_ = -1;
};

// Covers a path that doesn't exist and one that is a directory. The whole error is compared with
// that of base::ReadFile, so Load may add no prefix of its own. The text at the end is spelt out
// because the comparison alone would still hold if both changed together.
TEST_F(LoadTest, ConfigFileErrorsAreTheFileSystemsOwn) {
  for (const std::string& path : {dir_ + "/missing.yaml", dir_}) {
    SCOPED_TRACE(path);
    auto r = Load(path);
    ASSERT_FALSE(r.has_value());
    auto want = base::ReadFile(path);
    ASSERT_FALSE(want.has_value());
    EXPECT_EQ(r.error(), want.error());
  }
  EXPECT_EQ(Load(dir_ + "/missing.yaml").error().message,
            "open " + dir_ + "/missing.yaml: No such file or directory");
}

// The same zero values as for DecodeConfig with an empty text: an empty file is a valid
// configuration for Load and not an error.
TEST_F(LoadTest, EmptyFileGivesZeroValues) {
  auto r = Load(Write("empty.yaml", ""));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ExpectZero(*r);
}

TEST_F(LoadTest, ParseErrorIsTheReadersOwn) {
  const std::string text = "polling:\n  interval: 300\n";
  auto r = Load(Write("bad.yaml", text));
  ASSERT_FALSE(r.has_value());
  // Load passes the decoder's error on unchanged, without the path of the file. The path is
  // therefore not to be expected in the message.
  EXPECT_EQ(r.error(), DecodeConfig(text).error());
}

TEST_F(LoadTest, SecretReferences) {
  Write("pw", "s3cret\n");
  // Blanks beyond ASCII around the key: a no-break space, an ideographic space and a line
  // separator, along with a tab and CR LF. They are trimmed at both ends, while the blanks within
  // k e y stay.
  Write("spaces", "\xc2\xa0 \t k e y \xe3\x80\x80\r\n\xe2\x80\xa8");
  // What a file holds is taken as it is: the text looks like a reference, and must come out as
  // that text even with the variable set.
  Write("ref", "${VELLIMOR_TEST_SECRET}\n");
  Write("empty", "");
  struct Case {
    std::string written;
    const char* env;  // value of VELLIMOR_TEST_SECRET, nullptr: unset
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"${VELLIMOR_TEST_SECRET}", "from-env", "from-env"},
           {"${VELLIMOR_TEST_SECRET}", nullptr, ""},
           {"${VELLIMOR_TEST_SECRET}", "", ""},
           {"\"${VELLIMOR_TEST_UNSET}\"", nullptr, ""},
           {"${}", nullptr, ""},
           // A resolved value is not examined again.
           {"${VELLIMOR_TEST_SECRET}", "file:///etc/passwd", "file:///etc/passwd"},
           {"${VELLIMOR_TEST_SECRET}", "${HOME}", "${HOME}"},
           {"file://" + dir_ + "/pw", nullptr, "s3cret"},
           {"file://" + dir_ + "/spaces", nullptr, "k e y"},
           {"file://" + dir_ + "/ref", "from-env", "${VELLIMOR_TEST_SECRET}"},
           {"file://" + dir_ + "/empty", nullptr, ""},
           // Not references: kept as written.
           {"hunter2", "x", "hunter2"},
           {"$VELLIMOR_TEST_SECRET", "x", "$VELLIMOR_TEST_SECRET"},
           {"${VELLIMOR_TEST_SECRET", "x", "${VELLIMOR_TEST_SECRET"},
           {"\" ${VELLIMOR_TEST_SECRET}\"", "x", " ${VELLIMOR_TEST_SECRET}"},
           {"file:" + dir_ + "/pw", nullptr, "file:" + dir_ + "/pw"},
           {"FILE://" + dir_ + "/pw", nullptr, "FILE://" + dir_ + "/pw"},
           {"00123", nullptr, "00123"},
       }) {
    SCOPED_TRACE(c.written);
    if (c.env != nullptr) {
      // Each row sets or clears the variable itself, since the value from the row before would
      // still be there.
      setenv("VELLIMOR_TEST_SECRET", c.env, 1);
    } else {
      unsetenv("VELLIMOR_TEST_SECRET");
    }
    // The same text is used for both secrets, so each row checks that the password and the API key
    // follow the same rules.
    auto r = Load(WriteConfig(c.written, c.written));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->IMAP.Password, c.want);
    EXPECT_EQ(r->AI.OpenRouterAPIKey, c.want);
  }
}

TEST_F(LoadTest, RelativeSecretPathIsFromTheWorkingDirectory) {
  Write("secret.txt", "relative\n");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto r = Load(WriteConfig("file://secret.txt", "plain-key"));
  // Goes back before the first assertion. A failed ASSERT returns at once and would leave the
  // process in a directory that TearDown is about to remove, with the later tests running there.
  std::filesystem::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->IMAP.Password, "relative");
  EXPECT_EQ(r->AI.OpenRouterAPIKey, "plain-key");
}

// A file that can't be read stops Load with the file system's error and leaves an event saying
// which secret it was for. The secrets are resolved one at a time with the password before the API
// key, and the first failure ends it; the second row has both files missing and must name the
// password alone.
TEST_F(LoadTest, MissingSecretFileFailsWithTheFileSystemsError) {
  const std::string missing = dir_ + "/missing-key";
  const std::string other = dir_ + "/missing-password";
  struct Case {
    std::string password, api_key, failing, event, not_event;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "file://" + missing, missing, "Failed to read OpenRouter API key from file",
            "IMAP password"},
           // The password fails first and the API key is not looked at.
           {"file://" + other, "file://" + missing, other, "Failed to read IMAP password from file",
            "OpenRouter"},
       }) {
    SCOPED_TRACE(c.failing);
    const std::string config = WriteConfig(c.password, c.api_key);
    // Without this mark the second row would search the event of the first as well, which names
    // OpenRouter, and its check for the absence of that word would fail.
    const size_t before = Log().size();
    auto r = Load(config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), base::ReadFile(c.failing).error());
    const std::string log = Log().substr(before);
    EXPECT_THAT(log, HasSubstr(c.event));
    EXPECT_THAT(log, HasSubstr(r.error().message));
    EXPECT_THAT(log, Not(HasSubstr(c.not_event)));
  }
}

// No logger::Init here: Load runs before the log level of the configuration is known, so its
// errors have to get through at the threshold the logger starts with. Both kinds of failure are
// caused first and the log is read once.
TEST_F(LoadTest, ErrorEventsAtTheInitialThreshold) {
  ASSERT_FALSE(Load(dir_ + "/nope.yaml").has_value());
  ASSERT_FALSE(Load(Write("bad.yaml", "imap:\n  port: x\n")).has_value());
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Failed to read configuration file"));
  EXPECT_THAT(log, HasSubstr("No such file or directory"));
  EXPECT_THAT(log, HasSubstr("Failed to parse YAML configuration"));
  // Debug events stay below the initial threshold.
  EXPECT_THAT(log, Not(HasSubstr("Loading configuration file")));
}

// Puts a password in the environment and an API key in a file, then turns on the most detailed
// events of Load. The name of the variable may be logged, its value may not.
TEST_F(LoadTest, DebugEventsNeverCarrySecrets) {
  Write("key", "api-key-from-file\n");
  setenv("VELLIMOR_TEST_SECRET", "password-from-env", 1);
  const std::string config = Write("config.yaml", R"(imap:
  server: imap.example.com
  port: 993
  password: ${VELLIMOR_TEST_SECRET}
  processed_box: Done-Box
  use_tls: true
ai:
  openrouter_api_key: file://)" + dir_ + R"(/key
  model: m1
  temperature: 0.5
  max_tokens: 100
context:
  urls: [https://hidden.example/page]
polling:
  interval: 90s
logging:
  level: info
)");
  // Has to come before Load, because events below the threshold are dropped when they occur.
  // Without it the search for secrets would pass on a log that holds nothing.
  ASSERT_TRUE(logger::Init("debug", "").has_value());
  auto r = Load(config);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const std::string log = Log();
  // These show that the events were written at all, without which the checks below would mean
  // little. An interval of 90s appears as 1m30s, and of the URLs only their number is given.
  for (const char* want : {"Loading configuration file", "Read configuration file",
                           "Resolved IMAP password from environment", "VELLIMOR_TEST_SECRET",
                           "Read OpenRouter API key from file", "Configuration loaded successfully",
                           "imapServer=imap.example.com", "imapPort=993", "imapUseTLS=true",
                           "aiModel=m1", "aiTemperature=0.5", "aiMaxTokens=100",
                           "contextUrlCount=1", "pollingInterval=1m30s", "loggingLevel=info"}) {
    EXPECT_THAT(log, HasSubstr(want));
  }
  // Not just the two secrets: the name of the processed mailbox and the URLs must stay out as
  // well.
  for (const char* never :
       {"password-from-env", "api-key-from-file", "Done-Box", "hidden.example"}) {
    EXPECT_THAT(log, Not(HasSubstr(never)));
  }
}

// The refresh token may be rotated by the endpoint: Load keeps the path of its file:// reference
// (and only of that form), so that the new token can be written back there.
TEST_F(LoadTest, RefreshTokenFileIsKept) {
  Write("refresh", "rt-from-file\n");
  Write("client", "cs-from-file\n");
  setenv("VELLIMOR_TEST_SECRET", "rt-from-env", 1);
  struct Case {
    std::string written, token, file;
  };
  // The token comes out the same way in all three forms, but a path is kept for the first alone; a
  // token from a variable or written in the file leaves RefreshTokenFile empty.
  for (const Case& c : std::vector<Case>{
           {"file://" + dir_ + "/refresh", "rt-from-file", dir_ + "/refresh"},
           {"${VELLIMOR_TEST_SECRET}", "rt-from-env", ""},
           {"rt-plain", "rt-plain", ""},
       }) {
    SCOPED_TRACE(c.written);
    ASSERT_TRUE(logger::Init("debug", "").has_value());
    // The client secret is read from a file in each row, including those that expect an empty
    // RefreshTokenFile. So a path recorded for the wrong secret would be noticed.
    auto r = Load(Write("config.yaml",
                        "imap:\n  auth: xoauth2\n  oauth2:\n    client_secret: "
                        "file://" +
                            dir_ + "/client\n    refresh_token: " + c.written + "\n"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->IMAP.OAuth2.RefreshToken, c.token);
    EXPECT_EQ(r->IMAP.OAuth2.RefreshTokenFile, c.file);
    EXPECT_EQ(r->IMAP.OAuth2.ClientSecret, "cs-from-file");
  }
  // Read once after the loop, so it covers the events of all three rows, and none of the tokens
  // may appear in any of them.
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Read OAuth2 refresh token from file"));
  EXPECT_THAT(log, HasSubstr("Read OAuth2 client secret from file"));
  for (const char* never : {"rt-from-file", "rt-from-env", "rt-plain", "cs-from-file"}) {
    EXPECT_THAT(log, Not(HasSubstr(never)));
  }
}

// ---- warnings ----------------------------------------------------------------------------------

TEST(WarningsTest, LoopbackHosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  for (const Case& c : std::vector<Case>{
           {"localhost", true},
           {"LocalHost", true},
           {"localhost.", true},
           {"127.0.0.1", true},
           {"127.255.255.254", true},
           {"127.1.2.3", true},
           {"::1", true},
           {"[::1]", true},
           {"0:0:0:0:0:0:0:1", true},
           {"[::ffff:127.0.0.1]", true},
           {"128.0.0.1", false},
           {"126.255.255.255", false},
           {"10.0.0.1", false},
           {"0.0.0.0", false},
           {"::", false},
           {"[::2]", false},
           {"::ffff:10.0.0.1", false},
           {"localhost.example.com", false},
           {"mylocalhost", false},
           {"127.0.0.1.example.com", false},
           {"[127.0.0.1]", false},
           {"imap.example.com", false},
       }) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback);
  }
}

// Runs a file through Load and hands the result and its unknown keys to LogWarnings, then compares
// the complete output. The password warning needs three things: a server is given, TLS is off, and
// the host isn't loopback.
TEST_F(LoadTest, WarningsAfterLoading) {
  struct Case {
    std::string server;
    bool use_tls;
    bool warns;
  };
  ASSERT_TRUE(logger::Init("warn", "").has_value());
  for (const Case& c : std::vector<Case>{{"imap.example.com", false, true},
                                         {"192.0.2.7", false, true},
                                         {"imap.example.com", true, false},
                                         {"127.0.0.1", false, false},
                                         {"localhost", false, false},
                                         {"[::1]", false, false},
                                         // Empty: start-up stops on it anyway.
                                         {"", false, false}}) {
    SCOPED_TRACE(c.server);
    std::vector<UnknownKey> unknown;
    const std::string path =
        Write("config.yaml", "imap:\n  server: \"" + c.server + "\"\n  use_tls: " +
                                 (c.use_tls ? "true" : "false") + "\n  pasword: secret-value\n");
    auto r = Load(path, &unknown);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Taken after Load and before LogWarnings, so that events of Load and of earlier rows stay out
    // of the comparison.
    const size_t before = Log().size();
    LogWarnings(*r, unknown);
    // The lines without their time stamps.
    std::vector<std::string> lines;
    const std::string log = Log().substr(before);
    // Splits the text at line feeds by hand: at is the start of a line and moves to one past its
    // end, so an empty log gives no lines at all.
    for (size_t at = 0; at < log.size();) {
      size_t end = log.find('\n', at);
      // A last line without a line feed still counts and runs to the end of the text.
      if (end == std::string::npos) end = log.size();
      std::string line = log.substr(at, end - at);
      // The first quote followed by a blank closes the time stamp. Cutting through both characters
      // leaves the line starting at level=, which is the same in every run.
      if (line.starts_with("time=\"")) line.erase(0, line.find("\" ") + 2);
      lines.push_back(line);
      at = end + 1;
    }
    std::vector<std::string> want = {
        "level=warning msg=\"Unknown configuration key\" didYouMean=imap.password "
        "key=imap.pasword line=4"};
    if (c.warns) {
      want.push_back("level=warning msg=\"IMAP password will be sent unencrypted\" server=" +
                     c.server);
    }
    // Compares the whole list, so an extra warning, a missing one or the password warning ahead of
    // the key warning all fail.
    EXPECT_EQ(lines, want);
  }
}

}  // namespace
}  // namespace config
