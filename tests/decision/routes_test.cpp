// The decision routes check, and the repair every settings load makes with the catalogue.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/files.h"
#include "app/decision/catalog.h"
#include "app/decision/decisions.h"
#include "tests/support/temp_dir.h"

namespace qv::decision {
namespace {

using settings::DecisionSettings;

// routes maps a purpose to a "provider::model" string. enabled is set even when active is empty,
// so each case is checked as a switched-on configuration.
DecisionSettings with(std::vector<settings::DecisionSelection> active, std::map<std::string, std::string> routes = {}) {
  DecisionSettings d;
  d.enabled = true;
  d.active = std::move(active);
  d.routes = std::move(routes);
  return d;
}

TEST(DecisionRoutes, CheckedAgainstTheCatalogue) {
  test::TempAppDirs dirs;
  const auto builtin = builtin_decision_models();
  // The 33-model case takes begin() + 33, so the built-in list must have at least 33 rows; with
  // fewer, the range would run past the end.
  std::vector<settings::DecisionSelection> all;
  for (const auto& r : builtin) all.push_back({r.provider, r.model});
  std::map<std::string, std::string> every_purpose;
  for (auto p : decision_purposes()) every_purpose[std::string(p)] = "typesafe::jev-latest";
  // Ten entries, the last under an unknown purpose. The case expects the "too many" sentence, so
  // the number of routes is checked before their names.
  auto ten = every_purpose;
  ten["zzz"] = "typesafe::jev-latest";

  constexpr const char* kTooMany = "Choose at most 32 active decision models.";
  constexpr const char* kOnce = "Choose each decision model once from the available catalog.";
  constexpr const char* kRoute = "Each decision route must name a supported purpose and an active model.";
  struct Case {
    const char* what;
    DecisionSettings decisions;
    // Empty means accepted. The {} in the table gives an empty optional, not an empty string.
    std::optional<std::string> refusal;
  };
  // Names are matched exactly: "JEV-latest" and "Tools" are refused for their letter case, and
  // "typesafe:jev-latest" for having one colon where two are needed.
  const std::vector<Case> cases = {
      {"nothing chosen", with({}), {}},
      {"32 models", with({all.begin(), all.begin() + 32}), {}},
      {"33 models", with({all.begin(), all.begin() + 33}), kTooMany},
      {"all nine purposes", with({{"typesafe", "jev-latest"}}, every_purpose), {}},
      {"ten routes", with({{"typesafe", "jev-latest"}}, ten), kTooMany},
      {"a model outside the catalogue", with({{"openai", "gpt-5-nano"}}), kOnce},
      {"a model in other case", with({{"typesafe", "JEV-latest"}}), kOnce},
      {"a model twice", with({{"typesafe", "jev-latest"}, {"typesafe", "jev-latest"}}), kOnce},
      {"an unknown purpose", with({{"typesafe", "jev-latest"}}, {{"Tools", "typesafe::jev-latest"}}), kRoute},
      {"a route to an inactive model", with({{"typesafe", "jev-latest"}}, {{"tools", "typesafe::jev-1.14.0"}}), kRoute},
      {"a route in another form", with({{"typesafe", "jev-latest"}}, {{"tools", "typesafe:jev-latest"}}), kRoute},
  };
  const DecisionCatalog catalog;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = check_decision_routes(c.decisions, catalog);
    if (!c.refusal) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a good result.
      EXPECT_TRUE(r.ok()) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, *c.refusal);
  }
}

TEST(DecisionRoutes, AnEmptyCatalogueAcceptsNoModel) {
  // Passes an empty span in place of a DecisionCatalog. A model that is accepted with the built-in
  // rows is then refused with the same sentence as an unknown one.
  auto r = check_decision_routes(with({{"typesafe", "jev-latest"}}), std::span<const settings::DecisionModelRef>{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Choose each decision model once from the available catalog.");
}

TEST(DecisionRoutes, EveryLoadRepairsThemWithTheInstalledCatalogue) {
  test::TempAppDirs dirs;
  // Written before the catalogue object is made and the settings are loaded, so both see this
  // file. It has a single OpenRouter row and none for typesafe.
  ASSERT_TRUE(write_file_atomic(decision_catalog_path(),
                                R"([{"provider":"openrouter","model":"acme/pick-1","name":"Acme","inputModalities":["text"]}])")
                  .ok());
  settings::Settings written;
  // Three models with one route each, so the result shows whether a route goes along with its
  // model.
  written.decision_models = with({{"openrouter", "acme/pick-1"}, {"openrouter", "liquid/d1"}, {"typesafe", "jev-latest"}},
                                 {{"tools", "openrouter::acme/pick-1"},
                                  {"reply", "openrouter::liquid/d1"},
                                  {"call", "typesafe::jev-latest"}});
  ASSERT_TRUE(settings::write_settings(written).ok());

  const DecisionCatalog catalog;
  auto loaded = settings::load_settings(*catalog.refs());
  // liquid/d1 is a built-in OpenRouter row, which the saved file replaced.
  EXPECT_EQ(loaded.decision_models.active,
            (std::vector<settings::DecisionSelection>{{"openrouter", "acme/pick-1"}, {"typesafe", "jev-latest"}}));
  // "reply" is gone because its model was dropped, while the typesafe route stays: the saved file
  // did not remove that provider's rows.
  EXPECT_EQ(loaded.decision_models.routes,
            (std::map<std::string, std::string>{{"call", "typesafe::jev-latest"}, {"tools", "openrouter::acme/pick-1"}}));
  // The repair removes entries but leaves the feature switched on.
  EXPECT_TRUE(loaded.decision_models.enabled);
}

}  // namespace
}  // namespace qv::decision
