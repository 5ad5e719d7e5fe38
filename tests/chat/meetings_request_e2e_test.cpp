// An @meetings request through the real quonvelli binary: with no meeting saved and none
// being listened to, the companion answers at once that nothing was found, without a model;
// a saved meeting's passages reach the turn, and when the model fails on them the person
// still gets an answer from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/sqlite.h"

#include "app/core/json.h"
#include "app/meetings/meeting_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Starts the program on the loopback gateway and sends Quon `query`; `answered` holds its answer.
void ask_quon(const test::ProgramHome& home, const test::FakeProvider& peer, const std::string& query,
              test::GatewayProgram& keyed, Json& answered) {
  // The home is pointed at the fake provider before the program starts on it, so every query sent
  // below meets that provider's scripted replies.
  test::point_quon_at_gateway(home, peer.base_url());
  keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  // A failed ASSERT in a helper only returns from the helper, so tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well. `keyed` and `answered` are out-parameters because
  // such a helper has to return void.
  ASSERT_TRUE(keyed.island);
  const long long send =
      keyed.island->send("chat_send", {{"query", query}, {"context", nullptr}, {"companionId", "quon"}});
  // send() gives the number of the request, and answer() waits up to 60 seconds for the reply to
  // that number.
  answered = keyed.island->answer(send, 60s);
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
}

// Saved meetings in the home's store: `meeting_rows` and `segment_rows` are the statements
// that add their rows.
void save_meetings(const test::ProgramHome& home, const char* meeting_rows, const char* segment_rows) {
  // The store is opened from the test's own process, so APPDATA has to lead to this home's data
  // folder while open_meetings_db() runs. Callers do this before they start the program, which
  // then finds the rows already there.
  test::ScopedEnv appdata("APPDATA", home.data().string());
  auto db = meetings::open_meetings_db();
  ASSERT_TRUE(db.ok()) << db.error().message;
  // Meetings go in first because each segment row names its meeting by `meeting_id`.
  ASSERT_TRUE(db->run(meeting_rows));
  ASSERT_TRUE(db->run(segment_rows));
}

// One meeting with one passage, the smallest store that can be quoted. "send it friday" shares no
// word with "when is the budget due?"; only the title "Budget" does. The start time 0 is what the
// quoted line shows as 1970-01-01 00:00:00 UTC.
void save_budget_meeting(const test::ProgramHome& home) {
  save_meetings(home,
                "INSERT INTO meetings (id, title, note, started_at, ended_at, updated_at, revision) "
                "VALUES ('m1', 'Budget', '', 0, 1, 2, 1)",
                "INSERT INTO meeting_segments (meeting_id, segment_id, source, started_at, ended_at, text, translation, "
                "translated_source, translated_language) VALUES ('m1', 's7', 'mic', 0, 1, 'send it friday', '', '', '')");
}

// The home gets no meeting at all, so the fixed sentence has to come from the program itself. The
// scripted provider would answer "A title", which could not pass for that sentence.
TEST(MeetingsRequestEndToEnd, AMeetingsRequestWithNothingToQuoteIsAnsweredWithoutAModel) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("A title"); });
  test::ProgramHome home;
  test::GatewayProgram keyed;
  Json answered;
  ASSERT_NO_FATAL_FAILURE(ask_quon(home, peer, "@meetings what did we decide?", keyed, answered));
  // The interface speaks Portuguese until the person picks another language.
  EXPECT_EQ(answered["ok"]["text"],
            "Ainda não encontrei trechos de reunião para responder. Comece uma transcrição ou escolha uma reunião "
            "salva.");
  // Requests for other purposes may still reach the provider, so the test does not demand an empty
  // list. It only demands that none of them carries the meeting memory text.
  for (const auto& r : peer.requests()) EXPECT_EQ(r.body.find("meeting memory"), std::string::npos) << r.body;
  EXPECT_EQ(keyed.program->stop(), 0);
}

