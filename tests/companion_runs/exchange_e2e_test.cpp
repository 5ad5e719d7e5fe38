// Companion exchanges, drafting, the mention picker and the sign-in window's request, driven
// through the real quonvelli binary over the IPC against a scripted loopback provider.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/checkbacks/record.h"
#include "app/companions/companions.h"
#include "app/core/clock.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "app/routines/store.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeProvider;
using test::FakeReply;

// The scripted provider tells the steps of an exchange apart by these phrases from the program's
// prompts: opening, answer, conclusion and correction. They must match the wording the program
// sends, or a step falls through to the handler's last reply.
constexpr std::string_view kOpening = "State your view and one focused question";
constexpr std::string_view kAnswer = "Give your own view and respond directly";
constexpr std::string_view kConclusion = "Give the final conclusion for the user";
constexpr std::string_view kCorrection = "may have a correction";

// Searches the raw request body, which is JSON: a newline in a prompt stands there as a backslash
// and an n, so the texts looked for spell it "\\n".
bool has(const test::RecordedRequest& r, std::string_view text) { return r.body.find(text) != std::string::npos; }

// A second companion on the same gateway; its id.
std::string add_companion(const test::ProgramHome& home, const std::string& name) {
  // The store is opened in this process and not in the started program, so both variables point
  // into the test's home for as long as this function runs.
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  companions::CompanionSettings cs;
  cs.chat_provider = "custom";
  companions::Companion c;
  c.name = name;
  c.color = "#112233";
  c.theme = "fern";
  c.instructions = "Likes coffee.";
  c.provider = "custom";
  c.model = "scripted-model";
  auto saved = companions::save_companion(companions::CompanionsStore(), c, cs);
  EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().message);
  // A failed save is reported but does not end the test here; the empty ID lets the caller's own
  // assert do that.
  return saved.ok() ? saved->id : std::string();
}

fs::path companions_db(const test::ProgramHome& home) { return home.data() / "Quonvelli" / "companions.db"; }

// Gives the first column of each row as text, with SQL NULL as "null". A file that does not open
// or a statement that does not compile gives an empty list, just as a query without rows does, so
// an expected row is what shows that the read worked.
std::vector<std::string> column(const fs::path& file, const std::string& sql) {
  std::vector<std::string> out;
  auto db = Db::open(file, DbOptions{.read_only = true});
  if (!db) return out;
  auto st = db->prepare(sql);
  if (!st) return out;
  while (true) {
    // The step yields an error or a flag for whether there is a row; either an error or the end
    // closes the loop.
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(st->is_null(0) ? "null" : st->text(0));
  }
  return out;
}

// The stored messages of a thread, in order.
std::vector<Json> thread_rows(const test::ProgramHome& home, const std::string& thread) {
  std::vector<Json> out;
  auto db = Db::open(home.memory_db(), DbOptions{.read_only = true});
  if (!db) return out;
  // The provider column holds the thread's key, such as "quon:conversation", and seq gives the
  // order in which rows were added.
  auto st = db->prepare("SELECT message FROM messages WHERE provider=?1 ORDER BY seq");
  if (!st) return out;
  st->bind(1, thread);
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(Json::parse(st->text(0), nullptr, false));
  }
  return out;
}

// OrderedJson keeps the keys as they were written, so a comparison with this list also checks
// their order.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Events of one name seen on `client` until `until` holds for one of them or time runs out.
std::vector<Json> events_until(test::WsClient& client, std::string_view name,
                               const std::function<bool(const Json&)>& until, std::chrono::seconds limit = 30s) {
  std::vector<Json> seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting one second at a time lets the deadline be looked at while nothing arrives; the
    // function can overrun its limit by about that second.
    auto event = client.next_event(1s);
    // Events of other names are taken from the client and dropped, so a later search on the same
    // client cannot find them. The matching event is the last one returned; when time ran out, the
    // last one does not match.
    if (!event || (*event)["event"] != name) continue;
    seen.push_back((*event)["payload"]);
    if (until((*event)["payload"])) break;
  }
  return seen;
}

// Holds the running program with the island's connection, which is there from the start. Any other
// window is opened with connect().
struct Started {
  test::GatewayProgram gateway;
  // A new connection of `window` to the started program.
  std::unique_ptr<test::WsClient> connect(std::string_view window) const { return gateway.program->connect(window); }
};

// The tests write the provider's address and any further companion into the home before this call,
// so the program finds them when it starts.
Started start(const test::ProgramHome& home) { return {test::start_with_gateway_key(home, "sk-loopback")}; }

