/*
 * Connector calls run here from end to end on a background runtime, while the test thread plays
 * the person who answers approval cards. The constructor saves the connection and the companion
 * that may use it, then points the gate and the call services at the rig's own members. A test
 * either makes a blocking call, or starts one, waits for its card, answers it and then collects
 * the result from the future.
 */
#pragma once
// A companion with one saved connection to a loopback API that needs no credential, and
// what a call of its operations needs: the stores in temp folders and an approval gate.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <string>
#include <string_view>

#include "app/approvals/gate.h"
#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/connector_calls/web_request.h"
#include "app/connectors/connectors.h"
#include "app/core/random.h"
#include "tests/connectors/entries.h"
#include "tests/support/gate_asker.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::connectors::test {

// `gate` and `services` hold raw pointers to sibling members, so the rig must stay where it was
// built. Declaration order counts: `dirs` is created first and removed last, and `asker` needs
// `gate` before it. A started call uses these members too, so collect its future before the rig
// goes out of scope.
struct LocalApiRig {
  qv::test::TempAppDirs dirs;
  AsyncRuntime runtime{2, 1};
  companions::CompanionsStore companions;
  companions::Companion companion;
  ApiConnection connection;
  approvals::ApprovalCards cards;
  approvals::Pending pending;
  settings::Shared shared;
  qv::test::RecordingSink sink;
  approvals::GateServices gate;
  qv::test::GateAsker asker{gate};
  std::shared_ptr<ListedStore> store = std::make_shared<ListedStore>();
  connector_calls::ConnectorCallServices services;

  // Every operation id in `allowed` runs without asking the person.
  LocalApiRig(std::string kind, std::string endpoint, OrderedJson document, const std::vector<std::string>& allowed) {
    std::filesystem::create_directories(dirs.data());
    connection.id = random_hex(16);
    connection.name = "Local API";
    connection.kind = std::move(kind);
    connection.endpoint = std::move(endpoint);
    connection.enabled = true;
    connection.document = std::move(document);
    connection.auth = "none";
    // An id not listed here gets the default of its method: a GET is allowed, a POST asks.
    for (const auto& id : allowed) connection.policies[id] = "allow";
    // EXPECT is used because ASSERT returns from the function, which a constructor does not
    // permit.
    EXPECT_TRUE(write_connection_row(connection).ok());
    companion = test::mira();
    companion.mcp_tools = true;
    companion.connector_ids = {"api:" + connection.id};
    auto stored = companions::save_companion(companions, companion, companions::CompanionSettings{});
    EXPECT_TRUE(stored.ok());
    // Continues with the companion as the store returned it, so later calls use the saved id.
    if (stored) companion = std::move(stored).value();
    gate.cards = &cards;
    gate.pending = &pending;
    gate.shared = &shared;
    gate.log_path = dirs.local() / "approvals.jsonl";
    services.companions = &companions;
    services.credentials = settings::Credentials(store);
    services.runtime = &runtime;
    services.gate = &asker;
    services.client.proxy = platform::SystemProxy{};
  }

  // Lists the operations anew each time, so changes a test makes to `connection` are seen. An
  // unknown id records a failure and gives an empty tool.
  OperationTool tool(std::string_view id) {
    auto listed = list_connector_operations(connection);
    EXPECT_TRUE(listed) << listed.error().message;
    if (listed)
      for (auto& t : *listed)
        if (t.operation.id == id) return t;
    ADD_FAILURE() << "no operation " << id;
    return {};
  }
  // Returns at once with the call under way, leaving the test thread free to answer a card. An
  // exception from the call comes out of get().
  std::future<Result<std::string>> start(OperationTool t, const OrderedJson& args) {
    return asio::co_spawn(runtime.executor(),
                          connector_calls::send_connector_request(services, companion.id, std::move(t), args,
                                                                  approvals::TurnScope{companion.id, "c", "r", "t"}, &sink),
                          asio::use_future);
  }
  // Blocks until the call ends, so nobody could answer a card meanwhile; use start() for
  // operations that ask.
  Result<std::string> call(std::string_view id, const OrderedJson& args) { return start(tool(id), args).get(); }
  // The request id of the card that waits for the person; empty when none came.
  std::string wait_for_card() {
    // Polls for about ten seconds, 2000 times 5 ms. A card alone is not enough: answer() resolves
    // through `pending`, so an entry must be waiting there as well.
    for (int i = 0; i < 2000; ++i) {
      auto listed = cards.list();
      if (!listed.empty() && pending.size() > 0) return listed.back()["requestId"].get<std::string>();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }
  bool answer(const std::string& id, const std::string& text) {
    return pending.resolve(id, approvals::PendingAnswer{text, {}, approvals::AnswerKind::answer});
  }
};

}  // namespace qv::connectors::test
