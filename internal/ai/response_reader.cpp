#include "internal/ai/response_reader.h"

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <vector>

#include "internal/base/unicode.h"
#include "internal/mime/charset.h"

namespace ai {
namespace {

using json = nlohmann::json;

// Where the reader stands on the path it cares about.
enum class Frame { kAnswer, kChoices, kChoice, kMessage, kUsage };

class AnswerSax {
 public:
  bool null() { return Scalar("null", true); }
  bool boolean(bool) { return Scalar("boolean", false); }
  bool number_integer(json::number_integer_t v) {
    if (skip_ == 0 && IsCount(Position())) return Count(v >= 0 ? static_cast<uint64_t>(v) : 0);
    return Scalar("number", false);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (skip_ == 0 && IsCount(Position())) return Count(v);
    return Scalar("number", false);
  }
  bool number_float(json::number_float_t, const std::string&) { return Scalar("number", false); }
  bool binary(json::binary_t&) { return Scalar("binary", false); }

  bool string(std::string& val) {
    if (skip_ > 0) return true;
    switch (Position()) {
      case Slot::kContent:
        if (choice_index_ == 0) result_.FirstContent = std::move(val);
        return true;
      case Slot::kOther:
        return true;
      case Slot::kUsage:
      case Slot::kPromptTokens:
      case Slot::kCompletionTokens:
        return NotUsage();
      default:
        return WrongType("string");
    }
  }

  bool start_object(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    switch (Position()) {
      case Slot::kAnswer:
        frames_.push_back({Frame::kAnswer, {}});
        return true;
      case Slot::kChoiceElement:
        choice_index_ = result_.ChoiceCount++;
        frames_.push_back({Frame::kChoice, {}});
        return true;
      case Slot::kMessage:
        frames_.push_back({Frame::kMessage, {}});
        return true;
      case Slot::kUsage:
        // A repeated member replaces the earlier one.
        result_.Usage = TokenUsage{};
        frames_.push_back({Frame::kUsage, {}});
        return true;
      case Slot::kPromptTokens:
      case Slot::kCompletionTokens:
        NotUsage();
        ++skip_;
        return true;
      case Slot::kOther:
        ++skip_;
        return true;
      default:
        return WrongType("object");
    }
  }

  bool start_array(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    switch (Position()) {
      case Slot::kChoices:
        // A repeated member replaces the earlier one, as in the usual decoders.
        result_.ChoiceCount = 0;
        result_.FirstContent.clear();
        frames_.push_back({Frame::kChoices, {}});
        return true;
      case Slot::kUsage:
      case Slot::kPromptTokens:
      case Slot::kCompletionTokens:
        NotUsage();
        ++skip_;
        return true;
      case Slot::kOther:
        ++skip_;
        return true;
      default:
        return WrongType("array");
    }
  }

  bool end_object() { return End(); }
  bool end_array() { return End(); }

  bool key(std::string& val) {
    if (skip_ == 0 && !frames_.empty()) frames_.back().key = std::move(val);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed id says nothing to
    // a reader of the log.
    if (what.starts_with("[")) {
      if (size_t close = what.find("] "); close != std::string_view::npos)
        what.remove_prefix(close + 2);
    }
    error_ = std::string(what);
    return false;
  }

  const std::string& error() const { return error_; }
  OpenRouterResponse& result() { return result_; }

 private:
  enum class Slot {
    kAnswer,
    kChoices,
    kChoiceElement,
    kMessage,
    kContent,
    kUsage,
    kPromptTokens,
    kCompletionTokens,
    kOther
  };

  struct Level {
    Frame frame;
    std::string key;  // the member being read, in object frames
  };

  Slot Position() const {
    if (frames_.empty()) return Slot::kAnswer;
    const Level& top = frames_.back();
    switch (top.frame) {
      case Frame::kAnswer:
        if (top.key == "usage") return Slot::kUsage;
        return top.key == "choices" ? Slot::kChoices : Slot::kOther;
      case Frame::kUsage:
        if (top.key == "prompt_tokens") return Slot::kPromptTokens;
        return top.key == "completion_tokens" ? Slot::kCompletionTokens : Slot::kOther;
      case Frame::kChoices:
        return Slot::kChoiceElement;
      case Frame::kChoice:
        return top.key == "message" ? Slot::kMessage : Slot::kOther;
      case Frame::kMessage:
        return top.key == "content" ? Slot::kContent : Slot::kOther;
    }
    return Slot::kOther;
  }

