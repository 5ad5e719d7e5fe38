// The coding tools through the real turn loop against the scripted loopback provider: the
// turn's list offers them through the coding family, and the executor answers each call
// with the person's approval asked through the turn's approval asker.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/tool_chain.h"
#include "app/chat/turn_loop.h"
#include "app/chat/turn_tools.h"
#include "app/coding_tools/executor.h"
#include "app/coding_tools/file_store.h"
#include "app/memory/memory.h"
#include "app/tools/core_families.h"
#include "app/tools/definitions.h"
#include "app/tools/dispatch.h"
#include "tests/coding_tools/tool_fixture.h"
#include "tests/providers/helpers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/instant_time.h"
#include "tests/support/temp_dir.h"

namespace qv::coding_tools {
namespace {

namespace fs = std::filesystem;
using qv::test::FakeProvider;
using Call = FakeProvider::ToolCallSpec;

// Each test runs the real turn loop: the scripted peer plays the model, the registry's "coding"
// entry hands calls to run_coding_tool, and the approval asker is answered from refusal and
// refuse_path. The services keep raw pointers to the members, so SetUp links objects that all live
// as long as the fixture.
class CodingTurn : public ::testing::Test {
 protected:
  qv::test::InstantSleeps instant_time;  // first, so it outlives the services that point at it
  void SetUp() override {
    auto db = memory::open_chat_store();
    ASSERT_TRUE(db) << db.error().message;
    chat = std::make_unique<chat::Chat>(std::move(*db));
    // The chain takes the raw chat pointer, so the chat has to be created before this line.
    tools.chain = chat::tool_chain_executor(chat.get(), &h.sink);
    services.io = &h.io;
    services.events = &h.sink;
    services.tools = &tools;
    services.time = &instant_time;
    // Every ask is recorded before it is answered, so refused cards count too. An empty optional
    // approves; a text refuses and becomes the reason. refuse_path is checked first and refuses
    // one file while the others still follow refusal.
    approvals.install([this](const qv::tools::ApprovalAsk& ask) -> Task<std::optional<std::string>> {
      asks.push_back(ask.label + " " + ask.detail.dump());
      if (refuse_path && ask.detail.value("file_path", "") == *refuse_path) co_return "The user denied this action.";
      co_return refusal;
    });
    coding.state = &state;
    coding.runtime = &h.rt;
    coding.approvals = &approvals;
    // The name "coding" ties this entry to the family under which the offers are listed below. The
    // lambda reads coding through this at call time, so its pointers may be set before or after,
    // as long as no call has run.
    ASSERT_TRUE(registry.add("coding", [this](const qv::tools::ToolCallInput& call) -> Task<qv::tools::ToolResult> {
      qv::tools::ToolResult result = co_await run_coding_tool(coding, call);
      co_return result;
    }));
    // The loop adds the offers in the order they come; the last test of this fixture compares that
    // order with the definitions the list gives back.
    for (auto offer : coding_tool_offers())
      list.add(std::move(offer.definition), qv::tools::coding_tool_traits(offer.traits), core.coding());
  }

  // One round asking for `calls`, then a closing text; the tool results the second request sent.
  std::map<std::string, std::string> round(std::vector<Call> calls) {
    // Requests of an earlier round must go first, since requests[1] below has to be the second
    // request of this round.
    peer.clear_requests();
    peer.enqueue(FakeProvider::chat_tool_calls(calls));
    peer.enqueue(FakeProvider::chat_completion("Done."));
    chat::TurnRequest r;
    r.chat = chat.get();
    r.thread_key = "comp1:conversation";
    r.engine = providers::ResolvedEngine{"Custom gateway", "custom", peer.base_url() + "/v1", "provider-custom",
                                         "gpt-test", std::nullopt, providers::kDialectOpenAi};
    r.api_key = "sk-test";
    r.system_text = "You are a companion.";
    r.companion_id = "comp1";
    // The model sees the definitions, while tool_list is a shared copy of the same list for the
    // turn. Both have to come from one list, or the model could ask for a tool the turn does not
    // know.
    r.tools = list.definitions();
    r.tool_list = std::make_shared<const qv::tools::ToolList>(list);
    auto outcome = qv::test::run(h.rt, chat::run_chat_turn(services, std::move(r)));
    EXPECT_TRUE(outcome) << outcome.error().message;
    std::map<std::string, std::string> results;
    auto requests = peer.requests();
    // With fewer than two requests, no tool results were sent back. The empty map lets the
    // caller's comparison fail instead of this code indexing past the end.
    if (requests.size() < 2) return results;
    const Json body = Json::parse(requests[1].body);
    // Results are keyed by call id, so a round with two calls needs two ids; a repeated id would
    // keep only the last text.
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") results[m["tool_call_id"].get<std::string>()] = m["content"].get<std::string>();
    return results;
  }

  // Tool arguments travel as a JSON string inside the call, hence the dump.
  static std::string args(const OrderedJson& value) { return value.dump(); }

