// The first end-to-end chat: the real quonvelli binary, a scripted loopback provider, the
// island window over the IPC, and the chat store on disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/sqlite.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/seeded_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"
#include "tests/tools_extract/fixtures.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The companion id the tests send as companionId. The same id is the part of kThread before the
// colon, so the two have to change together.
constexpr std::string_view kCompanion = "quon";
// The thread key that stored_rows looks up. In the messages table the provider column holds this
// key, whereas the provider field the commands take is a name such as "custom".
constexpr std::string_view kThread = "quon:conversation";

using Home = test::ProgramHome;
using Program = test::RunningProgram;
using test::eventually;

// True for the answers of a program that does not serve that command.
bool unwired(const Json& answer) {
  // A missing "error" reads as empty text, so a successful answer counts as served. value() throws
  // on JSON that is not an object, so a null answer must be kept out; the stop test checks
  // is_null() first.
  const std::string error = answer.value("error", "");
  // Only the end of the sentence is compared, so whatever the program puts in front does not
  // matter. An ordinary refusal such as "Companion no longer exists." matches neither ending and
  // is left to the caller's own assertions.
  return error.ends_with("was not found.") || error.ends_with("needs a part of the program that has not started.");
}

// A command the program does not serve (unknown, or its state never started) fails the test
// with the answer that says so.
#define REQUIRE_SERVED(answer)                                            \
  do {                                                                    \
    const Json served_ = (answer);                                        \
    ASSERT_FALSE(unwired(served_)) << "not served: " << served_.dump();   \
  } while (false)

// One message of the thread as it lies on disk. The text stays unparsed so that each test can read
// it with parse_ordered_json and see the keys in their stored order.
struct StoredRow {
  std::int64_t seq;
  std::string text;
};

// Reads the thread's messages straight from the database file, past the program, so a test sees
// what was really stored. A database that cannot be opened or queried gives an empty list, so
// callers assert on the size before they use front() or back().
std::vector<StoredRow> stored_rows(const Home& home) {
  std::vector<StoredRow> rows;
  // Read-only, because several tests look at the store while the program is still running, and the
  // check must not change it.
  auto db = Db::open(home.memory_db(), DbOptions{.read_only = true});
  if (!db) return rows;
  // The order by seq carries meaning for the callers: they take the first row as the person's
  // message, the last as the final reply, and compare positions in between.
  auto st = db->prepare("SELECT seq, message FROM messages WHERE provider=?1 ORDER BY seq");
  if (!st) return rows;
  st->bind(1, kThread);
  while (true) {
    auto row = st->step();
    // A failed step and the end of the rows both end the loop, so an error midway returns the rows
    // read up to then.
    if (!row || !*row) break;
    rows.push_back({st->int64(0), st->text(1)});
  }
  return rows;
}

// The names come out in the order they were written only because OrderedJson keeps insertion
// order. A plain Json sorts its keys, and an order check built on it would prove nothing.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The listing is asked for with the provider name as well as the companion; a command whose
// provider no longer matches the companion's is refused, as the conversation test shows for a
// delete.
Json conversations(test::WsClient& client) {
  return client.call("chat_conversations", {{"companionId", kCompanion}, {"provider", "custom"}});
}

