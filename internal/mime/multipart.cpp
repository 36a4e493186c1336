#include "internal/mime/multipart.h"

namespace mime {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : body_(body), dash_boundary_("--" + std::string(boundary)) {}

std::optional<MultipartReader::Delimiter> MultipartReader::FindDelimiter(size_t from) const {
  size_t search = from;
  while (true) {
    size_t at = body_.find(dash_boundary_, search);
    if (at == std::string_view::npos) return std::nullopt;
    search = at + 1;
    if (at != 0 && body_[at - 1] != '\n') continue;  // not at the start of a line
    size_t p = at + dash_boundary_.size();
    // The closing delimiter is the boundary and "--"; a line that has only dashes there, one or
    // more, is a closing delimiter damaged on the way (seen with a single "-"), and mail readers
    // end the multipart there. Read as a longer boundary it would stay inside the last part, and
    // that part's text would end with a boundary line.
    const size_t dashes = p;
    while (p < body_.size() && body_[p] == '-') ++p;
    const bool closing = p > dashes;
    while (p < body_.size() && IsBlank(body_[p])) ++p;  // transport padding
    size_t after;
    if (p == body_.size()) {
      after = p;
    } else if (body_[p] == '\n') {
      after = p + 1;
    } else if (body_[p] == '\r' && p + 1 < body_.size() && body_[p + 1] == '\n') {
      after = p + 2;
    } else {
      continue;  // "--boundary" followed by more text: a longer, similar boundary
    }
    size_t start = at;
    if (start > from && body_[start - 1] == '\n') {
      --start;
      if (start > from && body_[start - 1] == '\r') --start;
    }
    return Delimiter{start, after, closing};
  }
}

base::Result<std::optional<Part>> MultipartReader::Next() {
  header_failed_ = false;
  last_raw_ = {};
  switch (state_) {
    case State::kDone:
      return std::optional<Part>();
    case State::kEndedEarly:
      return base::Error{"multipart body ends without closing delimiter"};
    case State::kStart: {
      std::optional<Delimiter> first = FindDelimiter(0);
      if (!first) {
        state_ = State::kEndedEarly;
        return base::Error{"no multipart delimiter \"" + dash_boundary_ + "\" found"};
      }
      if (first->closing) {
        state_ = State::kDone;
        return std::optional<Part>();
      }
      pos_ = first->after;
      state_ = State::kParts;
      break;
    }
    case State::kParts:
      break;
  }

  Part part;
  std::optional<Delimiter> next = FindDelimiter(pos_);
  if (next) {
    part.raw = body_.substr(pos_, next->start - pos_);
    if (next->closing) {
      state_ = State::kDone;
    } else {
      pos_ = next->after;
    }
  } else {
    part.raw = body_.substr(pos_);
    part.terminated = false;
    state_ = State::kEndedEarly;
  }
  last_raw_ = part.raw;
  base::Result<HeaderBlock> block = ReadHeader(part.raw, ReadHeaderOptions{.allow_empty = true});
  if (!block) {
    header_failed_ = true;
    return block.error();
  }
  part.header = std::move(block->header);
  part.body = part.raw.substr(block->body_offset);
  return std::optional<Part>(std::move(part));
}

}  // namespace mime
