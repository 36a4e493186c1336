#include "internal/mail/automated.h"

#include <array>

#include "internal/base/ascii.h"
#include "internal/mime/header.h"

namespace mail {
namespace {

// The first word of a structured value: up to a ";" or a comment, blanks trimmed, lower-cased.
std::string Keyword(std::string_view value) {
  const size_t end = value.find_first_of(";(");
  value = value.substr(0, end);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return base::AsciiLower(value);
}

// The local part of mailbox@host without "+tag", lower-cased, with "-", "_" and "." dropped.
std::string FoldedLocalPart(std::string_view from) {
  const size_t at = from.rfind('@');
  std::string_view local = from.substr(0, at);
  local = local.substr(0, local.find('+'));
  std::string out;
  for (char c : local) {
    if (c != '-' && c != '_' && c != '.') out += base::AsciiToLower(c);
  }
  return out;
}

// The sender names that never read what is sent to them, folded as FoldedLocalPart folds.
constexpr std::array<std::string_view, 4> kMachineSenders = {"noreply", "donotreply",
                                                             "mailerdaemon", "postmaster"};

}  // namespace

std::optional<std::string> AutomatedReason(std::string_view header_fields, std::string_view from) {
  mime::Header header;
  if (!header_fields.empty()) {
    mime::ReadHeaderOptions options;
    options.allow_empty = true;
    options.join_lost_folds = true;
    if (auto block = mime::ReadHeader(header_fields, options)) header = std::move(block->header);
  }

  if (auto v = header.Get("Auto-Submitted")) {
    // RFC 3834 5: "no" is the one keyword that says a person sent it; an empty field says
    // nothing either way.
    const std::string keyword = Keyword(*v);
    if (!keyword.empty() && keyword != "no") return "Auto-Submitted: " + keyword;
  }
  if (auto v = header.Get("Precedence")) {
    const std::string keyword = Keyword(*v);
    if (keyword == "bulk" || keyword == "list" || keyword == "junk") {
      return "Precedence: " + keyword;
    }
  }
  if (header.Get("List-Id")) return "List-Id";
  if (header.Get("List-Unsubscribe")) return "List-Unsubscribe";
  if (auto v = header.Get("Return-Path")) {
    std::string path;
    for (char c : *v) {
      if (c != ' ' && c != '\t') path += c;
    }
    if (path == "<>") return "Return-Path: <>";
  }
  if (auto v = header.Get("Content-Type"); v && Keyword(*v) == "multipart/report") {
    return "Content-Type: multipart/report";
  }
  const std::string local = FoldedLocalPart(from);
  for (std::string_view name : kMachineSenders) {
    if (local == name) return "sender " + std::string(from.substr(0, from.rfind('@')));
  }
  return std::nullopt;
}

}  // namespace mail
