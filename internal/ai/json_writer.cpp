#include "internal/ai/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "internal/base/unicode.h"

namespace ai {
namespace {

// Bytes that leave the fast path: quote, backslash, control characters, < > &, and every byte
// of a multi-byte sequence (U+2028/2029 and invalid UTF-8 need a look).
constexpr std::array<bool, 256> MakeSpecialTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecialTable();

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t i = 0;
  size_t run = 0;  // start of the bytes not yet copied
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      int len = 0;
      const int cp = base::DecodeUtf8(text.substr(i), len);
      if (cp >= 0 && cp != 0x2028 && cp != 0x2029) {
        i += static_cast<size_t>(len);
        continue;
      }
      out.append(text.substr(run, i - run));
      // JavaScript reads U+2028/2029 as line ends inside string literals; escaping them keeps
      // the text safe to embed, as the usual encoders do. An invalid byte costs one escape.
      out += cp == 0x2028 ? "\\u2028" : cp == 0x2029 ? "\\u2029" : "\\ufffd";
      i += cp >= 0 ? static_cast<size_t>(len) : 1;
      run = i;
      continue;
    }
    out.append(text.substr(run, i - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:  // other control characters and < > &, which HTML would otherwise interpret
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    run = i;
  }
  out.append(text.substr(run));
  out += '"';
}

base::Result<std::string> FormatJSONFloat32(float f) {
  if (std::isnan(f)) return base::Error{"json: unsupported value: NaN"};
  if (std::isinf(f))
    return base::Error{f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"};

  // The shortest digits that read back as the same float, from the scientific form.
  std::array<char, 64> buf;
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), f, std::chars_format::scientific);
  if (ec != std::errc()) return base::Error{"json: cannot format float"};
  std::string_view sci(buf.data(), static_cast<size_t>(end - buf.data()));
  const size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);

  const float abs = std::fabs(f);
  std::string out;
  if (abs != 0 && (abs < 1e-6f || abs >= 1e21f)) {
    // Exponent form, written like 1e-7 and 1e+21 (no leading zeros in the exponent).
    out.append(mantissa);
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return out;
  }

  // Fixed notation laid out from the shortest digits; to_chars(fixed) would print the exact
  // binary value instead (1e11f as 99999997952).
  bool negative = false;
  if (!mantissa.empty() && mantissa.front() == '-') {
    negative = true;
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (negative) out += '-';
  if (exponent >= 0) {
    const size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

base::Result<std::string> MarshalRequest(const OpenRouterRequest& request) {
  base::Result<std::string> temperature = FormatJSONFloat32(request.Temperature);
  if (!temperature) return temperature.error();
  size_t size = request.Model.size() + 80;
  for (const Message& m : request.Messages) size += m.Role.size() + m.Content.size() + 32;
  std::string out;
  out.reserve(size);
  out += "{\"model\":";
  AppendJSONString(out, request.Model);
  out += ",\"messages\":[";
  for (size_t i = 0; i < request.Messages.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"role\":";
    AppendJSONString(out, request.Messages[i].Role);
    out += ",\"content\":";
    AppendJSONString(out, request.Messages[i].Content);
    out += '}';
  }
  out += "],\"temperature\":";
  out += *temperature;
  out += ",\"max_tokens\":";
  out += std::to_string(request.MaxTokens);
  out += '}';
  return out;
}

}  // namespace ai
