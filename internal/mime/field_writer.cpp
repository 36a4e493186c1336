#include "internal/mime/field_writer.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "internal/mime/transfer.h"

namespace mime {
namespace {

// No line this service writes goes past RFC 5322's hard limit; a value that cannot be folded
// within it is encoded, and encoded-words always fold.
constexpr std::size_t kHardLineLimit = 998;
// RFC 2047 2: an encoded-word is at most 75 characters.
constexpr std::size_t kMaxWordSize = 75;
constexpr std::string_view kWordStart = "=?UTF-8?B?";
constexpr std::string_view kWordEnd = "?=";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes that a header cannot carry as they are (8-bit, controls but tab), and "=?", which a
// reader would take for the start of an encoded-word and decode.
bool NeedsWords(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x7F || (c < 0x20 && c != '\t')) return true;
  }
  return value.find("=?") != std::string_view::npos;
}

// A field being written: its text so far and where its current line starts.
class FieldText {
 public:
  explicit FieldText(std::string_view name) : text_(name) { text_ += ':'; }

  std::size_t LineLength() const { return text_.size() - line_start_; }
  std::size_t LongestLine() const { return longest_ > LineLength() ? longest_ : LineLength(); }
  std::string Take() && { return std::move(text_); }

  // Text of printable ASCII and blanks, folded before a blank (the last of a run, so that no
  // line holds only blanks) where the line would pass 78 characters. A leading blank is never a
  // place to fold unless `fold_first`: after the colon it is the one that separates the value.
  void AppendText(std::string_view text, bool fold_first = false) {
    size_t chunk_start = 0;
    for (size_t i = 1; i <= text.size(); ++i) {
      const bool fold_point = i < text.size() && IsBlank(text[i]) && !IsBlank(text[i - 1]);
      if (i < text.size() && !fold_point) continue;
      const std::string_view chunk = text.substr(chunk_start, i - chunk_start);
      if ((chunk_start > 0 || (fold_first && !chunk.empty() && IsBlank(chunk.front()))) &&
          LineLength() + chunk.size() > kFoldedLineLimit)
        NewLine();
      text_ += chunk;
      chunk_start = i;
    }
  }

  // `value` as encoded-words, each after a blank; the first on the current line when a whole
  // character fits there within 78 characters, every further one on a line of its own. A word
  // holds whole UTF-8 characters: encoded-words are decoded one by one, and a character split
  // between two comes out as two replacement characters in some readers.
  void AppendWords(std::string_view value) {
    bool first = true;
    while (!value.empty()) {
      if (!first) NewLine();
      size_t take = BytesThatFit(value);
      if (take == 0) {
        NewLine();
        take = BytesThatFit(value);
        if (take == 0) take = MaxBytes();  // a run of bytes that is not UTF-8: any cut will do
      }
      text_ += ' ';
      text_ += kWordStart;
      text_ += EncodeBase64(value.substr(0, take));
      text_ += kWordEnd;
      value.remove_prefix(take);
      first = false;
    }
  }

 private:
  void NewLine() {
    if (LineLength() > longest_) longest_ = LineLength();
    text_ += "\r\n";
    line_start_ = text_.size();
    // The blank that follows is written by the caller: the one that begins the chunk or word.
  }

  // How many bytes one word may carry on the current line after a blank.
  std::size_t MaxBytes() const {
    const std::size_t overhead = 1 + kWordStart.size() + kWordEnd.size();
    std::size_t room =
        LineLength() + overhead < kFoldedLineLimit ? kFoldedLineLimit - LineLength() - overhead : 0;
    const std::size_t word_room = kMaxWordSize - kWordStart.size() - kWordEnd.size();
    if (room > word_room) room = word_room;
    return room / 4 * 3;
  }

  // The longest prefix of `value` within MaxBytes that does not end inside a UTF-8 character.
  std::size_t BytesThatFit(std::string_view value) const {
    std::size_t n = MaxBytes();
    if (n >= value.size()) return value.size();
    while (n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80) --n;
    return n;
  }

  std::string text_;
  std::size_t line_start_ = 0;
  std::size_t longest_ = 0;
};

}  // namespace

// B rather than Q: B words are decoded the same way by every reader and need no rules about
// which characters a word may hold in which position (RFC 2047 5), and CJK or emoji text, where
// every byte would be a "=XX" in Q, takes less than half the room. Readers show the decoded
// text, so the lost legibility of the raw header does not matter.
std::string WriteUnstructuredField(std::string_view name, std::string_view value) {
  if (!NeedsWords(value)) {
    FieldText field(name);
    field.AppendText(std::string(" ").append(value));
    if (field.LongestLine() <= kHardLineLimit) return std::move(field).Take();
  }
  FieldText field(name);
  field.AppendWords(value);
  return std::move(field).Take();
}

std::string WriteFoldedField(std::string_view name, std::string_view value) {
  FieldText field(name);
  field.AppendText(std::string(" ").append(value));
  return std::move(field).Take();
}

std::string WriteAddressField(std::string_view name, std::string_view value) {
  const size_t open = value.rfind('<');
  if (open == std::string_view::npos || !NeedsWords(value.substr(0, open))) {
    return WriteFoldedField(name, value);
  }
  // The display name as words; the blanks between it and "<addr>" stay as they are (a blank
  // between a word and other text is kept by the reader), and "<" may follow a word directly.
  size_t name_end = open;
  while (name_end > 0 && IsBlank(value[name_end - 1])) --name_end;
  FieldText field(name);
  field.AppendWords(value.substr(0, name_end));
  field.AppendText(value.substr(name_end), /*fold_first=*/true);
  return std::move(field).Take();
}

}  // namespace mime
