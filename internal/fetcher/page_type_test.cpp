/*
 * Pins down both ways of classifying a page, by header value and by body bytes. Each test walks a
 * table of inputs with the expected kind and calls one pure function per row, so rows are
 * independent and can be added in any order.
 */
#include "internal/fetcher/page_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fetcher {
namespace {

TEST(PageTypeTest, ContentTypeNamesTheKind) {
  // The near misses "text/htmlx" and "text/html-sandboxed" prove that the type is compared whole,
  // not by prefix. A lone parameter is unsupported, while empty and blank values give nullopt.
  struct {
    std::string value;
    std::optional<PageKind> want;
  } cases[] = {
      {"text/html", PageKind::kHtml},
      {"text/html; charset=utf-8", PageKind::kHtml},
      {"TEXT/HTML;charset=\"ISO-8859-1\"", PageKind::kHtml},
      {" text/html ; q=bogus;;", PageKind::kHtml},
      {"application/xhtml+xml", PageKind::kHtml},
      {"Application/XHTML+XML; charset=utf-8", PageKind::kHtml},
      {"text/plain", PageKind::kText},
      {"text/plain; format=flowed", PageKind::kText},
      {"application/json", PageKind::kUnsupported},
      {"image/png", PageKind::kUnsupported},
      {"text/html-sandboxed", PageKind::kUnsupported},
      {"text/htmlx", PageKind::kUnsupported},
      {"text", PageKind::kUnsupported},
      {"text/xml", PageKind::kUnsupported},
      {";charset=utf-8", PageKind::kUnsupported},
      {"", std::nullopt},
      {"  \t", std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ does not stop the loop, so the trace tells which row failed.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(KindFromContentType(c.value), c.want);
  }
}

TEST(PageTypeTest, BodyWithoutContentTypeIsSniffed) {
  // If line feeds counted as controls, 1000 of them would far exceed the limit of one in a
  // hundred.
  const std::string many_lines(1000, '\n');
  // The NUL row passes its length of 10 explicitly, because a string built from the bare literal
  // would end at the NUL and lose what the row tests.
  struct {
    const char* name;
    std::string body;
    PageKind want;
  } cases[] = {
      {"empty", "", PageKind::kText},
      {"html", "<!DOCTYPE html><p>x</p>", PageKind::kHtml},
      {"blanks before html", " \r\n\t\f<html>", PageKind::kHtml},
      {"byte order mark", "\xEF\xBB\xBF  <p>x</p>", PageKind::kHtml},
      {"plain text", "Opening hours: 9 to 5 <b>", PageKind::kText},
      {"umlauts",
       "Gr\xC3\xBC\xC3\x9F"
       "e\n",
       PageKind::kText},
      {"line ends and tabs are no control characters", many_lines + "\t\f\r", PageKind::kText},
      {"one control character in a hundred bytes", std::string(99, 'a') + "\x1b", PageKind::kText},
      {"two in a hundred", std::string(98, 'a') + "\x1b\x7f", PageKind::kUnsupported},
      {"NUL", std::string("<p>a\0b</p>", 10), PageKind::kUnsupported},
      {"invalid UTF-8", "caf\xE9", PageKind::kUnsupported},
      {"PNG signature", "\x89PNG\r\n\x1a\n", PageKind::kUnsupported},
      {"gzip bytes", "\x1f\x8b\x08\x00", PageKind::kUnsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffPage(c.body), c.want);
  }
}

}  // namespace
}  // namespace fetcher
