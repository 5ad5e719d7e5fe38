// What gathering a turn's outside tools adds to the turn: five stdio MCP servers of mcp.json
// and one saved MCP connection, each the connector test server with three tools, all admitted
// to one companion. Each round first reaches six such servers at once with the bare client
// (handshake and tool listing) and keeps the slowest, then times the whole gathering. Prints the medians, the overhead
// over the slowest server (goal: at most 20 ms) and the ratio gathering / slowest.
//
//   turn_connectors_bench [rounds, default 7]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/connectors/connectors.h"
#include "app/connectors/turn_connectors.h"
#include "app/core/random.h"
#include "app/mcp/client.h"
#include "tests/connectors/entries.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::OrderedJson;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so the caller's order survives the sort. Seven values give index 3, the true
// middle; an even count gives the upper of the two middle values, and an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The same entry serves mcp.json, the saved connection and the bare client, so both sides of the
// comparison start identical servers.
OrderedJson server_entry() {
  return OrderedJson{{"command", qv::test::node_program()},
                     {"args", {qv::test::clients_path("mcp_connector_server.mjs"), "tools"}}};
}

// One server reached alone: connect, list, end.
qv::Task<double> alone(qv::mcp::ServerConfig config) {
  const auto started = Clock::now();
  std::map<std::string, std::string> env, headers;
  qv::mcp::ConnectOptions options;
  auto session = co_await qv::mcp::connect_mcp_server(config, std::move(env), std::move(headers), std::move(options));
  if (!session) co_return -1;
  auto tools = co_await (*session)->list_tools();
  // The time is read before the session is destroyed, so ending it is not counted. A failed
  // connect or listing yields -1, which no real duration can be.
  co_return tools ? ms_since(started) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  qv::test::TempAppDirs dirs;
  std::filesystem::create_directories(dirs.data());
  qv::AsyncRuntime rt(4, 4);
  qv::connectors::test::ListedCredentials credentials;

  OrderedJson servers = OrderedJson::object();
  std::vector<std::string> admitted;
  for (int i = 0; i < 5; ++i) {
    const std::string name = fmt::format("server{}", i);
    servers[name] = server_entry();
    // Admitted ids carry their source as a prefix: "mcp:server0" for an entry of mcp.json, "api:"
    // and the connection's id for the saved one.
    admitted.push_back("mcp:" + name);
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before anything reads it.
  std::ofstream(dirs.data() / "mcp.json") << OrderedJson{{"mcpServers", servers}}.dump();
  qv::connectors::ApiConnection connection;
  connection.id = qv::random_hex(16);
  connection.name = "Tracker";
  connection.kind = "mcp";
  connection.enabled = true;
  connection.document = server_entry();
  if (!qv::connectors::write_connection_row(connection).ok()) return 1;
  // The key is built from the same random id as the row and the admitted entry; all three must
  // agree.
  credentials.store->put("connector-mcp-" + connection.id, "{}");
  admitted.push_back("api:" + connection.id);

  qv::companions::CompanionsStore store;
  qv::companions::Companion companion;
  companion.name = "Bench";
  companion.color = "#C8D2FC";
  companion.expression = "surprised";
  companion.theme = "luna";
  companion.provider = "anthropic";
  companion.mcp_tools = true;
  companion.connector_ids = admitted;
  auto saved = qv::companions::save_companion(store, companion, qv::companions::CompanionSettings{});
  if (!saved) return 1;

  qv::connectors::TurnConnectorServices services;
  // The services hold plain pointers to the store and the runtime, so both must outlive every
  // gathering.
  services.companions = &store;
  services.runtime = &rt;
  services.data_dir = dirs.data();
  services.check.store = credentials.credentials;
  auto config = qv::mcp::parse_mcp_config(OrderedJson{{"mcpServers", {{"one", server_entry()}}}}.dump()).value().at("one");

  std::vector<double> slowest, gathered;
  // One extra pass covers the warm-up: 7 rounds run 8 times and keep 7 samples.
  for (int round = 0; round < rounds + 1; ++round) {
    std::vector<std::future<double>> six;
    // All six start before any is waited for, so they compete for the machine as the gathered ones
    // do.
    for (int i = 0; i < 6; ++i) six.push_back(boost::asio::co_spawn(rt.executor(), alone(config), boost::asio::use_future));
    double worst = 0;
    for (auto& one : six) {
      // Each coroutine times itself, so waiting in order does not distort the result: 80, 95 and
      // 90 ms give a worst of 95.
      const double t = one.get();
      if (t < 0) {
        std::fprintf(stderr, "a server did not start\n");
        return 1;
      }
      worst = std::max(worst, t);
    }
    const auto started = Clock::now();
    auto record = boost::asio::co_spawn(rt.executor(), qv::connectors::collect_connector_tools(services, saved->id),
                                        boost::asio::use_future)
                      .get();
    const double took = ms_since(started);
    // Five servers plus one connection must all be present; a gathering that lost one would have
    // done less work and would not be comparable.
    if (!record || record->sessions.size() != 6) {
      std::fprintf(stderr, "the gathering failed: %s\n", record ? "a server is missing" : record.error().message.c_str());
      return 1;
    }
    if (round == 0) continue;  // warm-up
    slowest.push_back(worst);
    gathered.push_back(took);
  }
  // Each median is taken on its own, so the overhead is a difference of medians, not a median of
  // per-round differences: 100 and 112 ms print 12 ms and a ratio of 1.12.
  const double s = median(slowest), g = median(gathered);
  fmt::print("slowest of six bare sessions: {:.1f} ms\ngathering of six: {:.1f} ms\noverhead: {:.1f} ms (goal: at most 20)\n"
             "ratio gathering / slowest: {:.2f}\n",
             s, g, g - s, g / s);
  return 0;
}
