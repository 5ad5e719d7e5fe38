// The time of one tools/call round trip to server-everything's echo tool, our client against
// the official SDK client (tests/support/clients/mcp_sdk_echo_client.mjs), over standard
// input/output (each client starts its own server) and over streamable HTTP (one server for
// both). Rounds alternate between the two clients; the first calls of each round warm up and
// are not counted. Prints the medians and the ratio ours / SDK (goal: at most 1.0).
//
// The "call" line is a companion's whole call through the program (`call_mcp_tool`) over
// standard input/output: the access check against the stored companion and mcp.json, the
// approval gate with its log line, the request, and the redaction of the answer; against the
// same SDK client (goal: at most 1.2).
//
//   mcp_client_bench [calls per round, default 300] [rounds, default 3]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <fstream>

#include "app/approvals/gate.h"
#include "app/approvals/pending.h"
#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/connector_calls/mcp_call.h"
#include "app/mcp/client.h"
#include "app/mcp/config.h"
#include "app/settings/settings.h"
#include "tests/support/gate_asker.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::OrderedJson;
using Clock = std::chrono::steady_clock;
// Added to the requested calls and taken off again afterwards: 300 calls mean 320 made and 300
// counted.
constexpr int kWarmUp = 20;

// The min keeps the erase inside the vector: a list of 12 times comes back empty.
std::vector<double> drop_warm_up(std::vector<double> times) {
  times.erase(times.begin(), times.begin() + std::min<std::size_t>(kWarmUp, times.size()));
  return times;
}

// Works on its own copy because it sorts. With an even count it takes the upper of the two middle
// values: {1, 2, 3, 4} gives 3. An empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Takes config by value, so the coroutine frame owns it while it runs on the executor. One session
// serves the whole round and is connected before the first clock reading, so connecting is not in
// the times. The first failing call ends the round with its error, and the times gathered so far
// are dropped.
qv::Task<qv::Result<std::vector<double>>> ours_round(qv::mcp::ServerConfig config, int calls) {
  std::map<std::string, std::string> env, headers;
  qv::mcp::ConnectOptions options;
  auto session = co_await qv::mcp::connect_mcp_server(config, std::move(env), std::move(headers), std::move(options));
  if (!session) co_return session.error();
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    // The clock starts before the arguments are built, so making the JSON counts as part of our
    // call.
    const auto started = Clock::now();
    OrderedJson arguments = OrderedJson::object();
    arguments["message"] = "round " + std::to_string(i);
    std::string tool = "echo";
    auto result = co_await (*session)->call_tool(std::move(tool), std::move(arguments));
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    if (!result) co_return result.error();
  }
  co_return times;
}

// A companion that holds server-everything from mcp.json, with the stores and the approval
// gate the program gives a call, in a data folder of its own.
struct CommandPath {
  // Declared first, so the folders are set up before the other members are constructed and go away
  // after them.
  qv::test::TempAppDirs dirs;
  qv::companions::CompanionsStore companions;
  qv::approvals::ApprovalCards cards;
  qv::approvals::Pending pending;
  // Stays null until prepare has written the settings it is built from.
  std::unique_ptr<qv::settings::Shared> shared;
  qv::test::RecordingSink sink;
  // After prepare, gate and services hold pointers to members of this object, so it has to stay at
  // one address while calls run. gate also has to stand above asker, which is initialised from it.
  qv::approvals::GateServices gate;
  qv::test::GateAsker asker{gate};
  qv::connector_calls::ConnectorCallServices services;
  qv::connectors::TurnConnectors record;
  std::string companion_id;

