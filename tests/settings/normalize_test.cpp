// The repairs: council presets, privacy filter, cadence, decision routes, review rules.

#include <gtest/gtest.h>

#include "app/settings/council.h"
#include "app/settings/settings.h"

namespace qv::settings {
namespace {

// Feeds broken or borderline settings to the normalizing functions and compares what comes back
// with the expected repair. Presets, review rules and single council members are returned as new
// values, while decision settings are changed in place. Entries that cannot be used are dropped,
// texts are trimmed and cut, and numbers out of range are clamped or cleared depending on the
// field. The two small builders fill a slot or a rule from a few arguments, and the tests share no
// state.
MoaSlot slot(std::string provider, std::string model) { return MoaSlot{std::move(provider), std::move(model), "", true}; }

TEST(NormalizeMoa, PresetNamesAreTrimmedAndCheckedAndTheDefaultFollows) {
  MoaSettings moa;
  moa.presets[" spaced "] = MoaPreset{};
  moa.presets[std::string(49, 'n')] = MoaPreset{};
  moa.presets[std::string(48, 'k')] = MoaPreset{};
  moa.presets["line\nfeed"] = MoaPreset{};
  // The byte escape ends at the x because x is not a hex digit. A letter from a to f in its place
  // would be read as part of the escape.
  moa.presets["c\xC2\x80x"] = MoaPreset{};  // U+0080, a C1 control
  moa.presets["   "] = MoaPreset{};
  moa.presets["\xC3\xA9t\xC3\xA9"] = MoaPreset{};
  moa.default_preset = " spaced ";
  MoaSettings out = normalize_moa_presets(moa);
  std::vector<std::string> names;
  for (const auto& [name, preset] : out.presets) names.push_back(name);
  // The names come out in byte order, so k sorts before s and the accented name, which starts with
  // 0xC3, is last. The 48-character name is kept and the 49-character one is dropped, not
  // shortened.
  EXPECT_EQ(names, (std::vector<std::string>{std::string(48, 'k'), "spaced", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(out.default_preset, "spaced");

  // This default names a preset that is itself dropped, so it cannot survive and the first name in
  // sorted order takes its place.
  moa.default_preset = "line\nfeed";
  EXPECT_EQ(normalize_moa_presets(moa).default_preset, std::string(48, 'k')) << "first remaining name";
  MoaSettings none;
  none.default_preset = "gone";
  // A lone tab trims to an empty name, which leaves no preset to fall back on, and the default
  // becomes the literal word.
  none.presets["\t"] = MoaPreset{};
  EXPECT_EQ(normalize_moa_presets(none).default_preset, "default");

  // Two names that trim alike: the greater old name wins.
  MoaSettings twins;
  MoaPreset a, b;
  a.every_n = 4;
  b.every_n = 5;
  // "x" is a prefix of "x " and sorts before it, so the preset with 4 is met first and the one
  // with 5 replaces it.
  twins.presets["x"] = a;
  twins.presets["x "] = b;
  auto merged = normalize_moa_presets(twins);
  ASSERT_EQ(merged.presets.size(), 1u);
  EXPECT_EQ(merged.presets.at("x").every_n, 5u);
}

TEST(NormalizeMoa, SlotsNumbersAndTemperatures) {
  MoaSettings moa;
  MoaPreset p;
  p.aggregator = MoaSlot{" anthropic ", " claude ", " high ", false};
  // None of these three can be used: the provider is "moa", the model is empty, or the provider is
  // blank. They stand in front on purpose: if the limit of six were applied before the filter,
  // only p0 to p2 would be left instead of p0 to p5.
  p.reference_models = {slot("moa", "x"), slot("openai", ""), slot(" ", "m")};
  for (int n = 0; n < 7; ++n) p.reference_models.push_back(slot(" p" + std::to_string(n), "m "));
  // The whole numbers are clamped to the nearest bound, here 0 to 2 and 5 to 15. A temperature
  // outside its range is cleared instead, so 2.5 leaves no value, while 2.0 is still inside.
  p.every_n = 0;
  p.reference_timeout_secs = 5;
  p.reference_temperature = 2.5;
  p.aggregator_temperature = 2.0;
  p.fanout = " Every-N ";
  moa.presets["p"] = p;
  const MoaPreset out = normalize_moa_presets(moa).presets.at("p");
  EXPECT_EQ(out.aggregator, (MoaSlot{"anthropic", "claude", "high", false}));
  ASSERT_EQ(out.reference_models.size(), 6u);
  EXPECT_EQ(out.reference_models[0], slot("p0", "m"));
  EXPECT_EQ(out.reference_models[5], slot("p5", "m"));
  EXPECT_EQ(out.every_n, 2u);
  EXPECT_EQ(out.reference_timeout_secs, 15u);
  EXPECT_FALSE(out.reference_temperature.has_value());
  EXPECT_EQ(out.aggregator_temperature, 2.0);
  EXPECT_EQ(out.fanout, "everyN");

  p.every_n = 99;
  p.reference_timeout_secs = 1000;
  p.reference_temperature = -0.1;
  // Every ordered comparison with NaN is false, so a check written as "below 0 or above 2" would
  // let it through. It has to end up cleared like the other bad temperatures.
  p.aggregator_temperature = std::numeric_limits<double>::quiet_NaN();
  moa.presets["p"] = p;
  const MoaPreset high = normalize_moa_presets(moa).presets.at("p");
  EXPECT_EQ(high.every_n, 10u);
  EXPECT_EQ(high.reference_timeout_secs, 300u);
  EXPECT_FALSE(high.reference_temperature.has_value());
  EXPECT_FALSE(high.aggregator_temperature.has_value());
  // An absent timeout stays absent; the lower bound of 15 is not filled in for it.
  p.reference_timeout_secs.reset();
  moa.presets["p"] = p;
  EXPECT_FALSE(normalize_moa_presets(moa).presets.at("p").reference_timeout_secs.has_value());
}

TEST(NormalizeMoa, PrivacyFilterAndCadenceTables) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Case and outer spaces do not matter. The usual words for yes all mean the full filter,
  // "display" keeps its own level, and the remaining inputs give the empty text.
  for (const auto& c : {Case{"  YES ", "full"}, Case{"1", "full"}, Case{"On", "full"}, Case{"TRUE", "full"},
                        Case{"full", "full"}, Case{"DISPLAY", "display"}, Case{"off", ""}, Case{"", ""},
                        Case{"no", ""}})
    EXPECT_EQ(normalize_privacy_filter(c.in), c.out) << c.in;
  // Hyphen, underscore and case make no difference to the match. An empty or unknown text falls
  // back to "userTurn" and is not reported as an error.
  for (const auto& c : {Case{"every-N", "everyN"}, Case{"EVERY_NN", "everyN"}, Case{"per_iteration", "perIteration"},
                        Case{" Per-Iteration ", "perIteration"}, Case{"", "userTurn"}, Case{"userTurn", "userTurn"},
                        Case{"sometimes", "userTurn"}})
    EXPECT_EQ(parse_moa_cadence(c.in), c.out) << c.in;
}

TEST(NormalizeDecisions, ActiveModelsAndRoutesFollowTheCatalog) {
  DecisionSettings d;
  d.enabled = true;
  d.active = {{"openai", "nano"}, {"gone", "old"}, {"google", "flash"}};
  d.routes = {{"tools", "openai::nano"}, {"call", "gone::old"}, {"routing", "google::flash"}, {"reply", "x::y"}};
  // The catalog lists google first, yet the result below keeps openai first: the catalog decides
  // what stays, not the order. The routes "call" and "reply" go because their targets are not in
  // it.
  std::vector<DecisionModelRef> catalog = {{"google", "flash"}, {"openai", "nano"}};
  normalize_decision_routes(d, catalog);
  EXPECT_EQ(d.active, (std::vector<DecisionSelection>{{"openai", "nano"}, {"google", "flash"}}));
  EXPECT_EQ(d.routes, (std::map<std::string, std::string>{{"routing", "google::flash"}, {"tools", "openai::nano"}}));
  EXPECT_TRUE(d.enabled);
}

// The tool name is built from the id so that rules with different ids also match different tools.
// With one shared tool, the 250 rules of the limit test would count as duplicates of each other.
// It reads r.id because the parameter has already been moved from.
ReviewRule rule(std::string id, RuleEffect effect, std::optional<ActionClass> cls = std::nullopt) {
  ReviewRule r;
  r.id = std::move(id);
  r.effect = effect;
  r.action_class = cls;
  r.tool = "tool-" + r.id;
  return r;
}

TEST(NormalizeRules, LimitsDropsAndDuplicates) {
  std::vector<ReviewRule> rules;
  for (int n = 0; n < 250; ++n) rules.push_back(rule("r" + std::to_string(n), RuleEffect::ask));
  auto kept = normalize_review_rules(rules);
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept.back().id, "r199");

  // Allowing money or security actions is refused and those rules are dropped, but asking about
  // money is kept. The last rule goes because its id is blank after trimming.
  std::vector<ReviewRule> mixed = {rule("money", RuleEffect::allow, ActionClass::money),
                                   rule("security", RuleEffect::allow, ActionClass::security),
                                   rule("ask-money", RuleEffect::ask, ActionClass::money),
                                   rule("   ", RuleEffect::ask)};
  ReviewRule first = rule("first", RuleEffect::ask, ActionClass::terminal);
  first.note = "kept";
  // The copy keeps the tool "tool-first" as well as the effect and class. Only id, note and
  // creation time differ, and these do not make a rule distinct, so the earlier one stays.
  ReviewRule second = first;
  second.id = "second";
  second.note = "another";
  second.created_at_ms = 9;
  mixed.push_back(first);
  mixed.push_back(second);
  auto out = normalize_review_rules(mixed);
  std::vector<std::string> ids;
  for (const auto& r : out) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ask-money", "first"}));
}

TEST(NormalizeRules, TextsAreTrimmedAndCut) {
  ReviewRule r;
  r.id = "  " + std::string(100, 'i') + "  ";
  r.effect = RuleEffect::ask;
  // Each character takes two bytes, so the 250 characters are 500 bytes. The limit counts
  // characters: 200 remain, which is 400 bytes, and a cut at 200 bytes would keep only half of
  // that.
  for (int n = 0; n < 250; ++n) r.note += "\xC3\xA9";
  r.tool = "   ";
  r.companion = " " + std::string(90, 'c');
  r.target = std::string(500, 't');
  r.target_kind = TargetKind::path;
  auto out = normalize_review_rules({r});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, std::string(80, 'i'));
  EXPECT_EQ(out[0].note.size(), 400u) << "200 characters of two bytes each, never split";
  EXPECT_FALSE(out[0].tool.has_value());
  EXPECT_EQ(out[0].companion, std::string(80, 'c'));
  EXPECT_EQ(out[0].target, std::string(400, 't'));
  // A target has no meaning without a kind, so the same text that was cut to 400 above is now
  // removed altogether.
  r.target_kind = TargetKind::none;
  EXPECT_FALSE(normalize_review_rules({r})[0].target.has_value());
}

TEST(Languages, TableAndLookups) {
  ASSERT_EQ(SUPPORTED_LANGUAGES.size(), 20u);
  EXPECT_EQ(SUPPORTED_LANGUAGES[0].code, "pt-BR");
  EXPECT_EQ(SUPPORTED_LANGUAGES[10].code, "ja");
  EXPECT_EQ(SUPPORTED_LANGUAGES[19].name, "Vietnamese");
  EXPECT_EQ(language_name("en-US"), "English (United States)");
  // The lookup is exact, including case. An unknown code gets the name of the first table entry,
  // which is also the default language.
  EXPECT_EQ(language_name("en-us"), "Portuguese (Brazil)");
  EXPECT_TRUE(is_supported_language("zh-TW"));
  EXPECT_FALSE(is_supported_language("zh"));
  EXPECT_EQ(default_app_language(), "pt-BR");
}

// Trimming works on decoded characters, so multi-byte spaces such as U+2003 or U+3000 must go from
// the ends as whole sequences. A field made only of white space becomes empty, and the flag is
// passed through unchanged.
TEST(CouncilMember, OnlyUnicodeWhiteSpaceAtTheEndsIsTrimmed) {
  struct Case {
    const char* what;
    MoaSlot in;
    MoaSlot out;
  };
  const Case cases[] = {
      {"spaces, a tab and a line feed, a no-break space", {"  x ", "y\t\n", "\u00a0", false}, {"x", "y", "", false}},
      {"inner white space stays", {" open ai ", "gpt\u2003mini", "\u3000high\u2029", true},
       {"open ai", "gpt\u2003mini", "high", true}},
      {"a zero-width space is not white space", {"x\u200b", "\u0085y\u202f", "\v\f\r", true},
       {"x\u200b", "y", "", true}},
      {"case stays", {"OpenAI", "GPT", "High", true}, {"OpenAI", "GPT", "High", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_council_member(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace qv::settings
