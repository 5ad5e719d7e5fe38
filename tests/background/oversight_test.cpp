// The oversight report over its sources: the noise test of a companion's room message, the
// window of seven days, the lists' order and length, and what each source contributes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/background/oversight.h"

namespace qv::background {
namespace {

// A fixed time passed to the report in place of the clock, so every expected stamp is exact.
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

TEST(OversightNoise, ThanksAndOkaysAloneOrWithAWordOrTwoAreNoise) {
  struct Case {
    std::string text;
    bool noise;
  };
  // Case, punctuation and outer spaces do not matter. An acknowledgement may carry a little more,
  // as "Thanks a lot" does, but three further words make it a real message: "thanks for the
  // update" and "thanks one two three" are not noise.
  for (const Case& c : {
           Case{"Thanks!", true},
           Case{"ok thanks", true},
           Case{"  Got it, standing by.  ", true},
           Case{"Thanks a lot", true},
           Case{"thanks for the update", false},
           Case{"\xF0\x9F\x91\x8D", true},                        // one emoji
           Case{"!!!!!!", false},                                 // no words, but 6 characters
           Case{"", false},
           Case{"   ", false},
           Case{"Obrigado, valeu", true},
           Case{"You're welcome", true},
           Case{"ok " + std::string(38, 'a'), false},             // 41 normalized characters
           Case{"The build failed on the linker step", false},
           Case{"thanks ok great noted", true},
           Case{"thanks one two three", false},
           Case{"d\xC3\xA9j\xC3\xA0 vu", false},                  // letters past Latin-1 stay letters
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_noise_message(c.text), c.noise);
  }
}

// Messages given the same run are counted together by the report; without one a message stands
// alone.
companions::RoomMessage room_message(std::string kind, std::string author, std::string text, std::int64_t at,
                                     std::optional<std::string> run = std::nullopt) {
  return companions::RoomMessage{std::move(run), std::move(kind), std::move(author), std::move(text), at};
}

BackgroundTask task(std::string title, std::string status, std::int64_t created, std::optional<std::string> detail = {}) {
  BackgroundTask t;
  // The id copies the title before the title is moved away below; the other order would leave the
  // id with a moved-from string.
  t.id = title;
  t.companion_id = "quon";
  t.title = std::move(title);
  t.status = std::move(status);
  t.created_at = created;
  t.updated_at = created + 1000;
  t.detail = std::move(detail);
  return t;
}

// A source that answers from its lists; each list left alone is empty.
struct ListedOversight final : OversightSource {
  // The lists held in a Result can be replaced by a failure, which is how a test plays a store
  // that cannot be read.
  Result<std::vector<companions::Room>> room_list = std::vector<companions::Room>{};
  std::vector<companions::RoomMessage> room_list_messages;
  Result<std::vector<companions::CompanionGroup>> group_list = std::vector<companions::CompanionGroup>{};
  std::vector<companions::GroupMessage> group_list_messages;
  Result<std::vector<std::string>> companions_listed = std::vector<std::string>{};
  std::vector<BackgroundTask> tasks;
  std::vector<HeldRunSeen> held;

  Result<std::vector<companions::Room>> rooms() const override { return room_list; }
  // The room's id is ignored, so every listed room would show the same messages; sources()
  // therefore lists a single room. Groups and companions work the same way.
  Result<std::vector<companions::RoomMessage>> room_messages(const std::string&) const override {
    return room_list_messages;
  }
  Result<std::vector<companions::CompanionGroup>> groups() const override { return group_list; }
  Result<std::vector<companions::GroupMessage>> group_messages(const std::string&, std::size_t limit) const override {
    // Checks the number of messages the report asks for per group, though the list is returned
    // whole.
    EXPECT_EQ(limit, 400u);
    return group_list_messages;
  }
  Result<std::vector<std::string>> companion_ids() const override { return companions_listed; }
  Result<std::vector<BackgroundTask>> companion_tasks(const std::string&) const override { return tasks; }
  std::vector<HeldRunSeen> held_runs() const override { return held; }
};

ListedOversight sources() {
  ListedOversight s;
  s.room_list = std::vector<companions::Room>{{"r1", "design"}};
  auto& m = s.room_list_messages;
  m.push_back(room_message("companion", "mira", "Thanks!", kNow - 5000));
  m.push_back(room_message("companion", "mira", "Thanks!", kNow - 8 * kDay));  // outside the window
  m.push_back(room_message("system", "", "Mira could not answer: the model timed out", kNow - 4000));
  // Six messages of one run make a noise entry, while the five of run-5 below make none, so the
  // pair marks both sides of the limit.
  for (int i = 0; i < 6; ++i)
    m.push_back(room_message("companion", "quon", "A real point number " + std::to_string(i), kNow - 3000 + i, "run-6"));
  for (int i = 0; i < 5; ++i)
    m.push_back(room_message("companion", "quon", "Another point " + std::to_string(i), kNow - 2000 + i, "run-5"));
  s.group_list = std::vector<companions::CompanionGroup>{{"g1", "Trip"}};
  // The first notice has no name before its text and still counts as a stall. The second has the
  // right wording but comes from a companion, not the system, so it is not listed.
  s.group_list_messages = {{"system", " could not answer: no key", kNow - 7000},
                           {"companion", "Quon could not answer: odd", kNow - 6000}};
  s.companions_listed = std::vector<std::string>{"quon"};
  auto& t = s.tasks;
  // The detail is longer than the report shows: 200 characters go in and 160 come out. The next
  // task has no detail and is described as "Interrupted".
  t.push_back(task("Book the flight", "failed", kNow - kDay, std::string(200, 'x')));
  t.push_back(task("Sort the photos", "interrupted", kNow - kDay));
  t.push_back(task("Tidy the inbox", "cancelled", kNow - kDay));
  // The end time decides the place in the list: created a day ago, this task still comes second
  // among the noise because it ended 100 ms before kNow.
  t.back().ended_at = kNow - 100;
  t.push_back(task("Old failure", "failed", kNow - 8 * kDay));
  t.push_back(task("Routine failure", "failed", kNow - kDay));
  // A routine's task is left out of the stalls, although it failed within the window.
  t.back().routine_id = "r-daily";
  t.push_back(task("Done well", "completed", kNow - kDay));
  // The second held run is nine days old and falls outside the window.
  s.held = {{"routine", "Morning digest", kNow - 50}, {"task", "Old", kNow - 9 * kDay}};
  return s;
}

// Takes one field from each item, in list order; a value that is not a string appears as its JSON
// text.
std::vector<std::string> column(const OrderedJson& list, const char* key) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item[key].is_string() ? item[key].get<std::string>() : item[key].dump());
  return out;
}

