// The pieces of a meeting summary that need no model: the insights check, the transcript
// comparison, speaker labels, cutting the transcript into sections, reading a section's reply,
// merging sections, and storing a summary into meetings.db (also when a save carries the
// current meeting's summary over).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/core/utf8.h"
#include "app/meetings/listening_snapshot.h"
#include "app/meetings/meeting_insights.h"
#include "app/meetings/meeting_records.h"
#include "app/meetings/meeting_save.h"
#include "app/meetings/meeting_store.h"
#include "app/meetings/meeting_summary.h"
#include "tests/support/temp_dir.h"

namespace qv::meetings {
namespace {

// The defaults give a final microphone segment with no speaker. The ids come in as Json while the
// segment is OrderedJson, so they cross over as text. An argument written {1} becomes the array
// [1], but {} becomes null, not an empty array.
OrderedJson seg(std::string id, std::string text, bool final = true, Json speaker_ids = Json::array(),
                std::string name = "", std::string source = "mic", std::uint64_t start = 1000) {
  OrderedJson s = OrderedJson::object();
  s["id"] = id;
  s["source"] = source;
  s["startedAt"] = start;
  s["endedAt"] = start + 500;
  s["text"] = text;
  s["final"] = final;
  s["translation"] = "";
  s["translatedSource"] = "";
  s["translatedLanguage"] = "";
  s["speakerIds"] = OrderedJson::parse(speaker_ids.dump());
  s["speakerName"] = name;
  return s;
}

// The ids are a vector, so {} here does give an empty segmentIds array, which is how the case
// without a citation is made.
OrderedJson item(std::string text, std::vector<std::string> ids) {
  OrderedJson i = OrderedJson::object();
  i["text"] = text;
  i["segmentIds"] = ids;
  return i;
}

// A list left off the end is an empty array, but one passed as {} arrives as null. Cases below use
// {} to skip to a later list, so the check has to take null as a list without items: the case of
// 12 actions passes with null decisions.
OrderedJson insights(std::string overview, OrderedJson decisions = OrderedJson::array(),
                     OrderedJson actions = OrderedJson::array(), OrderedJson highlights = OrderedJson::array()) {
  OrderedJson i = OrderedJson::object();
  i["overview"] = overview;
  i["decisions"] = decisions;
  i["actions"] = actions;
  i["highlights"] = highlights;
  return i;
}

// The number in each text keeps the items distinct, and the default id s1 exists in the transcript
// of the check below, so a refusal there comes from the count and not from the citations.
OrderedJson items(std::size_t n, const std::string& id = "s1") {
  OrderedJson out = OrderedJson::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(item("item " + std::to_string(i), {id}));
  return out;
}

// These three messages are compared word for word, so a change of wording in the check has to be
// made here too.
constexpr const char* kNone = "The model returned no meeting summary. Nothing was saved.";
constexpr const char* kEvidence = "The summary contained an item without valid transcript evidence. Nothing was saved.";
constexpr const char* kSize = "The summary exceeded its size limit. Nothing was saved.";

// Items are judged before sizes. An item text over 800 characters counts as bad evidence, while an
// overview over 4000 or a list over 12 items is a size complaint. One unknown id spoils an item:
// s1 and s9 together fail although s1 exists.
TEST(MeetingInsightsCheck, EachSummaryPassesOrFailsWithTheFirstBrokenRule) {
  const OrderedJson transcript = OrderedJson::array({seg("s1", "hello"), seg("s2", "bye")});
  const std::string e = "é";
  // Each é is two bytes in UTF-8, so chars(800) is 1,600 bytes and chars(4000) is 8,000. Both
  // pass, which shows that the limits count characters.
  auto chars = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += e;
    return out;
  };
  struct Case {
    const char* name;
    OrderedJson summary;
    const char* complaint;  // null: passes
  };
  const std::vector<Case> cases = {
      {"empty", insights(""), kNone},
      {"blank overview only", insights(" \n\t"), kNone},
      {"blank overview and one decision", insights(" ", OrderedJson::array({item("We ship.", {"s2"})})), nullptr},
      {"unknown citation", insights("o", OrderedJson::array({item("x", {"s1", "s9"})})), kEvidence},
      {"no citation", insights("o", {}, OrderedJson::array({item("x", {})})), kEvidence},
      {"blank text", insights("o", {}, {}, OrderedJson::array({item("  ", {"s1"})})), kEvidence},
      {"800 characters", insights("o", OrderedJson::array({item(chars(800), {"s1"})})), nullptr},
      {"801 characters", insights("o", OrderedJson::array({item(chars(801), {"s1"})})), kEvidence},
      {"overview of 4000", insights(chars(4000)), nullptr},
      {"overview of 4001", insights(chars(4001)), kSize},
      {"12 actions", insights("o", {}, items(12)), nullptr},
      {"13 highlights", insights("o", {}, {}, items(13)), kSize},
      {"a bad item comes before the size", insights(chars(4001), OrderedJson::array({item("x", {"nope"})})), kEvidence},
  };
  for (const auto& c : cases) {
    auto checked = validate_meeting_insights(c.summary, transcript);
    if (c.complaint == nullptr) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a summary that passed.
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message, c.complaint) << c.name;
    }
  }
}

