#include "internal/fetcher/extract.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "testing/param_names.h"

namespace fetcher {
namespace {

struct Case {
  const char* name;
  std::string html;
  std::string text;
  int count;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ExtractTextTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExtractTextTest, GivesTextAndCount) {
  const Case& c = GetParam();
  Extraction got = ExtractTextWithCount(c.html);
  EXPECT_EQ(got.text, c.text);
  EXPECT_EQ(got.text_node_count, c.count);
  EXPECT_EQ(extractText(c.html), c.text);
  // A deadline that is far off changes nothing.
  std::optional<Extraction> bounded =
      ExtractTextBefore(c.html, std::chrono::steady_clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(bounded->text, c.text);
  EXPECT_EQ(bounded->text_node_count, c.count);
}

// A page is not extracted past its deadline: one that has passed gives nothing, also for a page
// that needs the noscript re-parse.
TEST(ExtractTextBeforeTest, PassedDeadlineGivesNothing) {
  const auto passed = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  for (const char* html : {"<p>text</p>", "<noscript><p>x</p></noscript>", ""}) {
    SCOPED_TRACE(html);
    EXPECT_FALSE(ExtractTextBefore(html, passed).has_value());
  }
}

// The reduction rules: what reaches the text and how it is trimmed and joined.
INSTANTIATE_TEST_SUITE_P(
    Rules, ExtractTextTest,
    ::testing::Values(
        Case{"EmptyPage", "", "", 0}, Case{"WhiteSpaceOnlyPage", " \n\t\r\n ", "", 0},
        Case{"NoCharacterData", "<html><head></head><body><img alt=\"x\"><br></body></html>", "",
             0},
        Case{"TitleOnly", "<title>Only the title</title>", "Only the title", 1},
        Case{"TitleBeforeBody",
             "<!DOCTYPE html><html><head><title>T</title></head><body><p>B</p></body></html>",
             "T B", 2},
        Case{"WordSplitByInlineMarkup", "<p>Hel<b>lo</b> world</p>", "Hel lo world", 3},
        Case{"InteriorWhiteSpaceKept", "<p>  one  two\n\nthree  </p>", "one  two\n\nthree", 1},
        Case{"BlankAndNoBreakSpaceNodesDropped",
             "<p>a</p><p> \n\t </p><p>&nbsp;&nbsp;\xC2\xA0</p><p>b</p>", "a b", 2},
        Case{"OtherUnicodeSpaceTrimmed", "<p>\xE3\x80\x80wide\xE2\x80\xA8</p>", "wide", 1},
        Case{"PlainTextPage", "  First line\nsecond line\n\n  ", "First line\nsecond line", 1},
        Case{"AmpersandReference", "<p>Tom &amp; Jerry</p>", "Tom & Jerry", 1},
        Case{"References", "<p>&lt;&gt;&quot;&#65;&#x42;&euro;&notit;&#x80;&AMP &copy</p>",
             "<>\"AB\xE2\x82\xAC\xC2\xACit;\xE2\x82\xAC& \xC2\xA9", 1},
        Case{"ScriptAndStyleAsText",
             "<p>before</p><script> if (a < b && c) x(); </script>"
             "<style> p { color: red } </style><p>after</p>",
             "before if (a < b && c) x(); p { color: red } after", 4},
        Case{"CommentsAndAttributesNever",
             "<!-- top --><p title=\"t\">x<!-- inner --><a href=\"h\">y</a>"
             "<img alt=\"alt\" src=\"s\"></p>",
             "x y", 2},
        Case{"CrLfAndCrNormalised", "a\r\nb\rc\n\rd", "a\nb\nc\n\nd", 1},
        Case{"CrFromReferenceKept", "<p>a&#13;b</p>", "a\rb", 1},
        Case{"FosterParentedTextMerged", "<table>a<tr>b</tr>c</table>", "abc", 1},
        Case{"FosteredTextApartFromLaterText", "<table><tr><td>x</td></tr>y</table>z", "y x z", 3},
        Case{"CommentSeparatesText", "<p>a<!---->b</p>", "a b", 2},
        Case{"CdataInForeignContent", "<svg><![CDATA[c<d]]>e</svg>", "c<de", 1},
        Case{"TemplateContent", "<template>t<b>u</b></template>", "t u", 2}),
    testsupport::ByCaseName());

// gumbo rewrites these bytes to U+FFFD; the page's own bytes must come through.
INSTANTIATE_TEST_SUITE_P(
    Bytes, ExtractTextTest,
    ::testing::Values(Case{"InvalidUtf8PassesThrough", "<p>a\xFF\xC3(b\xED\xA0\x80</p>",
                           "a\xFF\xC3(b\xED\xA0\x80", 1},
                      Case{"TruncatedSequenceAtEnd", "caf\xC3", "caf\xC3", 1},
                      Case{"ControlCharactersPassThrough", "x\x01y\x1Fz\x7F", "x\x01y\x1Fz\x7F", 1},
                      Case{"C1ControlAndNoncharacters",
                           "a\xC2\x90\xEF\xB7\x90\xEF\xBF\xBE\xF4\x8F\xBF\xBF"
                           "b",
                           "a\xC2\x90\xEF\xB7\x90\xEF\xBF\xBE\xF4\x8F\xBF\xBF"
                           "b",
                           1},
                      // Vertical tab and NEL are White_Space: restored before trimming, so trimmed.
                      Case{"RestoredBeforeTrimming",
                           "<p>\x0B\xC2\x85word\xC2\x85\x0B</p><p>\x0B</p>", "word", 1},
                      Case{"PrivateUseCodePointsOfThePageKept",
                           "\xF3\xB0\x80\x80|\xF3\xB0\x80\x81|\xFF|\xF3\xB0\x90\x80",
                           "\xF3\xB0\x80\x80|\xF3\xB0\x80\x81|\xFF|\xF3\xB0\x90\x80", 1},
                      Case{"PrivateUseFromReferencesKept", "&#xF0000;&#983041;\xFF",
                           "\xF3\xB0\x80\x80\xF3\xB0\x80\x81\xFF", 1},
                      Case{"NulDroppedInBody", std::string("a\0b", 3), "ab", 1}),
    testsupport::ByCaseName());

// With the scripting flag set, noscript content is raw text.
INSTANTIATE_TEST_SUITE_P(
    Noscript, ExtractTextTest,
    ::testing::Values(
        Case{"InBody",
             "<body><noscript><p>Enable <b>JS</b> &amp; reload</p></noscript>after</body>",
             "<p>Enable <b>JS</b> &amp; reload</p> after", 2},
        Case{"InHead",
             "<head><noscript><link rel=\"stylesheet\" href=\"x.css\"></noscript>"
             "<title>T</title></head><body>B</body>",
             "<link rel=\"stylesheet\" href=\"x.css\"> T B", 3},
        Case{"InHeadNotMergedWithFollowingText", "<head><noscript>a</noscript></head>b", "a b", 2},
        Case{"UpperCaseAndBlankInEndTag", "<NOSCRIPT><i>x</i></NoScript >z", "<i>x</i> z", 2},
        Case{"EndTagNeedsDelimiter", "<noscript>a</noscriptx>b</noscript>c", "a</noscriptx>b c", 2},
        Case{"Unclosed", "<p>p</p><noscript><b>x", "p <b>x", 2},
        Case{"InnerStartTagIsText", "<noscript><noscript>x</noscript>y</noscript>", "<noscript>x y",
             2},
        Case{"StartTagHiddenByScriptInFirstParse",
             "<noscript><script></noscript><noscript>x</script>", "<script> x</script>", 2},
        Case{"InTable", "<table><noscript><td>x</td></noscript></table>", "<td>x</td>", 1},
        Case{"CommentInside", "<noscript><!-- c --></noscript>", "<!-- c -->", 1},
        Case{"ForeignNoscriptIsNotRaw", "<svg><noscript>&amp;<g>x</g></noscript></svg>", "& x", 2},
        Case{"WordNoscriptInText", "<p>noscript &amp; more</p>", "noscript & more", 1},
        Case{"WithInvalidBytes", "<noscript>\xFF<b>\x01</b></noscript>", "\xFF<b>\x01</b>", 1}),
    testsupport::ByCaseName());

// Pages as sites serve them.
INSTANTIATE_TEST_SUITE_P(
    Pages, ExtractTextTest,
    ::testing::Values(
        Case{"ProductPage",
             R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>Acme Widgets &ndash; Pricing</title>
  <link rel="stylesheet" href="/site.css">
  <script async src="https://www.googletagmanager.com/gtag/js?id=G-1"></script>
  <script>window.dataLayer = window.dataLayer || [];</script>
  <noscript><img height="1" width="1" src="https://www.facebook.com/tr?id=1&ev=PageView"></noscript>
</head>
<body class="pricing">
  <nav><ul><li><a href="/">Home</a></li><li><a href="/pricing">Pricing</a></li></ul></nav>
  <main>
    <h1>Pricing</h1>
    <p>All plans include <strong>free</strong> shipping&nbsp;&amp; returns.</p>
    <table>
      <tr><th>Plan</th><th>Price</th></tr>
      <tr><td>Basic</td><td>&euro;10</td></tr>
    </table>
  </main>
  <footer>&copy; 2024 Acme</footer>
</body>
</html>
)",
             "Acme Widgets \xE2\x80\x93 Pricing window.dataLayer = window.dataLayer || []; "
             "<img height=\"1\" width=\"1\" src=\"https://www.facebook.com/tr?id=1&ev=PageView\"> "
             "Home Pricing Pricing All plans include free shipping\xC2\xA0& returns. "
             "Plan Price Basic \xE2\x82\xAC"
             "10 \xC2\xA9 2024 Acme",
             14},
        Case{"FaqWithBrokenMarkup",
             "<html><body><h2>FAQ</h2><dl><dt>Refunds?<dd>Within 30 days<dt>Support?"
             "<dd>Mon&ndash;Fri, 9&ndash;17 <p>Call <a href=tel:1>us</b>!</body>",
             "FAQ Refunds? Within 30 days Support? Mon\xE2\x80\x93"
             "Fri, 9\xE2\x80\x93"
             "17 Call us!",
             7}),
    testsupport::ByCaseName());

TEST(ExtractTextDepthTest, DeepNestingNeedsNoRecursion) {
  // Far beyond the depth at which gumbo's own recursive destroy overflows the stack.
  constexpr int kDepth = 400000;
  std::string html;
  for (int i = 0; i < kDepth; ++i) html += "<span>";
  html += " deep ";
  Extraction got = ExtractTextWithCount(html);
  EXPECT_EQ(got.text, "deep");
  EXPECT_EQ(got.text_node_count, 1);
}

}  // namespace
}  // namespace fetcher
