// Errors as values: Result<T> holds either a T or an Error, Result<void> either nothing or an
// Error. Spelled after std::expected (has_value, value, error, operator*, operator->) so that it
// can become an alias later. An Error is a message for people plus what code may decide on: a kind
// and, for a command a server refused, the server's response code. Each layer wraps the error of
// the layer below once, with its own fixed text; the kind and the code travel with it unchanged.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

// What went wrong, in the terms callers branch on. Never derived from the message.
enum class ErrorKind {
  kOther,         // nothing a caller decides on (a configuration value, a failure it only reports)
  kClosed,        // the peer or this side ended the connection; nothing more can be read
  kTimeout,       // a time limit passed
  kRefused,       // the server answered NO or BAD (its response code, if any, in `code`)
  kProtocol,      // the peer broke the protocol; the stream can no longer be trusted
  kIO,            // the operating system or TLS failed a connect, read or write
  kInvalidInput,  // an argument or input this program refuses to use
  kOverLimit,     // input beyond a size or depth this program accepts
};

struct Error {
  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  Error(std::string m, ErrorKind k, std::string c = {})
      : message(std::move(m)), kind(k), code(std::move(c)) {}

  std::string message;
  ErrorKind kind = ErrorKind::kOther;
  // kRefused only: the bracketed response code of the refusal, upper case ("TRYCREATE",
  // "ALREADYEXISTS", "OVERQUOTA", ...); empty when the server sent none.
  std::string code;

  bool operator==(const Error&) const = default;

  bool IsClosed() const { return kind == ErrorKind::kClosed; }
  bool IsTimeout() const { return kind == ErrorKind::kTimeout; }
  bool IsRefused() const { return kind == ErrorKind::kRefused; }
  // A refusal that carried the response code `c` (upper case).
  bool HasCode(std::string_view c) const { return kind == ErrorKind::kRefused && code == c; }
};

inline Error MakeError(ErrorKind kind, std::string message) {
  return Error{std::move(message), kind};
}

// "prefix: " + inner.message, the usual way one layer wraps the error of another ("%v"). The
// kind and the code stay those of `inner`.
inline Error Wrap(std::string_view prefix, const Error& inner) {
  std::string m(prefix);
  m += ": ";
  m += inner.message;
  return Error{std::move(m), inner.kind, inner.code};
}

// The same error with another message: for a layer whose fixed text embeds the inner message
// somewhere other than at its end.
inline Error Rephrase(const Error& inner, std::string message) {
  return Error{std::move(message), inner.kind, inner.code};
}

template <typename T>
class [[nodiscard]] Result {
 public:
  static_assert(!std::is_same_v<T, Error>, "Result<Error> is ambiguous");

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  const Error& error() const {
    assert(!has_value());
    return std::get<1>(v_);
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const {
    assert(!has_value());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace base
