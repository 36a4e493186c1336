/*
 * Pins the exact bytes of the prompts and of the messages built from them, so an accidental change
 * of wording or spacing shows up. Arguments containing % sequences check that the builders copy
 * them as they are.
 */
#include "internal/ai/prompts.h"

#include <gtest/gtest.h>

namespace ai {
namespace {

TEST(PromptsTest, FixedTextsHaveTheirLengths) {
  EXPECT_EQ(kDetectionPrompt.size(), 180u);
  EXPECT_EQ(kDetectionPrompt.find('\n'), std::string_view::npos);
  EXPECT_EQ(kReplySystemPrompt.size(), 702u);
  // The leading space comes from the end of the preceding literal; losing it there would join two
  // sentences.
  EXPECT_TRUE(kReplySystemPrompt.ends_with(" Focus solely on answering the email.\n"));
  EXPECT_EQ(kCodeFenceExample, "```html ... ```");
}

TEST(PromptsTest, SystemMessageFillsBothPlaceholdersLiterally) {
  std::string got = ReplySystemMessage("German %s %d");
  EXPECT_NE(got.find("- Language: Your response must be entirely in German %s %d, regardless of "
                     "the language used in the email content or context.\n"),
            std::string::npos);
  EXPECT_NE(got.find("(e.g., ```html ... ```).\n"), std::string::npos);
  // Two placeholders of 2 characters leave, "German %s %d" adds 12 and the fence example 15: 725.
  EXPECT_EQ(got.size(), 702u - 4 + 12 + 15);
}

TEST(PromptsTest, UserMessages) {
  EXPECT_EQ(DetectionUserMessage(""), "Detect the language of this text:\n\n");
  EXPECT_EQ(DetectionUserMessage("100% sure"), "Detect the language of this text:\n\n100% sure");
  // With no context, the heading's own line feed and the two of the separator meet, hence three in
  // a row.
  EXPECT_EQ(ReplyUserMessage("", "Body"), "### Additional Context:\n\n\n### Email Body:\nBody");
  EXPECT_EQ(ContextSection("https://a/%s", "text %v"), "\nContext from https://a/%s:\ntext %v\n");
}

}  // namespace
}  // namespace ai
