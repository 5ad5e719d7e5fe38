// Rewording a memory fact on a real chat store: only a clash with another saved wording
// reads as "already saved"; any other store failure stays a failure.
#include <gtest/gtest.h>

#include <variant>

#include "app/memory/fact_store.h"
#include "app/memory/memory.h"
#include "tests/support/temp_dir.h"

namespace qv::memory {
namespace {

// replace_memory_fact has three outcomes to tell apart: an error for a store failure, a string
// inside a successful result for a refused wording, and a bool for a change made. The steps below
// produce one of each.
TEST(ReplaceMemoryFact, OnlyAWordingClashReadsAsAlreadySaved) {
  test::TempAppDirs dirs;
  auto db = open_chat_store();
  ASSERT_TRUE(db) << db.error().message;
  // Requires the id alternative of the result, so a refused fact is reported here and not later as
  // a wrong id.
  auto add = [&](const std::string& text) {
    auto id = add_memory_fact(*db, {.companion_id = "quon", .conversation_id = "c1", .kind = "fact", .text = text,
                                    .state = "active", .now_ms = 1});
    EXPECT_TRUE(id && std::holds_alternative<std::int64_t>(*id));
    return std::get<std::int64_t>(*id);
  };
  const auto first = add("Lives in Porto");
  add("Has a cat");

  // The call itself succeeds; the refusal is the string it carries. The cat entry added above is
  // what makes this wording taken.
  auto clash = replace_memory_fact(*db, "quon", first, "Has a cat", 2);
  ASSERT_TRUE(clash) << clash.error().message;
  EXPECT_EQ(std::get<std::string>(*clash), "That wording is already saved. Forget this entry instead.");

  // The same entry accepts a free wording, so the refusal above came from the text and not from
  // the entry.
  auto reworded = replace_memory_fact(*db, "quon", first, "Lives in Lisbon", 3);
  ASSERT_TRUE(reworded);
  EXPECT_EQ(std::get<bool>(*reworded), true);

  // Installed only now, because it aborts every later update of memory_facts on this connection,
  // including the rewording that has to succeed above.
  ASSERT_TRUE(db->exec("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON memory_facts BEGIN "
                       "SELECT RAISE(ABORT, 'the disk is full'); END;"));
  auto failed = replace_memory_fact(*db, "quon", first, "Lives in Faro", 4);
  ASSERT_FALSE(failed) << "a store failure is no refusal of the wording";
  EXPECT_NE(failed.error().message.find("the disk is full"), std::string::npos) << failed.error().message;
}

}  // namespace
}  // namespace qv::memory

namespace qv::memory {
namespace {

// The same message covers two limits, the number of preferences and their total length. Only six
// are stored here, so it is the length that triggers it.
TEST(CheckPreferenceLimits, CountsOtherActivePreferencesAndNamesTheLimitOf30) {
  test::TempAppDirs dirs;
  auto db = open_chat_store();
  ASSERT_TRUE(db) << db.error().message;
  // With a one-digit number each text has 9 + 1 + 280 = 290 characters, just under the 300 allowed
  // for one. Six make 1,740, and a seventh brings 2,030, over 2,000.
  auto pref = [](int i) { return "I prefer " + std::to_string(i) + std::string(280, 'x'); };
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(add_memory_fact(*db, {.companion_id = "quon", .conversation_id = "c", .kind = "preference",
                                      .text = pref(i), .state = "active", .now_ms = 1}));
  const std::string full =
      "This companion already keeps 30 preferences or as many as fit its prompt. Replace or forget one first.";
  struct Case {
    std::string name, text;
    std::optional<std::int64_t> except;
    std::string want;  // "" when it fits
  };
  const std::vector<Case> cases = {
      {"over 2,000 characters together", pref(7), std::nullopt, full},
      {"the same wording is not counted twice", pref(3), std::nullopt, ""},
      {"301 characters", std::string(301, 'y'), std::nullopt, "A preference holds at most 300 characters."},
      {"a short one still fits", "I prefer tea", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto got = check_preference_limits(*db, "quon", c.text, c.except);
    ASSERT_TRUE(got) << got.error().message;
    // The outer result tells whether the store could be read, and the inner optional holds the
    // refusal. No refusal becomes "", to match the table.
    EXPECT_EQ(got->value_or(""), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::memory