// Follows one exchange through each place that shows it: the answer to the window, the provider's
// requests, the events, the companions' database and both chat threads. A deeper exchange and a
// set of refused ones come after it.
TEST(CompanionExchange, TwoCompanionsDiscussAndEveryTurnIsRecorded) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    // Quick-line requests are sorted out first, so they cannot be taken for a step of the
    // exchange.
    if (test::is_quick_line_request(r)) return test::FakeProvider::chat_completion("-");
    // The phrases are tried from the last step back to the first. Should a later request also
    // carry an earlier step's wording, it still gets the reply meant for its own step.
    if (has(r, kCorrection)) return FakeProvider::chat_completion("Status: done\nResult: no further change.");
    if (has(r, kConclusion)) return FakeProvider::chat_completion("**Conclusion**\nWe disagree: tea against coffee.");
    if (has(r, kAnswer))
      return FakeProvider::chat_completion("I prefer coffee.\nTo: user\nStatus: done\nResult: Coffee.\nEvidence: none");
    if (has(r, kOpening))
      return FakeProvider::chat_completion("My view: tea. What do you drink?\nStatus: partial\nResult: Tea.");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string bo = add_companion(home, "Bo");
  ASSERT_FALSE(bo.empty());
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island);
  auto workspace = started.connect("workspace");
  ASSERT_TRUE(workspace);

  // The blanks around the question are there to be trimmed: the stored row and the target's marker
  // hold "Tea or coffee?".
  const Json args = {{"originId", "quon"}, {"targetId", bo}, {"prompt", "  Tea or coffee?  "}};
  // The ordered form of the call keeps the answer's key order, which keys_of compares below.
  const OrderedJson answer = workspace->call_ordered("companion_converse", args, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const OrderedJson& turns = answer["ok"];
  // Asserted because the turns are indexed from here on.
  ASSERT_EQ(turns.size(), 3u) << turns.dump();
  EXPECT_EQ(keys_of(turns[0]), (std::vector<std::string>{"exchangeId", "originId", "speakerId", "speakerName", "step",
                                                         "text", "status", "replyTo", "kind", "evidence", "unblock"}));
  const std::string exchange_id = turns[0]["exchangeId"];
  EXPECT_TRUE(exchange_id.starts_with("exchange-")) << exchange_id;
  EXPECT_TRUE(exchange_id.ends_with("-0")) << "the run's first exchange: " << exchange_id;
  struct Expected {
    std::string speaker, text, status, kind;
  };
  // The text comes without its directive lines. "Status: partial" becomes the opening's status,
  // while the conclusion names none and counts as done. Its "**Conclusion**" heading is gone too,
  // and only this turn has the kind "synthesis".
  const std::vector<Expected> expected = {{"quon", "My view: tea. What do you drink?", "partial", "answer"},
                                          {bo, "I prefer coffee.", "done", "answer"},
                                          {"quon", "We disagree: tea against coffee.", "done", "synthesis"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(turns[i]["step"], i);
    EXPECT_EQ(turns[i]["originId"], "quon");
    EXPECT_EQ(turns[i]["speakerId"], expected[i].speaker) << i;
    EXPECT_EQ(turns[i]["text"], expected[i].text) << i;
    EXPECT_EQ(turns[i]["status"], expected[i].status) << i;
    EXPECT_EQ(turns[i]["kind"], expected[i].kind) << i;
    // "Evidence: none" is read as no evidence, and the answer's "To: user" leaves replyTo null.
    EXPECT_TRUE(turns[i]["evidence"].is_null() && turns[i]["replyTo"].is_null());
  }
  EXPECT_EQ(turns[1]["speakerName"], "Bo");

  // The answer's request quoted the opening as written, directive lines included; the
  // target had no conversation yet, so no block of its own.
  bool quoted = false;
  for (const auto& r : peer.requests())
    if (has(r, kAnswer)) {
      quoted = has(r, "My view: tea. What do you drink?\\nStatus: partial");
      EXPECT_FALSE(has(r, "Your own recent conversation"));
    }
  EXPECT_TRUE(quoted);

  // The island's client has kept the events that came during the call. Steps count from 0, so step
  // 2 is the last of three turns, and the size shows one event for each.
  auto events = events_until(*started.gateway.island, "companion-exchange-turn",
                             [](const Json& p) { return p["step"] == 2; });
  EXPECT_EQ(events.size(), 3u);

  EXPECT_EQ(column(companions_db(home), "SELECT status FROM exchanges"), (std::vector<std::string>{"complete"}));
  EXPECT_EQ(column(companions_db(home), "SELECT speaker_id FROM exchange_turns ORDER BY step"),
            (std::vector<std::string>{"quon", bo, "quon"}));
  // Compared with a turn in the answer, the stored meta says id for exchangeId and has neither
  // originId nor text.
  const auto meta = column(companions_db(home), "SELECT meta FROM exchange_turns WHERE step=2");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(keys_of(OrderedJson::parse(meta[0])), (std::vector<std::string>{"id", "step", "speakerId", "speakerName",
                                                                             "status", "replyTo", "kind", "evidence",
                                                                             "unblock"}));

  // The origin's conversation holds the question and the turns; the target keeps a marker.
  const auto origin = thread_rows(home, "quon:conversation");
  // One row for the question and one for each of the three turns.
  ASSERT_EQ(origin.size(), 4u);
  EXPECT_EQ(origin[0]["content"], "Tea or coffee?");
  // This flag tells the person's question of an exchange from an ordinary message.
  EXPECT_EQ(origin[0]["quonvelli_exchange_user"], true);
  EXPECT_EQ(origin[3]["quonvelli_exchange"]["kind"], "synthesis");
  const auto target = thread_rows(home, bo + ":conversation");
  ASSERT_EQ(target.size(), 1u);
  // One row stands for the whole exchange, with count 3 for its turns. Its content is told from
  // the target's side: Bo's own turn appears as "You".
  EXPECT_EQ(target[0]["quonvelli_peer"], (Json{{"kind", "thread"}, {"peerId", "quon"}, {"peerName", "Quon"}, {"count", 3}}));
  EXPECT_EQ(target[0]["content"],
            "The person asked Quon to talk with you about: Tea or coffee?\n\nQuon: My view: tea. What do you "
            "drink?\n\nYou: I prefer coffee.\n\nQuon (conclusion for the person): We disagree: tea against coffee.");
  // Working threads do not stay behind.
  EXPECT_TRUE(thread_rows(home, exchange_id + ":quon:custom").empty());

  // With "deep" the target corrects the conclusion.
  const Json deep = workspace->call("companion_converse",
                                    {{"originId", "quon"}, {"targetId", bo}, {"prompt", "Again?"}, {"deep", true}}, 60s);
  ASSERT_TRUE(deep.contains("ok")) << deep.dump();
  ASSERT_EQ(deep["ok"].size(), 4u);
  EXPECT_EQ(deep["ok"][3]["speakerId"], bo);
  // The correction consists of directive lines only. With no other text left, its Result line
  // becomes the text of the turn, whereas the opening's "Result: Tea." did not show up in the
  // text.
  EXPECT_EQ(deep["ok"][3]["text"], "no further change.");

  struct Refusal {
    std::string name;
    Json args;
    std::string error;
  };
  // The question is measured against 4000 characters, so 4001 is the shortest that is too long,
  // and one of blanks alone counts as empty. IDs are compared exactly: "QUON" is not the same
  // companion as "quon", and none is stored under it.
  const std::vector<Refusal> refusals = {
      {"same companion", {{"originId", bo}, {"targetId", bo}, {"prompt", "x"}}, "Choose another companion to discuss with."},
      {"blank question", {{"originId", "quon"}, {"targetId", bo}, {"prompt", "   "}}, "Ask a question of at most 4000 characters."},
      {"long question", {{"originId", "quon"}, {"targetId", bo}, {"prompt", std::string(4'001, 'q')}},
       "Ask a question of at most 4000 characters."},
      {"unknown companion", {{"originId", "quon"}, {"targetId", "nobody"}, {"prompt", "x"}}, "Companion no longer exists."},
      {"ids differ in case only", {{"originId", "quon"}, {"targetId", "QUON"}, {"prompt", "x"}}, "Companion no longer exists."},
  };
  for (const auto& r : refusals) {
    const Json refused = workspace->call("companion_converse", r.args, 20s);
    EXPECT_EQ(refused.value("error", ""), r.error) << r.name << ": " << refused.dump();
  }
  // The plain and the deep exchange are the two rows; a refused call leaves none.
  EXPECT_EQ(column(companions_db(home), "SELECT COUNT(*) FROM exchanges"), (std::vector<std::string>{"2"}));
}

// Ends one exchange by a stop and another by killing the program, both during the target's turn,
// then starts the program again on the same home to see what it makes of the second.
TEST(CompanionExchange, AStopEndsTheExchangeAndARestartMarksACutOffOneInterrupted) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (test::is_quick_line_request(r)) return test::FakeProvider::chat_completion("-");
    if (has(r, kAnswer)) {
      // The target is slow: only a stop or an exit ends its turn.
      FakeReply slow = FakeProvider::chat_completion("Too late.");
      // Far longer than the steps up to the stop or the kill should take, so the target's reply
      // does not arrive before them.
      slow.stall_before_head = 40s;
      return slow;
    }
    if (has(r, kOpening)) return FakeProvider::chat_completion("Opening view.\nStatus: done");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string bo = add_companion(home, "Bo");
  ASSERT_FALSE(bo.empty());
  const Json args = {{"originId", "quon"}, {"targetId", bo}, {"prompt", "Tea?"}};
  {
    // This block closes the first program's connections before the second one is started on the
    // same home.
    auto started = start(home);
    ASSERT_TRUE(started.gateway.island);
    auto workspace = started.connect("workspace");
    ASSERT_TRUE(workspace);
    // The call blocks until its exchange is over, so it runs on a thread of its own while the stop
    // goes out over the island's connection.
    auto answer = std::async(std::launch::async, [&] { return workspace->call("companion_converse", args, 60s); });
    auto opening = events_until(*started.gateway.island, "companion-exchange-turn",
                                [](const Json& p) { return p["step"] == 0; });
    ASSERT_FALSE(opening.empty());
    // The step 0 event only shows that the opening is done. The stop must fall within the target's
    // turn, so the test waits until the provider has that request. The count is looked at first
    // because back() needs a list that is not empty.
    ASSERT_TRUE(test::eventually([&] { return peer.request_count() > 0 && has(peer.requests().back(), kAnswer); }, 20s));
    const Json stopped = started.gateway.island->call("chat_stop", {{"reason", nullptr}});
    ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
    // The stopped exchange answers its caller with an error; get() also makes sure the thread is
    // done with the connection before the next call uses it.
    const Json refused = answer.get();
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    auto notice = events_until(*started.gateway.island, "companion-exchange-turn",
                               [](const Json& p) { return p["kind"] == "system"; });
    ASSERT_FALSE(notice.empty());
    EXPECT_EQ(notice.back()["text"], "Conversation stopped.");
    EXPECT_EQ(notice.back()["status"], "stopped");
    // The notice takes step 1, where the target's turn would have been, and its speaker is the
    // program and not a companion.
    EXPECT_EQ(notice.back()["step"], 1);
    EXPECT_EQ(notice.back()["speakerId"], "quonvelli");
    // The notice says "stopped" while the exchange's row says "interrupted", the same state that
    // the restart gives to the killed one.
    EXPECT_EQ(column(companions_db(home), "SELECT status FROM exchanges"), (std::vector<std::string>{"interrupted"}));
    EXPECT_EQ(column(companions_db(home), "SELECT speaker_id FROM exchange_turns ORDER BY step"),
              (std::vector<std::string>{"quon", "quonvelli"}));
    // The target never spoke: it keeps no marker.
    EXPECT_TRUE(thread_rows(home, bo + ":conversation").empty());

    // A second exchange is cut off by the program's end in the middle of the target's turn.
    auto cut = std::async(std::launch::async, [&] { return workspace->call("companion_converse", args, 30s); });
    // The first exchange's events were taken off this client by the searches above, so a step 0
    // seen now belongs to the second exchange.
    auto second = events_until(*started.gateway.island, "companion-exchange-turn",
                               [](const Json& p) { return p["step"] == 0; });
    ASSERT_FALSE(second.empty());
    // The row exists and says "running" while the exchange is under way. This is the state the
    // kill leaves in the database and the next start has to clear up.
    EXPECT_EQ(column(companions_db(home), "SELECT COUNT(*) FROM exchanges WHERE status='running'"),
              (std::vector<std::string>{"1"}));
    // SIGKILL cannot be caught, so the program gets no chance to record the end of the exchange.
    started.gateway.program->signal(SIGKILL);
    (void)started.gateway.program->wait(20s);
    (void)cut.get();
  }
  // The killed program left its shell.json behind.
  fs::remove(home.shell_json());
  auto again = start(home);
  ASSERT_TRUE(again.gateway.island);
  // One was set by the stop, the other by the new start, which no longer leaves it at "running".
  EXPECT_EQ(column(companions_db(home), "SELECT status FROM exchanges ORDER BY created_at, id"),
            (std::vector<std::string>{"interrupted", "interrupted"}));
  // The opening of the cut-off exchange is still recorded and still in the origin's chat.
  EXPECT_EQ(column(companions_db(home), "SELECT COUNT(*) FROM exchange_turns WHERE speaker_id='quon'"),
            (std::vector<std::string>{"2"}));
  // The opening has to reach the window as well as the tables, so the history is asked of the
  // restarted program.
  const Json history = again.gateway.island->call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}});
  EXPECT_NE(history.dump().find("Opening view."), std::string::npos) << history.dump();
}

