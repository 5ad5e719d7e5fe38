/*
 * Builds a temporary home with an mcp.json, stores and an approval gate, so that a test can send
 * one tool call through call_mcp_tool and see what reached the server child. A test first calls
 * open(), which connects a session and appends it to `record`; start() then routes to session 0,
 * the first one opened. start() hands back a future, so the test thread stays free to find the
 * card with wait_for_card() and answer it, while call() blocks until the result is there. The
 * child gets the path of `calls_log` in its environment, and calls_sent() reads that file back.
 */
#pragma once
// What the MCP call tests share: a companion, mcp.json naming the hand-written MCP server
// child (clients/mcp_call_server.mjs), a saved MCP connection to the same program, the
// approval gate whose cards a test answers, and a turn's record built by hand.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/approvals/gate.h"
#include "app/approvals/pending.h"
#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/connector_calls/mcp_call.h"
#include "app/connectors/connectors.h"
#include "app/connectors/mcp_settings.h"
#include "app/core/random.h"
#include "app/mcp/client.h"
#include "app/mcp/config.h"
#include "app/settings/settings.h"
#include "tests/support/gate_asker.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/connectors/entries.h"

namespace qv::connector_calls::test {

using namespace std::chrono_literals;
using connectors::McpSession;
using connectors::ToolRoute;
using connectors::TurnConnectors;

// A clock that reads `start` once, for the call's deadline, and `start + jump` afterwards.
struct JumpingClock {
  // Shared by copies of the clock, so that copying the callable does not restart the count.
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  std::uint64_t start = 1'000'000;
  std::uint64_t jump = 0;
  Clock clock() const {
    // The values are captured by copy: setting `jump` after clock() does not change a clock
    // already made. With a jump of 5'000 the reads give 1'000'000, then 1'005'000 from the second
    // on.
    return Clock{[reads = reads, start = start, jump = jump] { return reads->fetch_add(1) == 0 ? start : start + jump; }};
  }
};

// `gate` and `services` hold raw pointers to sibling members, so a rig must stay where it was
// built. `gate` is declared before `asker`, which is constructed from it, and `dirs` comes first
// so that the directories outlive the other members.
struct McpRig {
  qv::test::TempAppDirs dirs;
  AsyncRuntime runtime{2, 1};
  companions::CompanionsStore companions;
  companions::Companion companion;
  connectors::ApiConnection connection;
  approvals::ApprovalCards cards;
  approvals::Pending pending;
  settings::Shared shared;
  qv::test::RecordingSink sink;
  approvals::GateServices gate;
  qv::test::GateAsker asker{gate};
  ConnectorCallServices services;
  std::filesystem::path calls_log;
  // A slash, a plus sign, a space and quotes are written differently by URL or JSON encoding, so
  // an encoded copy of the token is not the same string as the raw one.
  std::string token = "tok/en+1 \"q\"";
  TurnConnectors record;

  McpRig() {
    // An ofstream creates no missing directories; without this the mcp.json below would silently
    // not be written.
    std::filesystem::create_directories(dirs.data());
    calls_log = dirs.root().path() / "calls.jsonl";
    const OrderedJson args = OrderedJson::array({qv::test::clients_path("mcp_call_server.mjs")});
    OrderedJson server = {{"command", qv::test::node_program()}, {"args", args},
                          {"env", {{"TOKEN", "${CALLS_TOKEN}"}, {"CALLS_LOG", "${CALLS_LOG}"}, {"OPENS_LOG", "${OPENS_LOG}"}}}};
    std::ofstream(dirs.data() / "mcp.json") << OrderedJson{{"mcpServers", {{"calls", server}}}}.dump();
    settings::Settings always;
    always.approval_policy = settings::ApprovalPolicy::always;
    // A constructor cannot use the ASSERT macros, which return from the function.
    EXPECT_TRUE(settings::write_settings(always).ok());

    connection.id = random_hex(16);
    connection.name = "Calls";
    connection.kind = "mcp";
    connection.enabled = true;
    connection.document = {{"command", qv::test::node_program()}, {"args", args}};
    connection.auth = "none";

    companion = connectors::test::mira();
    companion.mcp_tools = true;
    // Both grants are needed, since connect() can make either the mcp.json session or the saved
    // one.
    companion.connector_ids = {"mcp:calls", "api:" + connection.id};
    save_companion();

    gate.cards = &cards;
    gate.pending = &pending;
    gate.shared = &shared;
    gate.log_path = dirs.local() / "approvals.jsonl";
    gate.process_id = 7;
    services.companions = &companions;
    services.runtime = &runtime;
    services.gate = &asker;
    // Read after save_companion(), which replaces `companion` with the stored record.
    record.companion_id = companion.id;
  }
  // A test that edits `companion` must call this again for the store to see the change.
  void save_companion() {
    auto stored = companions::save_companion(companions, companion, companions::CompanionSettings{});
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    companion = std::move(stored).value();
  }