// The reader is loose about shape: unknown keys are dropped, an item may be a list by position
// such as ["d",["s1"]], and the absent actions become []. The written order is the writer's own,
// since the input starts with highlights.
TEST(MeetingInsightsCheck, AReadRecordIsWrittenCompactInFieldOrder) {
  auto read = read_meeting_insights(
      R"( {"highlights":[{"segmentIds":["s2"],"text":"h","extra":1}],"overview":"o","unknown":true,
          "decisions":[["d",["s1"]]]} )");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(write_meeting_insights_json(*read),
            R"({"overview":"o","decisions":[{"text":"d","segmentIds":["s1"]}],"actions":[],)"
            R"("highlights":[{"text":"h","segmentIds":["s2"]}]})");
  auto two = read_meeting_insights(R"(["o",[{"text":"d","segmentIds":["s1"]}]])");
  ASSERT_TRUE(two);
  // The whole record may also be a list by position: "o" is taken as the overview and the next
  // element as the decisions. The two lists not given come out empty.
  EXPECT_EQ((*two)["decisions"].size(), 1u);
  EXPECT_TRUE((*two)["highlights"].empty());
  auto empty = read_meeting_insights("{}");
  ASSERT_TRUE(empty);
  // An empty object reads without complaint and is refused by the check, so a successful read does
  // not yet mean there is a summary to store.
  EXPECT_EQ(validate_meeting_insights(*empty, OrderedJson::array()).error().message, kNone);
}