// Runs one turn with a tool call, then checks it in layers: the answer, the events, the stored
// rows and the conversation list. A second program on the same home then has to list the same
// conversation, which shows that the state came from disk.
TEST(ChatEndToEnd, ATurnIsAnsweredStoredTitledAndSurvivesARestart) {
  test::FakeProvider peer;
  // The first round asks for the message tool, which the turn must offer; the next one answers.
  auto asked = std::make_shared<std::atomic<bool>>(false);
  // Both flags are shared pointers captured by value, so the handler and the test body look at the
  // same two values however often the handler is copied.
  auto offered = std::make_shared<std::atomic<bool>>(false);
  // The order of the branches matters. The quick line is answered first, so that such a request
  // cannot use up the single tool call even if it quotes the query.
  peer.set_handler([asked, offered](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    // Only the turn's first round asks for the tool; any other model call gets the text.
    const bool first_round = request.body.find("Lisbon") != std::string::npos &&
                             request.body.find("tool_call_id") == std::string::npos;
    // compare_exchange_strong lets exactly one request through: the first finds false and sets
    // true. A later request that also looks like a first round fails the exchange and gets the
    // plain text, so the tool is asked for once.
    bool not_yet = false;
    if (first_round && asked->compare_exchange_strong(not_yet, true)) {
      // Parsing without exceptions gives a discarded value on bad input, which is not an object.
      // The offer check is then skipped, and the test fails later on the offered flag with the
      // request body shown.
      const Json body = Json::parse(request.body, nullptr, false);
      if (body.is_object() && body.contains("tools"))
        for (const auto& tool : body["tools"])
          if (tool.is_object() && tool.value("/function/name"_json_pointer, std::string()) == "send_message")
            offered->store(true);
      return test::FakeProvider::chat_tool_calls({{"call_1", "send_message", R"({"text":"Looking into Lisbon now."})"}});
    }
    return test::FakeProvider::chat_completion("Hello from the scripted model.");
  });
  // The provider comes before the home because its address goes into the home's settings, and
  // those must be in place before the program starts.
  Home home;
  test::point_quon_at_gateway(home, peer.base_url());

  // Declared outside the block so that the id outlives the first program and can be compared after
  // the restart.
  std::string active_id;
  {
    auto run = test::start_with_gateway_key(home, "sk-loopback");
    ASSERT_TRUE(run.island);
    auto& island = run.island;
    auto& program = *run.program;

    // The run of spaces and the line break in the query are deliberate input for the title check
    // below: "Plan a   short\ntrip to Lisbon" has to be listed as "Plan a short trip to Lisbon".
    auto answer = island->call("chat_send",
                               {{"query", "Plan a   short\ntrip to Lisbon"}, {"context", nullptr},
                                {"companionId", kCompanion}},
                               20s);
    // Catches only a command that is not served. Any other error passes here and is reported by
    // the next assertion together with the full answer.
    REQUIRE_SERVED(answer);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["text"], "Hello from the scripted model.");
    // The turn needs two calls at least, one answered with the tool call and one that carries the
    // tool's result. Side requests such as the quick line may raise the number, so it is a lower
    // bound.
    EXPECT_GE(peer.request_count(), 2u);
    EXPECT_TRUE(asked->load());
    EXPECT_TRUE(offered->load()) << "the turn did not offer send_message: " << peer.requests().front().body;

    bool history = false;
    std::string seen;
    // Drains events until the window has been quiet for 500 ms. The names are collected so that a
    // failure shows what did arrive.
    while (auto event = island->next_event(500ms)) {
      const std::string name = (*event)["event"];
      seen += name + " ";
      history = history || name == "chat-history-changed";
    }
    EXPECT_TRUE(history) << "no chat-history-changed; events: " << seen;

    const auto rows = stored_rows(home);
    // A lower bound, so rows beyond these five do not fail the test.
    ASSERT_GE(rows.size(), 5u);  // the person, the tool call, the line it said, its result, the reply
    bool tool_call = false, tool_result = false, line = false;
    for (const auto& row : rows) {
      // Each flag stays true once some row has matched, so this loop proves that the three rows
      // exist but says nothing about their order. The next test checks the order.
      auto m = parse_ordered_json(row.text);
      ASSERT_TRUE(m.ok()) << row.text;
      tool_call = tool_call || m->contains("tool_calls");
      // The tool's result is stored as JSON text inside the content string, so the comparison is
      // with the exact text and not with a parsed object.
      tool_result = tool_result || ((*m)["role"] == "tool" && (*m)["content"] == R"({"ok":true,"sent":true})");
      line = line || ((*m)["role"] == "assistant" && (*m)["content"] == "Looking into Lisbon now." &&
                      m->value("quonvelli_ack", false));
    }
    EXPECT_TRUE(tool_call && tool_result && line);
    auto user = parse_ordered_json(rows.front().text);
    auto reply = parse_ordered_json(rows.back().text);
    ASSERT_TRUE(user.ok() && reply.ok());
    EXPECT_EQ(rows.front().seq, 1);
    EXPECT_EQ((*user)["role"], "user");
    EXPECT_EQ((*reply)["role"], "assistant");
    EXPECT_EQ((*reply)["content"], "Hello from the scripted model.");
    // The stored form keeps the message's own keys first and the program's stamps after.
    const auto user_keys = keys_of(*user);
    ASSERT_GE(user_keys.size(), 5u);
    EXPECT_EQ(user_keys[0], "role");
    EXPECT_EQ(user_keys[1], "content");
    // Gives the position of a key, or the number of keys when it is missing. A missing key on the
    // left of EXPECT_LT therefore fails, since nothing lies beyond that number.
    auto at = [&](const std::vector<std::string>& keys, std::string_view key) {
      return std::find(keys.begin(), keys.end(), key) - keys.begin();
    };
    EXPECT_LT(at(user_keys, "quonvelli_message_id"), at(user_keys, "quonvelli_at"));
    EXPECT_LT(at(user_keys, "quonvelli_at"), at(user_keys, "quonvelli_request_id"));
    // The person's message id doubles as the id of the whole request: the user row points to
    // itself and the reply points back to the user row, which ties the rows of one turn together.
    EXPECT_EQ((*user)["quonvelli_request_id"], (*user)["quonvelli_message_id"]);
    EXPECT_EQ((*reply)["quonvelli_request_id"], (*user)["quonvelli_message_id"]);

    auto listing = conversations(*island);
    ASSERT_TRUE(listing.contains("ok")) << listing.dump();
    active_id = listing["ok"]["activeId"];
    ASSERT_EQ(listing["ok"]["sessions"].size(), 1u);
    EXPECT_EQ(listing["ok"]["sessions"][0]["title"], "Plan a short trip to Lisbon");
    EXPECT_EQ(listing["ok"]["sessions"][0]["preview"], "Hello from the scripted model.");
    // The first program has to be gone before the next one opens the same home, and a status of 0
    // shows that it ended in good order.
    EXPECT_EQ(program.stop(), 0);
  }

  // Started without the scripted model's key, since from here on the test only lists conversations
  // and asks for no reply.
  Program again(home);
  auto island = again.connect("island");
  ASSERT_TRUE(island);
  auto listing = conversations(*island);
  ASSERT_TRUE(listing.contains("ok")) << listing.dump();
  EXPECT_EQ(listing["ok"]["activeId"], active_id);
  EXPECT_EQ(listing["ok"]["sessions"][0]["title"], "Plan a short trip to Lisbon");
  EXPECT_EQ(listing["ok"]["sessions"][0]["preview"], "Hello from the scripted model.");
  EXPECT_GE(stored_rows(home).size(), 2u);
}

// The model sends text and a tool call in one reply. That text must be stored as a line marked
// quonvelli_ack ahead of the tool's result, and it must be stored once only.
TEST(ChatEndToEnd, ATurnSaysItsFirstLineBeforeItsToolsRun) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    // A request with no tool_call_id carries no result yet, so it is the turn's first round. Once
    // the result is in the conversation, the final text is returned.
    if (request.body.find("tool_call_id") == std::string::npos)
      return test::FakeProvider::chat_tool_calls({{"call_1", "update_plan", R"({"items":[]})"}},
                                                 "Checking the Lisbon trains now.");
    return test::FakeProvider::chat_completion("Trains leave every hour.");
  });
  Home home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto run = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(run.island);
  auto& island = run.island;
  auto& program = *run.program;
  auto answer = island->call(
      "chat_send", {{"query", "When do trains leave for Lisbon?"}, {"context", nullptr}, {"companionId", kCompanion}},
      20s);
  REQUIRE_SERVED(answer);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Trains leave every hour.");

  // Positions within the stored rows, empty until found. Keeping them optional lets the test tell
  // a row that is missing from one at position 0.
  std::optional<std::size_t> line_at, result_at;
  const auto rows = stored_rows(home);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto m = parse_ordered_json(rows[i].text);
    ASSERT_TRUE(m.ok()) << rows[i].text;
    if ((*m)["role"] == "assistant" && m->value("quonvelli_ack", false)) {
      EXPECT_EQ((*m)["content"], "Checking the Lisbon trains now.");
      EXPECT_FALSE(line_at) << "a second first line";
      line_at = i;
    }
    // Only the first tool row counts, because the line has to come before every result and not
    // merely before the last.
    if ((*m)["role"] == "tool" && !result_at) result_at = i;
  }
  ASSERT_TRUE(line_at && result_at);
  EXPECT_LT(*line_at, *result_at);
  EXPECT_EQ(program.stop(), 0);
}

