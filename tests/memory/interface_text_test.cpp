/*
 * Checks how a reply with openui-lang blocks is reduced to one line of plain text, for example for
 * a conversation preview. Text outside the blocks is used first, then a title found inside one,
 * then a fixed phrase.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/memory/chat_store.h"
#include "app/memory/memory.h"

namespace qv::memory {
namespace {

TEST(OpenuiToPlainText, TextAroundABlockWinsThenTitlesThenTheFallback) {
  // Blank titles are passed over: in the third row the Panel and Card are empty, so the Text is
  // used, trimmed to "Notes". A Button label or an unclosed quote gives no title, which leads to
  // the fallback.
  struct Case {
    const char* reply;
    const char* plain;
  } cases[] = {
      {"```openui-lang\nPanel(\"Weekly plan\", [Text(\"Mon\")])\n```", "Weekly plan"},
      {"```openui-lang\nPanel(\"   \", [Card(\"Tasks\")])\n```", "Tasks"},
      {"```openui-lang\nPanel(\"  \", [Card(\"\")])\nText(\" Notes \")\n```", "Notes"},
      {"```openui-lang\nStack([Button(\"Go\")])\n```", "Interactive response"},
      {"```openui-lang\n```", ""},  // an empty block has no text at all
      {"", ""},
      {"Here is your plan\nfor  the week:\n```openui-lang\nPanel(\"Weekly plan\")\n```\nEnjoy.",
       "Here is your plan for the week: Enjoy."},
      {"Line one\r\nline two\r\n", "Line one line two"},
      {"  ~~~openui-lang\nCard(\"Tilde card\")\n~~~", "Tilde card"},
      {"```openui-lang\nPanel(\"Unclosed\")\nstill inside", "Unclosed"},  // runs to the end of the reply
      {"```openui-lang\n```openui-lang\nCard(\"Reopened\")\n```", "Reopened"},
      {"```python\nprint(1)\n```", "```python print(1) ```"},  // only openui-lang fences open a block
      {"```openui-lang\nPanel(\"no closing quote\n```", "Interactive response"},
      {"```openui-lang\nPanel(\"Café ☕\")\n```", "Café ☕"},
  };
  for (const auto& c : cases) EXPECT_EQ(openui_to_plain_text(c.reply), c.plain) << c.reply;
}

TEST(OpenuiToPlainText, PreviewsShowTheBlockAsItsTitle) {
  // The block is the whole content, so the title is the only thing the preview can show.
  std::vector<StoredMessage> messages = {
      StoredMessage{{"role", "assistant"}, {"content", "```openui-lang\nPanel(\"Weekly plan\")\n```"}}};
  EXPECT_EQ(conversation_preview(messages), "Weekly plan");
}

}  // namespace
}  // namespace qv::memory