  // Has to succeed before command_round runs: it writes mcp.json and the settings, stores the
  // companion, then connects the services to each other. On false the pointers in gate and
  // services have not been set.
  bool prepare(qv::AsyncRuntime& runtime) {
    std::filesystem::create_directories(dirs.data());
    OrderedJson server = {{"command", qv::test::node_program()}, {"args", qv::test::everything_stdio_args()}};
    // The folder must exist by now, since ofstream does not create it. The stream is a temporary,
    // so the file is flushed and closed at the end of this statement.
    std::ofstream(dirs.data() / "mcp.json") << OrderedJson{{"mcpServers", {{"everything", server}}}}.dump();
    qv::settings::Settings settings;
    settings.approval_policy = qv::settings::ApprovalPolicy::always;
    if (auto written = qv::settings::write_settings(settings); !written) {
      std::fprintf(stderr, "%s\n", written.error().message.c_str());
      return false;
    }
    // Built from the same settings that were just written, so the shared state and the stored file
    // start out alike.
    shared = std::make_unique<qv::settings::Shared>(settings);
    qv::companions::Companion companion;
    companion.name = "Bench";
    companion.color = "#C8D2FC";
    companion.expression = "surprised";
    companion.theme = "luna";
    companion.provider = "anthropic";
    companion.mcp_tools = true;
    // The part after "mcp:" is the server's key in the mcp.json written above; command_round looks
    // the server up by the same key.
    companion.connector_ids = {"mcp:everything"};
    auto stored = qv::companions::save_companion(companions, companion, qv::companions::CompanionSettings{});
    if (!stored) {
      std::fprintf(stderr, "%s\n", stored.error().message.c_str());
      return false;
    }
    // The id comes from the stored companion, as none was set on the local one. The record and the
    // scope of each call use it too.
    companion_id = stored->id;
    gate.cards = &cards;
    gate.pending = &pending;
    gate.shared = shared.get();
    gate.log_path = dirs.local() / "approvals.jsonl";
    services.companions = &companions;
    services.shared = shared.get();
    services.runtime = &runtime;
    services.gate = &asker;
    record.companion_id = companion_id;
    return true;
  }
};

// Holds path by reference, which works because main waits for the result before it goes on.
// Reading the config and connecting happen before the first clock reading, so the times cover
// call_mcp_tool and the building of its arguments.
qv::Task<qv::Result<std::vector<double>>> command_round(CommandPath& path, int calls) {
  std::ifstream in(path.dirs.data() / "mcp.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto servers = qv::mcp::parse_mcp_config(text);
  if (!servers) co_return servers.error();
  qv::connectors::McpSession session;
  session.name = "everything";
  session.config = servers->at("everything");
  auto peer = co_await qv::mcp::connect_mcp_server(session.config, {}, {}, {});
  if (!peer) co_return peer.error();
  session.peer = std::move(*peer);
  // Clearing first leaves this round's session alone in the record, at position 0.
  path.record.sessions.clear();
  path.record.sessions.push_back(std::move(session));
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    const auto started = Clock::now();
    OrderedJson arguments = OrderedJson::object();
    arguments["message"] = "round " + std::to_string(i);
    // Named first: GCC 12 frees temporaries of a co_await's own arguments twice.
    qv::connectors::ToolRoute route{0, "echo"};
    // The call id changes with i while conversation and run stay the same, so the calls of a round
    // look like separate calls of one turn.
    std::optional<qv::approvals::TurnScope> scope =
        qv::approvals::TurnScope{path.companion_id, "conv-1", "run-1", "call-" + std::to_string(i)};
    auto call = qv::connector_calls::call_mcp_tool(path.services, path.record, std::move(route), std::move(arguments),
                                                   std::move(scope), &path.sink);
    auto result = co_await std::move(call);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    if (!result) co_return result.error();
  }
  // Empties the record at the end of the round, so it does not keep the session while the SDK
  // client has its turn.
  path.record.sessions.clear();
  co_return times;
}

// Runs the SDK client as a child process that does its own timing and prints a JSON array of
// times. An empty vector stands for failure: no pipe, a non-zero exit, or output that is not an
// array.
std::vector<double> sdk_round(const std::string& mode, int calls, const std::string& url) {
  const std::string command = fmt::format("'{}' '{}' {} {} {}", qv::test::node_program(),
                                          qv::test::clients_path("mcp_sdk_echo_client.mjs"), mode, calls, url);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[65536];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // Reading to the end before this keeps the child from blocking on a full pipe; pclose then waits
  // for it and gives its exit status.
  if (::pclose(pipe) != 0) return {};
  // The false turns exceptions off: unreadable output becomes a discarded value, which is_array
  // rejects.
  auto parsed = OrderedJson::parse(out, nullptr, false);
  if (!parsed.is_array()) return {};
  return parsed.get<std::vector<double>>();
}

// Gains one entry per round in each list, so the four stay equally long.
struct Tally {
  std::vector<double> ours_p50, sdk_p50, ours_mean, sdk_mean;
};