// The chat store stops answering for the origin's active conversation: the exchange answers
// with the store's error before its run is announced or anything of it is written, and the
// next one, with the store back, is announced as usual.
TEST(CompanionExchange, AChatStoreThatDoesNotAnswerEndsTheExchangeBeforeItsRun) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (test::is_quick_line_request(r)) return test::FakeProvider::chat_completion("-");
    if (has(r, kOpening)) return FakeProvider::chat_completion("Opening view.\nStatus: done");
    // Every step after the opening gets the same closing reply, which is enough to carry the
    // exchange to its end.
    return FakeProvider::chat_completion("Agreed.\nStatus: done");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string bo = add_companion(home, "Bo");
  ASSERT_FALSE(bo.empty());
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island);
  auto workspace = started.connect("workspace");
  ASSERT_TRUE(workspace);

  // Bo's thread was never read, so nothing of the program remembers its active conversation.
  const auto schema = column(home.memory_db(), "SELECT sql FROM sqlite_master WHERE name='conversation_active'");
  // The table's own CREATE statement is kept from sqlite_master, so the same table can be put back
  // further down.
  ASSERT_EQ(schema.size(), 1u);
  // Each change opens a connection of its own and closes it on return, so the test holds none
  // while the program works. An assert in here leaves only the lambda, not the test.
  auto change = [&](const std::string& sql) {
    auto db = Db::open(home.memory_db());
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec(sql)) << sql;
  };
  // Without the table, looking up the active conversation fails with an error that names it, which
  // the check on the answer looks for.
  change("DROP TABLE conversation_active");
  const Json args = {{"originId", bo}, {"targetId", "quon"}, {"prompt", "Tea?"}};
  const Json refused = workspace->call("companion_converse", args, 30s);
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find("conversation_active"), std::string::npos) << refused.dump();
  // The call ended before the exchange's row was written and before the question was added to the
  // origin's thread.
  EXPECT_EQ(column(companions_db(home), "SELECT COUNT(*) FROM exchanges"), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(thread_rows(home, bo + ":conversation").empty());

  // The table returns without its rows, so the next exchange finds no active conversation and no
  // error either.
  change(schema[0]);
  const Json answer = workspace->call("companion_converse", args, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // What the island heard up to the new exchange's first turn: only that exchange's start.
  std::vector<Json> runs;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Read by hand because two kinds of event matter here, and events_until would drop the run
  // changes while looking for the turn.
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = started.gateway.island->next_event(1s);
    if (!event) continue;
    if ((*event)["event"] == "companion-exchange-turn") break;
    if ((*event)["event"] == "chat-run-changed") runs.push_back((*event)["payload"]);
  }
  // The refused call would have left a run change of its own ahead of this one, making two.
  ASSERT_EQ(runs.size(), 1u) << Json(runs).dump();
  EXPECT_EQ(runs[0]["companionId"], bo);
  EXPECT_EQ(runs[0]["running"], true);
}

