/*
 * Checks the companion record's JSON form in both directions, the exact sentences for input it
 * cannot read, and two value fixes applied outside the reader. A full sample record is written and
 * read back, and a minimal object holding only the required keys is the base that other tests add
 * to, remove from or corrupt one key at a time. Reading checks presence and types but leaves
 * values alone, so an old expression survives it; theme renaming and the face reset are separate
 * calls.
 */
#include <gtest/gtest.h>

#include "app/companions/companion_json.h"
#include "app/settings/theme.h"

namespace qv::companions {
namespace {

// Notes hold quotes and non-ASCII letters so that the round trip also covers escaping. Finish is
// "ink" rather than the default "classic", so losing that key while reading would show up as a
// difference.
Companion sample() {
  Companion c;
  c.id = "companion-1-2-3";
  c.name = "Mira";
  c.color = "#112233";
  c.expression = "surprised";
  c.skin = "quon";
  c.shape = "classic";
  c.finish = "ink";
  c.theme = "tide";
  c.instructions = "Be brief.";
  c.notes = "Likes \"quotes\" and ünïcode";
  c.provider = "openai";
  c.model = "gpt-5.5";
  c.effort = "high";
  c.voice = "af1";
  c.computer_use = true;
  c.coding_tools = false;
  c.mcp_tools = true;
  c.connector_ids = {"mcp:files"};
  c.tags = {"home", "work"};
  c.avatar = "data:image/png;base64,AAAA";
  return c;
}

// The minimal object: only the keys that have no default.
OrderedJson required_only() {
  // Twelve required keys. The other eight of the twenty are skin, shape, finish, effort, voice,
  // connectorIds, tags and avatar.
  return OrderedJson::parse(R"({"id":"x","name":"N","color":"#000000","expression":"wink","theme":"luna",
    "instructions":"","notes":"","provider":"anthropic","model":"","computerUse":false,"codingTools":true,
    "mcpTools":false})");
}

TEST(CompanionRecord, WritesAllTwentyKeysInOrderAndReadsBack) {
  // Both readers must give back a record equal to this one, first from text and then from an
  // already parsed Json value.
  const Companion c = sample();
  OrderedJson j = companion_to_json(c);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The comparison covers order as well as presence, so moving a key in the writer fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "color", "expression", "skin", "shape", "finish", "theme",
                                            "instructions", "notes", "provider", "model", "effort", "voice",
                                            "computerUse", "codingTools", "mcpTools", "connectorIds", "tags",
                                            "avatar"}));
  auto back = companion_from_json_text(companion_to_json_text(c));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, c);
  auto from_plain = companion_from_json(Json::parse(companion_to_json_text(c)));
  ASSERT_TRUE(from_plain.ok());
  EXPECT_EQ(*from_plain, c);
}

// Empty strings and lists are written out and not skipped, so each record has the same set of keys
// whatever it holds.
TEST(CompanionRecord, EmptyValuesAreStillWritten) {
  Companion c = sample();
  c.avatar.clear();
  c.tags.clear();
  c.connector_ids.clear();
  c.effort.clear();
  const std::string text = companion_to_json_text(c);
  EXPECT_NE(text.find(R"("effort":"")"), std::string::npos);
  // The closing brace in the pattern also shows that avatar is the last key.
  EXPECT_NE(text.find(R"("connectorIds":[],"tags":[],"avatar":""})"), std::string::npos) << text;
  auto list = dump_json(companions_to_json({c, c}));
  // The list writer must give each element exactly the text of the single writer, joined by commas
  // without spaces.
  EXPECT_EQ(list, "[" + text + "," + text + "]");
}

TEST(CompanionRecord, AbsentOptionalKeysTakeTheirDefaults) {
  auto c = companion_from_json(required_only());
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->skin, "quon");
  EXPECT_EQ(c->shape, "classic");
  EXPECT_EQ(c->finish, "classic");
  EXPECT_EQ(c->effort, "");
  EXPECT_EQ(c->voice, "");
  EXPECT_EQ(c->avatar, "");
  EXPECT_TRUE(c->connector_ids.empty());
  EXPECT_TRUE(c->tags.empty());
  EXPECT_EQ(c->expression, "wink");  // reading keeps it; the store fixes the face
  EXPECT_TRUE(c->coding_tools);
  EXPECT_FALSE(c->mcp_tools);
}