// Checks both ends of the path: the model's reply comes back unchanged as the answer, and the
// request that produced it held the passage with its title, ids and time.
TEST(MeetingsRequestEndToEnd, ASavedMeetingsPassagesReachTheCompanionsTurn) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("It is due Friday."); });
  test::ProgramHome home;
  ASSERT_NO_FATAL_FAILURE(save_budget_meeting(home));
  test::GatewayProgram keyed;
  Json answered;
  ASSERT_NO_FATAL_FAILURE(ask_quon(home, peer, "@meetings when is the budget due?", keyed, answered));
  EXPECT_EQ(answered["ok"]["text"], "It is due Friday.");
  bool quoted = false;
  // The search runs over the raw JSON body, where the quotes around the title are escaped, so the
  // literal spells a backslash before each quote. One request holding the line is enough,
  // whichever position it has in the list.
  for (const auto& r : peer.requests())
    quoted = quoted || r.body.find("- Meeting \\\"Budget\\\" (id m1, source s7, time 1970-01-01 00:00:00 UTC): send it friday") !=
                           std::string::npos;
  EXPECT_TRUE(quoted) << "the saved meeting's passage is in the turn";
  EXPECT_EQ(keyed.program->stop(), 0);
}

// A superscript or a fraction belongs to the word it stands in, and a speaker number that is
// not a 32-bit one is no speaker at all.
TEST(MeetingsRequestEndToEnd, WordsWithEveryKindOfNumberAndOnlyReadableSpeakersReachTheTurn) {
  // Two meetings separate the two rules. The first has speaker 4294967296, one more than the
  // largest unsigned 32-bit number, and must be quoted without a speaker. The second has
  // 4294967295, the largest one that fits, and must be quoted with it. The second also shares only
  // the word with the superscript with the question, so it is found only if that word is searched.
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Noted."); });
  test::ProgramHome home;
  ASSERT_NO_FATAL_FAILURE(save_meetings(
      home,
      "INSERT INTO meetings (id, title, note, started_at, ended_at, updated_at, revision) "
      "VALUES ('m1', 'Budget', '', 0, 1, 2, 1), ('m2', 'Review', '', 0, 1, 3, 1)",
      "INSERT INTO meeting_segments (meeting_id, segment_id, source, started_at, ended_at, text, translation, "
      "translated_source, translated_language, speaker_ids, speaker_name) VALUES "
      "('m1', 's1', 'mic', 0, 1, 'the x\u00b2y part is due friday', '', '', '', '[4294967296]', ''), "
      "('m2', 's2', 'mic', 0, 1, 'look at x\u00b2y', '', '', '', '[4294967295]', '')"));
  test::GatewayProgram keyed;
  Json answered;
  ASSERT_NO_FATAL_FAILURE(ask_quon(home, peer, "@meetings when is x\u00b2y due?", keyed, answered));
  std::string bodies;
  // Each body is parsed and dumped again so that the superscript has one spelling, whether the
  // program sent it as raw UTF-8 or as an escape. Parsing with exceptions off keeps a body that is
  // not JSON from ending the test here.
  for (const auto& r : peer.requests()) bodies += Json::parse(r.body, nullptr, false).dump() + "\n";
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"an unreadable speaker number names no speaker",
       "- Meeting \"Budget\" (id m1, source s1, time 1970-01-01 00:00:00 UTC): the x\u00b2y part is due friday"},
      {"a word with a superscript is searched whole",
       "- Meeting \"Review\" (id m2, source s2, time 1970-01-01 00:00:00 UTC): Speaker 4294967295: look at x\u00b2y"},
  };
  for (const auto& c : cases) {
    // Dumping the expected line as a JSON string escapes it just as the bodies are escaped, so
    // Meeting "Budget" gains a backslash before each quote. The substr() drops the first and last
    // character, the quotes around the whole string, because in a body the line stands inside a
    // longer text.
    const std::string quoted = Json(c.line).dump();
    EXPECT_NE(bodies.find(quoted.substr(1, quoted.size() - 2)), std::string::npos) << c.name << "\n" << bodies;
  }
  EXPECT_EQ(keyed.program->stop(), 0);
}