TEST(OversightReport, ListsStallsAndNoiseOfTheLastSevenDaysNewestFirst) {
  const ListedOversight source = sources();
  const OrderedJson report = build_oversight_report(&source, kNow);
  ASSERT_EQ(report.size(), 3u);
  // The key order is part of the result, so the first key is checked by position.
  EXPECT_EQ(report.begin().key(), "since");
  EXPECT_EQ(report["since"], kNow - kOversightWindowMs);

  // The notices are from kNow - 4000 and kNow - 7000, and the two tasks from about a day earlier.
  // The tasks share their times, so only the source's order separates them.
  EXPECT_EQ(column(report["stalls"], "what"),
            (std::vector<std::string>{"Mira could not answer", " could not answer", std::string(160, 'x'), "Interrupted"}));
  // Equal times keep the order the sources gave.
  EXPECT_EQ(column(report["stalls"], "place"),
            (std::vector<std::string>{"#design", "Trip", "Book the flight", "Sort the photos"}));
  const OrderedJson& first = report["stalls"][0];
  // Comparing the dumped texts checks the order of the keys as well as their values.
  EXPECT_EQ(first.dump(), OrderedJson({{"kind", "stall"}, {"place", "#design"}, {"companion", ""},
                                       {"what", "Mira could not answer"}, {"at", kNow - 4000}})
                              .dump());

  // Newest first, these are stamped kNow - 50, kNow - 100, kNow - 2995 and kNow - 5000.
  EXPECT_EQ(column(report["noise"], "what"),
            (std::vector<std::string>{"Held by the autonomy limit (routine)", "You cancelled it",
                                      "Companions posted 6 messages after one of yours", "Posted only \"Thanks!\""}));
  EXPECT_EQ(column(report["noise"], "companion"), (std::vector<std::string>{"", "quon", "", "mira"}));
  // A run of messages is stamped with its last one: the sixth, with i = 5, gives kNow - 2995.
  EXPECT_EQ(report["noise"][2]["at"], kNow - 3000 + 5);
}

TEST(OversightReport, EachListKeepsItsThirtyNewestAndFailingSourcesCountAsEmpty) {
  ListedOversight s;
  s.companions_listed = std::vector<std::string>{"quon"};
  // Each task is 1 ms newer than the one before, so the thirty newest of these 45 are task 44 down
  // to task 15.
  for (int i = 0; i < 45; ++i) s.tasks.push_back(task("task " + std::to_string(i), "failed", kNow - kDay + i));
  // A failed source must not cost the report its other entries: the stalls from the tasks are
  // still listed, and the noise is an empty array rather than null.
  s.room_list = fail(std::string(companions::kRoomsUnavailable));
  s.group_list = fail("companions.db is locked");
  const OrderedJson report = build_oversight_report(&s, kNow);
  ASSERT_EQ(report["stalls"].size(), 30u);
  EXPECT_EQ(report["stalls"][0]["place"], "task 44");
  EXPECT_EQ(report["stalls"][29]["place"], "task 15");
  EXPECT_EQ(report["noise"], OrderedJson::array());

  // No source at all still gives a report. The time -5 is taken as 0, otherwise since would be 5
  // lower.
  EXPECT_EQ(build_oversight_report(nullptr, -5)["since"], -kOversightWindowMs);
}

TEST(OversightReport, TheNameOfACouldNotAnswerNoticeIsTheTextBeforeIt) {
  EXPECT_EQ(companions::could_not_answer_name("Mira could not answer: timeout"), "Mira");
  // The first occurrence ends the name, so the name here is empty, which still differs from the
  // nullopt of a text that is no such notice. The colon is part of the wording, as the next case
  // shows.
  EXPECT_EQ(companions::could_not_answer_name(" could not answer: x could not answer: y"), "");
  EXPECT_EQ(companions::could_not_answer_name("Mira could not answer"), std::nullopt);
}

}  // namespace
}  // namespace qv::background
