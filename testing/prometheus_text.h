// A strict reader of the Prometheus text exposition format 0.0.4, for tests of what the service
// writes for node_exporter's textfile collector. Stricter than Prometheus itself where the service
// has no reason to use a freedom: every line is "# HELP name text", "# TYPE name type" or a sample
// "name{label="value",...} value" (no other comments, no blank lines, no time stamps, no
// histograms or summaries); the text ends with a line feed; each metric is declared by TYPE before
// its first sample, at most once, with its lines together; names and label names are valid, label
// values well escaped; no series repeats; counters end in "_total" and are not negative; values
// read as floating-point numbers. Pure functions; any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace testsupport {

struct PrometheusText {
  std::map<std::string, std::string> types;  // metric name to its TYPE
  std::map<std::string, std::string> help;   // metric name to its HELP text, as written
  // Series, written as name{label="value",...} with the labels sorted by name (the bare name
  // without labels), to their values.
  std::map<std::string, double> samples;
};

namespace prometheus_detail {

inline bool IsNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
inline bool IsNameChar(char c, bool colon) {
  return IsNameStart(c, colon) || (c >= '0' && c <= '9');
}

// Takes a metric name (colon allowed) or a label name (no colon) from the front of `s`.
inline std::string TakeName(std::string_view& s, bool colon) {
  size_t n = 0;
  if (s.empty() || !IsNameStart(s[0], colon)) return "";
  while (n < s.size() && IsNameChar(s[n], colon)) ++n;
  std::string name(s.substr(0, n));
  s.remove_prefix(n);
  return name;
}

inline bool ParseValue(std::string_view text, double& out) {
  if (text.empty() || text.find_first_of(" \t") != std::string_view::npos) return false;
  if (text == "NaN" || text == "+Inf" || text == "-Inf") {
    out = text == "NaN" ? NAN : (text[0] == '+' ? INFINITY : -INFINITY);
    return true;
  }
  // Decimal numbers only (strtod would also take hexadecimal, "inf" and "nan" in any case).
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return false;
    }
  }
  const std::string copy(text);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size();
}

}  // namespace prometheus_detail

inline base::Result<PrometheusText> ParsePrometheusText(std::string_view text) {
  using namespace prometheus_detail;
  PrometheusText out;
  if (text.empty()) return base::Error{"empty exposition"};
  if (text.back() != '\n') return base::Error{"the last line does not end with a line feed"};
  std::set<std::string> finished;  // metrics whose lines are over
  std::string current;             // the metric whose lines are being read
  std::set<std::string> with_samples;
  int number = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    const std::string where = "line " + std::to_string(number) + ": ";
    auto fail = [&](const std::string& what) {
      return base::Error{where + what + " in \"" + std::string(line) + "\""};
    };
    if (line.empty()) return fail("blank line");
    if (line.find('\r') != std::string_view::npos) return fail("carriage return");

    // The metric this line belongs to; lines of one metric stand together.
    auto enter = [&](const std::string& name) -> bool {
      if (name == current) return true;
      if (finished.count(name)) return false;
      if (!current.empty()) finished.insert(current);
      current = name;
      return true;
    };

    if (line[0] == '#') {
      std::string_view rest = line;
      const bool is_help = rest.starts_with("# HELP ");
      const bool is_type = rest.starts_with("# TYPE ");
      if (!is_help && !is_type) return fail("a comment that is neither HELP nor TYPE");
      rest.remove_prefix(7);
      const std::string name = TakeName(rest, true);
      if (name.empty()) return fail("invalid metric name");
      if (!rest.starts_with(' ')) return fail("no text after the metric name");
      rest.remove_prefix(1);
      if (!enter(name)) return fail("the lines of " + name + " are not together");
      if (is_help) {
        if (out.help.count(name)) return fail("second HELP for " + name);
        // Escapes allowed in HELP: \\ and \n only.
        for (size_t i = 0; i < rest.size(); ++i) {
          if (rest[i] != '\\') continue;
          if (i + 1 == rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != 'n')) {
            return fail("invalid escape in HELP");
          }
          ++i;
        }
        if (rest.empty()) return fail("empty HELP");
        out.help[name] = std::string(rest);
        continue;
      }
      if (out.types.count(name)) return fail("second TYPE for " + name);
      if (with_samples.count(name)) return fail("TYPE after the samples of " + name);
      if (rest != "counter" && rest != "gauge" && rest != "untyped") {
        return fail("type \"" + std::string(rest) + "\" (histograms and summaries unexpected)");
      }
      if (rest == "counter" && !name.ends_with("_total")) {
        return fail("counter " + name + " does not end in _total");
      }
      out.types[name] = std::string(rest);
      continue;
    }

    std::string_view rest = line;
    const std::string name = TakeName(rest, true);
    if (name.empty()) return fail("invalid metric name");
    if (!out.types.count(name)) return fail("sample of " + name + " before its TYPE");
    if (!enter(name)) return fail("the lines of " + name + " are not together");
    std::vector<std::pair<std::string, std::string>> labels;
    if (rest.starts_with('{')) {
      rest.remove_prefix(1);
      while (!rest.starts_with('}')) {
        const std::string label = TakeName(rest, false);
        if (label.empty()) return fail("invalid label name");
        if (label.starts_with("__")) return fail("reserved label name " + label);
        if (!rest.starts_with("=\"")) return fail("label " + label + " without a quoted value");
        rest.remove_prefix(2);
        std::string value;
        for (;;) {
          if (rest.empty()) return fail("unterminated label value");
          const char c = rest[0];
          rest.remove_prefix(1);
          if (c == '"') break;
          if (c == '\\') {
            if (rest.empty()) return fail("unterminated label value");
            const char e = rest[0];
            rest.remove_prefix(1);
            if (e == '\\' || e == '"') {
              value += e;
            } else if (e == 'n') {
              value += '\n';
            } else {
              return fail("invalid escape in a label value");
            }
            continue;
          }
          value += c;
        }
        for (const auto& l : labels) {
          if (l.first == label) return fail("label " + label + " twice");
        }
        labels.emplace_back(label, value);
        if (rest.starts_with(',')) {
          rest.remove_prefix(1);
        } else if (!rest.starts_with('}')) {
          return fail("no comma between labels");
        }
      }
      rest.remove_prefix(1);
      if (labels.empty()) return fail("empty label set");
    }
    if (!rest.starts_with(' ')) return fail("no value");
    rest.remove_prefix(1);
    double value = 0;
    if (!ParseValue(rest, value)) return fail("value \"" + std::string(rest) + "\"");
    if (out.types[name] == "counter" && !(value >= 0)) return fail("counter below 0 or NaN");
    std::sort(labels.begin(), labels.end());
    std::string series = name;
    if (!labels.empty()) {
      series += '{';
      for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) series += ',';
        series += labels[i].first + "=\"" + labels[i].second + "\"";
      }
      series += '}';
    }
    if (out.samples.count(series)) return fail("series " + series + " twice");
    out.samples[series] = value;
    with_samples.insert(name);
  }
  for (const auto& [name, type] : out.types) {
    if (!with_samples.count(name)) return base::Error{"metric " + name + " has no sample"};
  }
  return out;
}

}  // namespace testsupport