// A year and month written with many leading zeros in the month still narrow the excerpts.
TEST(MeetingsRequestEndToEnd, AMonthWithLeadingZerosNarrowsTheExcerptsToIt) {
  // Both meetings have the same title, and both passages hold the word "budget", so words alone
  // would bring in both. Their starts are 2678400000 ms apart, the 31 days of March, which leaves
  // the month in the query as the only thing that can tell them apart.
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Noted."); });
  test::ProgramHome home;
  // 2024-03-01 and 2024-04-01, both at midnight UTC.
  ASSERT_NO_FATAL_FAILURE(save_meetings(
      home,
      "INSERT INTO meetings (id, title, note, started_at, ended_at, updated_at, revision) VALUES "
      "('march', 'Planning', '', 1709251200000, 1709251201000, 2, 1), "
      "('april', 'Planning', '', 1711929600000, 1711929601000, 3, 1)",
      "INSERT INTO meeting_segments (meeting_id, segment_id, source, started_at, ended_at, text, translation, "
      "translated_source, translated_language) VALUES "
      "('march', 's1', 'mic', 1709251200000, 1709251201000, 'budget in march', '', '', ''), "
      "('april', 's2', 'mic', 1711929600000, 1711929601000, 'budget in april', '', '', '')"));
  test::GatewayProgram keyed;
  Json answered;
  // The month has ten digits, and its value is still 3, so March 2024 is kept and April is left
  // out.
  ASSERT_NO_FATAL_FAILURE(ask_quon(home, peer, "@meetings budget 2024-0000000003", keyed, answered));
  std::string bodies;
  for (const auto& r : peer.requests()) bodies += r.body + "\n";
  // The searched text begins after the title, which avoids its escaped quotes. Finding the March
  // line also gives the next check its meaning, since April would be missing from an empty turn
  // too.
  EXPECT_NE(bodies.find("(id march, source s1, time 2024-03-01 00:00:00 UTC): budget in march"), std::string::npos)
      << bodies;
  EXPECT_EQ(bodies.find("budget in april"), std::string::npos) << bodies;
  EXPECT_EQ(keyed.program->stop(), 0);
}


// The texts of the companion's stored thread, each with its private mark.
std::vector<std::pair<std::string, bool>> stored_texts(const test::ProgramHome& home) {
  // Pairs come in `seq` order, so the first is the oldest message. A failed open, a failed prepare
  // and a thread without rows all give an empty list.
  std::vector<std::pair<std::string, bool>> out;
  // Read-only, because the tests call this while the program is still running on the same store.
  auto db = Db::open(home.memory_db(), DbOptions{.read_only = true});
  if (!db) return out;
  auto st = db->prepare("SELECT message FROM messages WHERE provider='quon:conversation' ORDER BY seq");
  if (!st) return out;
  while (true) {
    auto row = st->step();
    // Ends the loop both on an error and after the last row.
    if (!row || !*row) break;
    const Json m = Json::parse(st->text(0), nullptr, false);
    // Messages whose content is not plain text are skipped, so the sizes that tests compare count
    // text messages only.
    if (!m.is_object() || !m["content"].is_string()) continue;
    // A message without the mark counts as not private.
    out.emplace_back(m["content"].get<std::string>(), m.value("quonvelli_private", false));
  }
  return out;
}