// Attaches a small workbook and checks the request that the model receives, since a scripted
// answer alone would not show that the file was read.
TEST(ChatEndToEnd, AnAttachedWorkbookReachesTheModelAsText) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion("Rent is 1200.");
  });
  Home home;
  test::point_quon_at_gateway(home, peer.base_url());
  const fs::path book = home.local().parent_path() / "budget.xlsx";
  // Just enough of a workbook for the text to be extracted: one sheet with an inline text cell and
  // a number cell, and a workbook part that names the sheet "Home". The sheet comes first in the
  // archive, so its name only turns up after its cells.
  test::write_zip(book, Json::array({{{"name", "xl/worksheets/sheet1.xml"},
                                      {"text", "<row><c t=\"inlineStr\"><is><t>Rent</t></is></c><c><v>1200</v></c></row>"}},
                                     {{"name", "xl/workbook.xml"}, {"text", "<sheet name=\"Home\"/>"}}}));
  auto run = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(run.island);
  auto& island = run.island;
  auto& program = *run.program;
  auto answer = island->call("chat_send",
                             {{"query", "What is the rent?"},
                              {"context", {{"kind", "file"}, {"name", "budget.xlsx"}, {"path", book.string()}}},
                              {"companionId", kCompanion}},
                             20s);
  REQUIRE_SERVED(answer);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Rent is 1200.");
  auto sent = peer.requests();
  ASSERT_FALSE(sent.empty());
  auto body = Json::parse(sent.front().body);
  // The person's message follows the system text; reminders of the turn may come after it.
  const Json& user = body["messages"][1];
  ASSERT_EQ(user["role"], "user");
  // Three text parts in a fixed order: contents, file name, question. The sheet name becomes the
  // heading "## Home", and the row's two cells are joined by a tab, giving "Rent\t1200".
  EXPECT_EQ(user["content"], Json::parse(R"([{"type":"text","text":"File contents:\n## Home\nRent\t1200"},
                                             {"type":"text","text":"File: budget.xlsx"},
                                             {"type":"text","text":"What is the rent?"}])"));
  EXPECT_EQ(program.stop(), 0);
}

// The turn's first line sent takes the place of its first line; a later one is added, unless it
// asks to rewrite the last one.
TEST(ChatEndToEnd, SentLinesReplaceTheFirstLineAndThePreviousLineWhenAsked) {
  test::FakeProvider peer;
  // Each request repeats the earlier rounds, so the newest call id has to be tested first. A
  // request with the result of call_3 also holds call_1 and call_2; tested the other way round,
  // the script would send Line B again and never reach "Done.".
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    const std::string& body = request.body;
    // Model calls that do not contain the query are not rounds of this turn and get a neutral
    // answer, so they cannot start the chain of tool calls.
    if (body.find("Check the mail") == std::string::npos) return test::FakeProvider::chat_completion("Other.");
    if (body.find("\"tool_call_id\":\"call_3\"") != std::string::npos) return test::FakeProvider::chat_completion("Done.");
    if (body.find("\"tool_call_id\":\"call_2\"") != std::string::npos)
      return test::FakeProvider::chat_tool_calls(
          {{"call_3", "send_message", R"({"text":"Line C","replace_previous":true})"}});
    if (body.find("\"tool_call_id\":\"call_1\"") != std::string::npos)
      return test::FakeProvider::chat_tool_calls({{"call_2", "send_message", R"({"text":"Line B"})"}});
    return test::FakeProvider::chat_tool_calls({{"call_1", "send_message", R"({"text":"Line A"})"}}, "I'll check that.");
  });
  Home home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto run = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(run.island);
  const Json answer = run.island->call(
      "chat_send", {{"query", "Check the mail"}, {"context", nullptr}, {"companionId", kCompanion}}, 30s);
  REQUIRE_SERVED(answer);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Done.");
  ASSERT_TRUE(run.program->stop());
  std::vector<std::string> lines;
  for (const auto& row : stored_rows(home)) {
    auto m = parse_ordered_json(row.text);
    ASSERT_TRUE(m.ok()) << row.text;
    // Tool calls and the final reply are assistant messages too; the quonvelli_ack mark is what
    // singles out the lines said along the way.
    if ((*m)["role"] == "assistant" && m->value("quonvelli_ack", false)) lines.push_back((*m)["content"]);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"Line A", "Line C"}));
}

