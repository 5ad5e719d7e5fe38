// The text face of /model: what it shows, which model a number, an id, a name or a search
// picks, and the reply to a switch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/channels/model_command.h"

namespace qv::channels {
namespace {

companions::Companion quon() {
  companions::Companion c;
  c.id = "quon";
  c.name = "Quon";
  c.provider = "openai";
  c.model = "gpt-b";
  return c;
}

std::vector<ProviderModelList> choices() {
  std::vector<ModelChoice> gateway;
  for (int i = 1; i <= 30; ++i) gateway.push_back({"vendor/claude-" + std::to_string(i), "Claude " + std::to_string(i)});
  return {
      {"openai", "OpenAI", {{"gpt-a", "GPT A"}, {"gpt-b", "gpt-b"}, {"gpt-c", "GPT C"}}},
      {"anthropic", "Anthropic", {{"claude-x", "Claude X"}, {"claude-y", "Claude Y"}}},
      {"openrouter", "OpenRouter", gateway},
  };
}

TEST(ModelCommand, ShowsPicksAndSearches) {
  struct Case {
    std::string argument;
    std::string reply;  // the text, or empty when a switch is expected
    std::string provider = {}, model = {};
  } cases[] = {
      {"", "Quon uses gpt-b on OpenAI Direct.\n\nYour providers: OpenAI (openai), Anthropic (anthropic), OpenRouter "
           "(openrouter).\n\nOpenAI models:\n1. GPT A (gpt-a)\n2. gpt-b ← current\n3. GPT C (gpt-c)\n\nSend /model and "
           "a number or a model id to switch, or /model and a provider to see its models."},
      {"3", "", "openai", "gpt-c"},
      {"+1", "", "openai", "gpt-a"},
      {"0", "No model has that number. Send /model for the list."},
      {"4", "No model has that number. Send /model for the list."},
      {"20240229123456789012345", "No model has that number. Send /model for the list."},
      {"anthropic", "Anthropic models:\n1. Claude X (claude-x)\n2. Claude Y (claude-y)\n\nSend /model anthropic and a "
                    "number or a model id to switch."},
      {"ANTHROPIC 2", "", "anthropic", "claude-y"},
      {"anthropic\u00a02", "", "anthropic", "claude-y"},
      {"OpenRouter", "OpenRouter offers 30 models. Send /model openrouter and a word to search, such as /model "
                     "openrouter claude.\n\nSend /model openrouter and a number or a model id to switch."},
      {"claude x", "", "anthropic", "claude-x"},
      {"CLAUDE-Y", "", "anthropic", "claude-y"},
      {"claude-30", "", "openrouter", "vendor/claude-30"},
      {"new/model-id", "", "openai", "new/model-id"},
      {"new/model\u2003id", "No model on your providers matches \"new/model\u2003id\". Send /model and another word "
                              "to search."},
      {"nothing here", "No model on your providers matches \"nothing here\". Send /model and another word to search."},
  };
  for (const auto& c : cases) {
    auto out = model_command(quon(), "OpenAI Direct", choices(), c.argument);
    if (c.reply.empty()) {
      ASSERT_TRUE(out.change) << c.argument << ": " << out.reply;
      EXPECT_EQ(out.change->provider_id, c.provider) << c.argument;
      EXPECT_EQ(out.change->model_id, c.model) << c.argument;
    } else {
      EXPECT_FALSE(out.change) << c.argument;
      EXPECT_EQ(out.reply, c.reply) << c.argument;
    }
  }
  EXPECT_EQ(model_command(quon(), "x", {}, "").reply,
            "No AI provider is set up yet. Add one in Quonvelli under Settings → AI providers.");
}

TEST(ModelCommand, ASearchOfManyShowsTwentyFiveLines) {
  auto out = model_command(quon(), "x", choices(), "claude");
  ASSERT_FALSE(out.change);
  EXPECT_TRUE(out.reply.starts_with("32 models match \"claude\":\nanthropic · 1. Claude X (claude-x)\n")) << out.reply;
  EXPECT_NE(out.reply.find("\n…and 7 more: search with more words.\n\nSend /model, the provider and a number to "
                           "switch, such as /model anthropic 1."),
            std::string::npos)
      << out.reply;
  std::size_t lines = 0;
  for (char ch : out.reply) lines += ch == '\n';
  EXPECT_EQ(lines, 25 + 1 + 2u);
}

TEST(ModelCommand, SwitchReplies) {
  const auto c = quon();
  EXPECT_EQ(model_switch_reply(c, {"openai", "OpenAI", "gpt-b"}, std::nullopt), "Quon already uses gpt-b on OpenAI.");
  EXPECT_TRUE(switch_changes_nothing(c, {"openai", "OpenAI", "gpt-b"}));
  EXPECT_EQ(model_switch_reply(c, {"openai", "OpenAI", "gpt-c"}, std::nullopt),
            "Quon now uses gpt-c on OpenAI. It applies from the next message.");
  EXPECT_EQ(model_switch_reply(c, {"anthropic", "Anthropic", "claude-x"}, std::nullopt),
            "Quon now uses claude-x on Anthropic. It applies from the next message, in Anthropic's own conversation.");
  EXPECT_EQ(model_switch_reply(c, {"anthropic", "Anthropic", "claude-x"}, std::string("disk full")),
            "Could not change the model: disk full");
}

}  // namespace
}  // namespace qv::channels