// Covers requests that are tied to certain windows: the draft of a companion, the mention list and
// the sign-in request. A good draft is followed through in detail; the other outcomes are rows in
// a table.
TEST(CompanionWork, DraftingMentionsAndTheSignInRequestAnswerTheirWindows) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (test::is_quick_line_request(r)) return test::FakeProvider::chat_completion("-");
    // Tried before the description, because the request for "broken one" carries both texts. The
    // reply has braces but no JSON object in them, so a reader that merely looks for braces has to
    // fail on it too.
    if (has(r, "broken")) return FakeProvider::chat_completion("Sorry, { I cannot } do { that.");
    if (has(r, "<description>"))
      return FakeProvider::chat_completion(
          "```json\n{\"name\":\"Rae\",\"role\":\"Reads mail\",\"instructions\":\"Sort the inbox.\\nBe brief.\","
          "\"color\":\"#aabbcc\",\"tags\":[\"Mail Work\"]}\n```");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island);
  auto& island = *started.gateway.island;

  const OrderedJson draft =
      island.call_ordered("companion_draft", {{"templateId", "quon"}, {"description", "  Help me with my mail  "}}, 30s);
  ASSERT_TRUE(draft.contains("ok")) << draft.dump();
  // The code fence around the reply is taken off, the colour is written in capitals and "Mail
  // Work" becomes "mailwork". The scripted reply names neither expression, skin nor switches, yet
  // the draft has them all.
  EXPECT_EQ(draft["ok"].dump(),
            R"({"name":"Rae","role":"Reads mail","instructions":"Sort the inbox.\nBe brief.","expression":"surprised",)"
            R"("skin":"quon","color":"#AABBCC","codingTools":false,"mcpTools":true,"computerUse":false,"tags":["mailwork"]})");
  bool sent = false;
  for (const auto& r : peer.requests()) {
    // The description must stand trimmed between its tags, and the persona prompt must be in the
    // same request.
    if (!has(r, "<description>\\nHelp me with my mail\\n</description>") || !has(r, "You design one assistant persona"))
      continue;
    sent = true;
    // A draft is one plain model answer: up to 4,096 output tokens.
    const Json body = Json::parse(r.body);
    // Without the key the value is null, which fails the check with the body shown and throws
    // nothing.
    EXPECT_EQ(body.value("max_tokens", Json()), 4096) << r.body;
  }
  EXPECT_TRUE(sent);

  struct Case {
    std::string name;
    std::string window;
    std::string command;
    Json args;
    Json expected;  // {"ok": ...} or {"error": ...}
  };
  // The window decides before the command does its work: settings is turned away from mentions and
  // from the sign-in request, which the proper windows may ask for. " abc " is too short once
  // trimmed. An empty result is a success, either an empty array or null.
  const std::vector<Case> cases = {
      {"unreadable draft", "island", "companion_draft", {{"templateId", "quon"}, {"description", "broken one"}},
       {{"error", "The draft came back in a shape Quonvelli can't read. Try again."}}},
      {"short description", "island", "companion_draft", {{"templateId", "quon"}, {"description", " abc "}},
       {{"error", "Describe what the companion should help with."}}},
      {"unknown template", "island", "companion_draft", {{"templateId", "nobody"}, {"description", "mail help"}},
       {{"error", "Companion no longer exists."}}},
      {"mentions from settings", "settings", "chat_integration_mentions", {{"companionId", "quon"}},
       {{"error", "Only chat can browse mention metadata."}}},
      {"mentions from the island", "island", "chat_integration_mentions", {{"companionId", "quon"}},
       {{"ok", Json::array()}}},
      {"mentions of nobody", "workspace", "chat_integration_mentions", {{"companionId", "nobody"}},
       {{"error", "Companion no longer exists."}}},
      {"sign-in request from settings", "settings", "secure_login_current", Json::object(),
       {{"error", "Only the sign-in window can do this."}}},
      {"no sign-in request", "secure-login", "secure_login_current", Json::object(), {{"ok", nullptr}}},
      {"asked again", "secure-login", "secure_login_current", Json::object(), {{"ok", nullptr}}},
  };
  for (const auto& c : cases) {
    // The window's name is given on connecting, so each case needs a connection of its own.
    auto client = started.connect(c.window);
    ASSERT_TRUE(client) << c.name;
    Json answer = client->call(c.command, c.args, 30s);
    // The id belongs to the single call; without it the whole answer can be compared with the
    // expected one.
    answer.erase("id");
    EXPECT_EQ(answer, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Gives an empty string for a value that is not an object, a key that is absent or a value that is
// not text, so it can be used on any stored row.
std::string text_of(const Json& m, const char* key) {
  return m.is_object() && m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string();
}

// Looks through the request's tool list and does not search the body, since a tool's name may also
// stand in a prompt or in an earlier call.
bool offers_tool(const test::RecordedRequest& r, std::string_view name) {
  const Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("tools")) return false;
  for (const auto& tool : body["tools"])
    if (tool.is_object() && tool.contains("function") && tool["function"].value("name", "") == name) return true;
  return false;
}

// The sender's turn ends as soon as the message is sent. The receiver answers in a thread of the
// pair, and a new turn of the sender then reports that answer, so most checks wait for rows to
// appear.
TEST(CompanionMessages, ACompanionAsksAnotherAndHearsItsAnswer) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (test::is_quick_line_request(r)) return test::FakeProvider::chat_completion("-");
    // The sender's conversation may still hold the person's request when the answer wakes it, so
    // the wake text is looked for before that request.
    if (has(r, "[Bo answered the message you sent")) return FakeProvider::chat_completion("Bo says coffee.");
    if (has(r, "is writing to you directly")) return FakeProvider::chat_completion("Coffee, always.");
    // Only a request without tool results gets the tool calls. Once they are in the body the next
    // branch answers in words, or the model would go on calling forever. The name " @bo " has
    // blanks, an at sign and a small letter, and must still find Bo.
    if (has(r, "Ask Bo about drinks") && !has(r, "tool_call_id"))
      return FakeProvider::chat_tool_calls(
          {{"call_self", "message_companion", R"({"to":"Quon","text":"Hello me"})"},
           {"call_bo", "message_companion", R"({"to":" @bo ","text":"  What is your favourite drink?  "})"}});
    if (has(r, "Ask Bo about drinks")) return FakeProvider::chat_completion("I asked Bo and will report back.");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string bo = add_companion(home, "Bo");
  ASSERT_FALSE(bo.empty());
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island);

  const Json answer = started.gateway.island->call("chat_send", test::quon_chat_send_args("Ask Bo about drinks"), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // The call answers with the sender's first turn; Bo's answer is not part of it.
  EXPECT_EQ(answer["ok"]["text"], "I asked Bo and will report back.");
  bool offered = false;
  for (const auto& r : peer.requests())
    offered = offered || (offers_tool(r, "message_companion") && has(r, "The companions you can write to:\\n- Bo: Likes coffee."));
  EXPECT_TRUE(offered);

  // The answer comes back into the sender's conversation and the sender reports it.
  const std::string received =
      "[Bo answered the message you sent (\"What is your favourite drink?\"): \"Coffee, always.\"] Tell the person "
      "what Bo said, in their language, briefly and in your own words. Do not message Bo again unless the person asks.";
  // Reads the thread afresh each time, because the program goes on writing to it while the test
  // waits.
  auto has_row = [&](const std::function<bool(const Json&)>& pred) {
    for (const auto& m : thread_rows(home, "quon:conversation"))
      if (pred(m)) return true;
    return false;
  };
  EXPECT_TRUE(test::eventually([&] { return has_row([&](const Json& m) { return text_of(m, "content") == received; }); }, 30s));
  EXPECT_TRUE(test::eventually([&] { return has_row([](const Json& m) { return m.dump().find("Bo says coffee.") != std::string::npos; }); }, 30s));

  // Read only after the wake text and the report have been seen, so the markers looked for below
  // have been written by then.
  const auto rows = thread_rows(home, "quon:conversation");
  std::string self_result, bo_result;
  Json sent_marker, received_marker;
  for (const auto& m : rows) {
    if (text_of(m, "role") == "tool" && text_of(m, "tool_call_id") == "call_self") self_result = text_of(m, "content");
    if (text_of(m, "role") == "tool" && text_of(m, "tool_call_id") == "call_bo") bo_result = text_of(m, "content");
    if (m.contains("quonvelli_peer") && m["quonvelli_peer"]["kind"] == "sent") sent_marker = m;
    if (m.contains("quonvelli_peer") && m["quonvelli_peer"]["kind"] == "received") received_marker = m;
  }
  // The call to itself fails alone: the other call of the same reply goes through, and the error
  // names who can be written to.
  EXPECT_EQ(self_result, R"({"error":"That is you. You can write to: Bo."})");
  EXPECT_EQ(bo_result,
            R"({"sent":true,"to":"Bo","next":"Bo answers on its own and its answer comes back to you as a new message. )"
            R"(Tell the person in one short line that you asked Bo and will report back, then end your turn."})");
  ASSERT_TRUE(sent_marker.is_object());
  // The blanks around the tool's text are gone before it is stored and sent.
  EXPECT_EQ(sent_marker["content"], "What is your favourite drink?");
  EXPECT_EQ(sent_marker["quonvelli_peer"]["peerId"], bo);
  // The pair's thread key is the receiver's conversation, then "#peer:" and the sender's ID.
  EXPECT_EQ(sent_marker["quonvelli_peer"]["thread"], bo + ":conversation#peer:quon");
  // The answer itself is the sender's message; the wake text is the turn that reports it.
  ASSERT_TRUE(received_marker.is_object());
  EXPECT_EQ(received_marker["role"], "assistant");
  EXPECT_EQ(received_marker["content"], "Coffee, always.");
  EXPECT_EQ(received_marker["quonvelli_peer"]["peerId"], bo);
  EXPECT_EQ(received_marker["quonvelli_peer"]["peerName"], "Bo");
  EXPECT_EQ(received_marker["quonvelli_peer"]["thread"], bo + ":conversation#peer:quon");
  // The shared task ID ties the answer to the message it belongs to.
  EXPECT_EQ(received_marker["quonvelli_peer"]["taskId"], sent_marker["quonvelli_peer"]["taskId"]);

  // The receiver's task is a side task of its own conversation thread, kept with the pair's
  // thread's conversation, not the sender's.
  const std::string task_id = sent_marker["quonvelli_peer"]["taskId"];
  const fs::path tasks_db = home.data() / "Quonvelli" / "tasks.db";
  const std::string peer_key = bo + ":conversation#peer:quon";
  EXPECT_EQ(column(tasks_db, "SELECT parent_key FROM background_tasks WHERE id='" + task_id + "'"),
            std::vector<std::string>{bo + ":conversation"});
  EXPECT_EQ(column(tasks_db, "SELECT child_key FROM background_tasks WHERE id='" + task_id + "'"),
            std::vector<std::string>{peer_key});
  const auto peer_conversation =
      column(home.memory_db(), "SELECT session_id FROM conversation_active WHERE provider='" + peer_key + "'");
  // Asserted first, because two empty lists would compare equal below and show nothing.
  ASSERT_EQ(peer_conversation.size(), 1u);
  EXPECT_EQ(column(tasks_db, "SELECT conversation_id FROM background_tasks WHERE id='" + task_id + "'"),
            peer_conversation);

  // The receiver answered in the pair's own thread; its chat with the person only points
  // at that thread.
  const auto peer_rows = thread_rows(home, bo + ":conversation#peer:quon");
  // Only the first and the last row are pinned, so rows between the message and the answer are
  // allowed.
  ASSERT_GE(peer_rows.size(), 2u);
  EXPECT_EQ(peer_rows.front()["content"], "What is your favourite drink?");
  EXPECT_EQ(peer_rows.back()["content"], "Coffee, always.");
  const auto own_rows = thread_rows(home, bo + ":conversation");
  ASSERT_EQ(own_rows.size(), 1u);
  EXPECT_EQ(own_rows[0]["role"], "assistant");
  EXPECT_EQ(own_rows[0]["content"], "");
  EXPECT_EQ(own_rows[0]["quonvelli_peer"]["kind"], "thread");
  EXPECT_EQ(own_rows[0]["quonvelli_peer"]["peerId"], "quon");
  EXPECT_EQ(own_rows[0]["quonvelli_peer"]["thread"], bo + ":conversation#peer:quon");
  // Counts the message and its answer. The row has no text of its own; it serves as a pointer to
  // the pair's thread.
  EXPECT_EQ(own_rows[0]["quonvelli_peer"]["count"], 2);
}