// The model calls send_message, then asks for part of that result by its call id. The test finds
// the second result in the recorded requests and also checks the list of tools in the system text.
TEST(ChatEndToEnd, AnEarlierToolResultIsReadBackThroughToolOutputRead) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    const std::string& body = request.body;
    if (body.find("Read it back") == std::string::npos) return test::FakeProvider::chat_completion("Other.");
    // The newest id is tested first here as well, because the request with the result of call_2
    // still contains that of call_1.
    if (body.find("\"tool_call_id\":\"call_2\"") != std::string::npos)
      return test::FakeProvider::chat_completion("Read it.");
    // The id is sent with a space on either side, yet the result must name it as "call_1". The
    // limit of 4 cuts the stored result short, so the paging fields can be checked too.
    if (body.find("\"tool_call_id\":\"call_1\"") != std::string::npos)
      return test::FakeProvider::chat_tool_calls({{"call_2", "tool_output_read", R"({"id":" call_1 ","limit":4})"}});
    return test::FakeProvider::chat_tool_calls({{"call_1", "send_message", R"({"text":"On it."})"}});
  });
  Home home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto run = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(run.island);
  auto& island = run.island;
  auto& program = *run.program;
  auto answer = island->call("chat_send", {{"query", "Read it back"}, {"context", nullptr}, {"companionId", kCompanion}},
                             20s);
  REQUIRE_SERVED(answer);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Read it.");
  // Stays empty when no request carried the result. If several requests did, the last one wins.
  // The content is JSON written as a string, hence the second parse.
  std::optional<Json> read_back;
  for (const auto& request : peer.requests()) {
    auto body = Json::parse(request.body);
    for (const auto& m : body["messages"])
      if (m["role"] == "tool" && m.value("tool_call_id", "") == "call_2") read_back = Json::parse(m["content"].get<std::string>());
  }
  ASSERT_TRUE(read_back) << "the model never got the read-back result: " << peer.requests().back().body;
  // The system text of the turn's first call carries the catalogue of the offered tools.
  std::string system;
  for (const auto& request : peer.requests())
    if (system.empty() && !test::is_quick_line_request(request))
      system = Json::parse(request.body)["messages"][0]["content"];
  // The bot browser is offered wherever Chromium is found.
  const bool browser = std::system("command -v chromium >/dev/null 2>&1") == 0;
  // The whole sentence is matched as one piece, so names, order and completeness are all checked:
  // an added, removed or moved tool fails here. The text after send_message proves that the list
  // ends there.
  EXPECT_NE(system.find(std::string("Callable local tools available for this turn: web_search, web_fetch, secrets, "
                                    "update_plan, tool_output_read, quonvelli_guide, subagent, routine, approval_rules, "
                                    "skill_workshop, ") +
                        (browser ? "computer_browser, " : "") +
                        "react_to_message, weather_forecast, find_places, propose_page, propose_page_edit, remember, "
                        "task_control, wiki, check_back, send_message. Use these names directly when relevant.\n\n"
                        "For an actionable task, use admitted tools now"),
            std::string::npos)
      << system;
  EXPECT_NE(system.find("Integration access is determined by the live Quonvelli connector status"), std::string::npos);
  // The stored result {"ok":true,"sent":true} has 23 characters. Reading 4 from offset 0 gives
  // {"ok and leaves the next read to start at 4.
  EXPECT_EQ(*read_back, Json::parse(R"({"id":"call_1","offset":0,"total":23,"content":"{\"ok","next_offset":4})"));
  EXPECT_EQ(program.stop(), 0);
}

// One window starts a turn that the model holds up, and another window stops it. The waiting
// chat_send must then come back as a normal answer with the stop text, not as an error.
TEST(ChatEndToEnd, AStopEndsTheTurnWithStoppedByTheUser) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) {
    auto reply = test::FakeProvider::chat_completion("too late");
    reply.stall_before_head = 15s;  // the model never answers in time
    return reply;
  });
  Home home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto run = test::start_with_gateway_key(home, "sk-loopback", /*workspace=*/true);
  ASSERT_TRUE(run.island && run.workspace);
  auto& island = run.island;
  auto& workspace = run.workspace;
  // Sent before any turn exists, so it only proves that the command is served. What it answers
  // when there is nothing to stop is not checked.
  REQUIRE_SERVED(workspace->call("chat_stop", {{"reason", "nothing runs yet"}}));

  // send returns at once with an id instead of waiting for the answer, which leaves the test free
  // to stop the turn. The answer is collected later under the same id.
  const auto id = island->send("chat_send", {{"query", "Think about this for a long time"},
                                             {"context", nullptr},
                                             {"companionId", kCompanion}});
  // Either the provider is asked, or the command answered early (an error).
  Json early;
  // Waits for whichever comes first, a request at the provider or an answer to the command.
  // Stopping before the provider was asked would not test a turn that is waiting for the model.
  const bool asked = eventually(
      [&] {
        if (peer.request_count() > 0) return true;
        // A short wait on each pass. Null means that no answer has come yet, and anything else is
        // kept in early so that it can be reported.
        early = island->answer(id, 20ms);
        return !early.is_null();
      },
      10s);
  // Checked before asked, because eventually() also returns true for an early answer. The real
  // error is shown that way instead of a misleading later failure.
  if (!early.is_null()) {
    REQUIRE_SERVED(early);
    FAIL() << "the turn ended before the provider was asked: " << early.dump();
  }
  ASSERT_TRUE(asked) << "the provider was never asked";
  auto stopped = workspace->call("chat_stop", {{"reason", nullptr}});
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_EQ(stopped["ok"]["hadActiveRun"], true);
  // The wait of 10 s is shorter than the 15 s the provider stalls, so an answer in time comes from
  // the stop. A reply that did get through would read "too late" and fail the comparison.
  auto answer = island->answer(id, 10s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Stopped by the user.");
}

