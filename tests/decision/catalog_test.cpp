// The decision model catalogue: the built-in list, the row rules, and when the saved
// decision-models.json takes the place of the built-in OpenRouter rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/core/files.h"
#include "app/decision/catalog.h"
#include "tests/support/temp_dir.h"

namespace qv::decision {
namespace {

// Checks which rows count as valid, how they are written and read as JSON, and which list the
// catalogue answers with. The helper here builds a valid row that the rule cases then spoil in one
// place, and another writes text straight into the saved file. Tests that touch the file set up
// temporary app folders first, since the catalogue finds it by a fixed path function. A file is
// taken whole or ignored whole, and the expected result is then the built-in list.
DecisionModel row(std::string model, std::string provider = "openrouter") {
  DecisionModel r;
  r.provider = std::move(provider);
  r.model = std::move(model);
  r.name = "Acme: " + r.model;
  r.input_price = "0.00000002";
  r.output_price = "0";
  r.input_modalities = {"text"};
  return r;
}

// Returns void because ASSERT macros need that. A failure ends this helper, not the test that
// called it.
void save_file(std::string_view text) { ASSERT_TRUE(write_file_atomic(decision_catalog_path(), text).ok()); }

// Reduces rows to "provider::model" strings, so a mismatch prints readable ids and the order is
// compared as well.
std::vector<std::string> pairs(const std::vector<DecisionModel>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.provider + "::" + r.model);
  return out;
}

TEST(DecisionCatalog, TheBuiltInListWithoutASavedFile) {
  test::TempAppDirs dirs;
  const auto builtin = builtin_decision_models();
  // Must be an ASSERT: the checks below index rows 16, 20 and 31.
  ASSERT_EQ(builtin.size(), 37u);
  // The built-in rows have to pass the same rule as saved ones, and none of them claims to be
  // available by itself.
  for (const auto& r : builtin) {
    EXPECT_TRUE(decision_model_valid(r)) << r.model;
    EXPECT_FALSE(r.available) << r.model;
  }
  EXPECT_EQ(builtin.front().model, "morph/reflex");
  EXPECT_EQ(builtin.front().input_price, "0.000000042");
  EXPECT_EQ(builtin[16].input_modalities, (std::vector<std::string>{"text", "image", "file"}));
  EXPECT_EQ(builtin[20].input_modalities, (std::vector<std::string>{"text", "image", "audio", "video"}));
  EXPECT_EQ(builtin[31].model, "respan/span-01-lite:free");
  // The iterator pair copies the last two rows. In the built-in list the typesafe rows stand at
  // the end; with a saved file they come first.
  EXPECT_EQ(pairs({builtin.end() - 2, builtin.end()}),
            (std::vector<std::string>{"typesafe::jev-1.14.0", "typesafe::jev-latest"}));
  // The 35 openrouter rows and the two typesafe rows make up the 37.
  EXPECT_EQ(std::count_if(builtin.begin(), builtin.end(), [](const auto& r) { return r.provider == "openrouter"; }),
            35);
  // Compares whole rows in order, not just their ids.
  EXPECT_EQ(DecisionCatalog().rows(), builtin);
}

TEST(DecisionCatalog, RowRules) {
  struct Case {
    const char* what;
    // Changes one thing in a row that is otherwise valid, so the verdict can be traced to that
    // change.
    std::function<void(DecisionModel&)> change;
    bool valid;
  };
  // Limits are tested on both sides and count bytes: "0." with 38 digits is 40 bytes and passes,
  // with 39 it is 41 and fails. U+0085 is a control character and refused, while U+00A0, just past
  // that range, is allowed. "1e999" is too large for a double, and "-0" is not below zero. Eight
  // times "text" passes, so repeated input kinds are no fault.
  const std::vector<Case> cases = {
      {"as built", [](DecisionModel&) {}, true},
      {"typesafe provider", [](DecisionModel& r) { r.provider = "typesafe"; }, true},
      {"other provider", [](DecisionModel& r) { r.provider = "openai"; }, false},
      {"provider in capitals", [](DecisionModel& r) { r.provider = "OpenRouter"; }, false},
      {"empty model", [](DecisionModel& r) { r.model.clear(); }, false},
      {"200-byte model", [](DecisionModel& r) { r.model = std::string(200, 'm'); }, true},
      {"201-byte model", [](DecisionModel& r) { r.model = std::string(201, 'm'); }, false},
      {"model with a space", [](DecisionModel& r) { r.model = "a b"; }, false},
      {"model with every allowed mark", [](DecisionModel& r) { r.model = "~a-b_c.d:e/f9"; }, true},
      {"empty name", [](DecisionModel& r) { r.name.clear(); }, false},
      {"300-byte name", [](DecisionModel& r) { r.name = std::string(300, 'n'); }, true},
      {"301-byte name", [](DecisionModel& r) { r.name = std::string(301, 'n'); }, false},
      {"name with a tab", [](DecisionModel& r) { r.name = "a\tb"; }, false},
      {"name with DEL", [](DecisionModel& r) { r.name = "a\x7f"; }, false},
      {"name with a C1 control", [](DecisionModel& r) { r.name = "a\u0085b"; }, false},
      {"name with other letters", [](DecisionModel& r) { r.name = "Überlegt \u00a0 判断"; }, true},
      {"no text input", [](DecisionModel& r) { r.input_modalities = {"image"}; }, false},
      {"unknown input kind", [](DecisionModel& r) { r.input_modalities = {"text", "smell"}; }, false},
      {"eight input kinds", [](DecisionModel& r) { r.input_modalities = std::vector<std::string>(8, "text"); }, true},
      {"nine input kinds", [](DecisionModel& r) { r.input_modalities = std::vector<std::string>(9, "text"); }, false},
      {"no prices", [](DecisionModel& r) { r.input_price.reset(), r.output_price.reset(); }, true},
      {"exponent price", [](DecisionModel& r) { r.input_price = "4.2e-8"; }, true},
      {"negative zero price", [](DecisionModel& r) { r.output_price = "-0"; }, true},
      {"negative price", [](DecisionModel& r) { r.input_price = "-0.1"; }, false},
      {"infinite price", [](DecisionModel& r) { r.input_price = "inf"; }, false},
      {"overflowing price", [](DecisionModel& r) { r.input_price = "1e999"; }, false},
      {"not a number", [](DecisionModel& r) { r.input_price = "NaN"; }, false},
      {"price with a unit", [](DecisionModel& r) { r.input_price = "0.1$"; }, false},
      {"40-byte price", [](DecisionModel& r) { r.input_price = "0." + std::string(38, '1'); }, true},
      {"41-byte price", [](DecisionModel& r) { r.input_price = "0." + std::string(39, '1'); }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so changes do not add up.
    DecisionModel r = row("acme/pick-1");
    c.change(r);
    EXPECT_EQ(decision_model_valid(r), c.valid) << c.what;
  }
  // Looks at the characters alone, so an empty id passes here; the row check refuses an empty
  // model separately.
  EXPECT_TRUE(valid_model_id(""));
  // The two bytes are one UTF-8 letter; an id takes no bytes outside ASCII.
  EXPECT_FALSE(valid_model_id("a\xc3\xa9"));
}

TEST(DecisionCatalog, EndpointsOfTheTwoProviders) {
  EXPECT_EQ(decision_endpoint("openrouter").value_or("").substr(8).find("/api/alpha/decisions") != std::string::npos,
            true);
  ASSERT_TRUE(decision_endpoint("typesafe"));
  EXPECT_TRUE(decision_endpoint("typesafe")->starts_with("https://"));
  EXPECT_TRUE(decision_endpoint("typesafe")->ends_with("/v1/systemone"));
  // Provider names are matched by exact case, and an unknown name gives no endpoint instead of a
  // default one.
  EXPECT_FALSE(decision_endpoint("Typesafe"));
  EXPECT_FALSE(decision_endpoint(""));
}

TEST(DecisionCatalog, TheJsonFormKeepsTheKeyOrderAndNullPrices) {
  DecisionModel r = row("acme/pick-1");
  r.output_price.reset();
  // Compared as text, which pins the key order and shows that a missing price is written as null
  // and not left out.
  EXPECT_EQ(write_decision_catalog_json({r}),
            R"([{"provider":"openrouter","model":"acme/pick-1","name":"Acme: acme/pick-1",)"
            R"("inputPrice":"0.00000002","outputPrice":null,"inputModalities":["text"],"available":false}])");
  // The reader accepts a typesafe row. Refusing a saved file that holds one is up to the
  // catalogue, as the next test shows.
  auto back = read_decision_catalog_json(write_decision_catalog_json({r, row("acme/pick-2", "typesafe")}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<DecisionModel>{r, row("acme/pick-2", "typesafe")}));
}

TEST(DecisionCatalog, WhenTheSavedFileReplacesTheBuiltInOpenRouterRows) {
  // Has no price keys at all, so the good cases also show that prices are optional.
  const std::string good = R"({"provider":"openrouter","model":"acme/pick-1","name":"Acme: Pick 1","inputModalities":["text"]})";
  auto many = [&](std::size_t n) {
    std::vector<DecisionModel> rows;
    for (std::size_t i = 0; i < n; ++i) rows.push_back(row("acme/pick-" + std::to_string(i)));
    return write_decision_catalog_json(rows);
  };
  struct Case {
    const char* what;
    std::string text;
    std::size_t saved;  // 0: the file is ignored
  };
  // One bad row discards the whole file, good rows included. 1024 rows are still taken and 1025
  // are not cut down but ignored. A numeric price is fatal here, although the same thing in a
  // downloaded listing just leaves the price unknown. Unknown keys are tolerated, repeated ones
  // are not.
  const std::vector<Case> cases = {
      {"one row", "[" + good + "]", 1},
      {"white space around", " \n[" + good + "]\t\n", 1},
      {"prices missing, null or given, unknown keys",
       R"([{"provider":"openrouter","model":"a/b","name":"A","inputPrice":null,"inputModalities":["text"],"extra":1},)"
       R"({"provider":"openrouter","model":"a/c","name":"C","outputPrice":"1e-9","inputModalities":["text"],"available":true}])",
       2},
      {"1024 rows", many(1024), 1024},
      {"1025 rows", many(1025), 0},
      {"an empty list", "[]", 0},
      {"a typesafe row among them", "[" + good + R"(,{"provider":"typesafe","model":"x","name":"X","inputModalities":["text"]}])", 0},
      {"one invalid row", "[" + good + R"(,{"provider":"openrouter","model":"bad id","name":"X","inputModalities":["text"]}])", 0},
      {"a repeated key", R"([{"provider":"openrouter","model":"a/b","model":"a/c","name":"A","inputModalities":["text"]}])", 0},
      {"a price as a number", R"([{"provider":"openrouter","model":"a/b","name":"A","inputPrice":0.1,"inputModalities":["text"]}])", 0},
      {"no name", R"([{"provider":"openrouter","model":"a/b","inputModalities":["text"]}])", 0},
      {"trailing text", "[" + good + "] x", 0},
      {"an object, not a list", good, 0},
      {"not JSON", "[{", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh folders per case, so no file from an earlier case is left to be read.
    test::TempAppDirs dirs;
    save_file(c.text);
    auto catalog = DecisionCatalog().rows();
    if (c.saved == 0) {
      // An ignored file leaves no trace: the result equals the built-in list, not an empty one.
      EXPECT_EQ(catalog, builtin_decision_models());
      continue;
    }
    // The saved rows replace the 35 built-in openrouter ones, and the two typesafe rows remain.
    // 1024 saved rows therefore give 1026.
    ASSERT_EQ(catalog.size(), c.saved + 2);
    EXPECT_EQ(pairs({catalog.begin(), catalog.begin() + 2}),
              (std::vector<std::string>{"typesafe::jev-1.14.0", "typesafe::jev-latest"}));
    for (std::size_t i = 2; i < catalog.size(); ++i) EXPECT_EQ(catalog[i].provider, "openrouter");
  }
}

TEST(DecisionCatalog, TheSavedFileSizeLimit) {
  test::TempAppDirs dirs;
  std::string text = R"([{"provider":"openrouter","model":"acme/big","name":"Big","inputModalities":["text"]}])";
  // Pads with spaces behind the closing bracket to exactly the limit. They are legal JSON white
  // space, so size is the only thing under test.
  text.append(kCatalogFileLimit - text.size(), ' ');
  // One catalogue reads both files, so the second check also shows that the list from the first is
  // not kept.
  const DecisionCatalog catalog;
  save_file(text);
  EXPECT_EQ(catalog.rows().back().model, "acme/big");
  // One byte over the limit, and the file is ignored instead of being read up to the limit.
  text.push_back(' ');
  save_file(text);
  EXPECT_EQ(catalog.rows(), builtin_decision_models());
}

}  // namespace
}  // namespace qv::decision
