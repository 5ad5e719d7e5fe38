// The button face of /model: the provider menu, a provider's families or pages, each
// model's button and its data, and what each press answers, stale presses included.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "app/channels/model_menu.h"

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

// `families` families of `per` models each: "f{i}/m{j}".
std::vector<ModelChoice> family_models(int families, int per) {
  std::vector<ModelChoice> out;
  for (int f = 0; f < families; ++f)
    for (int m = 0; m < per; ++m) out.push_back({fmt::format("f{:02}/m{}", f, m), fmt::format("F{} M{}", f, m)});
  return out;
}

std::vector<ProviderModelList> choices() {
  return {
      {"openai", "OpenAI", {{"gpt-a", "GPT A"}, {"gpt-b", "gpt-b"}, {"gpt-c", "GPT C"}}},
      {"anthropic", "Anthropic", {{"claude-x", "Claude X"}}},
      {"openrouter", "OpenRouter", family_models(40, 5)},
  };
}

struct Menus : ::testing::Test {
  companions::Companion companion = quon();
  MenuContext context{&companion, "Quon uses gpt-b on OpenAI Direct."};
  std::vector<ProviderModelList> offered = choices();
  std::vector<std::string> labels(const ButtonMenu& m) {
    std::vector<std::string> out;
    for (const auto& row : m.rows)
      for (const auto& b : row) out.push_back(b.label);
    return out;
  }
};

TEST_F(Menus, TheProviderMenuMarksTheCompanionsProviderTwoButtonsARow) {
  const ButtonMenu menu = model_menu_text(context, offered);
  EXPECT_EQ(menu.text, "Quon uses gpt-b on OpenAI Direct.\n\nPick a provider, or send /model and a word to search.");
  const std::vector<std::vector<MenuButton>> rows{
      {{"✓ OpenAI (3)", "mp:openai"}, {"Anthropic (1)", "mp:anthropic"}},
      {{"OpenRouter (200)", "mp:openrouter"}},
  };
  EXPECT_EQ(menu.rows, rows);

  EXPECT_EQ(model_menu_text(context, {}),
            (ButtonMenu{"No AI provider is set up yet. Add one in Quonvelli under Settings → AI providers.", {}}));
  // One provider opens straight on its models, without a way back to a provider list.
  const ButtonMenu single = model_menu_text(context, {offered[1]});
  EXPECT_EQ(single.text, "Quon uses gpt-b on OpenAI Direct.\n\nAnthropic models · page 1 of 1. Tap one to switch.");
  EXPECT_EQ(single.rows, (std::vector<std::vector<MenuButton>>{{{"Claude X", "mm:anthropic:0:claude-x"}}}));
}

TEST_F(Menus, AProviderWithManyModelsInFamiliesShowsItsLargestThirtyFamilies) {
  std::vector<ModelChoice> models = family_models(40, 5);
  models.push_back({"f39/extra", "F39 extra"});  // f39 now leads with 6
  ProviderModelList big{"openrouter", "OpenRouter", models};
  const ButtonMenu menu = model_menu_buttons(context, offered, big);
  EXPECT_EQ(menu.text,
            "Quon uses gpt-b on OpenAI Direct.\n\nOpenRouter · pick a family, or send /model and a word to search. The "
            "10 smaller ones are reachable by search.");
  ASSERT_EQ(menu.rows.size(), 11u);
  EXPECT_EQ(menu.rows[0], (std::vector<MenuButton>{{"f39 (6)", "mf:openrouter:0:f39"},
                                                   {"f00 (5)", "mf:openrouter:0:f00"},
                                                   {"f01 (5)", "mf:openrouter:0:f01"}}));
  for (std::size_t r = 0; r < 10; ++r) EXPECT_EQ(menu.rows[r].size(), 3u) << r;
  EXPECT_EQ(menu.rows[10], (std::vector<MenuButton>{{"Providers", "mb"}}));

  const struct {
    const char* name;
    std::vector<ModelChoice> models;
  } direct[] = {
      {"24 models, even in families", family_models(12, 2)},
      {"many models in one family", family_models(1, 30)},
      {"many models without families", std::vector<ModelChoice>(30, ModelChoice{"plain", "Plain"})},
  };
  for (const auto& tc : direct) {
    const ButtonMenu shown = model_menu_buttons(context, offered, ProviderModelList{"openrouter", "OpenRouter", tc.models});
    EXPECT_NE(shown.text.find("OpenRouter models · page 1 of "), std::string::npos) << tc.name << ": " << shown.text;
  }
}

