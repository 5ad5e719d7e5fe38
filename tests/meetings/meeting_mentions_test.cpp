// What an @meetings message draws from the saved meetings, and the material of a question
// about one meeting, over a meetings.db fixture; then meeting_ask through the real program.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "app/core/utf8.h"
#include "app/meetings/meeting_library.h"
#include "app/meetings/meeting_mentions.h"
#include "app/meetings/meeting_records.h"
#include "app/meetings/meeting_store.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv::meetings {
namespace {

using namespace std::chrono_literals;

TEST(MentionQuestionAnalysis, TermsRecencyMonthsYearsAndWantedItems) {
  // An empty month or year means that the question names none, and it does not compare equal to
  // any number.
  struct Case {
    std::string question;
    std::vector<std::string> terms;
    bool recency;
    std::optional<int> month, year;
    bool decisions, actions;
  };
  // "of" and "up" are dropped, and so are common words such as "the", "what" and "meeting", but a
  // repeated term stays twice. Recency goes by certain words: "última" sets it, "latest" does not.
  // With several months the lowest wins, as janeiro gives 1 although maio comes first. Months are
  // whole words, so "maybe" is none. 2024-5 gives a month, whereas 2024-13 and the full date
  // 2024-05-10 give none. 1969, 2101 and 12345 are not taken as years.
  const std::vector<Case> cases = {
      {"Summarize the latest meeting and its next steps.", {"summarize", "latest", "and", "its", "next", "steps"},
       false, {}, {}, false, true},
      {"the of to a an", {}, false, {}, {}, false, false},
      {"O que decidimos na última reunião?", {"que", "decidimos", "última", "reunião"}, true, {}, {}, true, false},
      {"budget in maio and março, also janeiro", {"budget", "maio", "and", "março", "also", "janeiro"}, false, 1, {},
       false, false},
      {"maybe the mayor or maior plan", {"maybe", "mayor", "maior", "plan"}, false, {}, {}, false, false},
      {"what happened in May", {"happened", "may"}, false, 5, {}, false, false},
      {"report 2024-05", {"report", "2024"}, false, 5, 2024, false, false},
      {"report 2024-5 and 2024-13", {"report", "2024", "and", "2024"}, false, 5, 2024, false, false},
      {"day 2024-05-10", {"day", "2024"}, false, {}, 2024, false, false},
      {"1969 2101 12345", {"1969", "2101", "12345"}, false, {}, {}, false, false},
      {"Recorded FOLLOW-UP on café", {"recorded", "follow", "café"}, true, {}, {}, false, true},
  };
  for (const auto& c : cases) {
    const auto q = analyse_mention_question(c.question);
    EXPECT_EQ(q.terms, c.terms) << c.question;
    EXPECT_EQ(q.recency, c.recency) << c.question;
    EXPECT_EQ(q.month, c.month) << c.question;
    EXPECT_EQ(q.year, c.year) << c.question;
    EXPECT_EQ(q.decisions, c.decisions) << c.question;
    EXPECT_EQ(q.actions, c.actions) << c.question;
  }
}

// Like the library tests, this writes rows through its own connection and lets the lookup find the
// store through the temporary data folder. The helpers take the times as arguments because ranking
// and month filters depend on them.
class Mentions : public ::testing::Test {
 protected:
  Mentions() {
    auto opened = open_meetings_db();
    EXPECT_TRUE(opened.ok());
    db.emplace(std::move(*opened));
  }
  void meeting(const std::string& id, const std::string& title, std::int64_t start, const std::string& note = "",
               const std::string& insights = "{}") {
    // The start serves as end and update time too (?4 three times), so a meeting has one time and
    // the newest is the one that starts last.
    ASSERT_TRUE(db->run("INSERT INTO meetings (id, title, note, started_at, ended_at, updated_at, revision, insights_json) "
                        "VALUES (?1, ?2, ?3, ?4, ?4, ?4, 1, ?5)",
                        id, title, note, start, insights));
  }
  // Speaker ids go in as raw text, so a test can store something that is not JSON.
  void passage(const std::string& meeting, const std::string& id, std::int64_t start, const std::string& text,
               const std::string& ids = "[]", const std::string& name = "") {
    ASSERT_TRUE(db->run("INSERT INTO meeting_segments (meeting_id, segment_id, source, started_at, ended_at, text, translation, "
                        "translated_source, translated_language, speaker_ids, speaker_name) "
                        "VALUES (?1, ?2, 'mic', ?3, ?3, ?4, '', '', '', ?5, ?6)",
                        meeting, id, start, text, ids, name));
  }
  // An answer starts each line with a line break instead of ending it with one. This splits on
  // that form: "\nab\ncd" gives "ab" and "cd", and an empty answer gives no lines.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from < text.size()) {
      // from stands on the break that opens the current line, so the search begins one further on;
      // otherwise it would find that same break again and never advance.
      auto end = text.find('\n', from + 1);
      out.push_back(text.substr(from + 1, (end == std::string::npos ? text.size() : end) - from - 1));
      if (end == std::string::npos) break;
      from = end;
    }
    return out;
  }
  test::TempAppDirs dirs;
  std::optional<Db> db;
};

