// Tool rounds through the real turn loop against the scripted loopback provider, with the
// tool chain wired as the program wires it: the check, the reports, and one executor of each
// dispatch stage.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/chat/tool_chain.h"
#include "app/chat/turn_tools.h"
#include "app/chat/turn_loop.h"
#include "app/coding_tools/paths.h"
#include "app/memory/memory.h"
#include "app/tools/core_families.h"
#include "app/tools/definitions.h"
#include "app/tools/dispatch.h"
#include "tests/providers/helpers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/instant_time.h"
#include "tests/support/temp_dir.h"

namespace qv::chat {
namespace {

using test::FakeProvider;
using Call = FakeProvider::ToolCallSpec;

// The schema is parsed into OrderedJson so that its properties keep the order in which the test
// wrote them. DefinitionsReachTheModelInTheirOwnKeyOrder compares that order in the request body,
// so a sorting JSON type here would break it.
OrderedJson definition(std::string name, std::string_view schema) {
  OrderedJson d = OrderedJson::object();
  d["name"] = std::move(name);
  d["description"] = "test";
  d["input_schema"] = OrderedJson::parse(schema);
  return d;
}

// An in-turn family whose calls each test scripts; unscripted, it refuses like a tool that
// is not part of the program.
class Scripted final : public extension::ToolFamily {
 public:
  std::string_view name() const override { return "scripted"; }
  // Offers nothing: the fixture and the tests add each tool to the list by hand, together with the
  // family that runs it.
  void offer(qv::tools::ToolList&, const extension::TurnOffer&) const override {}
  Task<qv::tools::ToolResult> execute(const qv::tools::ToolCallInput& call) const override {
    // Calling an empty std::function throws, so the unset case becomes an error result before
    // `run` is touched.
    if (!run) co_return qv::tools::error_result(qv::tools::not_available_text(call.name));
    qv::tools::ToolResult result = co_await run(call);
    co_return result;
  }
  // The scripts are coroutine lambdas, which read their captures from the lambda object held here.
  // Setting `run` anew while a call is suspended would leave that call with dangling captures; the
  // tests set it before the turn starts.
  std::function<Task<qv::tools::ToolResult>(const qv::tools::ToolCallInput&)> run;
};

// Wires one chat store, one tool list and one set of turn services per test. The services and
// executors point at sibling members, so the order in which the members are declared is also the
// order they need: what is pointed at comes before what points at it.
class ToolChain : public ::testing::Test {
 protected:
  test::InstantSleeps instant_time;  // first, so it outlives the services that point at it
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_unique<Chat>(std::move(*db));
    // The chain executor is given a plain pointer to the chat, so the store has to be open before
    // this line. `tools` is declared after `chat` and is therefore destroyed first.
    tools.chain = tool_chain_executor(chat.get(), &h.sink, &paths);
    services.io = &h.io;
    services.events = &h.sink;
    services.tools = &tools;
    services.time = &instant_time;
    // `when` is a required string, which lets a test send a call that breaks the schema as well as
    // one that fits it. This tool runs in the scripted family; the two below it run in the core
    // families.
    list.add(definition("check_back", R"({"type":"object","properties":{"when":{"type":"string"}},"required":["when"]})"),
             {}, &in_turn);
    list.add(qv::tools::secrets_tool_definition(), qv::tools::secrets_tool_traits(), core.secrets());
    // file_write gets real coding traits for a whole-file edit, while the code that runs it is
    // whatever a test registers as "coding". A test can thus claim a successful write without
    // writing anything.
    extension::ToolTraits writes;
    writes.ends_hand_off = true;
    writes.edits = extension::FileEdit::whole_file;
    list.add(definition("file_write", R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}}})"),
             qv::tools::coding_tool_traits(writes), core.coding());
  }

  // One round asking for `calls`, then a closing text; gives the results the second round sent.
  std::map<std::string, std::string> round(std::vector<Call> calls, std::shared_ptr<StopSignal> stop = nullptr,
                                           bool channel = false) {
    // Replies are served in the order they are queued: the first request gets the tool calls, and
    // the request that carries their results gets the closing text.
    peer.enqueue(FakeProvider::chat_tool_calls(calls));
    peer.enqueue(FakeProvider::chat_completion("Done."));
    TurnRequest r;
    r.chat = chat.get();
    r.thread_key = "comp1:conversation";
    r.engine = providers::ResolvedEngine{"Custom gateway", "custom", peer.base_url() + "/v1", "provider-custom",
                                         "gpt-test", std::nullopt, providers::kDialectOpenAi};
    r.api_key = "sk-test";
    r.system_text = "You are a companion.";
    r.companion_id = "comp1";
    r.tools = list.definitions();
    // The request gets its own copy of the list, so a test that needs another tool must add it
    // before it calls round.
    r.tool_list = std::make_shared<const qv::tools::ToolList>(list);
    // Without a stop signal from the test, the request keeps the one it was built with.
    if (stop) r.stop = stop;
    r.channel_thread = channel;
    auto outcome = test::run(h.rt, run_chat_turn(services, std::move(r)));
    // A stopped turn may end without a normal outcome, so success is demanded only when the test
    // passed no stop signal.
    if (!stop) {
      EXPECT_TRUE(outcome) << outcome.error().message;
    }
    std::map<std::string, std::string> results;
    auto requests = peer.requests();
    // A turn that ended after its first request sent no results back, and the map stays empty. The
    // index counts requests since the provider was last cleared, so a test that calls round twice
    // clears them in between.
    if (requests.size() < 2) return results;
    const Json body = Json::parse(requests[1].body);
    // Results are keyed by call id and not by position. Reading an id that is not in the map gives
    // an empty string, which then fails the test's comparison.
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") results[m["tool_call_id"].get<std::string>()] = m["content"].get<std::string>();
    return results;
  }

  // Gives the phases of one call in the order they were reported. Events of other calls are
  // skipped, so calls of the same round do not mix.
  std::vector<std::string> phases(std::string_view call_id) {
    std::vector<std::string> out;
    for (const auto& e : h.sink.named("chat-progress"))
      if (e.payload.value("toolCallId", "") == call_id) out.push_back(e.payload["phase"]);
    return out;
  }

  // Comes before `folders`, whose initializer already asks it for the local directory.
  test::TempAppDirs dirs;
  FakeProvider peer;
  test::ProviderHarness h;
  std::unique_ptr<Chat> chat;
  qv::tools::ToolExecutorRegistry registry;
  qv::tools::ApprovalAsker approvals;
  // Takes the registry and the approval asker by address, so both stand above it. Tests may still
  // register executors and install an approval answer after this is built.
  qv::tools::CoreFamilies core{registry, qv::tools::CoreServices{.approvals = &approvals}};
  Scripted in_turn;
  coding_tools::WorkingFolders folders{std::filesystem::path(dirs.local()) / "scratch"};
  coding_tools::WorkingFolderPaths paths{folders};
  qv::tools::ToolList list;
  ToolExecutors tools;
  TurnServices services;
};