// Takes the median over the rounds, so one slow round hardly shows: round medians of 900, 5000 and
// 950 us give 950. A ratio above 1 means ours is slower; 0.00 is printed when the SDK figure is 0.
void report(const char* transport, const Tally& t) {
  const double ours = median(t.ours_p50), sdk = median(t.sdk_p50);
  const double ours_avg = median(t.ours_mean), sdk_avg = median(t.sdk_mean);
  std::printf("%-6s ours p50 %8.1f us  mean %8.1f us | SDK p50 %8.1f us  mean %8.1f us | ratio p50 %.2f  mean %.2f\n",
              transport, ours, ours_avg, sdk, sdk_avg, sdk > 0 ? ours / sdk : 0.0, sdk_avg > 0 ? ours_avg / sdk_avg : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 300;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Declared before path, whose services keep its address, so it is destroyed after path.
  qv::AsyncRuntime runtime(2);
  // get() blocks the main thread until the round is over, so the two clients do not run at once. A
  // failure ends the program, which keeps partial rounds out of the tallies.
  auto ours = [&](qv::mcp::ServerConfig config) {
    auto times = boost::asio::co_spawn(runtime.executor(), ours_round(std::move(config), calls + kWarmUp),
                                       boost::asio::use_future)
                     .get();
    if (!times) {
      std::fprintf(stderr, "our client failed: %s\n", times.error().message.c_str());
      std::exit(1);
    }
    return drop_warm_up(std::move(*times));
  };
  auto sdk = [&](const std::string& mode, const std::string& url) {
    auto times = sdk_round(mode, calls + kWarmUp, url);
    // Tested before the warm-up is dropped, while an empty list can still only mean failure.
    if (times.empty()) {
      std::fprintf(stderr, "the SDK client failed over %s\n", mode.c_str());
      std::exit(1);
    }
    return drop_warm_up(std::move(times));
  };

  qv::mcp::ServerConfig stdio;
  stdio.command = qv::test::node_program();
  stdio.args = qv::test::everything_stdio_args();
  // Started once, ahead of the rounds, so its start-up is in no measured time.
  qv::test::EverythingHttpServer http_server;
  if (http_server.port() == 0) {
    std::fprintf(stderr, "server-everything over HTTP did not start\n");
    return 1;
  }
  qv::mcp::ServerConfig http;
  http.url = http_server.url();

  CommandPath path;
  if (!path.prepare(runtime)) {
    std::fprintf(stderr, "the companion's data folder could not be prepared\n");
    return 1;
  }
  auto command = [&] {
    auto times = boost::asio::co_spawn(runtime.executor(), command_round(path, calls + kWarmUp), boost::asio::use_future)
                     .get();
    if (!times) {
      std::fprintf(stderr, "the call through the program failed: %s\n", times.error().message.c_str());
      std::exit(1);
    }
    return drop_warm_up(std::move(*times));
  };

  std::printf("tools/call echo, %d calls a round after %d to warm up, %d rounds per client\n", calls, kWarmUp, rounds);
  Tally over_stdio, over_http, through_program;
  for (int r = 0; r < rounds; ++r) {
    // Declarators run left to right, so our round is finished before the SDK's begins. Running
    // each pair back to back exposes both sides to much the same machine load.
    auto a = ours(stdio), b = sdk("stdio", "");
    over_stdio.ours_p50.push_back(median(a)), over_stdio.ours_mean.push_back(mean(a));
    over_stdio.sdk_p50.push_back(median(b)), over_stdio.sdk_mean.push_back(mean(b));
    // Measures the SDK over stdio a second time, so the whole call is compared with a run right
    // next to it, not with b.
    auto e = command(), f = sdk("stdio", "");
    through_program.ours_p50.push_back(median(e)), through_program.ours_mean.push_back(mean(e));
    through_program.sdk_p50.push_back(median(f)), through_program.sdk_mean.push_back(mean(f));
    auto c = ours(http), d = sdk("http", http_server.url());
    over_http.ours_p50.push_back(median(c)), over_http.ours_mean.push_back(mean(c));
    over_http.sdk_p50.push_back(median(d)), over_http.sdk_mean.push_back(mean(d));
  }
  report("stdio", over_stdio);
  report("http", over_http);
  report("call", through_program);
  return 0;
}