// 2025-03-14 09:05:00 UTC and 2025-05-02 10:00:00 UTC.
constexpr std::int64_t kMarch = 1'741'943'100'000;
constexpr std::int64_t kMay = 1'746'180'000'000;

TEST_F(Mentions, PassagesNotesAndSummariesAreRankedAndWritten) {
  meeting("m1", "Review", kMarch, "Remember the budget", R"({"overview":"Budget approved.",)"
          R"("decisions":[{"text":"Ship it","segmentIds":["s1","s2"]}],"actions":[],"highlights":[]})");
  // Two speaker ids against one name: the line shows both numbers, as the name cannot stand for
  // two people.
  passage("m1", "s1", kMarch + 1000, "the budget is due", "[1,2]", "Ana");
  // The word twice in one passage scores no higher than once, since the newer s3 is still placed
  // above this one.
  passage("m1", "s2", kMarch + 2000, "budget budget", "[1]", "Ana");
  passage("m1", "s3", kMarch + 3000, "budget again", "[]", "");
  passage("m1", "s4", kMarch + 4000, "unrelated words", "[3]", "");
  meeting("m2", "Planning", kMay);
  // Speaker ids that cannot be read count as none; the passage is still used, without a speaker in
  // front.
  passage("m2", "p1", kMay + 1000, "the budget for May", "not json", "");

  auto got = answer_meetings_mention("what about the budget");
  ASSERT_TRUE(got.ok()) << got.error().message;
  // Four passages, the note and the overview all hold "budget", but Review may give two lines. Its
  // newest two win, so s1 drops out, and so do the note and the overview, which carry the start of
  // the meeting as their time.
  EXPECT_EQ(lines(*got),
            (std::vector<std::string>{
                "- Meeting \"Planning\" (id m2, source p1, time 2025-05-02 10:00:01 UTC): the budget for May",
                "- Meeting \"Review\" (id m1, source s3, time 2025-03-14 09:05:03 UTC): budget again",
                "- Meeting \"Review\" (id m1, source s2, time 2025-03-14 09:05:02 UTC): Ana: budget budget",
            }))
      << "equal scores newest first, two lines a meeting";
  EXPECT_EQ(got->front(), '\n');
  // More terms found rank first; speakers 1 and 2 are both named.
  EXPECT_EQ(lines(*answer_meetings_mention("budget due"))[0],
            "- Meeting \"Review\" (id m1, source s1, time 2025-03-14 09:05:01 UTC): Speaker 1 + Speaker 2: the budget is due");

  // A month given: other months are passed over without using up a meeting's lines.
  const auto march = lines(*answer_meetings_mention("budget in march"));
  // Planning is from May and is passed over, so Review fills both lines.
  ASSERT_EQ(march.size(), 2u);
  EXPECT_NE(march[0].find("source s3"), std::string::npos);
  // Were "may" read out of "maybe", the lookup would keep to May and Review, held in March, would
  // be missing.
  EXPECT_NE(answer_meetings_mention("budget maybe")->find("Review"), std::string::npos) << "maybe names no month";
  // Both meetings are from 2025. Finding nothing is an empty text, not an error.
  EXPECT_TRUE(answer_meetings_mention("budget 2024")->empty()) << "no excerpt of 2024";

  // Decision words take decision items whatever their score.
  EXPECT_EQ(lines(*answer_meetings_mention("what did we decide")),
            (std::vector<std::string>{"- Meeting \"Review\" (id m1, source s1,s2, time 2025-03-14 09:05:00 UTC): Ship it"}));

  // Recency: every passage, note and overview, the newest meeting first.
  const auto recent = lines(*answer_meetings_mention("recap"));
  // "recap" occurs in no text, so the lines come from recency alone: one for Planning, which has a
  // single passage, and two for Review.
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_NE(recent[0].find("source p1"), std::string::npos) << recent[0];
  // The overview carries the start of the meeting, four seconds before s4, and still stands above
  // it, so time alone does not order the lines within a meeting.
  EXPECT_NE(recent[1].find("source generated-summary, time 2025-03-14 09:05:00 UTC): Budget approved."), std::string::npos)
      << recent[1];
  // s4 is the latest passage of Review; the others and the note find no room in the two lines.
  EXPECT_NE(recent[2].find("source s4"), std::string::npos) << recent[2];
  // The note is labelled in its source and again in its text, which keeps the user's own words
  // apart from what was said.
  EXPECT_NE(answer_meetings_mention("remember")->find("source user-note, time 2025-03-14 09:05:00 UTC): User note: Remember the budget"),
            std::string::npos);

  // All of these words are dropped and none asks for recent meetings, so there is nothing to look
  // for.
  EXPECT_EQ(*answer_meetings_mention("the of a"), "");
}

