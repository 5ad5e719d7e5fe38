// The relay as the running program wires it, with the coding engines' turn registry it
// manages: the real hook program in its MCP mode reaches a registered CLI turn by its bridge token, and
// hears that the turn has ended once it has.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/approvals/pending.h"
#include "app/async/runtime.h"
#include "app/coding/cli_turns.h"
#include "app/extension/modules.h"
#include "app/ipc/commands.h"
#include "app/ipc/state.h"
#include "app/relay/module.h"
#include "tests/hook/hook_process.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

// The companion's side of the tools: one tool that says its text back.
Task<void> echo_turn(coding::CliTurnQueue& queue) {
  // Serves requests until the queue ends and next() yields nothing; returning then completes the
  // future that the test waits on.
  for (;;) {
    auto request = co_await queue.next();
    if (!request) co_return;
    if (request->method == "tools/list")
      request->reply.answer(Json{{"tools", Json::array({Json{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}})}});
    else if (request->method == "tools/call")
      request->reply.answer(
          Json{{"content", Json::array({Json{{"type", "text"}, {"text", "echo: " + request->params["arguments"]["text"].get<std::string>()}}})}});
  }
}

// Parses each output line without throwing, so a line that is not JSON becomes a discarded value
// and still counts as a line.
std::vector<Json> lines_of(const std::string& out) {
  std::vector<Json> lines;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find('\n', start);
    // On a last line without a newline, end is npos and the length is larger than what is left, so
    // substr takes the rest.
    lines.push_back(Json::parse(out.substr(start, end - start), nullptr, false));
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

// One JSON-RPC request per line; both runs of the hook program read this same input.
const std::string kRequests =
    "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n"
    "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"hi\"}}}\n";

TEST(RelayBridge, TheHookProgramReachesARegisteredTurnByItsToken) {
  TempAppDirs dirs;
  TempDir runtime;
  TempDir turn_dir;
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  ipc::StateRegistry state;
  ASSERT_TRUE(state.manage(std::make_shared<approvals::Pending>()));
  ipc::CommandRegistry commands;
  extension::ToolFamilies families;
  extension::TurnObservers observers;
  RecordingSink events;
  AsyncRuntime rt(2, 2);
  extension::Modules modules(state, commands, families, observers, &rt);
  ASSERT_TRUE(modules.install("relay", relay::install));
  // The registry is in the state only after the relay module has been installed.
  auto* registry = state.find<coding::CliTurnRegistry>();
  ASSERT_NE(registry, nullptr);
  std::vector<std::shared_ptr<void>> running;
  // Installing only registers the start; running the starts brings the relay up and leaves its
  // handle in running.
  ASSERT_TRUE(state.find<extension::ModuleStarts>()->run({&state, &events, &rt}, running));
  ASSERT_EQ(running.size(), 1u);
  ASSERT_NE(running[0], nullptr) << "the relay did not start";

  const std::string token = coding::new_bridge_token();
  const auto token_file = turn_dir / "token";
  std::ofstream(token_file) << token;
  // Held by pointer so that the test can end the turn by destroying the queue while the registry
  // still knows the token.
  auto queue = std::make_unique<coding::CliTurnQueue>();
  registry->insert(token, {token_file, queue->sender()});
  auto turn = asio::co_spawn(rt.executor(), echo_turn(*queue), asio::use_future);

  const std::vector<std::string> mcp = {hook_program().string(), "mcp", "--token-file", token_file.string()};
  // The hook gets the same runtime folder as the relay, which is how it finds the socket.
  auto ran = run_hook(mcp, kRequests, hook_env(runtime.path()), 60s);
  EXPECT_EQ(ran.status, 0) << ran.err;
  auto lines = lines_of(ran.out);
  ASSERT_EQ(lines.size(), 2u) << ran.out;
  EXPECT_EQ(lines[0]["result"]["tools"][0]["name"], "echo") << ran.out;
  EXPECT_EQ(lines[1]["result"]["content"][0]["text"], "echo: hi") << ran.out;
  EXPECT_FALSE(std::filesystem::exists(token_file)) << "the turn's first request takes its token file";

  // The turn ends: the same token now hears so.
  queue.reset();
  // Losing its queue lets echo_turn return, so a ready future shows that the turn is over before
  // the token is tried again.
  ASSERT_EQ(turn.wait_for(20s), std::future_status::ready);
  // The first run took the token file away, so it is written again with the same token.
  std::ofstream(token_file) << token;
  ran = run_hook(mcp, kRequests, hook_env(runtime.path()), 60s);
  lines = lines_of(ran.out);
  ASSERT_EQ(lines.size(), 2u) << ran.out;
  EXPECT_EQ(lines[1]["error"]["message"], "This Quonvelli turn has ended.") << ran.out;
  // The relay's handle is released before the runtime that it runs on shuts down.
  running.clear();
  rt.shutdown(10s);
}

}  // namespace
}  // namespace qv::test