// The comparison runs one way: each segment of the first transcript is looked up in the second,
// and additions there do not matter. Swapping the arguments changes the answer, as [] against [a]
// is true and [a] against [] is false. A counterpart is not used up by a match, so [a, a] against
// [a] holds.
TEST(TranscriptComparison, EverySegmentNeedsAFinalCounterpartWithTheSameWordsAndSpeakers) {
  const OrderedJson a = seg("s1", "hello", true, {1}, "Ana");
  const OrderedJson b = seg("s2", "bye");
  // The segment is taken by value, so a and b stay as built and calls can be nested to change two
  // fields at once.
  auto with = [](OrderedJson s, const char* key, OrderedJson v) {
    s[key] = v;
    return s;
  };
  struct Case {
    const char* name;
    OrderedJson first, second;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"both empty", OrderedJson::array(), OrderedJson::array(), true},
      {"first empty", OrderedJson::array(), OrderedJson::array({a}), true},
      {"second empty", OrderedJson::array({a}), OrderedJson::array(), false},
      {"other order", OrderedJson::array({a, b}), OrderedJson::array({b, a}), true},
      {"extra in second", OrderedJson::array({a}), OrderedJson::array({b, a}), true},
      {"one counterpart twice", OrderedJson::array({a, a}), OrderedJson::array({a}), true},
      {"counterpart not final", OrderedJson::array({a}), OrderedJson::array({with(a, "final", false)}), false},
      {"first not final", OrderedJson::array({with(a, "final", false)}), OrderedJson::array({a}), true},
      {"name in other case", OrderedJson::array({a}), OrderedJson::array({with(a, "speakerName", "ana")}), false},
      {"text edited", OrderedJson::array({a}), OrderedJson::array({with(a, "text", "hello!")}), false},
      {"speakers reordered", OrderedJson::array({with(a, "speakerIds", {1, 2})}),
       OrderedJson::array({with(a, "speakerIds", {2, 1})}), false},
      {"times and source differ", OrderedJson::array({a}),
       OrderedJson::array({with(with(a, "startedAt", 5), "source", "system")}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript_unchanged(c.first, c.second), c.unchanged) << c.name;
}

// A label is chosen in this order: two or more speaker ids are listed by number even if a name is
// given, then the name, then a single id, then the source. Speaker 0 is a real id and must not be
// taken for none.
TEST(SummaryPrompt, SpeakersAreLabelledAndTheLanguageIsNamed) {
  struct Case {
    OrderedJson segment;
    const char* label;
  };
  const std::vector<Case> cases = {
      {seg("a", "t", true, Json::array(), "", "system"), "Computer"},
      {seg("a", "t", true, Json::array(), "", "mic"), "Microphone"},
      {seg("a", "t", true, {1, 3}, "Ana"), "Speaker 1 + Speaker 3"},
      {seg("a", "t", true, {1}, "Ana"), "Ana"},
      {seg("a", "t", true, Json::array(), "Ana", "system"), "Ana"},
      {seg("a", "t", true, {0, 2}), "Speaker 0 + Speaker 2"},
      {seg("a", "t", true, {4}), "Speaker 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(speaker_label(c.segment), c.label) << c.segment.dump();

  // The code xx-YY names no language, and the instruction falls back to Brazilian Portuguese
  // instead of failing or leaving the language out.
  EXPECT_EQ(meeting_language_instruction("xx-YY"),
            "Write all user-facing meeting content in Portuguese (Brazil). This preference overrides the language of "
            "the transcript, the request and the companion. Preserve source IDs, names, citations and code verbatim.");
  const std::string system = meeting_summary_system_text("ja");
  const std::string instruction = meeting_language_instruction("ja");
  // The language instruction must be the very end of the system text. The cut below subtracts its
  // length, which gives the fixed part only if this holds.
  ASSERT_TRUE(system.ends_with(instruction));
  const std::string fixed = system.substr(0, system.size() - instruction.size());
  // The length is pinned in characters, so an edit that makes the fixed prompt longer or shorter
  // has to update this number. The trailing space checked next keeps the instruction apart from
  // the last sentence.
  EXPECT_EQ(utf8_length(fixed), 484u);
  EXPECT_TRUE(fixed.ends_with("No markdown fences. "));
  EXPECT_NE(instruction.find("Japanese"), std::string::npos);
}

TEST(SummarySections, LongSegmentsAreChunkedAndLinesNeverSplitAcrossSections) {
  // 12,345 characters of two bytes each: chunks count characters, not bytes.
  std::string long_text;
  // Even positions get é, two bytes, and odd ones a, one byte: 6,173 × 2 + 6,172 = 18,518 bytes
  // for 12,345 characters. A cut made by bytes would give other lengths below and could land
  // inside an é.
  for (int i = 0; i < 12'345; ++i) long_text += (i % 2 == 0) ? "é" : "a";
  // The lines take 10 characters of prefix, the chunk and a line break: 5,011 + 5,011 = 10,022 fit
  // in one section. The third, of 2,356, would bring it to 12,378, past 12,000, so it opens the
  // second section.
  auto sections = meeting_summary_sections(OrderedJson::array({seg("s1", long_text, true, {}, "Ana"), seg("s2", "")}));
  ASSERT_EQ(sections.size(), 2u);
  const std::string prefix = "[s1] Ana: ";
  auto lines_of = [](const std::string& section) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at; (at = section.find('\n', start)) != std::string::npos; start = at + 1)
      lines.push_back(section.substr(start, at - start));
    // After the loop, start is just past the last line break, so a section with text after it
    // would fail here. It has to be an EXPECT, as the ASSERT macros cannot be used in a lambda
    // that returns a value.
    EXPECT_EQ(start, section.size()) << "a section ends with its line's break";
    return lines;
  };
  auto first = lines_of(sections[0]);
  auto second = lines_of(sections[1]);
  // The counts are asserted because the lines are then taken by index.
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 1u);
  std::vector<std::size_t> lengths;
  std::string joined;
  for (const auto& line : {first[0], first[1], second[0]}) {
    ASSERT_TRUE(line.starts_with(prefix)) << line.substr(0, 20);
    // Each chunk repeats the prefix with the same segment id, so a citation can be given from
    // whichever section holds it. The prefix is taken off before the chunk is measured.
    lengths.push_back(utf8_length(line) - utf8_length(prefix));
    joined += line.substr(prefix.size());
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{5000, 5000, 2345}));
  // Joined again, the chunks give the text back exactly: nothing is trimmed, lost or doubled at a
  // cut.
  EXPECT_EQ(joined, long_text);

  // A segment of empty text gives nothing; a transcript of such segments gives no section.
  EXPECT_TRUE(meeting_summary_sections(OrderedJson::array({seg("e", "")})).empty());

  // A line exactly filling a section to 12,000 characters stays in it; one more character moves it.
  const std::string line_prefix = "[x] Microphone: ";
  // line_chars is the whole line: for 4000, the prefix takes 16 characters and the line break 1,
  // leaving 3,983 letters. Three such lines make exactly 12,000, and the 4001 below makes 12,001.
  auto filler = [&](std::size_t line_chars) { return std::string(line_chars - line_prefix.size() - 1, 'w'); };
  auto exact = meeting_summary_sections(
      OrderedJson::array({seg("x", filler(4000)), seg("x", filler(4000)), seg("x", filler(4000))}));
  EXPECT_EQ(exact.size(), 1u);
  auto over = meeting_summary_sections(
      OrderedJson::array({seg("x", filler(4000)), seg("x", filler(4000)), seg("x", filler(4001))}));
  EXPECT_EQ(over.size(), 2u);

  // Thirteen sections are seen without cutting the rest of a long transcript.
  OrderedJson many = OrderedJson::array();
  for (int i = 0; i < 100; ++i) many.push_back(seg("m" + std::to_string(i), std::string(4990, 'z')));
  // Each line is about 5,008 characters, so two fit in a section and the 100 segments would need
  // 50. The result stops at 13, enough for a caller to tell that there are more than twelve.
  EXPECT_EQ(meeting_summary_sections(many).size(), 13u);
  OrderedJson twelve = OrderedJson::array();
  for (int i = 0; i < 24; ++i) twelve.push_back(seg("t" + std::to_string(i), std::string(4990, 'z')));
  // 24 segments at two to a section come to 12, so the stop at 13 does not disturb a transcript
  // that ends before it.
  EXPECT_EQ(meeting_summary_sections(twelve).size(), 12u);
}