  template <class T>
  T run(Task<T> task) {
    // Blocks the calling thread and rethrows what the task throws, so call it from the test thread
    // and not from one of the runtime's own.
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }

  // A session to the server as mcp.json names it ("calls"), or as the saved connection; its
  // peer is null, with the test failed, when it cannot connect.
  McpSession connect(bool saved = false, mcp::AppRules rules = {}) {
    McpSession s;
    s.rules = std::move(rules);
    std::ifstream in(dirs.data() / "mcp.json");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    s.config = mcp::parse_mcp_config(text).value().at("calls");
    s.name = "calls";
    if (saved) {
      EXPECT_TRUE(connectors::write_connection_row(connection).ok());
      s.name = connection.name;
      s.connection = std::make_shared<const connectors::ApiConnection>(connection);
      // Taken after the row is written, so the session carries the guard as it stands after this
      // save.
      s.generation = connectors::connection_save_guard(connection.id).value();
    }
    std::map<std::string, std::string> env = {{"TOKEN", token}, {"CALLS_LOG", calls_log.string()}};
    auto peer = run(mcp::connect_mcp_server(s.config, std::move(env), {}, {}));
    if (!peer) {
      ADD_FAILURE() << peer.error().message;
      // open() still appends this session, with its null peer.
      return s;
    }
    s.peer = std::move(*peer);
    auto listed = run(s.peer->list_tools());
    EXPECT_TRUE(listed) << listed.error().message;
    if (listed)
      for (const auto& tool : *listed)
        if (auto app = mcp::read_mcp_app_meta(tool)) s.app_tools[tool["name"].get<std::string>()] = *app;
    s.credentials = {token};
    return s;
  }
  void open(bool saved = false, mcp::AppRules rules = {}) { record.sessions.push_back(connect(saved, std::move(rules))); }

  // Keep the future until it is ready: dropping it does not wait, and the call uses the rig's
  // members.
  std::future<Result<OrderedJson>> start(std::string tool, OrderedJson args = OrderedJson::object()) {
    return asio::co_spawn(runtime.executor(),
                          call_mcp_tool(services, record, ToolRoute{0, std::move(tool)}, std::move(args),
                                        approvals::TurnScope{companion.id, "conv-1", "run-1", "call-1"}, &sink),
                          asio::use_future);
  }
  Result<OrderedJson> call(std::string tool, OrderedJson args = OrderedJson::object()) {
    return start(std::move(tool), std::move(args)).get();
  }
  // A log that does not exist reads as no calls.
  std::vector<std::string> calls_sent() const {
    std::vector<std::string> names;
    std::ifstream in(calls_log);
    for (std::string line; std::getline(in, line);) names.push_back(OrderedJson::parse(line)["name"]);
    return names;
  }
  // Polls up to 2000 times 5 ms, about 10 s, and returns an empty id on timeout. A listed card is
  // not enough: `pending` must hold an entry too before the test may answer.
  std::string wait_for_card() {
    for (int i = 0; i < 2000; ++i) {
      auto listed = cards.list();
      if (!listed.empty() && pending.size() > 0) return listed.back()["requestId"].get<std::string>();
      std::this_thread::sleep_for(5ms);
    }
    return {};
  }
};


}  // namespace qv::connector_calls::test
