// The fixed prompts and the builders of the two conversations (language detection, reply).
// Placeholders are filled by plain substitution: a % sign in a language, URL, page or mail is
// just a character. Pure functions, any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ai {

// The system prompt of language detection (180 characters).
extern const std::string_view kDetectionPrompt;
// The reply system prompt, a format with two %s: the language, then kCodeFenceExample
// (702 characters with the placeholders, ending with a line feed).
extern const std::string_view kReplySystemPrompt;
// "```html ... ```", the example of what the model must not wrap its reply in.
extern const std::string_view kCodeFenceExample;

// "Detect the language of this text:\n\n" + emailContent.
std::string DetectionUserMessage(std::string_view emailContent);

// One "\nContext from <url>:\n<text>\n" section.
std::string ContextSection(std::string_view url, std::string_view text);

// kReplySystemPrompt with `lang` and kCodeFenceExample in its placeholders.
std::string ReplySystemMessage(std::string_view lang);

// "### Additional Context:\n" + context + "\n\n### Email Body:\n" + emailContent.
std::string ReplyUserMessage(std::string_view context, std::string_view emailContent);

}  // namespace ai
