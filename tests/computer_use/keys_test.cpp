// Key combinations as the model writes them, and the names that aliases fold together.

#include <gtest/gtest.h>

#include "app/computer_use/keys.h"

namespace qv::computer_use {
namespace {

using Keys = std::vector<std::string>;

// Runs tables of literal inputs through `parse_key_combo` and `key_alias` and compares the exact
// results. The two are checked apart: parsing lowercases and splits but keeps "alt" as written,
// and folding alternative names together is left to the alias step.
TEST(KeyCombo, Parsing) {
  struct Case {
    const char* text;
    Keys expected;
  };
  // A separator with nothing after it is dropped ("ctrl+" gives one key), while a doubled one
  // names itself as the key ("ctrl++"). In "shift-+" the '+' does the splitting, so the '-' stays
  // in the name.
  const Case cases[] = {
      {"Ctrl + Shift + T", {"ctrl", "shift", "t"}},
      {"ctrl+shift+t", {"ctrl", "shift", "t"}},
      {"alt-f4", {"alt", "f4"}},
      {"Alt-F4", {"alt", "f4"}},
      {"ctrl++", {"ctrl", "+"}},
      {"ctrl+-", {"ctrl", "-"}},
      {"ctrl--", {"ctrl", "-"}},
      {"ctrl+", {"ctrl"}},
      {"+", {"+"}},
      {"-", {"-"}},
      {" + ", {"+"}},
      {"A", {"a"}},
      {"Enter", {"enter"}},
      {"", {}},
      {"  \t ", {}},
      {"\u00a0ctrl\u00a0+\u3000S\u2003", {"ctrl", "s"}},
      {"ctrl++s", {"ctrl", "s"}},
      {"shift-+", {"shift-"}},
      {"\u00c9", {"\u00e9"}},
      {"CTRL+\u00c4", {"ctrl", "\u00e4"}},
      {"a+b+c+d", {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_key_combo(c.text), c.expected);
  }
}

TEST(KeyCombo, Aliases) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // Matching is case-sensitive: "Control" comes back untouched.
  const Case cases[] = {
      {"command", "cmd"}, {"control", "ctrl"}, {"alt", "option"}, {"windows", "win"}, {"super", "win"},
      {"meta", "win"},    {"ctrl", "ctrl"},    {"win", "win"},    {"Control", "Control"}, {"f4", "f4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_alias(c.name), c.expected);
  }
}

}  // namespace
}  // namespace qv::computer_use
