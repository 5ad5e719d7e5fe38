// The /skills chat command over a real skills store: the numbered list in name order, and
// switching a skill on or off by number or name, with the event and the shared-skill note.
#include <gtest/gtest.h>

#include "app/ipc/events.h"
#include "app/skills/channel_skills.h"
#include "app/skills/store.h"
#include "tests/support/temp_dir.h"

namespace qv::skills {
namespace {

// Keeps the names of broadcast events and drops their payloads, so the tests can compare both
// which events a command sent and how many.
struct Sink : ipc::EventSink {
  std::vector<std::string> seen;
  void emit_all(std::string_view event, const OrderedJson&) override { seen.emplace_back(event); }
  void emit_to(std::string_view, std::string_view, const OrderedJson&) override {}
};

// Name and description are given only inside the content; the saved skill that comes back carries
// the id the tests use. Create the TempAppDirs before the first call. If saving fails the test is
// marked as failed and goes on with an empty Skill.
Skill save(std::string name, std::string description, std::vector<std::string> companions, bool enabled = true) {
  Skill s;
  s.content = "---\nname: " + name + "\ndescription: " + description + "\n---\nSteps.\n";
  s.companion_ids = std::move(companions);
  s.enabled = enabled;
  auto db = skills_schema();
  auto saved = validate_and_save_skill(*db, s);
  EXPECT_TRUE(saved.ok()) << saved.error().message;
  return saved ? *saved : Skill{};
}

// Loads the catalog again, so the check is on what was stored and not on the reply. A missing id
// adds a failure of its own, because a plain false would pass wherever a skill is expected to be
// off.
bool enabled_of(SkillLibrary& library, const std::string& id) {
  const auto catalog = load_skill_catalog(library);
  if (!catalog) return false;
  for (const auto& s : *catalog)
    if (s.id == id) return s.enabled;
  ADD_FAILURE() << "no skill " << id;
  return false;
}

TEST(ChannelSkills, AnEmptyLibraryAnswersWithWhereToAddThem) {
  test::TempAppDirs dirs;
  SkillLibrary library;
  Sink sink;
  EXPECT_EQ(skills_chat_command(library, sink, "quon", "Quon", ""),
            "Quon has no skills yet. Add them in Quonvelli under Skills.");
  (void)save("elsewhere", "Use when elsewhere.", {"atlas"});
  // The library now holds a skill, but for another companion, so the answer stays the same. Spaces
  // alone count as no argument.
  EXPECT_EQ(skills_chat_command(library, sink, "quon", "Quon", "  "),
            "Quon has no skills yet. Add them in Quonvelli under Skills.");
  EXPECT_TRUE(sink.seen.empty());
}

TEST(ChannelSkills, ListsAndSwitchesByNumberOrName) {
  test::TempAppDirs dirs;
  SkillLibrary library;
  // This is 9 + 100 = 109 characters, and the list shows the first 80 with no mark for the cut.
  const std::string long_description = "Use when " + std::string(100, 'x');
  const Skill zebra = save("zebra-notes", "Use when writing about zebras.", {"quon"});
  const Skill alpha = save("alpha-plan", long_description, {"quon"}, false);
  const Skill shared = save("mail-triage", "Use when mail piles up.", {"quon", "atlas", "nova"});
  (void)save("not-mine", "Use when never.", {"atlas"});
  Sink sink;
  const std::string list = "Quon's skills\n1. alpha-plan (off) \u2014 " + long_description.substr(0, 80) +
                           "\n2. mail-triage (on) \u2014 Use when mail piles up.\n3. zebra-notes (on) \u2014 Use when "
                           "writing about zebras.\n\nSend /skills on 2 or /skills off 2 to switch one.";
  EXPECT_EQ(skills_chat_command(library, sink, "quon", "Quon", ""), list);

  struct Case {
    std::string argument, reply;
    std::string id;  // the skill whose switch is checked; "": none
    bool enabled;
  };
  // The cases share one store and run in order, so each starts from the state the previous one
  // left. Numbers follow the list: 1 is alpha-plan, 2 is mail-triage, 3 is zebra-notes. Names
  // match in any letter case, a full id works too, and a no-break space or an em space separates
  // the words like a plain one.
  const std::vector<Case> cases = {
      {"talvez 2", "Send /skills to list them, or /skills on or off with a number or name.", "", false},
      {"on 9", "No skill has that number or name. Send /skills for the list.", "", false},
      {"on", "No skill has that number or name. Send /skills for the list.", "", false},
      {"ligar 1", "alpha-plan is now on.", alpha.id, true},
      {"on +1", "alpha-plan is now on.", alpha.id, true},
      {"off ZEBRA-NOTES", "zebra-notes is now off.", zebra.id, false},
      {"desligar " + shared.id, "mail-triage is now off for every companion that uses it.", shared.id, false},
      {"on\u00a02", "mail-triage is now on for every companion that uses it.", shared.id, true},
      {"off\u20032", "mail-triage is now off for every companion that uses it.", shared.id, false},
      {"on 2", "mail-triage is now on for every companion that uses it.", shared.id, true},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the comparison below sees just this command's events.
    sink.seen.clear();
    EXPECT_EQ(skills_chat_command(library, sink, "quon", "Quon", c.argument), c.reply) << c.argument;
    if (c.id.empty()) {
      EXPECT_TRUE(sink.seen.empty()) << c.argument;
      continue;
    }
    EXPECT_EQ(enabled_of(library, c.id), c.enabled) << c.argument;
    // One event is expected even when the skill already had the requested state, as with "on +1"
    // right after "ligar 1".
    EXPECT_EQ(sink.seen, std::vector<std::string>{"skills-changed"}) << c.argument;
  }
  // Nothing was saved twice: asking for the state a skill has keeps its revision.
  const auto catalog = load_skill_catalog(library);
  ASSERT_TRUE(catalog);
  for (const auto& s : *catalog) {
    if (s.id == alpha.id) {
      // The first save and the switch by "ligar 1" make two revisions; "on +1" must not add a
      // third.
      EXPECT_EQ(s.revision, 2u);
    }
  }
}

}  // namespace
}  // namespace qv::skills