// Fences are stripped from both ends, also when repeated, but text outside the object makes the
// reply unusable. A missing overview is accepted, a missing segmentIds is not. The function gets
// no transcript, so whether a cited id exists cannot be decided here.
TEST(SummaryReplies, FencedAndPlainObjectsAreReadAndAnythingElseIsUnusable) {
  const std::string object = R"({"overview":"o","decisions":[{"text":"d","segmentIds":["s1"]}]})";
  struct Case {
    const char* name;
    std::string reply;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"plain", object, true},
      {"fenced with json", "```json\n" + object + "\n```", true},
      {"fenced with blanks around", "  \n```json" + object + "```\n ", true},
      {"bare fence", "```\n" + object + "\n```", true},
      {"fence repeated", "```json```json\n" + object + "\n``````", true},
      {"sentence before", "Here is the summary: " + object, false},
      {"sentence after", object + " Done.", false},
      {"no overview", R"({"actions":[{"text":"a","segmentIds":["s1"]}]})", true},
      {"item without ids", R"({"overview":"o","decisions":[{"text":"d"}]})", false},
      {"repeated key", R"({"overview":"o","overview":"p"})", false},
      {"not JSON", "I could not summarise this.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_section_reply(c.reply).has_value(), c.usable) << c.name;
  EXPECT_EQ((*read_section_reply("```json\n" + object + "\n```"))["decisions"][0]["text"], "d");
}

// Repeats are found within one list, ignoring case, and the first wording stays. Overviews are
// trimmed, blank ones skipped, and the rest joined by an empty line.
TEST(SummaryMerge, SectionsJoinInOrderWithoutRepeatsAndWithinTheListLimit) {
  OrderedJson fifteen = OrderedJson::array();
  for (int i = 0; i < 15; ++i) fifteen.push_back(item("Decision " + std::to_string(i), {"s1"}));
  std::vector<OrderedJson> sections = {
      insights("  First part. ", OrderedJson::array({item("Ship on Friday", {"s1"})}),
               OrderedJson::array({item("Send the budget", {"s1"})})),
      insights("   ", OrderedJson::array({item("SHIP ON FRIDAY", {"s2"})}),
               OrderedJson::array({item("Ship on Friday", {"s2"})})),
      insights("Third part.", fifteen),
  };
  const OrderedJson merged = merge_section_summaries(sections);
  EXPECT_EQ(merged["overview"], "First part.\n\nThird part.");
  // One decision from the first section, none from the second, whose text is a repeat, and fifteen
  // from the third make 16, cut to 12. So the last one kept, at index 11, is Decision 10.
  ASSERT_EQ(merged["decisions"].size(), 12u);
  EXPECT_EQ(merged["decisions"][0]["text"], "Ship on Friday");
  // The dropped repeat cited s2, and that citation is not added to the item that stays.
  EXPECT_EQ(merged["decisions"][0]["segmentIds"], OrderedJson::array({"s1"}));
  EXPECT_EQ(merged["decisions"][1]["text"], "Decision 0");
  EXPECT_EQ(merged["decisions"][11]["text"], "Decision 10");
  // The same text in another list stays there.
  ASSERT_EQ(merged["actions"].size(), 2u);
  EXPECT_EQ(merged["actions"][1]["text"], "Ship on Friday");
  // Lower-casing is Unicode's, not ASCII's.
  const OrderedJson accents = merge_section_summaries(
      {insights("", OrderedJson::array({item("ÉTÉ", {"s1"}), item("été", {"s1"}), item("Été ", {"s1"})}))});
  // ÉTÉ and été are one item, but the form with a trailing space counts as another, so item texts
  // are compared without trimming. The repeats here sit in a single section, so they are removed
  // there as well as between sections.
  EXPECT_EQ(accents["decisions"].size(), 2u);
}

// The record goes through the real reader, so a save gets the same shape as in use. The result is
// dereferenced unchecked, which relies on all the required keys being given here; a newly required
// key must be added.
OrderedJson live(std::uint64_t revision, std::string meeting, OrderedJson segments) {
  Json s = {{"revision", revision},     {"meetingId", meeting}, {"startedAt", 100}, {"status", "idle"},
            {"sources", {{"system", "idle"}, {"mic", "idle"}}},
            {"segments", Json::parse(segments.dump())}, {"answers", Json::array()}, {"error", ""},
            {"speechModel", "base"},   {"translationLanguage", ""}, {"translating", false}};
  return *read_listening_snapshot(s);
}

std::string stored_insights(std::string_view id) {
  auto db = open_meetings_db();
  EXPECT_TRUE(db);
  auto st = db->prepare("SELECT insights_json FROM meetings WHERE id = ?1");
  st->bind(1, id);
  if (!*st->step()) return "<none>";
  return st->text(0);
}

std::int64_t stored_updated_at(std::string_view id) {
  auto db = open_meetings_db();
  auto st = db->prepare("SELECT updated_at FROM meetings WHERE id = ?1");
  st->bind(1, id);
  // No row gives -1, which cannot be confused with the 5 that the test sets.
  if (!*st->step()) return -1;
  return st->int64(0);
}

// GoogleTest builds a new fixture for each TEST_F, so dirs is constructed before the body first
// opens the database and destroyed after the body ends.
class SummaryStore : public ::testing::Test {
 protected:
  test::TempAppDirs dirs;
};

TEST_F(SummaryStore, ASummaryIsStoredOnlyForAnExistingMeetingThatItFits) {
  ASSERT_TRUE(save_meeting_snapshot(live(1, "m1", OrderedJson::array({seg("s1", "hello")})), "T", "", nullptr));
  auto db = open_meetings_db();
  ASSERT_TRUE(db);
  // A known old time lets the test tell the outcomes apart: a refused summary must leave 5 in
  // place, and a stored one must move past it.
  ASSERT_TRUE(db->exec("UPDATE meetings SET updated_at = 5 WHERE id = 'm1'"));

  // The summary itself is valid, so the refusal can come only from the missing meeting. The row is
  // looked up afterwards to show that the attempt did not create one.
  auto gone = store_meeting_insights(*db, "nobody", insights("o"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "This saved meeting no longer exists.");
  EXPECT_EQ(stored_insights("nobody"), "<none>");

  // The item cites s2 while the saved transcript has just s1. The check runs against the stored
  // segments, and a refusal changes neither the summary nor the time.
  auto unfit = store_meeting_insights(*db, "m1", insights("o", OrderedJson::array({item("d", {"s2"})})));
  ASSERT_FALSE(unfit);
  EXPECT_EQ(unfit.error().message, kEvidence);
  EXPECT_EQ(stored_insights("m1"), "{}");
  EXPECT_EQ(stored_updated_at("m1"), 5);

  auto stored = store_meeting_insights(*db, "m1", insights("o", OrderedJson::array({item("d", {"s1"})})));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored_insights("m1"), R"({"overview":"o","decisions":[{"text":"d","segmentIds":["s1"]}],"actions":[],"highlights":[]})");
  EXPECT_GT(stored->updated_at, 5);
  EXPECT_EQ(stored->insights["decisions"][0]["text"], "d");
}

// A summary is carried when the meeting id matches and the segments it was made from are still in
// the saved transcript with the same words and speaker. Later segments, such as s2 in the first
// case, do not drop it.
TEST_F(SummaryStore, ASaveCarriesTheCurrentSummaryOverWhileItCoversTheTranscript) {
  const OrderedJson said = seg("s1", "We ship on Friday.", true, {1}, "Ana");
  const OrderedJson summary = insights("Shipping.", OrderedJson::array({item("Ship on Friday", {"s1"})}));
  struct Case {
    const char* name;
    std::string kept_for;
    OrderedJson saved_segments;
    bool carried;
  };
  const std::vector<Case> cases = {
      {"same meeting, more segments", "c1", OrderedJson::array({said, seg("s2", "Yes.")}), true},
      {"another meeting", "other", OrderedJson::array({said}), false},
      {"segment edited", "c3", OrderedJson::array({seg("s1", "We ship on Monday.", true, {1}, "Ana")}), false},
      {"speaker renamed", "c4", OrderedJson::array({seg("s1", "We ship on Friday.", true, {1}, "Bo")}), false},
  };
  for (const auto& c : cases) {
    // The id comes from the case's position, c1 to c4, and must agree with kept_for. c has to stay
    // a reference into the vector, or the pointer difference means nothing. In the second case c2
    // is saved while the summary belongs to other.
    const std::string id = std::string("c") + std::to_string(&c - cases.data() + 1);
    // The summary has to be handed over before the save that may carry it, along with the segments
    // it covers, since the save compares those with its own.
    keep_current_meeting_summary({.meeting_id = c.kept_for, .segments = OrderedJson::array({said}), .insights = summary});
    auto saved = save_meeting_snapshot(live(1, id, c.saved_segments), "T", "", nullptr);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error().message;
    EXPECT_EQ(saved->insights["overview"], c.carried ? "Shipping." : "") << c.name;
  }
}

}  // namespace
}  // namespace qv::meetings