TEST_F(Menus, PagesHoldEightModelsAndNavigateWithinTheirBounds) {
  const ProviderModelList& router = offered[2];
  const struct {
    const char* name;
    std::size_t page;
    std::string family;
    std::string text;
    std::vector<std::string> buttons;
    std::vector<MenuButton> nav;
  } cases[] = {
      {"the first page of all",
       0,
       "",
       "OpenRouter models · page 1 of 25.",
       {"F0 M0", "F0 M1", "F0 M2", "F0 M3", "F0 M4", "F1 M0", "F1 M1", "F1 M2"},
       {{"Providers", "mb"}, {"▶", "mf:openrouter:1:"}}},
      {"a middle page",
       3,
       "",
       "OpenRouter models · page 4 of 25.",
       {"F4 M4", "F5 M0", "F5 M1", "F5 M2", "F5 M3", "F5 M4", "F6 M0", "F6 M1"},
       {{"◀", "mf:openrouter:2:"}, {"Providers", "mb"}, {"▶", "mf:openrouter:4:"}}},
      {"past the end shows the last page",
       99,
       "",
       "OpenRouter models · page 25 of 25.",
       {"F38 M2", "F38 M3", "F38 M4", "F39 M0", "F39 M1", "F39 M2", "F39 M3", "F39 M4"},
       {{"◀", "mf:openrouter:23:"}, {"Providers", "mb"}}},
      {"one family",
       0,
       "f07",
       "OpenRouter · f07 models · page 1 of 1.",
       {"F7 M0", "F7 M1", "F7 M2", "F7 M3", "F7 M4"},
       {{"Families", "mp:openrouter"}, {"Providers", "mb"}}},
  };
  for (const auto& tc : cases) {
    const ButtonMenu page = model_provider_page(context, offered, router, tc.page, tc.family);
    EXPECT_EQ(page.text, "Quon uses gpt-b on OpenAI Direct.\n\n" + tc.text + " Tap one to switch.") << tc.name;
    ASSERT_FALSE(page.rows.empty()) << tc.name;
    std::vector<std::string> buttons;
    for (std::size_t r = 0; r + 1 < page.rows.size(); ++r) {
      EXPECT_EQ(page.rows[r].size(), 1u) << tc.name;
      buttons.push_back(page.rows[r][0].label);
    }
    EXPECT_EQ(buttons, tc.buttons) << tc.name;
    EXPECT_EQ(page.rows.back(), tc.nav) << tc.name;
  }
  EXPECT_EQ(model_provider_page(context, offered, router, 0, "gone"),
            (ButtonMenu{"OpenRouter no longer offers gone models. Send /model again.", {{{"Providers", "mb"}}}}));
  EXPECT_EQ(model_provider_page(context, {offered[0]}, ProviderModelList{"openai", "OpenAI", {}}, 0, ""),
            (ButtonMenu{"OpenAI has no model list here; change it in Quonvelli under Companions.", {}}));
}

TEST_F(Menus, AModelsButtonMarksTheCurrentModelAndKeepsItsDataWithin64Bytes) {
  const std::string xs(40, 'x'), ns(58, 'n');
  const std::string long_id = fmt::format("vendor/{}é{}", xs, std::string(40, 'y'));
  const struct {
    const char* name;
    std::string provider;
    std::size_t position;
    ModelChoice model;
    bool current;
    MenuButton want;
  } cases[] = {
      {"plain", "openai", 0, {"gpt-a", "GPT A"}, false, {"GPT A", "mm:openai:0:gpt-a"}},
      {"current", "openai", 1, {"gpt-b", "gpt-b"}, true, {"✓ gpt-b", "mm:openai:1:gpt-b"}},
      {"long id cut at a character", "openrouter", 12, {long_id, fmt::format("{}ñé", ns)}, false,
       {fmt::format("{}ñ", ns), fmt::format("mm:openrouter:12:vendor/{}", xs)}},
  };
  for (const auto& tc : cases) {
    const MenuButton b = model_button_data(tc.provider, tc.position, tc.model, tc.current);
    EXPECT_EQ(b, tc.want) << tc.name;
    EXPECT_LE(b.data.size(), kMenuDataBytes) << tc.name;
  }
  // The current mark belongs to the companion's own provider only.
  ProviderModelList other{"azure", "Azure", {{"gpt-b", "gpt-b"}}};
  EXPECT_EQ(model_provider_page(context, offered, other, 0, "").rows[0][0].label, "gpt-b");
  EXPECT_EQ(model_provider_page(context, offered, offered[0], 0, "").rows[1][0].label, "✓ gpt-b");
}