// A conversation's active goal rides with its plain messages and never with a meetings request,
// whose turn is about the meetings alone.
TEST(MeetingsRequestEndToEnd, TheConversationsGoalStaysOutOfAMeetingsRequest) {
  // A string that occurs nowhere else in the test, so finding it in a body can only mean that the
  // goal was sent.
  constexpr std::string_view kObjective = "ZEBRA-OBJECTIVE-42";
  struct Case {
    std::string query;
    bool goal_sent;
  };
  // The two questions differ only in the "@meetings" prefix and the capital letter, and each runs
  // in a new home with the same saved meeting and goal. The plain one shows that the goal does
  // travel, without which its absence from the other would prove nothing.
  for (const Case& c : {Case{"@meetings when is the budget due?", false}, Case{"When is the budget due?", true}}) {
    SCOPED_TRACE(c.query);
    test::FakeProvider peer;
    peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Friday."); });
    test::ProgramHome home;
    save_budget_meeting(home);
    test::point_quon_at_gateway(home, peer.base_url());
    auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
    ASSERT_TRUE(keyed.island);
    ASSERT_TRUE(keyed.island->call("chat_conversation_new", {{"companionId", "quon"}, {"provider", "custom"}})
                    .contains("ok"));
    // Started for the same companion and provider as the conversation made just above, so the goal
    // has that conversation to belong to.
    const Json goal = keyed.island->call("goal_action", {{"companionId", "quon"}, {"provider", "custom"},
                                                         {"action", "start"}, {"objective", kObjective},
                                                         {"verification", nullptr}});
    ASSERT_TRUE(goal.contains("ok")) << goal.dump();
    // Counted after the goal is started, so that a request sent during the setup, which may hold
    // the objective, is not taken for the turn under test.
    const std::size_t before = peer.requests().size();
    const Json answered = keyed.island->call("chat_send", test::quon_chat_send_args(c.query), 60s);
    ASSERT_TRUE(answered.contains("ok")) << answered.dump();
    const auto requests = peer.requests();
    std::string turn;
    // The loop ends at the first body with the turn's framing text; later requests are not looked
    // at.
    for (std::size_t i = before; i < requests.size() && turn.empty(); ++i)
      if (requests[i].body.find("Context for this companion and turn:") != std::string::npos) turn = requests[i].body;
    ASSERT_FALSE(turn.empty()) << "the companion's turn reached the provider";
    EXPECT_EQ(turn.find(kObjective) != std::string::npos, c.goal_sent) << turn;
    // For the meetings request the passage must be there, so the goal is missing from a turn that
    // really carries its meeting.
    if (!c.goal_sent) {
      EXPECT_NE(turn.find("send it friday"), std::string::npos) << turn;
    }
    EXPECT_EQ(keyed.program->stop(), 0);
  }
}

// The fixed opening of the answer built from the records. The quoted passages follow it, so the
// test compares it as a prefix.
constexpr std::string_view kRecordsLead =
    "The model could not complete this request. Here are the matching saved meeting records from this device; this is "
    "source material, not an AI summary:\n";