// Two calls go out in one round. cb_1 fits the schema, runs and reports started, then completed.
// cb_2 gives an array where `when` must be a string, so it is refused before the family sees it:
// `seen` holds one entry, and its only phase is blocked, with no started before it.
TEST_F(ToolChain, AnInTurnFamilyAnswersAndItsStepsAreReported) {
  std::vector<std::string> seen;
  in_turn.run = [&seen](const qv::tools::ToolCallInput& call) -> Task<qv::tools::ToolResult> {
    // Puts the arguments, the companion and the call id in one string, so a single comparison
    // shows that the call and its turn context both arrived.
    seen.push_back(call.arguments.dump() + " " + call.context->companion_id + " " + call.call_id);
    co_return qv::tools::ToolResult{R"({"set":{"at":5}})", std::nullopt};
  };
  auto results = round({{"cb_1", "check_back", R"({"when":"tomorrow"})"}, {"cb_2", "check_back", R"({"when":[7]})"}});
  EXPECT_EQ(results["cb_1"], R"({"set":{"at":5}})");
  EXPECT_EQ(results["cb_2"], R"({"error":"Tool check_back field when must be \"string\". No action was taken."})");
  EXPECT_EQ(seen, std::vector<std::string>{R"({"when":"tomorrow"} comp1 cb_1)"});
  EXPECT_EQ(phases("cb_1"), (std::vector<std::string>{"started", "completed"}));
  EXPECT_EQ(phases("cb_2"), (std::vector<std::string>{"blocked"}));
  auto progress = h.sink.named("chat-progress");
  auto started = std::find_if(progress.begin(), progress.end(), [](const auto& e) {
    return e.payload.value("toolCallId", "") == "cb_1" && e.payload.value("phase", "") == "started";
  });
  ASSERT_NE(started, progress.end());
  EXPECT_EQ(started->payload["toolName"], "check_back");
  // round sets no run id on its request, and the event still carries the key, with an empty
  // string.
  EXPECT_EQ(started->payload["runId"], "");
}