TEST_F(Menus, APressShowsItsMenuOrSwitchesOnlyToTheModelItShowed) {
  const std::string expired = "This menu is out of date. Send /model again.";
  const std::string changed = "The model list changed. Send /model again.";
  const struct {
    const char* name;
    std::string data;
    std::string text_start;  // empty: a switch
    std::string provider = {}, model = {};
  } cases[] = {
      {"back to the providers", "mb", "Quon uses gpt-b on OpenAI Direct.\n\nPick a provider"},
      {"a provider", "mp:anthropic", "Quon uses gpt-b on OpenAI Direct.\n\nAnthropic models · page 1 of 1."},
      {"a provider that left", "mp:mistral", expired},
      {"a page", "mf:openrouter:2:", "Quon uses gpt-b on OpenAI Direct.\n\nOpenRouter models · page 3 of 25."},
      {"a family page", "mf:openrouter:0:f03", "Quon uses gpt-b on OpenAI Direct.\n\nOpenRouter · f03 models"},
      {"an unreadable page", "mf:openrouter:x:", expired},
      {"a page without its fields", "mf:openrouter", expired},
      {"a page of a provider that left", "mf:mistral:0:", expired},
      {"a switch", "mm:openai:2:gpt-c", "", "openai", "gpt-c"},
      {"a switch by a cut id", "mm:openrouter:7:f01/m", "", "openrouter", "f01/m2"},
      {"a model that moved", "mm:openai:0:gpt-c", changed},
      {"a position past the list", "mm:openai:9:gpt-c", changed},
      {"a provider that left the list", "mm:mistral:0:large", changed},
      {"unknown data", "zz", expired},
  };
  for (const auto& tc : cases) {
    const ModelMenuPress press = model_menu_press(context, offered, tc.data);
    if (tc.text_start.empty()) {
      ASSERT_TRUE(press.change) << tc.name << ": " << press.menu.text;
      EXPECT_EQ(press.change->provider_id, tc.provider) << tc.name;
      EXPECT_EQ(press.change->model_id, tc.model) << tc.name;
      continue;
    }
    EXPECT_FALSE(press.change) << tc.name;
    EXPECT_TRUE(press.menu.text.starts_with(tc.text_start)) << tc.name << ": " << press.menu.text;
    if (tc.text_start == expired || tc.text_start == changed) {
      EXPECT_TRUE(press.menu.rows.empty()) << tc.name;
    }
  }
}

TEST_F(Menus, AnArgumentThatSeveralModelsMatchGetsOneButtonEachUpToSixteen) {
  struct Case {
    const char* argument;
    std::optional<std::string> text;
    std::vector<std::string> first_labels;
    std::size_t rows;
  };
  const Case cases[] = {
      {"gpt", "3 models match \"gpt\". Tap one to switch.", {"GPT A", "✓ gpt-b", "GPT C"}, 3},
      // Matches from more than one provider carry the provider's name.
      {"c", "2 models match \"c\". Tap one to switch.", {"OpenAI · GPT C", "Anthropic · Claude X"}, 2},
      {"m1", "40 models match \"m1\". Tap one to switch. Showing 16 of 40; add a word to narrow it.",
       {"F0 M1", "F1 M1"}, 16},
      // One model, a number, nothing and no argument are the text face's.
      {"gpt-a", std::nullopt, {}, 0},
      {"claude", std::nullopt, {}, 0},
      {"7", std::nullopt, {}, 0},
      {"zzz", std::nullopt, {}, 0},
      {"", std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    const auto menu = model_matches_menu(context, offered, c.argument);
    ASSERT_EQ(menu.has_value(), c.text.has_value());
    if (!menu) continue;
    EXPECT_EQ(menu->text, *c.text);
    ASSERT_EQ(menu->rows.size(), c.rows);
    for (const auto& row : menu->rows) EXPECT_EQ(row.size(), 1u);
    const auto shown = labels(*menu);
    EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + c.first_labels.size()), c.first_labels);
  }
  const auto across = model_matches_menu(context, offered, "c");
  ASSERT_TRUE(across);
  EXPECT_EQ(across->rows[1][0].data, "mm:anthropic:0:claude-x");
}

}  // namespace
}  // namespace qv::channels