// How often settings.json in the data folder is opened while the watch lives, as inotify
// reports it.
class SettingsOpens {
 public:
  // Non-blocking, so that count() can read until nothing is left and return instead of hanging.
  explicit SettingsOpens(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The folder is watched and not the file, because a watch follows the inode: a file replaced
    // by a rename would drop out of sight. If the watch cannot be set, the descriptor is closed
    // and marked -1, which watching() reports and the destructor respects.
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SettingsOpens() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor, and a copy would close it a second time.
  SettingsOpens(const SettingsOpens&) = delete;
  SettingsOpens& operator=(const SettingsOpens&) = delete;
  bool watching() const { return fd_ >= 0; }

  // Empties the queue of events, so each call reports the opens since the previous one. Without a
  // valid descriptor the read fails and the result is 0, which looks like success; tests must
  // assert watching() first.
  int count() {
    int opens = 0;
    // Aligned for inotify_event because the bytes are read through a pointer to that type. The
    // size is ample: an event with the longest file name takes 272 bytes, and a read fails if the
    // next event does not fit.
    alignas(inotify_event) char buffer[8192];
    while (true) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // With the queue empty, the non-blocking read returns -1, which is the normal way out of the
      // loop.
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // An event about the folder itself carries no name and has len 0, so the length is tested
        // before the name is read. The name is padded with zero bytes, and building the view from
        // the pointer stops at the first of them.
        if ((event->mask & IN_OPEN) != 0 && event->len > 0 && std::string_view(event->name) == "settings.json") ++opens;
        // Events vary in length, so the step is the header plus the padded name. For
        // "settings.json", 13 characters and the closing zero are padded to 16, and with the
        // 16-byte header the next event starts 32 bytes on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens;
  }

 private:
  int fd_;
};

// Saves a language through the settings window, then runs a turn under the watch. The two checks
// belong together: the new language must reach the model, and the file must not have been opened
// to get it there.
TEST(ChatEndToEnd, ATurnTakesTheSavedSettingsWithoutReadingSettingsJson) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion("Bonjour.");
  });
  Home home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto run = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(run.island && run.settings);

  auto boot = run.settings->call_ordered("boot");
  ASSERT_TRUE(boot.contains("ok")) << boot.dump();
  // The whole record is taken over and sent back with one field changed, so the other settings
  // keep their values.
  OrderedJson record = boot["ok"]["settings"];
  record["appLanguage"] = "fr";
  auto saved = run.settings->call("save_settings", {{"settings", Json(record)}, {"settingsPage", true}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();

  const fs::path folder = home.data() / "Quonvelli";
  // Without the file, a count of 0 opens would mean nothing.
  ASSERT_TRUE(fs::exists(folder / "settings.json"));
  // The watch starts only after the save has been answered, so opens made while saving are not
  // counted against the turn.
  SettingsOpens opens(folder);
  ASSERT_TRUE(opens.watching());

  auto answer = run.island->call("chat_send", test::quon_chat_send_args("Salut"), 20s);
  REQUIRE_SERVED(answer);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Bonjour.");
  // The work after the reply (memory capture, lessons) reads the settings too.
  while (run.island->next_event(500ms)) {
  }

  // The saved language reached the turn's system text.
  std::vector<test::RecordedRequest> requests;
  // Quick lines are left out so that the front request is one of the turn's own calls, with the
  // full system text.
  for (auto& r : peer.requests())
    if (!test::is_quick_line_request(r)) requests.push_back(std::move(r));
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.front().body.find("use French, the language their app is set to"), std::string::npos)
      << requests.front().body;
  // Counted after the event loop has run dry, so reads made by the work that follows the reply are
  // included.
  EXPECT_EQ(opens.count(), 0) << "settings.json was read during the turn";
  EXPECT_EQ(run.program->stop(), 0);
}

// The same check for a setting that a tool needs. Learning is switched off, and the tool's refusal
// proves that the saved mode was in force although the file was not opened.
TEST(ChatEndToEnd, ARememberCallTakesTheSavedSettingsWithoutReadingSettingsJson) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    // The turn's own first round offers tools; the line sent while the tool works does not.
    if (request.body.find("\"tool_call_id\"") != std::string::npos ||
        request.body.find("\"tools\"") == std::string::npos)
      return test::FakeProvider::chat_completion("Noted.");
    return test::FakeProvider::chat_tool_calls(
        {{"call_1", "remember",
          R"({"action":"add","quote":"I grow tomatoes on my balcony","text":"The person grows tomatoes on the balcony."})"}});
  });
  Home home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto run = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(run.island && run.settings);

  auto saved = run.settings->call("set_control_modes", {{"memoryLearning", "off"}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();

  const fs::path folder = home.data() / "Quonvelli";
  ASSERT_TRUE(fs::exists(folder / "settings.json"));
  SettingsOpens opens(folder);
  ASSERT_TRUE(opens.watching());

  auto answer = run.island->call("chat_send", test::quon_chat_send_args("I grow tomatoes on my balcony."), 20s);
  REQUIRE_SERVED(answer);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Noted.");
  while (run.island->next_event(500ms)) {
  }

  // The tool ran with the saved learning mode.
  const auto requests = peer.requests();
  // The first request with a tool_call_id is the round that hands the tool's result back to the
  // model, so the refusal can be read from its body.
  const auto answered = std::find_if(requests.begin(), requests.end(), [](const test::RecordedRequest& r) {
    return r.body.find("\"tool_call_id\"") != std::string::npos;
  });
  ASSERT_NE(answered, requests.end()) << "no round carried the tool's result";
  EXPECT_NE(answered->body.find("Nothing was saved: the person turned memory off in Settings."), std::string::npos)
      << answered->body;
  EXPECT_EQ(opens.count(), 0) << "settings.json was read during the turn";
  EXPECT_EQ(run.program->stop(), 0);
}

// The person separated words with a no-break and an ideographic space; the model quotes them
// with plain spaces, and the entry is kept single-spaced.
TEST(ChatEndToEnd, ARememberQuoteMatchesWordsTheyWroteWithAnyWhiteSpace) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (request.body.find("\"tool_call_id\"") != std::string::npos ||
        request.body.find("\"tools\"") == std::string::npos)
      return test::FakeProvider::chat_completion("Noted.");
    return test::FakeProvider::chat_tool_calls(
        {{"call_1", "remember",
          R"({"action":"add","kind":"fact","quote":"moro em lisboa desde 2019","text":"Mora em\u00a0\u00a0Lisboa desde 2019."})"}});
  });
  Home home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto run = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(run.island && run.settings);

  // Here the escapes are resolved by the compiler, so the message itself contains the two unusual
  // spaces, one on each side of "Lisboa".
  auto answer = run.island->call("chat_send", test::quon_chat_send_args("Moro em\u00a0Lisboa\u3000desde 2019."), 20s);
  REQUIRE_SERVED(answer);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  while (run.island->next_event(500ms)) {
  }

  const auto requests = peer.requests();
  const auto answered = std::find_if(requests.begin(), requests.end(), [](const test::RecordedRequest& r) {
    return r.body.find("\"tool_call_id\"") != std::string::npos;
  });
  ASSERT_NE(answered, requests.end()) << "no round carried the tool's result";
  const Json body = Json::parse(answered->body);
  std::string result;
  // The last tool message is kept, which in this conversation is the result of the one remember
  // call.
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool") result = m.value("content", "");
  // Parsed without exceptions, so a result that is plain text fails the next assertion and is
  // printed instead of ending the test with a throw.
  const Json saved = Json::parse(result, nullptr, false);
  ASSERT_TRUE(saved.is_object()) << result;
  EXPECT_TRUE(saved.contains("saved")) << result;
  // The two no-break spaces in the model's text have become one plain space.
  EXPECT_EQ(saved.value("text", ""), "Mora em Lisboa desde 2019.") << result;
  EXPECT_EQ(run.program->stop(), 0);
}

