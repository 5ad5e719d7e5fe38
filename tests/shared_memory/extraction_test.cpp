/*
 * Checks how memories and context excerpts are cut out of plain text, with no store or runtime
 * involved. Texts go straight into free functions, mostly from tables of cases. `lines_of` turns
 * extracted items into short strings, so a case can state category, text and kind of subject in
 * one line. Removing private spans is a step of its own that has to run before the text is cut
 * into lines.
 */
#include "app/shared_memory/extraction.h"

#include <gtest/gtest.h>

#include "app/core/utf8.h"

namespace qv::shared_memory {
namespace {

std::vector<std::string> lines_of(const std::vector<MemoryItem>& items) {
  std::vector<std::string> out;
  // The subject is compared up to its first colon, as in `decisions:`, and the rest is left out.
  // Without a colon, `npos + 1` wraps to 0 and the part is empty.
  for (const auto& i : items)
    out.push_back(i.category + "|" + i.text + "|" + i.subject.substr(0, i.subject.find(':') + 1) +
                  (i.short_lived ? "|short" : ""));
  return out;
}

TEST(Extraction, MarkedStatementsOfAUserTurn) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  };
  // The numbered steps after `Procedure:` are joined up to the blank line, so `after` is left out.
  // A question is dropped without the statement before it, and a repeat that differs just in case
  // and spacing adds no second item.
  const Case cases[] = {
      {"- Decision: Keep the cache warm at start.", {"semantic|Keep the cache warm at start.|decisions:"}},
      {"The project uses Postgres for the orders.", {"semantic|The project uses Postgres for the orders.|architecture:"}},
      {"PREFERENCE: tabs over spaces always\nNext step: rerun the nightly suite\nResultado: o deploy passou bem",
       {"procedural|tabs over spaces always|preferences:", "working|rerun the nightly suite|task-state:|short",
        "episodic|o deploy passou bem|outcomes:"}},
      {"Procedure:\n1. build the image\n2) push it to the registry\n\nafter",
       {"procedural|build the image; push it to the registry;|procedures:"}},
      {"Decision: should we use Redis?", {}},
      {"Decision: we use Redis here. Should we cache too?", {"semantic|we use Redis here.|decisions:"}},
      {"Decision: ```code``` everywhere", {}},
      {"just a line without any marker at all", {}},
      {"Decision: keep it.\ndecision:   KEEP   it.", {"semantic|keep it.|decisions:"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(extract_turn_memories(c.text, false)), c.items) << c.text;
}

TEST(Extraction, FirstPersonFactsOnlyWithTheirSwitch) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"I am allergic to peanuts. I am allergic to peanuts.", {"episodic|I am allergic to peanuts.|conversation:"}},
      {"By the way, we ship every Friday morning.", {"episodic|By the way, we ship every Friday morning.|conversation:"}},
      {"I think we ship on Fridays.", {}},
      {"We should ship on Fridays.", {}},
      {"Do I ship on Fridays?", {}},
      {"We decided to ship on Fridays.", {"semantic|to ship on Fridays.|decisions:"}},
      {"I use version 2", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(extract_turn_memories(c.text, true)), c.items) << c.text;
  EXPECT_TRUE(extract_turn_memories("I am allergic to peanuts.", false).empty());
}

TEST(Extraction, PrivateSpansAreGoneBeforeTheTextIsCut) {
  struct Case {
    std::string text, visible;
  };
  const Case cases[] = {
      {"before <private>\nDecision: secret plan\n</private> after", "before  after"},
      {"a <PRIVATE reason=\"x\">hidden</Private> b [private]gone[/private] c", "a  b  c"},
      {"keep [private] the rest is unclosed", "keep "},
      {"nothing private here", "nothing private here"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_private_spans(c.text), c.visible) << c.text;
  // The marker line between the tags is a statement of its own once cut into lines.
  const std::string turn = "<private>\nDecision: keep the launch date secret.\n</private>";
  // With the tags on lines of their own, the secret line looks like any other statement, so
  // cutting first would let it through.
  EXPECT_FALSE(marker_statements(turn).empty());
  EXPECT_TRUE(marker_statements(without_private_spans(turn)).empty());
}

TEST(Extraction, ContextExcerptsArePackedByCharacters) {
  EXPECT_TRUE(context_chunks("```\nint main() { return 0; }\n```", "user").empty());
  EXPECT_TRUE(context_chunks("short reply", "assistant").empty());
  EXPECT_EQ(context_chunks("Before the code block here.\n```\nhidden();\n```\nAfter the code block too.", "assistant"),
            std::vector<std::string>{"Before the code block here. After the code block too."});

  std::string ten;
  // Word runs, so no sentence reads like a long token.
  auto words = [](int blocks) {
    std::string out;
    for (int k = 0; k < blocks; ++k) out.append("abcd ");
    return out;
  };
  // A sentence has 39 * 5 + 5 = 200 characters, then a space. Four of them make 803 and a fifth
  // would make 1,004, so ten give chunks of 4, 4 and 2.
  for (int i = 0; i < 10; ++i) ten += words(39) + "endx. ";
  auto chunks = context_chunks(ten, "assistant");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(utf8_length(chunks[0]), 803u);

  // 2,000 characters without a sentence end are cut into 900, 900 and 200. Each piece ends in a
  // space, which the trimming takes off.
  const std::string one = words(400);
  std::vector<std::size_t> sizes;
  for (const auto& c : context_chunks(one, "user")) sizes.push_back(utf8_length(c));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{899, 899, 199}));  // each cut trimmed

  std::string many;
  for (int i = 0; i < 40; ++i) many += words(177) + "endx. ";
  // A sentence of 890 characters fills a chunk by itself, so 40 chunks are possible. An
  // assistant's text stops at 8, while a document keeps them all.
  EXPECT_EQ(context_chunks(many, "assistant").size(), 8u);
  EXPECT_EQ(context_chunks(many, "document").size(), 40u);
  EXPECT_EQ(context_chunks("The build step runs the linter first.", "tool:shell!")[0],
            "toolshell: The build step runs the linter first.");
}

}  // namespace
}  // namespace qv::shared_memory
