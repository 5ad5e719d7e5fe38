#pragma once
// A companion with one saved connection to a loopback API that needs no credential, and
// what a call of its operations needs: the stores in temp folders and an approval gate.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/approvals/gate.h"
#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/connector_calls/web_request.h"
#include "app/connectors/connectors.h"
#include "app/core/random.h"
#include "tests/connectors/entries.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::connectors::test {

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
    for (const auto& id : allowed) connection.policies[id] = "allow";
    EXPECT_TRUE(write_connection_row(connection).ok());
    companion.name = "Mira";
    companion.color = "#C8D2FC";
    companion.expression = "surprised";
    companion.theme = "luna";
    companion.provider = "anthropic";
    companion.mcp_tools = true;
    companion.connector_ids = {"api:" + connection.id};
    auto stored = companions::save_companion(companions, companion, companions::CompanionSettings{});
    EXPECT_TRUE(stored.ok());
    if (stored) companion = std::move(stored).value();
    gate.cards = &cards;
    gate.pending = &pending;
    gate.shared = &shared;
    gate.events = &sink;
    gate.log_path = dirs.local() / "approvals.jsonl";
    services.companions = &companions;
    services.credentials = settings::Credentials(std::make_shared<ListedStore>());
    services.runtime = &runtime;
    services.gate = &gate;
    services.client.proxy = platform::SystemProxy{};
  }

  OperationTool tool(std::string_view id) {
    auto listed = list_connector_operations(connection);
    EXPECT_TRUE(listed) << listed.error().message;
    if (listed)
      for (auto& t : *listed)
        if (t.operation.id == id) return t;
    ADD_FAILURE() << "no operation " << id;
    return {};
  }
  Result<std::string> call(std::string_view id, const OrderedJson& args) {
    return asio::co_spawn(runtime.executor(),
                          connector_calls::send_connector_request(services, companion.id, tool(id), args, std::nullopt),
                          asio::use_future)
        .get();
  }
};

}  // namespace qv::connectors::test