// A number written as text is repaired only in decimal form with one sign at most: a second sign
// leaves it a text, which the check refuses before the tool runs.
TEST(ChatEndToEnd, AnIntegerWrittenWithTwoSignsIsRefusedBeforeTheToolRuns) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (request.body.find("\"tool_call_id\"") != std::string::npos ||
        request.body.find("\"tools\"") == std::string::npos)
      return test::FakeProvider::chat_completion("Done.");
    // The offset "+-3" is the input under test. No call in this conversation has the id call_0, so
    // a refusal that speaks of the offset shows that the arguments were checked before any output
    // was looked up.
    return test::FakeProvider::chat_tool_calls(
        {{"call_1", "tool_output_read", R"({"id":"call_0","offset":"+-3"})"}});
  });
  Home home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto run = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(run.island);

  auto answer = run.island->call("chat_send", test::quon_chat_send_args("Read that output again."), 20s);
  REQUIRE_SERVED(answer);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  while (run.island->next_event(500ms)) {
  }

  const auto requests = peer.requests();
  const auto answered = std::find_if(requests.begin(), requests.end(), [](const test::RecordedRequest& r) {
    return r.body.find("\"tool_call_id\"") != std::string::npos;
  });
  ASSERT_NE(answered, requests.end()) << "no round carried the tool's result";
  const Json body = Json::parse(answered->body);
  std::string result;
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool") result = m.value("content", "");
  // Compared word for word, because this text is what tells the model which field to correct and
  // that nothing was done.
  EXPECT_EQ(result,
            R"({"error":"Tool tool_output_read field offset must be \"integer\". No action was taken."})");
  EXPECT_EQ(run.program->stop(), 0);
}

// Where a request's tool calls and tool messages do not pair: each assistant message with
// calls must be followed at once by one tool message per call id, and every tool message must
// answer the calls just before it.
std::vector<std::string> unpaired_tool_entries(const Json& messages) {
  // An empty result means that everything pairs. Problems are collected rather than stopping at
  // the first, so a failing test lists them all.
  std::vector<std::string> faults;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    // Tool messages that follow calls are consumed by the inner loop below, so one seen here has
    // no calls right before it. In the order calls, result, user, result, the last message is
    // reported.
    if (m.value("role", "") == "tool") {
      faults.push_back(fmt::format("message {}: a tool message after no calls", i));
      continue;
    }
    if (!m.contains("tool_calls")) continue;
    std::vector<std::string> calls, answers;
    for (const auto& call : m["tool_calls"]) calls.push_back(call.value("id", ""));
    // Advances the outer index as well, so the results taken here are not visited again. A
    // mismatch is therefore reported at the last result, or at the message with the calls when
    // none follows.
    while (i + 1 < messages.size() && messages[i + 1].value("role", "") == "tool")
      answers.push_back(messages[++i].value("tool_call_id", ""));
    // Sorted because results may come in any order. Duplicates still count: two calls named call_0
    // with a single answer are a mismatch.
    std::sort(calls.begin(), calls.end());
    std::sort(answers.begin(), answers.end());
    if (calls != answers)
      faults.push_back(fmt::format("message {}: calls {} answered by {}", i, Json(calls).dump(), Json(answers).dump()));
  }
  return faults;
}

// A local server numbers the calls of each reply from "call_0": the second turn's calls carry
// the first turn's ids again, yet every request pairs each call with its own result.
TEST(ChatEndToEnd, ToolCallIdsAProviderNumbersAgainInEachReplyPairWithTheirOwnResults) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    // A request without tools, or one for a step line, is not a round of the turn. It gets a dash,
    // so the round count below is not disturbed.
    if (!body.is_object() || !body.contains("tools") || test::is_step_line_request(request))
      return test::FakeProvider::chat_completion("-");
    // The tool messages since the person's latest message say which round of which turn this is.
    std::string turn;
    int results = 0;
    for (const auto& m : body["messages"]) {
      // Content can be text, a list of parts or absent, and dump() turns each of these into text
      // that can be searched.
      const std::string text = m.value("content", Json()).dump();
      if (m.value("role", "") == "user" && text.find("ferry") != std::string::npos) {
        turn = text.find("second") != std::string::npos ? "second" : "first";
        // The count starts again at the person's latest message. In the second turn the first
        // turn's result is still in the conversation; counting it would make the opening round
        // look like the second.
        results = 0;
      }
      if (m.value("role", "") == "tool") ++results;
    }
    const std::string plan = R"({"items":[]})";
    if (turn == "first" && results == 0) return test::FakeProvider::chat_tool_calls({{"call_0", "update_plan", plan}});
    if (turn == "second" && results == 0) return test::FakeProvider::chat_tool_calls({{"call_0", "update_plan", plan}});
    // The second turn's other round asks for two calls at once and uses call_0 for the third time.
    // With three results since the person's message, no branch matches and the final text is sent.
    if (turn == "second" && results == 1)
      return test::FakeProvider::chat_tool_calls({{"call_0", "update_plan", plan}, {"call_1", "update_plan", plan}});
    return test::FakeProvider::chat_completion(turn == "second" ? "The second ferry is at nine." : "The ferry is at eight.");
  });
  Home home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto run = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(run.island);

  auto first = run.island->call("chat_send", test::quon_chat_send_args("When is the ferry?"), 20s);
  REQUIRE_SERVED(first);
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"]["text"], "The ferry is at eight.");
  auto second = run.island->call("chat_send", test::quon_chat_send_args("And the second ferry?"), 20s);
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["text"], "The second ferry is at nine.");

  // The second turn's last round carries all four calls, each with its own result.
  std::size_t checked = 0, last_round_results = 0;
  for (const auto& request : peer.requests()) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("tools") || test::is_step_line_request(request) ||
        request.body.find("second ferry") == std::string::npos)
      continue;
    // Attaches the full request to any failure in this pass, since a message index means little
    // without it.
    SCOPED_TRACE(request.body);
    EXPECT_EQ(unpaired_tool_entries(body["messages"]), std::vector<std::string>());
    std::size_t results = 0;
    for (const auto& m : body["messages"]) results += m.value("role", "") == "tool" ? 1 : 0;
    last_round_results = std::max(last_round_results, results);
    ++checked;
  }
  // The second turn makes three rounds: the opening one, one after the single call and one after
  // the pair of calls. They carry 1, 2 and 4 results, the first turn's own included.
  EXPECT_EQ(checked, 3u);
  EXPECT_EQ(last_round_results, 4u);
  EXPECT_EQ(run.program->stop(), 0);
}

