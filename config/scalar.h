// YAML scalar resolution and numeric conversion for the configuration loader (private to config/).
// Pure functions over text: the core-schema tag a plain scalar resolves to, and exact conversion of
// YAML integer and float literals to int64 and float. Thread-safe; nothing here fails loudly: an
// unusable literal comes back as std::nullopt and the caller words the error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace config::yaml {

// What a scalar stands for once its tag is known (explicit or resolved).
enum class Kind { kNull, kBool, kInt, kFloat, kText };

// The core-schema resolution of a plain (unquoted) scalar: null (empty, ~, null, Null, NULL), bool
// (true/True/TRUE/false/False/FALSE), int (decimal with optional sign, 0x, 0o, 0b; underscores
// between digits), float (decimal with fraction and/or exponent, [+-].inf, .nan in three
// spellings); anything else is text.
Kind ResolvePlain(std::string_view text);

// A numeric literal taken apart. For kInt, `digits` are the digits in `base` without sign,
// prefix or underscores. For kFloat, `digits` is the literal without underscores (sign included),
// ready for strtod, unless `special` says infinity or NaN.
struct Number {
  Kind kind = Kind::kInt;
  bool negative = false;
  int base = 10;
  std::string digits;
  enum class Special { kNone, kInf, kNaN } special = Special::kNone;
};

// Splits an int or float literal (as accepted by ResolvePlain); std::nullopt for anything else.
// A leading zero does not select octal: 017 is seventeen, only 0o17 is fifteen.
std::optional<Number> ParseNumber(std::string_view text);

// The number as a signed 64-bit integer, a float cut toward zero; std::nullopt when it lies outside
// the int64 range (infinities and NaN included).
std::optional<int64_t> ToInt64(const Number& n);

// The nearest 32-bit float (correctly rounded from the literal; beyond the float range the result
// is an infinity, as IEEE rounding gives).
float ToFloat32(const Number& n);

// True for the words a boolean setting accepts whether quoted or not (y, yes, on, n, no, off in
// their three spellings); sets `value`.
bool BoolWord(std::string_view text, bool& value);

// The content of a single-quoted scalar whose source between the quotes is `source` (YAML 1.2
// section 7.3.2): '' stands for one quote; a line break with the white space around it folds to
// one blank, and n > 1 line breaks (lines holding only white space between them) to n - 1 line
// feeds. libfyaml 0.7 gets two or more '' in a row wrong (`'a''''b'` gives `a'''`, longer runs
// give uninitialised bytes and leak), so single-quoted scalars are read from the source here.
std::string SingleQuotedContent(std::string_view source);

}  // namespace config::yaml
