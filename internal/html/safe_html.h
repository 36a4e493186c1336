// SafeHtml: the HTML a model wrote, made fit to stand in a draft that a person may send with one
// click. The model's answer is shaped by text an outsider wrote (the mail it answers), so it is
// parsed as HTML5 (gumbo) and written back keeping only an allow-list of markup that shows text:
// no scripts, styles, forms, frames, remote images or tracking pixels, no event handlers, and no
// links other than http, https and mailto. Pure function, any thread; never fails.
#pragma once

#include <string>
#include <string_view>

namespace html {

// `reply` written back with only
//   - text (escaped as EscapeHtml does);
//   - the elements p br div span b strong i em u s blockquote ul ol li h1-h6 table thead tbody tr
//     th td hr pre code, without any attribute;
//   - a, with its href alone, when the href's scheme is http, https or mailto (any case; blanks and
//     control characters around it and tabs and line breaks inside it are dropped, as a browser
//     does); escaped in it as text is. An a element without such an href is left out.
// Every other element is left out but its text stays, except script and style, which go whole; an
// img gives its alt text. Comments, doctypes, processing instructions and every other attribute
// (on..., style, class, src...) go. A whole document (<html><head>...<body>) gives what its body
// holds; what the parser puts in the head (title, meta, link, base, style) is not part of it.
// Markup the parser repairs (unclosed or stray tags) comes out well-formed. Input nested beyond
// the nesting budget (nesting.h) is cut there. gumbo replaces bytes that are not UTF-8, NUL and
// the C1 controls with U+FFFD; callers remove the controls they do not want first.
std::string SafeHtml(std::string_view reply);

// `text` with & < > and " written as &amp; &lt; &gt; &quot;: fit for text and for a double-quoted
// attribute value.
std::string EscapeHtml(std::string_view text);

}  // namespace html