// Extra keys do not make reading fail, but they are gone from the next write, so a read and save
// cycle loses them.
TEST(CompanionRecord, UnknownKeysAreDropped) {
  OrderedJson j = required_only();
  j["createdAt"] = 12345;
  j["integrations"] = Json::array({1, 2});
  auto c = companion_from_json(j);
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(companion_to_json_text(*c).find("createdAt"), std::string::npos);
}

TEST(CompanionRecord, EveryRequiredKeyIsRefusedWhenMissing) {
  for (const char* key : {"id", "name", "color", "expression", "theme", "instructions", "notes", "provider", "model",
                          "computerUse", "codingTools", "mcpTools"}) {
    // A fresh copy each time keeps one key missing per pass, so the message can name only that
    // key.
    OrderedJson j = required_only();
    j.erase(key);
    auto c = companion_from_json(j);
    ASSERT_FALSE(c.ok()) << key;
    EXPECT_EQ(c.error().message, std::string("missing field `") + key + "`");
  }
}

// The sentence shows the offending value in a form that depends on its type: numbers and booleans
// in backticks, text in quotes, and null, map and sequence by word alone. For a list with a bad
// element, the element is named: ["mcp:a", 3] complains about the integer 3 and not about the
// list.
TEST(CompanionRecord, WrongTypesAreRefusedWithTheReadersSentence) {
  struct Case {
    const char* key;
    Json value;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"name", 5, "invalid type: integer `5`, expected a string"},
      {"id", nullptr, "invalid type: null, expected a string"},
      {"skin", true, "invalid type: boolean `true`, expected a string"},
      {"mcpTools", "yes", R"(invalid type: string "yes", expected a boolean)"},
      {"computerUse", 1, "invalid type: integer `1`, expected a boolean"},
      {"codingTools", 0.5, "invalid type: floating point `0.5`, expected a boolean"},
      {"tags", "work", R"(invalid type: string "work", expected a sequence)"},
      {"connectorIds", Json::array({"mcp:a", 3}), "invalid type: integer `3`, expected a string"},
      {"avatar", Json::object(), "invalid type: map, expected a string"},
      {"model", Json::array(), "invalid type: sequence, expected a string"},
  };
  for (const auto& tc : cases) {
    OrderedJson j = required_only();
    // Replaces a required key or adds an optional one, so optional keys get the same type checks
    // once present.
    j[tc.key] = tc.value;
    auto c = companion_from_json(j);
    ASSERT_FALSE(c.ok()) << tc.key;
    EXPECT_EQ(c.error().message, tc.message) << tc.key;
  }
  // A value that is not an object is refused as a whole before any key is looked at.
  EXPECT_EQ(companion_from_json(Json::array()).error().message, "invalid type: sequence, expected struct Companion");
  EXPECT_EQ(companion_from_json(Json("quon")).error().message,
            R"(invalid type: string "quon", expected struct Companion)");
}

// Here tags and name both have wrong types and id is absent. The reader reports tags because it
// comes first in the text, and looks for missing keys only after going through those given.
TEST(CompanionRecord, TheFirstBadKeyOfTheInputIsNamedBeforeMissingKeys) {
  auto c = companion_from_json_text(R"({"tags":7,"name":3})");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "invalid type: integer `7`, expected a sequence");
  // Many keys are missing here and only the first in record order, id, is reported.
  auto missing = companion_from_json_text(R"({"name":"a"})");
  EXPECT_EQ(missing.error().message, "missing field `id`");
}

// The match is exact: "Fern" and " fern" come back untouched while "fern" becomes "tide". Names
// without a rename, the empty one included, pass through, so this function does not judge whether
// a theme exists.
TEST(CompanionRecord, ThemeRenaming) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fern", "tide"},     {"ember", "nocturne"}, {"velvet", "aurora"}, {"glacier", "luna"},
      {"midnight", "luna"}, {"obsidian", "luna"},  {"espresso", "nocturne"}, {"luna", "luna"},
      {"Fern", "Fern"},     {"", ""},              {" fern", " fern"},   {"bloom", "bloom"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(settings::normalize_theme(in), out) << in;
}

TEST(CompanionRecord, FaceResetKeepsTheFinish) {
  Companion c = sample();
  c.expression = "wink";
  c.skin = "ink";
  c.shape = "round";
  c.finish = "matrix";
  // Expression, skin and shape go to fixed values whatever they held; finish is the user's choice
  // and stays "matrix".
  reset_companion_face(c);
  EXPECT_EQ(c.expression, "surprised");
  EXPECT_EQ(c.skin, "quon");
  EXPECT_EQ(c.shape, "classic");
  EXPECT_EQ(c.finish, "matrix");
}

}  // namespace
}  // namespace qv::companions