// The provider refuses the receiver's turn, so the sender is woken by a notice of the failure. It
// still reports to the person, but no row is marked as a received answer.
TEST(CompanionMessages, AFailedAnswerWakesTheSenderWithoutAMarker) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (test::is_quick_line_request(r)) return test::FakeProvider::chat_completion("-");
    if (has(r, "could not answer the message you sent")) return FakeProvider::chat_completion("Bo could not say.");
    if (has(r, "is writing to you directly")) return FakeProvider::error(400, "no");
    if (has(r, "Ask Bo about drinks") && !has(r, "tool_call_id"))
      return FakeProvider::chat_tool_calls({{"call_bo", "message_companion", R"({"to":"Bo","text":"Favourite drink?"})"}});
    if (has(r, "Ask Bo about drinks")) return FakeProvider::chat_completion("I asked Bo.");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string bo = add_companion(home, "Bo");
  ASSERT_FALSE(bo.empty());
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island);

  const Json answer = started.gateway.island->call("chat_send", test::quon_chat_send_args("Ask Bo about drinks"), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  std::string wake;
  EXPECT_TRUE(test::eventually(
      [&] {
        for (const auto& m : thread_rows(home, "quon:conversation"))
          if (text_of(m, "content").starts_with("[Bo could not answer the message you sent (\"Favourite drink?\")"))
            wake = text_of(m, "content");
        return !wake.empty();
      },
      30s));
  // The beginning and the end of the notice are pinned; the reason given between them is left
  // open.
  EXPECT_TRUE(wake.ends_with("] Tell the person briefly, in their language.")) << wake;
  EXPECT_TRUE(test::eventually(
      [&] {
        for (const auto& m : thread_rows(home, "quon:conversation"))
          if (text_of(m, "content") == "Bo could not say.") return true;
        return false;
      },
      30s));
  // Looked at only after the sender's report is stored, when a marker would have been written
  // already.
  for (const auto& m : thread_rows(home, "quon:conversation"))
    EXPECT_FALSE(m.contains("quonvelli_peer") && m["quonvelli_peer"]["kind"] == "received") << m.dump();
  EXPECT_TRUE(thread_rows(home, bo + ":conversation").empty());
}