TEST_F(Mentions, TitlesTextsAndTheWholeResultAreCut) {
  const std::string long_title(150, 't');
  // Twenty meetings with one passage each, so the limit of two lines a meeting plays no part and
  // the total length has to stop the answer. The starts are a millisecond apart: m19 is the
  // newest, yet all show the same second.
  for (int i = 0; i < 20; ++i) {
    const std::string id = fmt::format("m{:02}", i);
    meeting(id, long_title, kMarch + i);
    passage(id, "s", kMarch + i, "budget " + std::string(2'000, 'x'));
  }
  const std::string got = *answer_meetings_mention("budget");
  const auto all = lines(got);
  // With its head of 163 characters, its 700 of text and the line break, a line takes 864. Four
  // make 3,456, still under 4,000, and the fifth brings 4,320.
  ASSERT_GE(all.size(), 5u);
  EXPECT_NE(all[0].find("\"" + std::string(100, 't') + "\" (id"), std::string::npos);
  // Measured in characters, not bytes. The passage has 2,007 of them and exactly 700 are left
  // after the head.
  EXPECT_EQ(utf8_length(all[0]), utf8_length(fmt::format("- Meeting \"{}\" (id m19, source s, time 2025-03-14 09:05:00 UTC): ",
                                                         std::string(100, 't'))) + 700);
  EXPECT_GT(utf8_length(got), 4'000u);
  // Without its last line the answer is at most 4,000 long: the limit is tested between lines, and
  // no line is cut to fit.
  EXPECT_LT(utf8_length(got) - utf8_length("\n" + all.back()), 4'000u + 1) << "the line that crossed the limit is the last";
}

// Which texts a term is found in: case, scripts, the lower case that depends on neighbours,
// and where a term falls in the text.
TEST_F(Mentions, TermsAreFoundInTheLowerCaseOfEveryText) {
  struct Case {
    std::string text, question;
    bool found;
  };
  // A term may sit inside a longer word, so "budget" is found in "budgetary". Accents count: ç and
  // c differ in both directions. The lower case of İ is i with a combining dot, which plain
  // "istanbul" lacks. Σ at the end of a word becomes ς, so the question that ends in σ does not
  // match. A broken byte does not hide the words around it.
  std::vector<Case> cases = {
      {"The BUDGET is due", "budget", true},
      {"budgetary", "budget", true},
      {"bud get", "budget", false},
      {"budge", "budget", false},
      {"Reunião de ORÇAMENTO", "orçamento", true},
      {"Reunião de ORCAMENTO", "orçamento", false},
      {"Reunião de ORÇAMENTO", "orcamento", false},
      {"Viagem a İSTANBUL", "İstanbul", true},
      {"Viagem a ISTANBUL", "İstanbul", false},
      {"ΟΔΥΣΣΕΥΣ returns", "Οδυσσευς", true},
      {"ΟΔΥΣΣΕΥΣ returns", "οδυσσευσ", false},
      {"budget \xff broken", "budget", true},
  };
  // Every place of a term in a text, across the blocks the text is searched in.
  for (std::size_t at = 0; at < 40; ++at) {
    // The term begins at each place from 0 to 39, and with no y behind it, in every third case, it
    // ends exactly where the text ends.
    cases.push_back({std::string(at, 'x') + "Roadmap" + std::string(at % 3, 'y'), "roadmap", true});
    // Differs in the last letter alone, so comparing just the beginning of the term would wrongly
    // accept it.
    cases.push_back({std::string(at, 'x') + "roadmaq", "roadmap", false});
    // A run of the first letter gives many false starts before the real one. With at = 0 the r is
    // missing and nothing may be found.
    cases.push_back({std::string(at, 'r') + "oadmap", "roadmap", at > 0});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.question);
    // Every case uses m1 and s1 again, so the previous ones have to go first.
    ASSERT_TRUE(db->run("DELETE FROM meetings"));
    // The title holds none of the terms. One that did would bring up the passage whatever its text
    // says, as the next test shows.
    meeting("m1", "Weekly", kMarch);
    passage("m1", "s1", kMarch, c.text);
    auto got = answer_meetings_mention(c.question);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->find("source s1") != std::string::npos, c.found) << *got;
  }
}

TEST_F(Mentions, RepeatedTermsCountAndATitleThatHoldsEveryTermScoresEveryPassage) {
  meeting("m1", "Weekly", kMarch);
  passage("m1", "plan", kMarch + 2000, "the plan");
  passage("m1", "budget", kMarch + 1000, "the budget");
  // "budget" was asked twice and scores 2, "plan" scores 1. The plan passage is newer, so by time
  // alone it would come first.
  const auto counted = lines(*answer_meetings_mention("budget budget plan"));
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_NE(counted[0].find("source budget"), std::string::npos) << "a term asked twice scores twice";

  // Neither passage holds "review"; both are listed because the title does. Their scores are
  // equal, so the newer b comes first.
  meeting("m2", "Budget review", kMay);
  passage("m2", "a", kMay + 1000, "nothing here");
  passage("m2", "b", kMay + 2000, "or here");
  const auto titled = lines(*answer_meetings_mention("review"));
  ASSERT_EQ(titled.size(), 2u);
  EXPECT_NE(titled[0].find("source b"), std::string::npos) << titled[0];
  EXPECT_NE(titled[1].find("source a"), std::string::npos) << titled[1];
}

TEST_F(Mentions, AnExcerptWhoseTimeCannotBeWrittenFailsTheLookupWhenReached) {
  constexpr std::int64_t kYear10000 = 253'402'300'800'000;
  meeting("m1", "Weekly", kMarch);
  passage("m1", "s1", kMarch + 1000, "budget plan");
  passage("m1", "s2", kMarch + 2000, "budget plan");
  // It holds one of the two terms and so ranks below s1 and s2, which already fill the two lines
  // of the meeting.
  passage("m1", "s3", kYear10000, "budget");
  // s3 ranks third of its meeting, yet the writer forms its time before it counts lines.
  auto failed = answer_meetings_mention("budget plan");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message.starts_with("Meeting notes could not be saved or read: ")) << failed.error().message;
  // A passage of a meeting that is not stored is no excerpt.
  ASSERT_TRUE(db->run("DELETE FROM meeting_segments WHERE segment_id = 's3'"));
  // Foreign keys are checked per connection, so switching them off here lets this one insert a
  // passage whose meeting does not exist.
  ASSERT_TRUE(db->exec("PRAGMA foreign_keys = OFF"));
  // Newer than the others and holding both terms, it would rank first if it counted.
  passage("ghost", "g1", kMay, "budget plan budget");
  EXPECT_EQ(lines(*answer_meetings_mention("budget plan")).size(), 2u);
  EXPECT_EQ(answer_meetings_mention("budget plan")->find("ghost"), std::string::npos);
}

TEST(MentionLowerCase, CharacterByCharacterAgreesWithToLower) {
  // Every code point but the surrogates, in runs that mix with ASCII capitals.
  std::string out;
  // Blocks of 256 code points keep a failure easy to place, as the block start is printed. In a
  // block made up of surrogates the text stays empty, and that must succeed with an empty result.
  for (UChar32 from = 0; from <= 0x10FFFF; from += 256) {
    std::string text;
    for (UChar32 c = from; c < from + 256 && c <= 0x10FFFF; ++c) {
      // Surrogates have no valid UTF-8 form. U+0130 lowers to two characters and U+03A3 by its
      // neighbours, so lowering one character at a time cannot handle them; the last check here
      // expects them to be refused.
      if ((c >= 0xD800 && c <= 0xDFFF) || c == 0x130 || c == 0x3A3) continue;
      std::uint8_t encoded[U8_MAX_LENGTH];
      std::int32_t length = 0;
      [[maybe_unused]] UBool error = false;
      // The macro moves length past the bytes it writes. U8_MAX_LENGTH is enough room for any code
      // point.
      U8_APPEND(encoded, length, U8_MAX_LENGTH, c, error);
      text.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
      // A capital after every character makes each one a neighbour of ASCII, so a fast path for
      // ASCII would have to switch back and forth all the time.
      text += 'Q';
    }
    // out is used again for every block, so the call has to replace what the last one left there
    // and not append to it.
    ASSERT_TRUE(lower_by_character(text, out)) << from;
    ASSERT_EQ(out, to_lower(text)) << from;
  }
  // The four refusals: İ, Σ, a byte that is never valid in UTF-8, and a surrogate written as three
  // bytes.
  for (std::string text : {"İstanbul", "ΟΔΥΣΣΕΥΣ", "budget \xff", "\xed\xa0\x80"}) EXPECT_FALSE(lower_by_character(text, out)) << text;
}

TEST_F(Mentions, EngineAndProgramTimesAgree) {
  // The values sit where two ways of working it out could part: a fraction to drop, times before
  // 1970, where dividing rounds the other way unless care is taken, and the first and last moments
  // of the years 0000 to 9999.
  for (std::int64_t ms : {std::int64_t{0}, std::int64_t{1'714'571'110'999}, std::int64_t{-1}, std::int64_t{-1'500},
                          std::int64_t{-86'400'000}, std::int64_t{253'402'300'799'999}, std::int64_t{-62'167'219'200'000}}) {
    auto engine = format_meeting_time(*db, ms);
    ASSERT_TRUE(engine.ok()) << ms;
    EXPECT_EQ(meeting_time_text(ms), *engine) << ms;
  }
  // One millisecond after the last accepted value, and both refuse it.
  EXPECT_FALSE(meeting_time_text(253'402'300'800'000));
  EXPECT_FALSE(format_meeting_time(*db, 253'402'300'800'000).ok());
}

// Sets just the title, the note and the segments; everything else in the record stays at its
// default.
MeetingRecord record(std::vector<Json> segments, std::string note = "") {
  MeetingRecord m;
  m.title = "T";
  m.note = std::move(note);
  for (auto& s : segments) m.segments.push_back(OrderedJson(s));
  return m;
}
Json seg(std::string id, std::string text, bool final = true, std::string source = "mic") {
  return Json{{"id", id}, {"source", source}, {"text", text}, {"final", final}, {"speakerIds", Json::array()},
              {"speakerName", ""}};
}

TEST(QuestionTranscript, FinalPassagesUpToTheLimitThenTheNote) {
  // The text is trimmed, the passage that is not final is left out, "mic" is written as Microphone
  // and "system" as Computer. The note is cut from 10,000 characters to 8,000.
  EXPECT_EQ(meeting_question_transcript(record({seg("a", "  hi  "), seg("b", "x", false), seg("c", "bye", true, "system")},
                                               std::string(10'000, 'n'))),
            "[a] Microphone: hi\n[c] Computer: bye\n\nUser note (written by the user, not a transcript passage):\n" +
                std::string(8'000, 'n') + "\n");
  // One passage is blank and the other not final. With no usable passage the result is empty, and
  // the note alone does not count as material.
  EXPECT_EQ(meeting_question_transcript(record({seg("a", "   "), seg("b", "x", false)}, "a long note")), "");
  // Lines of exactly 60,000 characters in all stay; one more drops that line and all later.
  const std::string prefix = "[a] Microphone: \n";
  // The prefix has 17 characters with its line break, so 59,983 fill the line to exactly 60,000.
  const std::string fill(60'000 - prefix.size(), 'w');
  EXPECT_EQ(utf8_length(meeting_question_transcript(record({seg("a", fill)}))), 60'000u);
  // The first line is one character too long and is dropped whole. "short" would still fit but is
  // left out as well, since the transcript stops at the first line that does not.
  EXPECT_EQ(meeting_question_transcript(record({seg("a", fill + "w"), seg("b", "short")})), "");
}

TEST(QuestionProgram, AQuestionAboutASavedMeetingIsAnsweredFromItsTranscript) {
  test::FakeProvider peer;
  // The reply has blanks around it, so the answer below also shows that they are trimmed.
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("  It is due [s1]. "); });
  test::ProgramHome home;
  {
    // Settings and meeting have to be in place before the program starts, and the provider has to
    // exist before them because its address goes into the settings.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    settings::Settings s = settings::load_settings();
    s.chat_provider = "custom";
    s.custom_base_url = peer.base_url() + "/v1";
    s.custom_model = "scripted-model";
    s.custom_dialect = settings::Dialect::openai;
    // The interface language decides the language asked for in the system message, checked below
    // as Portuguese (Brazil).
    s.app_language = "pt-BR";
    ASSERT_TRUE(settings::write_settings(s));
    auto db = open_meetings_db();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->run("INSERT INTO meetings (id, title, note, started_at, ended_at, updated_at, revision) "
                        "VALUES ('m1', 'Budget', 'my note', 1, 2, 3, 1)"));
    ASSERT_TRUE(db->run("INSERT INTO meeting_segments (meeting_id, segment_id, source, started_at, ended_at, text, translation, "
                        "translated_source, translated_language) VALUES ('m1', 's1', 'mic', 1, 2, 'due friday', '', '', '')"));
  }
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings_window = program.connect("settings");
  auto window = program.connect("transcript");
  ASSERT_TRUE(settings_window && window);
  // The key goes in through the settings window of the running program, before the question that
  // needs the provider.
  ASSERT_TRUE(test::store_gateway_key(*settings_window));
  // The id is unknown as well, so this shows that the question is checked before the meeting is
  // looked up. 2,001 characters is one over the limit.
  EXPECT_EQ(window->call("meeting_ask", {{"id", "gone"}, {"question", std::string(2'001, 'q')}})["error"],
            "Ask a question of up to 2,000 characters.");
  EXPECT_EQ(window->call("meeting_ask", {{"id", "gone"}, {"question", "when?"}})["error"], "This saved meeting no longer exists.");
  const Json answer = window->call("meeting_ask", {{"id", "m1"}, {"question", "  when is it due?  "}}, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"], "It is due [s1].") << "the model call's reply";
  // One request in all: the two refused questions never reached the provider.
  ASSERT_EQ(peer.requests().size(), 1u);
  const Json body = Json::parse(peer.requests()[0].body);
  std::string system, user;
  // Sorts the messages by role: "system" goes into one string and anything else into the other,
  // where a later message would replace an earlier one.
  for (const auto& m : body["messages"]) (m["role"] == "system" ? system : user) = m["content"].get<std::string>();
  EXPECT_TRUE(system.starts_with("You answer questions about one meeting")) << system;
  EXPECT_NE(system.find("Portuguese (Brazil)"), std::string::npos) << system;
  // The passage carries its id, which is what lets the reply refer to [s1]. The note is marked as
  // the user's own, and the question comes last, without its outer blanks.
  EXPECT_EQ(user, "Meeting: Budget\n\n[s1] Microphone: due friday\n\nUser note (written by the user, not a transcript "
                  "passage):\nmy note\n\nQuestion: when is it due?");
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv::meetings