// In the Anthropic dialect a round's tool results are stored as user rows; a reaction after
// a tool round still lands on the person's message.
TEST(ChatEndToEnd, AReactionAfterAToolRoundLandsOnThePersonsMessage) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_step_line_request(request) || test::is_quick_line_request(request))
      return test::FakeProvider::anthropic_message("-");
    const std::string& body = request.body;
    // The Anthropic dialect names the answered call in tool_use_id. As in the other scripts, the
    // later id is tested first, because its request also contains the earlier one.
    if (body.find("\"tool_use_id\":\"toolu_2\"") != std::string::npos)
      return test::FakeProvider::anthropic_message("Ha, good one.");
    if (body.find("\"tool_use_id\":\"toolu_1\"") != std::string::npos)
      return test::FakeProvider::anthropic_tool_use({{"toolu_2", "react_to_message", R"({"emoji":"😂"})"}});
    return test::FakeProvider::anthropic_tool_use({{"toolu_1", "update_plan", R"({"items":[]})"}});
  });
  Home home;
  test::point_quon_at_anthropic_gateway(home, peer.base_url());
  auto run = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(run.island);
  const Json answer = run.island->call("chat_send", test::quon_chat_send_args("Why did the chicken cross?"), 30s);
  REQUIRE_SERVED(answer);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Ha, good one.");
  // Read through the command the window uses and not from the database, so the check covers where
  // the reaction is shown.
  const Json history = run.island->call("chat_history", {{"companionId", kCompanion}, {"provider", "custom"}});
  ASSERT_TRUE(history.contains("ok")) << history.dump();
  std::vector<std::string> reacted;
  for (const auto& entry : history["ok"])
    if (entry.contains("agentReaction"))
      reacted.push_back(entry.value("content", Json()).dump() + " " + entry["agentReaction"].get<std::string>());
  // The complete list is compared, so a second reaction, or one placed on a tool result's row,
  // fails as well. The quotation marks around the question come from dump().
  EXPECT_EQ(reacted, std::vector<std::string>{R"("Why did the chicken cross?" 😂)"}) << history.dump();
  EXPECT_EQ(run.program->stop(), 0);
}

// Needs no model, since no message is sent. A conversation is created, two deletes that must be
// refused are tried on it, and a second program must still list it as the active one.
TEST(ChatEndToEnd, ConversationCommandsReachTheStoreAndSurviveARestart) {
  Home home;
  ASSERT_TRUE(test::seed_companion(home));  // the commands name the companion's provider, "custom"
  std::string active_id;
  {
    Program program(home);
    ASSERT_TRUE(program.started());
    auto island = program.connect("island");
    ASSERT_TRUE(island);
    auto empty = conversations(*island);
    REQUIRE_SERVED(empty);
    ASSERT_TRUE(empty.contains("ok")) << empty.dump();
    // A companion without conversations is a valid state: the active id is empty text and both
    // lists are present but empty.
    EXPECT_EQ(empty["ok"], (Json{{"activeId", ""}, {"sessions", Json::array()}, {"folders", Json::array()}}));

    auto created = island->call("chat_conversation_new", {{"companionId", kCompanion}, {"provider", "custom"}});
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    active_id = created["ok"]["activeId"];
    EXPECT_EQ(active_id.size(), 32u);
    ASSERT_EQ(created["ok"]["sessions"].size(), 1u);
    EXPECT_EQ(created["ok"]["sessions"][0]["title"], "New conversation");
    // Takes the very next event, so creating a conversation must announce the changed list before
    // anything else reaches this window.
    auto event = island->next_event(5s);
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, (Json{{"event", "chat-conversations-changed"},
                            {"payload", {{"companionId", kCompanion}, {"provider", "custom"}}}}));

    // Another companion's thread is never reached: an unknown one, or a stale provider, is refused first.
    auto foreign = island->call("chat_conversation_delete",
                                {{"companionId", "someone-else"}, {"provider", "custom"}, {"sessionId", active_id}});
    EXPECT_EQ(foreign["error"], "Companion no longer exists.");
    auto stale = island->call("chat_conversation_delete",
                              {{"companionId", kCompanion}, {"provider", "anthropic"}, {"sessionId", active_id}});
    EXPECT_EQ(stale["error"], "The companion's provider changed. Refresh the chat.");
    EXPECT_EQ(program.stop(), 0);
  }
  Program again(home);
  auto island = again.connect("island");
  ASSERT_TRUE(island);
  auto listing = conversations(*island);
  ASSERT_TRUE(listing.contains("ok")) << listing.dump();
  // This also shows that neither refused delete removed the conversation.
  EXPECT_EQ(listing["ok"]["activeId"], active_id);
}