// A long message that got no answer is quoted as its first 300 characters, with no ellipsis.
TEST(CompanionMessages, AnUnansweredLongMessageIsQuotedCutToThreeHundredCharacters) {
  // 17 characters and 400 more make 417, so a cut at 300 keeps the question and 283 of the x's.
  const std::string long_text = "Favourite drink? " + std::string(400, 'x');
  FakeProvider peer;
  // The handler refers to the text, which is declared before the provider and so outlives it.
  peer.set_handler([&long_text](const test::RecordedRequest& r) {
    if (test::is_quick_line_request(r)) return test::FakeProvider::chat_completion("-");
    if (has(r, "could not answer the message you sent")) return FakeProvider::chat_completion("Bo could not say.");
    if (has(r, "is writing to you directly")) return FakeProvider::error(400, "no");
    if (has(r, "Ask Bo about drinks") && !has(r, "tool_call_id"))
      return FakeProvider::chat_tool_calls(
          {{"call_bo", "message_companion", Json{{"to", "Bo"}, {"text", long_text}}.dump()}});
    if (has(r, "Ask Bo about drinks")) return FakeProvider::chat_completion("I asked Bo.");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  ASSERT_FALSE(add_companion(home, "Bo").empty());
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island);

  const Json answer = started.gateway.island->call("chat_send", test::quon_chat_send_args("Ask Bo about drinks"), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  std::string wake;
  // The prefix looked for ends before the quotation, so a wrongly cut one is still picked up and
  // shown by the check below.
  EXPECT_TRUE(test::eventually(
      [&] {
        for (const auto& m : thread_rows(home, "quon:conversation"))
          if (text_of(m, "content").starts_with("[Bo could not answer the message you sent (")) wake = text_of(m, "content");
        return !wake.empty();
      },
      30s));
  // The closing quote must follow the 300th character directly, which leaves no room for an
  // ellipsis.
  EXPECT_TRUE(wake.starts_with("[Bo could not answer the message you sent (\"" + long_text.substr(0, 300) + "\"): "))
      << wake;
}

// The answer wakes the sender every time: neither the message nor the wake-up counts as a run
// a companion started on its own, so even a limit of 1 holds nothing back. The answer is the
// sender's, not a task of the receiver's that its own check-backs wait for.
TEST(CompanionMessages, AnAnswerAlwaysWakesItsSenderAndWakesNoCheckBackOfTheReceiver) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    if (test::is_quick_line_request(r)) return test::FakeProvider::chat_completion("-");
    if (has(r, "[Bo answered the message you sent")) return FakeProvider::chat_completion("Bo says coffee.");
    if (has(r, "is writing to you directly")) return FakeProvider::chat_completion("Coffee, always.");
    if (has(r, "Ask Bo about drinks") && !has(r, "tool_call_id"))
      return FakeProvider::chat_tool_calls({{"call_bo", "message_companion", R"({"to":"Bo","text":"Favourite drink?"})"}});
    if (has(r, "Ask Bo about drinks")) return FakeProvider::chat_completion("I asked Bo.");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string bo = add_companion(home, "Bo");
  ASSERT_FALSE(bo.empty());
  // Bo waits for any of its tasks to finish.
  std::string watch;
  {
    // The check-back is written straight into the store from this process, so the variables point
    // into the test's home as in add_companion. The block closes the database before the program
    // starts.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto db = routines::RoutinesStore().open();
    ASSERT_TRUE(db) << db.error().message;
    const auto now = static_cast<std::int64_t>(now_unix_ms());
    checkbacks::NewCheckBack w;
    w.about = "Bo's next task";
    w.done_when = "it has ended";
    // The check-back waits for an event and has no time of its own, so a due time in its row would
    // mean that something woke it.
    w.wake.kind = checkbacks::CheckBackWake::Kind::event;
    w.wake.event = "task_finished";
    w.wake.detail = OrderedJson::object();
    // 86,400,000 ms are 24 hours, so it cannot run out during the test.
    w.until_at = now + 86'400'000;
    w.max_checks = 12;
    auto made = checkbacks::create_check_back(*db, bo, "bo-conversation", "call-watch", w, now);
    ASSERT_TRUE(made) << made.error().message;
    watch = made->id;
  }
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island);
  auto settings = started.connect("settings");
  ASSERT_TRUE(settings);
  // With a limit of 1, a message or wake-up that counted would show in the count or in the held
  // list read below.
  const Json limited = settings->call("set_control_modes", Json{{"autonomyLimit", 1}}, 30s);
  ASSERT_TRUE(limited.contains("ok")) << limited.dump();

  const Json answer = started.gateway.island->call("chat_send", test::quon_chat_send_args("Ask Bo about drinks"), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // The checks that follow are about things that must not have happened, so they mean something
  // only once the whole round is over and the sender has reported.
  EXPECT_TRUE(test::eventually(
      [&] {
        for (const auto& m : thread_rows(home, "quon:conversation"))
          if (m.value("content", Json()) == "Bo says coffee.") return true;
        return false;
      },
      30s));
  const Json modes = settings->call("control_modes", Json::object(), 30s);
  ASSERT_TRUE(modes.contains("ok")) << modes.dump();
  EXPECT_EQ(modes["ok"]["autonomy"]["count"], 0) << modes.dump();
  EXPECT_TRUE(modes["ok"]["autonomy"]["held"].empty()) << modes.dump();
  // Two signs show that the check-back slept on: its row has no due time, and the log has no line
  // of its waking.
  EXPECT_EQ(column(home.data() / "Quonvelli" / "routines.db",
                   "SELECT next_at FROM check_backs WHERE id='" + watch + "'"),
            std::vector<std::string>{"null"});
  const std::string log = read_file(home.log()).value_or("");
  EXPECT_EQ(log.find("check-back task_finished woke"), std::string::npos) << log;
}

// Runs the command with nothing to learn from: first from a window that may not use it, then twice
// from the island. The database and the provider's list show what each call left behind.
TEST(SkillReview, TheCommandSaysThatNoReviewRunsAndLetsTheNextOneIn) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    return FakeProvider::chat_completion("Hi.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island);
  const std::string active = "SELECT session_id FROM conversation_active WHERE provider='quon:conversation'";
  // Another window is refused before anything is read or made.
  auto settings = started.connect("settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->call("skill_learn", {{"companionId", "quon"}, {"request", nullptr}})["error"],
            "Only the island and the workspace can save a skill.");
  // The refused call did not give the thread an active conversation.
  EXPECT_TRUE(column(home.memory_db(), active).empty());
  // With no captured lesson and no request there is nothing to review: an empty outcome, no
  // model call. Twice: the first call's guard was released, so the second is not told a review runs.
  const Json empty = Json::parse(
      R"({"created":[],"updated":[],"skipped":[],"experience":null,"noEntry":false,"cached":false,"proposed":[]})");
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(started.gateway.island->call("skill_learn", {{"companionId", "quon"}, {"request", nullptr}})["ok"], empty);
  // The thread was given its conversation once, and it stays.
  EXPECT_EQ(column(home.memory_db(), active).size(), 1u);
  // The list of all the thread's conversations equals the single active one, so the second call
  // made no other.
  EXPECT_EQ(column(home.memory_db(), "SELECT id FROM conversations WHERE provider='quon:conversation'"),
            column(home.memory_db(), active));
  // Not one request of any kind reached the provider; the handler is there only to answer should
  // one come.
  EXPECT_TRUE(peer.requests().empty());
}

// The same chat call as in the tests above, but with no second companion in the home.
TEST(CompanionMessages, AnOnlyCompanionIsNotOfferedTheTool) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    return FakeProvider::chat_completion("Hi.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto started = start(home);
  ASSERT_TRUE(started.gateway.island);
  const Json answer = started.gateway.island->call("chat_send", test::quon_chat_send_args("Hello"), 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  bool with_tools = false;
  for (const auto& r : peer.requests()) {
    // Another tool must have been offered at least once, or the absence of message_companion could
    // simply mean that no request had tools.
    with_tools = with_tools || offers_tool(r, "react_to_message");
    // Holds for each recorded request, quick lines included.
    EXPECT_FALSE(offers_tool(r, "message_companion"));
  }
  EXPECT_TRUE(with_tools);
}

}  // namespace
}  // namespace qv
