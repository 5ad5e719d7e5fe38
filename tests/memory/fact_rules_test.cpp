/*
 * Checks the text rules that decide what a chat message may teach: which sentences become facts,
 * which facts are preferences, which texts mention secrets and which ones signal a skill. The
 * functions under test take only text and need no store, so the cases are mostly tables of input
 * and expected answer. The rules overlap: a secret word or a skill correction also stops a
 * sentence from becoming a fact. Length limits are counted in bytes, from 12 to 600.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/core/utf8.h"
#include "app/memory/memory.h"

namespace qv::memory {
namespace {

// A fact of nullopt means the sentence must be rejected; otherwise it holds the exact text to
// save, which can differ from the input in its spacing.
struct FactCase {
  const char* text;
  std::optional<std::string> fact;
};

TEST(ExtractFactText, AcceptsLastingStatementsAndRejectsEverythingElse) {
  const FactCase cases[] = {
      {"I like green tea with little sugar", "I like green tea with little sugar"},
      {"Remember that my sister lives in Porto", "Remember that my sister lives in Porto"},
      {"I work at the bakery", "I work at the bakery"},
      {"I work at the bakery today", std::nullopt},
      {"I   work  at\tthe bakery", "I work at the bakery"},
      {"I work at the\nbakery", std::nullopt},  // a line feed in the message
      {"I want the report that I like", std::nullopt},
      {"I like the report, do you?", std::nullopt},
      {"I live near the station and wake at 6:30", std::nullopt},
      {"I live near the station and wake at 6am", std::nullopt},
      {"I live near the station and wake at 6h30", "I live near the station and wake at 6h30"},
      {"I work at 14h in the lab", std::nullopt},
      {"My password is on the fridge", std::nullopt},
      {"I use `make` for builds", std::nullopt},
      {"I use mail at me@example.org", std::nullopt},
      {"I am a nurse", "I am a nurse"},
      {"I am a nurs", std::nullopt},  // 11 bytes
      {"Sou médica há anos", "Sou médica há anos"},
      {"O meu jogo favorito é xadrez", "O meu jogo favorito é xadrez"},
      {"The weather is nice", std::nullopt},  // not about the user
      {"My project is broken again", "My project is broken again"},  // explicit: no passing test
      {"I use tabs, don't use spaces", std::nullopt},  // a skill-learning correction
      {"My build is broken this week", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_fact_text(c.text), c.fact) << c.text;
}

TEST(ExtractFactText, ExplicitStatementsSkipThePassingTestButNotTheOthers) {
  // "today" would reject an ordinary sentence, as with the bakery above, but "Remember that" lifts
  // that test. Skill signals and secret words still reject it.
  EXPECT_EQ(extract_fact_text("Remember that I start work today"), "Remember that I start work today");
  EXPECT_EQ(extract_fact_text("Remember that from now on I use vim"), std::nullopt);  // skill signal
  EXPECT_EQ(extract_fact_text("Remember that my api key rotates"), std::nullopt);
}

TEST(ExtractFactText, LengthBoundsAreBytesOfTheCollapsedText) {
  // "Sou éééééé" is 10 characters but 16 bytes.
  EXPECT_EQ(extract_fact_text("Sou éééééé"), "Sou éééééé");
  const std::string long_fact = "I am a " + std::string(593, 'x');
  EXPECT_EQ(long_fact.size(), 600u);
  EXPECT_EQ(extract_fact_text(long_fact), long_fact);
  EXPECT_EQ(extract_fact_text(long_fact + "x"), std::nullopt);
}

TEST(FactKind, PreferenceOpenersInAnyCase) {
  EXPECT_EQ(fact_kind("I like green tea with little sugar"), "preference");
  EXPECT_EQ(fact_kind("GOSTO DE café"), "preference");
  EXPECT_EQ(fact_kind("Minha preferência é chá"), "preference");
  EXPECT_EQ(fact_kind("I'm interested in chess"), "preference");
  EXPECT_EQ(fact_kind("I live in Porto"), "fact");
  EXPECT_EQ(fact_kind("I likes"), "fact");
}

TEST(ContainsSecretWords, WordsPhrasesLabelsAndMarkers) {
  // Words match whole, so "monkey:" and "keyboard:" are no "key:". A bare "key" is not enough
  // either: "the key is" counts, "key lime pie" does not. Hyphens around a word are ignored, but a
  // hyphen inside joins it into another word, as in "my-password". Markers such as "sk-" and "sk_"
  // count only at the start of a word; otherwise "task-list", "ask-me" and "desk_lamp" would
  // match.
  const std::pair<const char*, bool> cases[] = {
      {"my api key is in the drawer", true},
      {"the key is under the mat", true},
      {"key lime pie", false},
      {"pin: 1234", true},
      {"my door pin 4455 works", true},
      {"pin4455", false},
      {"--password--", true},
      {"my-password", false},
      {"pay with credit card", true},
      {"a chave é azul", true},
      {"keyboard: mechanical", false},
      {"ghp_abc123", true},
      {"-----begin openssh private key-----", true},
      {"cartão do banco", true},
      {"the monkey: happy", false},
      {"a key", false},
      {"update the task-list today", false},
      {"ask-me anything", false},
      {"the desk_lamp is on", false},
      {"use sk-live123 here", true},
      {"(sk_test_abc)", true},
      {"xoxb-123 is the bot", true},
  };
  for (const auto& [text, secret] : cases) EXPECT_EQ(contains_secret_words(text), secret) << text;
}

TEST(DetectSkillSignal, KindsInOrderAndTheGates) {
  // "create a skill and don't use tabs" fits two kinds, and the explicit request wins over the
  // correction. A question mark, a leading @name, a secret word or fewer than 12 bytes gives no
  // signal at all. "sempre" needs a fitting word after it, and a comma after "always" breaks the
  // match. Unlike in facts, a line feed is accepted here.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"please don't use semicolons", "correction"},
      {"please don't use semicolons?", std::nullopt},
      {"@nova don't use semicolons", std::nullopt},
      {"create a skill and don't use tabs", "explicit"},
      {"from now on answer briefly", "preference"},
      {"Always reply in Portuguese", "preference"},
      {"always, reply in Portuguese", std::nullopt},
      {"sempre responda em português", "preference"},
      {"sempre gatos por perto", std::nullopt},
      {"NÃO USE ponto e vírgula", "correction"},
      {"our workflow starts with tests", "procedure"},
      {"don't use my password here", std::nullopt},
      {"don't use\nsemicolons", "correction"},
      {"don't use x", std::nullopt},  // 11 bytes
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(detect_skill_signal(text), kind) << text;
  // "don't use " takes 10 bytes, so 590 more reach the limit of 600 and 591 pass it.
  EXPECT_EQ(detect_skill_signal("don't use " + std::string(590, 'x')), "correction");
  EXPECT_EQ(detect_skill_signal("don't use " + std::string(591, 'x')), std::nullopt);
}

}  // namespace
}  // namespace qv::memory
