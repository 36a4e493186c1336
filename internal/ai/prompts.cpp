/*
 * Holds the fixed wording of both conversations and assembles messages by appending pieces to a
 * string, with no printf-style formatter involved. ReplySystemMessage cuts kReplySystemPrompt at
 * its placeholders, while the other builders join literals and arguments, which go in unescaped.
 * Nothing here keeps state between calls.
 */
#include "internal/ai/prompts.h"

namespace ai {

// Built from a literal by a constexpr constructor, so it is ready before any dynamic initializer
// in another file runs.
const std::string_view kDetectionPrompt =
    "You are a language detection assistant. Analyze the provided text and respond ONLY with the "
    "language name (e.g., 'English', 'German', 'French', etc.). No other text or explanation.";

// ReplySystemMessage relies on exactly two "%s", language first: a third would stay in the text,
// and with only one the slicing would go wrong.
const std::string_view kReplySystemPrompt =
    "You are a helpful assistant who responds to emails.\n"
    "Your primary goal is to answer the user's query based on the provided email and context.\n"
    "\n"
    "Instructions:\n"
    "- Language: Your response must be entirely in %s, regardless of the language used in the "
    "email content or context.\n"
    "- Format: Your reply must be raw HTML. Use appropriate HTML tags for structure and styling.\n"
    "- Markdown: Do NOT wrap the HTML in markdown code blocks (e.g., %s).\n"
    "- Extraneous Text: Do not include a subject line. Do not include explanations, commentary, "
    "or any extra text that is not part of the direct answer.\n"
    "- Closing: Avoid generic closing statements like \"If you have further questions...\". "
    "Focus solely on answering the email.\n";

const std::string_view kCodeFenceExample = "```html ... ```";

std::string DetectionUserMessage(std::string_view emailContent) {
  std::string out = "Detect the language of this text:\n\n";
  out += emailContent;
  return out;
}

std::string ContextSection(std::string_view url, std::string_view text) {
  std::string out = "\nContext from ";
  // The 3 covers ":\n" and the closing line feed.
  out.reserve(out.size() + url.size() + text.size() + 3);
  out += url;
  out += ":\n";
  out += text;
  out += '\n';
  return out;
}

std::string ReplySystemMessage(std::string_view lang) {
  // The format's own two placeholders, found in the format, so that a "%s" inside `lang` is
  // never taken for the second one.
  const size_t first = kReplySystemPrompt.find("%s");
  // Starting at first + 2 steps over the first placeholder, which would otherwise be found again.
  const size_t second = kReplySystemPrompt.find("%s", first + 2);
  std::string out;
  out.reserve(kReplySystemPrompt.size() + lang.size() + kCodeFenceExample.size());
  out += kReplySystemPrompt.substr(0, first);
  out += lang;
  out += kReplySystemPrompt.substr(first + 2, second - first - 2);
  out += kCodeFenceExample;
  out += kReplySystemPrompt.substr(second + 2);
  return out;
}

std::string ReplyUserMessage(std::string_view context, std::string_view emailContent) {
  std::string out = "### Additional Context:\n";
  // The middle heading takes 18 characters, so 20 is enough to append without growing.
  out.reserve(out.size() + context.size() + emailContent.size() + 20);
  out += context;
  out += "\n\n### Email Body:\n";
  out += emailContent;
  return out;
}

}  // namespace ai