  qv::test::TempAppDirs dirs;
  qv::test::TempDir work;
  FakeProvider peer;
  qv::test::ProviderHarness h;
  std::unique_ptr<chat::Chat> chat;
  qv::tools::ToolExecutorRegistry registry;
  qv::tools::ApprovalAsker approvals;
  // This initializer uses registry and approvals, so both have to be declared above it.
  qv::tools::CoreFamilies core{registry, qv::tools::CoreServices{.approvals = &approvals}};
  qv::tools::ToolList list;
  chat::ToolExecutors tools;
  chat::TurnServices services;
  CodingState state{work / "scratch"};
  CodingServices coding;
  // Empty approves each card; a text refuses each card with that text.
  std::optional<std::string> refusal;
  std::optional<std::string> refuse_path;  // the card of this file is refused
  // One entry per card in the order asked: the label, a space, then the detail as JSON.
  std::vector<std::string> asks;
};

// The rounds build on each other: the first write fails for want of a read, the read round unlocks
// the second write, and that write in turn lets the patch at the end reach its approval without
// another read.
TEST_F(CodingTurn, AWriteNeedsAReadThenItsPreviewIsApprovedAndTheFileReplaced) {
  const fs::path file = work / "plan.md";
  test::spit(file, "# Plan\nold step\n");
  const std::string path = file.string();

  auto refused = round({{"w_1", "file_write", args({{"path", path}, {"content", "# Plan\nnew step\n"}})}});
  EXPECT_EQ(refused["w_1"], OrderedJson({{"error", kNotRead}}).dump());
  // The read rule is checked before the card, so the person is not asked about a write that could
  // not happen.
  EXPECT_TRUE(asks.empty());
  EXPECT_EQ(test::slurp(file), "# Plan\nold step\n");

  auto read = round({{"r_1", "file_read", args({{"path", path}})}});
  // The result starts with the path and line count, then gives each line its number and a tab.
  EXPECT_EQ(read["r_1"], fmt::format("{} (2 lines)\n1\t# Plan\n2\told step\n", path));

  // This holds the permission bits, which the replaced file must still have afterwards.
  const auto inode_before = fs::status(file).permissions();
  auto written = round({{"w_2", "file_write", args({{"path", path}, {"content", "# Plan\nnew step\n"}})}});
  const OrderedJson result = OrderedJson::parse(written["w_2"]);
  EXPECT_EQ(result["ok"], true) << written["w_2"];
  EXPECT_EQ(result["replaced"], true);
  // Kept lines start with two spaces, removed ones with "- " and added ones with "+ ".
  const std::string diff = "  # Plan\n- old step\n+ new step\n";
  EXPECT_EQ(result["diff"], diff);
  ASSERT_EQ(asks.size(), 1u);
  // The comparison is on dumped text, so the order of the keys matters: file_path before diff.
  EXPECT_EQ(asks[0], "Write " + OrderedJson({{"file_path", path}, {"diff", diff}}).dump());
  EXPECT_EQ(test::slurp(file), "# Plan\nnew step\n");
  EXPECT_EQ(fs::status(file).permissions(), inode_before);
  for (const auto& entry : fs::directory_iterator(work.path()))
    EXPECT_EQ(entry.path().filename().string().find(".quonvelli-"), std::string::npos) << entry.path();

  // The person refuses the next change: nothing is written.
  refusal = "The user denied this action. Nothing ran.";
  auto denied = round({{"p_1", "file_patch", args({{"path", path}, {"old_text", "new step"}, {"new_text", "other"}})}});
  const OrderedJson no = OrderedJson::parse(denied["p_1"]);
  ASSERT_TRUE(no.contains("error")) << denied["p_1"];
  EXPECT_EQ(no["error"], "The user denied this action. Nothing ran.") << no.dump();
  EXPECT_EQ(test::slurp(file), "# Plan\nnew step\n");
}

TEST_F(CodingTurn, APatchWhoseThirdFileIsRefusedChangesNoFile) {
  std::string body = "*** Begin Patch\n";
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    test::spit(work / name, std::string(name) + "\n");
    // Each section swaps the file's single line, for a.txt "-a.txt" and "+changed".
    body += fmt::format("*** Update File: {}\n-{}\n+changed\n", (work / name).string(), name);
  }
  body += "*** End Patch";
  refuse_path = (work / "c.txt").string();
  auto results = round({{"ap_1", "apply_patch", args({{"patch", body}})}});
  EXPECT_EQ(results["ap_1"],
            OrderedJson({{"error", *refuse_path + ": The user denied this action. No file was changed."}}).dump());
  // Three asks prove that the first two files were approved before the refusal came.
  EXPECT_EQ(asks.size(), 3u);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(test::slurp(work / name), std::string(name) + "\n");
}

TEST_F(CodingTurn, TheCodingToolsAreOfferedInTheirOrderAndAnUnknownNameIsRefused) {
  std::vector<std::string> names;
  for (const auto& d : list.definitions()) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"terminal", "process", "file_read", "file_search", "file_write",
                                             "file_patch", "apply_patch", "delegate"}));
  qv::tools::TurnToolContext context;
  context.tools = std::make_shared<const qv::tools::ToolList>(list);
  qv::tools::ToolCallInput call;
  call.context = &context;
  // These differ from file_read and terminal only in the case of the first letter, so names have
  // to match exactly. The call goes straight to run_coding_tool, without the turn loop in front of
  // it.
  for (const char* name : {"File_read", "Terminal"}) {
    call.name = name;
    auto result = qv::test::run(h.rt, run_coding_tool(coding, call));
    EXPECT_EQ(result.text, fmt::format(R"({{"error":"unknown tool: {}"}})", name));
  }
}

}  // namespace
}  // namespace qv::coding_tools