TEST(ChatEndToEnd, DeletingAConversationAnnouncesItsCheckBacksBeforeTheConversationList) {
  Home home;
  ASSERT_TRUE(test::seed_companion(home));
  Program program(home);
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  const Json args = {{"companionId", kCompanion}, {"provider", "custom"}};
  auto created = island->call("chat_conversation_new", args);
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string id = created["ok"]["activeId"];
  // Uses up the event caused by the creation. Left in the queue, it would be taken for the first
  // announcement of the delete and break the order check.
  ASSERT_TRUE(island->next_event_named("chat-conversations-changed", 5s));

  Json remove = args;
  remove["sessionId"] = id;
  auto deleted = island->call("chat_conversation_delete", remove);
  ASSERT_TRUE(deleted.contains("ok")) << deleted.dump();
  std::vector<Json> heard;
  // Keeps only the two kinds of event whose order matters and passes over the rest. Each wait is
  // limited, so a missing announcement fails with what was heard so far.
  while (heard.size() < 2) {
    auto event = island->next_event(10s);
    ASSERT_TRUE(event) << "heard only " << Json(heard).dump();
    const std::string name = (*event)["event"];
    if (name == "check-backs-changed" || name == "chat-conversations-changed") heard.push_back(*event);
  }
  EXPECT_EQ(heard[0], (Json{{"event", "check-backs-changed"}, {"payload", {{"companionId", kCompanion}}}}));
  EXPECT_EQ(heard[1], (Json{{"event", "chat-conversations-changed"},
                            {"payload", {{"companionId", kCompanion}, {"provider", "custom"}}}}));
  EXPECT_EQ(program.stop(), 0);
}

TEST(ChatEndToEnd, AFinalReplyWithStockPhrasesIsRewrittenBeforeItIsStored) {
  constexpr std::string_view kRewritten = "The oven is at 200 degrees, so the bread goes in now.";
  test::FakeProvider peer;
  // Captures kRewritten by reference. That holds because peer is declared after it and so is
  // destroyed before it.
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    // The rewrite is a separate model call, recognised by its instruction. It has to be tested
    // before the general reply, or the model would answer the rewrite with the stock phrases
    // again.
    if (request.body.find("Rewrite this chat reply so it reads like a person wrote it.") != std::string::npos)
      return test::FakeProvider::chat_completion(std::string(kRewritten));
    return test::FakeProvider::chat_completion(
        "Sure! The oven is at 200 degrees \u2014 the bread goes in now. I hope this helps.");
  });
  Home home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto run = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(run.island);
  auto& island = run.island;
  auto& program = *run.program;
  auto answer = island->call(
      "chat_send", {{"query", "Is the oven ready for the bread?"}, {"context", nullptr}, {"companionId", kCompanion}},
      20s);
  REQUIRE_SERVED(answer);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // Checked here for the window and below for the stored row, because both must carry the
  // rewritten text and not the model's first wording.
  EXPECT_EQ(answer["ok"]["text"], kRewritten);
  const auto rows = stored_rows(home);
  ASSERT_FALSE(rows.empty());
  auto reply = parse_ordered_json(rows.back().text);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ((*reply)["content"], kRewritten);
  bool asked = false;
  for (const auto& r : peer.requests())
    if (r.body.find("Remove: sure!, i hope this helps") != std::string::npos) asked = true;
  EXPECT_TRUE(asked) << "no rewrite request named the phrases";
  // A log that cannot be read becomes empty text, so the search below fails instead of the test
  // stopping here.
  const std::string log = read_file(home.log()).value_or(std::string());
  EXPECT_NE(log.find("ui  a reply was rewritten for 2 writing pattern(s)"), std::string::npos) << log;
  EXPECT_EQ(program.stop(), 0);
}

// A model that thinks before it writes answers with its thinking and one text: the text is
// cleaned like any other final reply, and the thinking stays with the stored answer.
TEST(ChatEndToEnd, AThinkingModelsFinalReplyIsCleanedBeforeItIsStored) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_step_line_request(request) || test::is_quick_line_request(request))
      return test::FakeProvider::anthropic_message("-");
    // Built by hand because the reply needs two content blocks, thinking and text.
    OrderedJson answer = {{"id", "msg_1"},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"content",
                           OrderedJson::array({{{"type", "thinking"}, {"thinking", "The oven."}, {"signature", "s"}},
                                               {{"type", "text"}, {"text", "The oven is hot \u2014 the bread goes in."}}})},
                          {"stop_reason", "end_turn"}};
    return test::FakeProvider::json(200, answer.dump());
  });
  Home home;
  test::point_quon_at_anthropic_gateway(home, peer.base_url());
  auto run = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(run.island);
  const Json answer = run.island->call("chat_send", test::quon_chat_send_args("Is the oven ready for the bread?"), 30s);
  REQUIRE_SERVED(answer);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // The dash and the spaces around it have become a comma and one space. The script has no branch
  // for a rewrite request, so this wording cannot have come from the model.
  EXPECT_EQ(answer["ok"]["text"], "The oven is hot, the bread goes in.");
  const auto rows = stored_rows(home);
  ASSERT_FALSE(rows.empty());
  auto reply = parse_ordered_json(rows.back().text);
  ASSERT_TRUE(reply.ok());
  // The stored content must stay a list of blocks; plain text here would mean that the thinking
  // was lost when the reply was cleaned.
  ASSERT_TRUE((*reply)["content"].is_array()) << reply->dump();
  ASSERT_EQ((*reply)["content"].size(), 2u) << reply->dump();
  EXPECT_EQ((*reply)["content"][0]["type"], "thinking");
  EXPECT_EQ((*reply)["content"][1]["text"], "The oven is hot, the bread goes in.");
  EXPECT_EQ(run.program->stop(), 0);
}

// The reply of a turn reaches the window with its text before its progress lines.
TEST(ChatEndToEnd, AReplyKeepsItsTextBeforeItsProgressLines) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion("Bonjour.");
  });
  Home home;
  test::point_quon_at_gateway(home, peer.base_url());
  auto run = test::start_with_gateway_key(home, "sk-loopback");
  ASSERT_TRUE(run.island);

  // call_ordered is essential here. With sorted keys "progress" would come before "text" whatever
  // the program sent, and the order could not be checked.
  OrderedJson answer = run.island->call_ordered("chat_send", test::quon_chat_send_args("Salut"), 30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(keys_of(answer["ok"]), (std::vector<std::string>{"text", "progress"})) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Bonjour.");
  EXPECT_EQ(run.program->stop(), 0);
}

}  // namespace
}  // namespace qv
