#include "internal/mime/header.h"

#include "internal/base/ascii.h"

namespace mime {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 5322 3.6.8: ftext is printable US-ASCII except the colon.
bool IsFieldNameChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 33 && u <= 126 && c != ':';
}

// The name of a field line: the text before the colon without the blanks that may precede it
// (obs-optional), when that is a field name; nullopt for a line that is no field.
std::optional<std::string_view> FieldName(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    if (!IsFieldNameChar(c)) return std::nullopt;
  }
  return name;
}

base::Error Malformed(std::string_view line) {
  constexpr size_t kShown = 100;
  std::string m = "malformed header line \"";
  m += line.substr(0, kShown);
  if (line.size() > kShown) m += "...";
  m += '"';
  return base::Error{std::move(m)};
}

}  // namespace

std::optional<std::string_view> Header::Get(std::string_view name) const {
  for (const HeaderField& f : fields) {
    if (base::EqualsIgnoreCase(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

base::Result<HeaderBlock> ReadHeader(std::string_view data, const ReadHeaderOptions& options) {
  HeaderBlock block;
  if (data.empty()) {
    if (options.allow_empty) return block;
    return base::Error{"empty message"};
  }
  size_t pos = 0;
  std::string* open_value = nullptr;  // the value that a continuation line extends
  block.body_offset = data.size();
  while (pos < data.size()) {
    size_t eol = data.find('\n', pos);
    size_t next = eol == std::string_view::npos ? data.size() : eol + 1;
    std::string_view line =
        data.substr(pos, (eol == std::string_view::npos ? data.size() : eol) - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (line.empty()) {  // the empty line that ends the header
      block.body_offset = next;
      break;
    }
    if (IsBlank(line.front())) {
      // RFC 5322 2.2.3: unfolding removes the line break and keeps the blank that follows it.
      if (open_value == nullptr) return base::Error{"header begins with a continuation line"};
      *open_value += line;
    } else if (std::optional<std::string_view> name = FieldName(line)) {
      block.header.fields.push_back(
          HeaderField{std::string(*name), std::string(line.substr(line.find(':') + 1))});
      open_value = &block.header.fields.back().value;
    } else if (options.join_lost_folds && open_value != nullptr) {
      *open_value += ' ';
      *open_value += line;
    } else {
      return Malformed(line);
    }
    pos = next;
    block.body_offset = next;
  }
  for (HeaderField& f : block.header.fields) f.value = std::string(TrimBlanks(f.value));
  return block;
}

}  // namespace mime