// The executors learn whether the call is a channel message's turn from the turn itself,
// whatever its thread key says.
TEST_F(ToolChain, AnExecutorKnowsWhetherItsTurnAnswersAChannelMessage) {
  // Both rounds use the same thread key and the same call; only the channel flag differs, so it
  // alone can account for the two values.
  std::vector<bool> seen;
  in_turn.run = [&seen](const qv::tools::ToolCallInput& call) -> Task<qv::tools::ToolResult> {
    seen.push_back(call.context->channel_turn);
    co_return qv::tools::ToolResult{R"({"set":{"at":5}})", std::nullopt};
  };
  for (const bool channel : {false, true}) {
    // Makes the second request of this pass number 1 again, which is the index round reads its
    // results from.
    peer.clear_requests();
    (void)round({{"cb_1", "check_back", R"({"when":"tomorrow"})"}}, nullptr, channel);
  }
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

// Searches the raw body text, because parsing it into a sorting JSON type would lose the very
// order under test.
TEST_F(ToolChain, DefinitionsReachTheModelInTheirOwnKeyOrder) {
  round({{"cb_1", "check_back", R"({"when":"tomorrow"})"}});
  auto requests = peer.requests();
  ASSERT_FALSE(requests.empty());
  // "path" before "content", as the definition lists them, not sorted.
  EXPECT_NE(requests[0].body.find(R"("properties":{"path":{"type":"string"},"content":{"type":"string"}})"),
            std::string::npos)
      << requests[0].body;
}

TEST_F(ToolChain, AGeneralExecutorGetsTheRepairedCall) {
  std::vector<std::string> seen;
  // The executor records what it was handed, so the test sees the arguments after the repair and
  // not as the model sent them.
  ASSERT_TRUE(registry.add("secrets", [&seen](const qv::tools::ToolCallInput& call) -> Task<qv::tools::ToolResult> {
    seen.push_back(call.arguments.dump());
    co_return qv::tools::ToolResult{R"({"items":[]})", std::nullopt};
  }));
  // "List" is repaired to the enum's "list" and passes the exact action check.
  auto results = round({{"s_1", "secrets", R"({"action":"List","query":"mail"})"}});
  EXPECT_EQ(results["s_1"], R"({"items":[]})");
  EXPECT_EQ(seen, std::vector<std::string>{R"({"action":"list","query":"mail"})"});
}

// The executor claims success for each call and writes nothing, so only the state of the disk
// decides which results get the extra note. Of the four paths, two exist and pass unchanged, and
// two do not and are flagged.
TEST_F(ToolChain, AWriteThatLeftNothingOnDiskIsFlagged) {
  const auto missing = (std::filesystem::path(dirs.local()) / "never-written.txt").string();
  const auto present = (std::filesystem::path(dirs.local()) / "written.txt").string();
  // An ofstream does not create missing directories and would only fail quietly, so the directory
  // is made before the file.
  std::filesystem::create_directories(dirs.local());
  { std::ofstream(present) << "x"; }
  ASSERT_TRUE(std::filesystem::exists(present));
  ASSERT_TRUE(registry.add("coding", [](const qv::tools::ToolCallInput&) -> Task<qv::tools::ToolResult> {
    co_return qv::tools::ToolResult{R"({"ok":true})", std::nullopt};
  }));
  // A relative path is looked for in the conversation's working folder, where the coding tools
  // wrote it; the folder holds one file of that name.
  auto conversation = ensure_thread_conversation(*chat, "comp1:conversation");
  ASSERT_TRUE(conversation) << conversation.error().message;
  const auto folder = std::filesystem::path(dirs.local()) / "project";
  std::filesystem::create_directories(folder);
  // The working folder is stored under the conversation's id, which is why the conversation is
  // created before the turn. round uses the same thread key, so the turn lands in this
  // conversation and finds this folder.
  folders.set(*conversation, folder);
  { std::ofstream(folder / "notes.txt") << "x"; }
  // Building the arguments as JSON escapes the backslashes of a Windows path, which pasted into a
  // literal would make invalid JSON.
  auto args = [](const std::string& path) { return Json{{"path", path}, {"content", "hello"}}.dump(); };
  auto results = round({{"w_1", "file_write", args(missing)},
                        {"w_2", "file_write", args(present)},
                        {"w_3", "file_write", args("notes.txt")},
                        {"w_4", "file_write", args("lost/notes.txt")}});
  auto not_on_disk = [](const std::string& path) {
    // Dumped from JSON for the same reason as the arguments: the path inside the note has to be
    // escaped just as it is in the result.
    return Json({{"ok", true},
                 {"verification",
                  "The write reported success but `" + path + "` is not on disk. Inspect the path before claiming the write."}})
        .dump();
  };
  EXPECT_EQ(results["w_1"], not_on_disk(missing));
  EXPECT_EQ(results["w_2"], R"({"ok":true})");
  EXPECT_EQ(results["w_3"], R"({"ok":true})");
  // The note names the resolved path, not the one the model gave: `lost/notes.txt` becomes the
  // project folder followed by that path. The notes.txt directly in the folder does not count as a
  // match.
  EXPECT_EQ(results["w_4"], not_on_disk((folder / "lost/notes.txt").string()));
}

TEST_F(ToolChain, TheMessageToolStoresALineOrAsksForOne) {
  // This tool is dispatched by its name, the one route the fixture does not set up. Both the
  // executor and the list entry must be in place before round copies the list.
  tools.by_name["send_message"] = message_tool_executor(*chat, &h.sink);
  list.add(send_message_tool(), send_message_tool_traits());
  auto results = round({{"m_1", "send_message", R"({"text":"   "})"},
                        {"m_2", "send_message", R"({"replace_previous":true})"},
                        {"m_3", "send_message", R"({"text":"  On it.  "})"}});
  // Text made only of blanks and a missing `text` get the same answer, so neither can store an
  // empty line.
  EXPECT_EQ(results["m_1"], R"({"error":"Write the message in `text`."})");
  EXPECT_EQ(results["m_2"], R"({"error":"Write the message in `text`."})");
  EXPECT_EQ(results["m_3"], R"({"ok":true,"sent":true})");
  // Counts the exact trimmed text: `  On it.  ` was sent and `On it.` must be stored once. The
  // turn's own closing text, Done., is also an assistant message and is not counted.
  int lines = 0;
  for (const auto& m : cached_thread_messages(*chat, "comp1:conversation"))
    if (m.value("role", "") == "assistant" && m.value("content", OrderedJson()) == "On it.") ++lines;
  EXPECT_EQ(lines, 1);
}

TEST_F(ToolChain, ACallStoppedBeforeItRanIsReportedCancelled) {
  // Shared between the turn and the script, because the stop has to arrive while the first call is
  // still running.
  auto stop = std::make_shared<StopSignal>();
  int ran = 0;
  in_turn.run = [stop, &ran](const qv::tools::ToolCallInput&) -> Task<qv::tools::ToolResult> {
    ++ran;
    // The stop falls between the two calls of one round: the first has already started and may
    // finish, while the second has not been handed to the family yet.
    stop->request();
    co_return qv::tools::ToolResult{R"({"set":{"at":5}})", std::nullopt};
  };
  (void)round({{"cb_1", "check_back", R"({"when":"now"})"}, {"cb_2", "check_back", R"({"when":"later"})"}}, stop);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(phases("cb_2"), (std::vector<std::string>{"cancelled"}));
  for (const auto& e : h.sink.named("chat-progress"))
    if (e.payload.value("toolCallId", "") == "cb_2") {
      EXPECT_EQ(e.payload["toolName"], "check_back");
      EXPECT_EQ(e.payload["round"], 1);
      // A call that did not run has an end time but no start time, so a reader of these events
      // cannot count on both being there.
      EXPECT_TRUE(e.payload.contains("endedAtMs"));
      EXPECT_FALSE(e.payload.contains("startedAtMs"));
    }
}

TEST_F(ToolChain, AFetchAsksOnlyForAnAddressTheRunWasNotShown) {
  list.add(definition("web_search", R"({"type":"object","properties":{"query":{"type":"string"}}})"),
           qv::tools::web_search_tool_traits(), core.web());
  list.add(definition("web_fetch", R"({"type":"object","properties":{"url":{"type":"string"}}})"),
           qv::tools::web_fetch_tool_traits(), core.web());
  ASSERT_TRUE(registry.add("web_search", [](const qv::tools::ToolCallInput&) -> Task<qv::tools::ToolResult> {
    // The address is shown in brackets, with a capital in the host and no port. The fetch f_1 asks
    // for it in lower case and with :443, the default https port, so matching the plain strings
    // would miss it.
    co_return qv::tools::ToolResult{R"({"results":["See (https://Docs.example/guide)."]})", std::nullopt};
  }));
  ASSERT_TRUE(registry.add("web_fetch", [](const qv::tools::ToolCallInput& call) -> Task<qv::tools::ToolResult> {
    co_return qv::tools::ToolResult{"page of " + call.arguments["url"].get<std::string>(), std::nullopt};
  }));
  std::vector<std::string> asked;
  // The text returned here is a refusal, and it becomes the error the model reads. Each ask is
  // recorded first, so the test can tell a fetch that asked from one that went straight through.
  approvals.install([&asked](const qv::tools::ApprovalAsk& ask) -> Task<std::optional<std::string>> {
    asked.push_back(ask.detail["command"].get<std::string>());
    co_return std::string("Denied by the person.");
  });

  // The first fetch asks too: the fetch itself reads outside content, and no text showed its
  // address. Refused, its page shows the address to nobody, so the same address asks again.
  peer.enqueue(FakeProvider::chat_tool_calls({{"f_0", "web_fetch", R"({"url":"https://made-up.example/"})"}}));
  peer.enqueue(FakeProvider::chat_tool_calls({{"s_1", "web_search", R"({"query":"guide"})"}}));
  peer.enqueue(FakeProvider::chat_tool_calls({{"f_1", "web_fetch", R"({"url":"https://docs.example:443/guide"})"}}));
  peer.enqueue(FakeProvider::chat_tool_calls({{"f_2", "web_fetch", R"({"url":"https://made-up.example/"})"},
                                              {"f_3", "web_fetch", R"({"url":"https://other.example/"})"}}));
  peer.enqueue(FakeProvider::chat_completion("Done."));
  TurnRequest r;
  r.chat = chat.get();
  r.thread_key = "comp1:conversation";
  r.engine = providers::ResolvedEngine{"Custom gateway", "custom", peer.base_url() + "/v1", "provider-custom",
                                       "gpt-test", std::nullopt, providers::kDialectOpenAi};
  r.api_key = "sk-test";
  r.system_text = "You are a companion.";
  r.companion_id = "comp1";
  // Read after web_search and web_fetch were added; an earlier reading would leave them out of the
  // request.
  r.tools = list.definitions();
  r.tool_list = std::make_shared<const qv::tools::ToolList>(list);
  auto outcome = test::run(h.rt, run_chat_turn(services, std::move(r)));
  ASSERT_TRUE(outcome) << outcome.error().message;

  std::map<std::string, std::string> results;
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 5u);
  // Each request repeats the messages of the turn so far, so the last one holds the results of all
  // four rounds.
  const Json body = Json::parse(requests.back().body);
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool") results[m["tool_call_id"].get<std::string>()] = m["content"].get<std::string>();
  const std::string denied = R"({"error":"Denied by the person.","sent":false})";
  EXPECT_EQ(results["f_0"], denied);
  EXPECT_EQ(results["f_1"], "page of https://docs.example:443/guide") << "the search result showed this address";
  EXPECT_EQ(results["f_2"], denied);
  EXPECT_EQ(results["f_3"], denied);
  // Three asks for four fetches: f_0, f_2 and f_3 asked, and f_1 did not. f_2 repeats the address
  // of f_0 and asks again, so a refusal is not remembered as an answer.
  EXPECT_EQ(asked, (std::vector<std::string>{"GET https://made-up.example/", "GET https://made-up.example/",
                                             "GET https://other.example/"}));
}

}  // namespace
}  // namespace qv::chat