// Each case scripts two answers, one for the companion's turn and one for the direct generation. A
// blank turn leads to the generation, and a blank generation leads to the saved records. An error
// 400 on the turn takes neither step: it is reported as an error, and neither question nor reply
// is stored.
TEST(MeetingsRequestEndToEnd, AModelThatFailsOnAMeetingsRequestFallsBackToOneGenerationThenTheRecords) {
  constexpr std::string_view kQuestion = "@meetings when is the budget due?";
  struct Case {
    std::string name;
    test::FakeReply turn;                       // the answer to the companion's turn
    std::optional<test::FakeReply> generation;  // the answer to the one direct generation, if asked
    std::string reply;                          // "": the records' sentence; else the reply, or with `error`
    // When set, `reply` is looked for inside the answer's `error` text instead of being compared
    // with `ok.text`.
    bool error = false;
    // Whether the question and its reply must both be in the thread afterwards.
    bool stored = true;
  };
  const std::vector<Case> cases = {
      {.name = "the generation answers", .turn = test::FakeProvider::chat_completion(""),
       .generation = test::FakeProvider::chat_completion("The budget is due Friday."),
       .reply = "The budget is due Friday."},
      {.name = "the generation gives no text either", .turn = test::FakeProvider::chat_completion(""),
       .generation = test::FakeProvider::chat_completion("")},
      {.name = "another failure stands", .turn = test::FakeProvider::error(400, "The model refused this request."),
       .reply = "The model refused this request.", .error = true, .stored = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeProvider peer;
    std::vector<std::string> asked;
    // Guards `asked`, which the provider's handler writes while the test waits and the test reads
    // at the end.
    std::mutex mu;
    peer.set_handler([&](const test::RecordedRequest& request) {
      // The turn's system text frames the companion's part; the generation sends that part alone.
      const bool turn = request.body.find("Context for this companion and turn:") != std::string::npos;
      std::lock_guard lock(mu);
      asked.push_back(turn ? "turn" : "generation");
      // With no generation scripted, a request for one would still get the turn's answer, but it
      // is already noted in `asked`, so the check at the end reports it.
      if (turn || !c.generation) return test::FakeProvider::as_asked(request, c.turn);
      return *c.generation;
    });
    test::ProgramHome home;
    save_budget_meeting(home);
    test::point_quon_at_gateway(home, peer.base_url());
    auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
    ASSERT_TRUE(keyed.island);
    const Json answered = keyed.island->call("chat_send", test::quon_chat_send_args(std::string(kQuestion)), 60s);
    const std::string records = std::string(kRecordsLead);
    if (c.error) {
      EXPECT_NE(answered.value("error", "").find(c.reply), std::string::npos) << answered.dump();
    } else {
      ASSERT_TRUE(answered.contains("ok")) << answered.dump();
      const std::string text = answered["ok"]["text"];
      // An empty `reply` stands for the records: the lead text first, then the passage with its
      // source id.
      if (c.reply.empty()) {
        EXPECT_TRUE(text.starts_with(records)) << text;
        EXPECT_NE(text.find("source s7"), std::string::npos) << text;
        EXPECT_NE(text.find("send it friday"), std::string::npos) << text;
      } else {
        EXPECT_EQ(text, c.reply);
      }
      const auto stored = stored_texts(home);
      // Exactly the question, with its "@meetings" prefix kept, and the reply the person saw. Both
      // are marked private, whether a generation or the records gave the reply.
      ASSERT_EQ(stored.size(), 2u);
      EXPECT_EQ(stored[0], std::make_pair(std::string(kQuestion), true));
      EXPECT_EQ(stored[1], std::make_pair(text, true));
    }
    if (!c.stored) {
      EXPECT_TRUE(stored_texts(home).empty());
    }
    {
      std::lock_guard lock(mu);
      // A generation must have been asked for exactly in the cases that script one, so the refused
      // turn must not lead to another model call.
      const bool generated = std::find(asked.begin(), asked.end(), "generation") != asked.end();
      EXPECT_EQ(generated, c.generation.has_value());
    }
    EXPECT_EQ(keyed.program->stop(), 0);
  }
}

// The blank turn sends the program into its fallback, where the provider holds the generation
// back. The stop then arrives over the second connection while the first still waits for its
// answer.
TEST(MeetingsRequestEndToEnd, AStopDuringTheFallbackGenerationEndsItAndStoresNothing) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("Context for this companion and turn:") != std::string::npos)
      return test::FakeProvider::as_asked(request, test::FakeProvider::chat_completion(""));
    auto late = test::FakeProvider::chat_completion("too late");
    // Longer than the 10 seconds the answer is given below, so an answer that waited for this
    // reply would miss its limit.
    late.stall_before_head = 20s;
    return late;
  });
  test::ProgramHome home;
  save_budget_meeting(home);
  test::point_quon_at_gateway(home, peer.base_url());
  auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
  ASSERT_TRUE(keyed.island && keyed.workspace);
  // Uses send() rather than call(), because the test has to act while this request is still open.
  const long long id = keyed.island->send("chat_send", test::quon_chat_send_args("@meetings when is the budget due?"));
  // The turn's streamed call and its whole one, then the generation.
  ASSERT_TRUE(test::eventually(
      [&] {
        // A body without the turn's framing text is the generation. Waiting for it makes sure that
        // the stop lands in the fallback and not in the turn before it.
        for (const auto& r : peer.requests())
          if (r.body.find("Context for this companion and turn:") == std::string::npos) return true;
        return false;
      },
      30s));
  ASSERT_TRUE(keyed.workspace->call("chat_stop", {{"reason", nullptr}}).contains("ok"));
  const Json answered = keyed.island->answer(id, 10s);
  ASSERT_TRUE(answered.contains("ok")) << answered.dump();
  EXPECT_EQ(answered["ok"]["text"], "Stopped by the user.");
  // Not even the question is kept, unlike in the fallback cases that end with an answer.
  EXPECT_TRUE(stored_texts(home).empty());
  EXPECT_EQ(keyed.program->stop(), 0);
}

}  // namespace
}  // namespace qv