  std::string PathOf(Slot slot) const {
    const std::string index =
        "choices[" +
        std::to_string(slot == Slot::kChoiceElement ? result_.ChoiceCount : choice_index_) + "]";
    switch (slot) {
      case Slot::kAnswer:
        return "the answer";
      case Slot::kChoices:
        return "choices";
      case Slot::kChoiceElement:
        return index;
      case Slot::kMessage:
        return index + ".message";
      case Slot::kContent:
        return index + ".message.content";
      case Slot::kUsage:
      case Slot::kPromptTokens:
      case Slot::kCompletionTokens:
      case Slot::kOther:
        break;
    }
    return "";
  }

  static const char* Wanted(Slot slot) {
    switch (slot) {
      case Slot::kChoices:
        return "array";
      case Slot::kContent:
        return "string";
      default:
        return "object";
    }
  }

  bool WrongType(const char* got) {
    const Slot slot = Position();
    error_ = "wrong type for " + PathOf(slot) + ": " + got + " instead of " + Wanted(slot);
    return false;
  }

  static bool IsCount(Slot slot) {
    return slot == Slot::kPromptTokens || slot == Slot::kCompletionTokens;
  }

  // A token count of usage; beyond the signed 64-bit range it is taken as 0, like any other count
  // that cannot be one.
  bool Count(uint64_t v) {
    const int64_t n = v > uint64_t(INT64_MAX) ? 0 : static_cast<int64_t>(v);
    (Position() == Slot::kPromptTokens ? result_.Usage->PromptTokens
                                       : result_.Usage->CompletionTokens) = n;
    return true;
  }

  // A value where usage or one of its counts stands that cannot be one: a usage that is not an
  // object is as good as none, a count that is not an integer (null, a fraction, a word) is 0.
  bool NotUsage() {
    if (Position() == Slot::kUsage) {
      result_.Usage.reset();
    } else {
      Count(0);
    }
    return true;
  }

  // A scalar other than a string. JSON null leaves a field empty wherever it stands.
  bool Scalar(const char* type, bool is_null) {
    if (skip_ > 0) return true;
    const Slot slot = Position();
    if (slot == Slot::kOther) return true;
    if (slot == Slot::kUsage || IsCount(slot)) return NotUsage();
    if (!is_null) return WrongType(type);
    switch (slot) {
      case Slot::kChoices:
        result_.ChoiceCount = 0;
        result_.FirstContent.clear();
        break;
      case Slot::kChoiceElement:
        if (result_.ChoiceCount++ == 0) result_.FirstContent.clear();
        break;
      case Slot::kContent:
        if (choice_index_ == 0) result_.FirstContent.clear();
        break;
      default:
        break;
    }
    return true;
  }

  bool End() {
    if (skip_ > 0) {
      --skip_;
    } else if (!frames_.empty()) {
      frames_.pop_back();
    }
    return true;
  }

  std::vector<Level> frames_;  // at most four deep: answer, choices, choice, message
  std::size_t skip_ = 0;       // nesting inside a member that is not read
  std::size_t choice_index_ = 0;
  OpenRouterResponse result_;
  std::string error_;
};

}  // namespace

base::Result<OpenRouterResponse> DecodeResponse(std::string_view body) {
  // The reader refuses ill-formed UTF-8 inside strings; a model quoting a mail in another
  // charset may well send some, and the text is still worth having.
  std::string sanitized;
  if (!base::IsValidUtf8(body)) {
    sanitized = mime::SanitizeUtf8(body);
    body = sanitized;
  }
  AnswerSax sax;
  try {
    // strict = false: the first value only, whatever follows it.
    const bool ok = json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json,
                                    /*strict=*/false);
    if (!ok) return base::Error{sax.error().empty() ? "invalid JSON" : sax.error()};
  } catch (const std::exception& e) {
    return base::Error{e.what()};
  }
  return std::move(sax.result());
}

}  // namespace ai
