// quonvelli-hook's MCP bridge, driven by the official MCP SDK client and by raw lines that the
// SDK cannot send, with tool requests answered by the relay fake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/hook/hook_process.h"
#include "tests/support/relay_fake.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_dir.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// 48 hex digits with letters in both cases. TheTokenFileIsChecked builds its bad tokens from this
// one, so its length matters there.
const std::string kToken = "0123456789abcdefABCDEF0123456789abcdef0123456789";

// The runtime directory and token file for one test; each run() starts a new bridge process on
// them. runtime has to be declared before token_file, whose initializer uses its path.
struct Bridge {
  TempDir runtime;
  std::filesystem::path token_file = runtime.path() / "token";

  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // run can read it.
  explicit Bridge(const std::string& token_text = kToken + "\n") { std::ofstream(token_file) << token_text; }

  HookResult run(const std::string& input, const std::filesystem::path& program = hook_program()) const {
    return run_hook({program.string(), "mcp", "--token-file", token_file.string()}, input, hook_env(runtime.path()),
                    60s);
  }
};

// The desktop program's side of the tools: two tools, one of which always fails.
RelayAnswer desktop_tools(const std::string& request) {
  const Json message = Json::parse(request);
  if (message["method"] == "tools/list")
    return {Json({{"result",
                   {{"tools",
                     {{{"name", "echo"}, {"description", "Says it back"}, {"inputSchema", {{"type", "object"}}}},
                      {{"name", "fail"}, {"description", "Fails"}, {"inputSchema", {{"type", "object"}}}}}}}}})
                    .dump() +
            "\n"};
  // A call by another name falls through to the error below, so "fail" needs no branch of its own.
  if (message["params"]["name"] == "echo")
    return {Json({{"result",
                   {{"content",
                     {{{"type", "text"},
                       {"text", "echo: " + message["params"]["arguments"]["text"].get<std::string>()}}}}}}})
                    .dump() +
            "\n"};
  // The desktop side sends its error as a bare string. The bridge wraps it in a JSON-RPC error
  // with code -32603 and this text as the message.
  return {R"({"error":"This Quonvelli turn has ended."})" "\n"};
}

// A last line without a line feed counts too, and a final line feed adds no empty entry. For
// "{}\n[]" the first end is 2 and the next start 3; the second search finds nothing, so the rest
// is taken and the loop stops. A line that is not JSON throws, which fails the test.
std::vector<Json> lines_of(const std::string& out) {
  std::vector<Json> lines;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find('\n', start);
    lines.push_back(Json::parse(out.substr(start, end - start)));
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

TEST(HookMcpBridge, TheSdkClientListsAndCallsToolsThroughTheRelay) {
  const auto clients = source_path("tests/support/clients");
  ASSERT_TRUE(std::filesystem::exists(clients / "node_modules/@modelcontextprotocol/sdk"))
      << "the test clients are installed by scripts/install-deps --tests";
  Bridge bridge;
  RelayFake relay(bridge.runtime.path(), desktop_tools);
  auto env = hook_env(bridge.runtime.path(), {"HOOK_PROGRAM=" + hook_program().string(),
                                              "HOOK_TOKEN_FILE=" + bridge.token_file.string(),
                                              "HOOK_RUNTIME_DIR=" + bridge.runtime.path().string()});
  const auto result = run_hook({"/usr/bin/node", "--test", (clients / "mcp_bridge_client.test.mjs").string()}, "",
                               env, 90s);
  // Node's test runner exits with 0 when its tests pass, so the status carries the client's own
  // checks. Its output is shown on failure because the details are there.
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const auto requests = relay.requests();
  // One tools/list and two tools/call. The SDK's initialize handshake is answered by the bridge
  // itself and must not show up here.
  ASSERT_EQ(requests.size(), 3u);
  std::vector<Json> sent;
  for (const auto& r : requests) sent.push_back(Json::parse(r.bytes));
  // params is compared with itself, so its content is left open, while an extra or absent key
  // beside it still fails.
  EXPECT_EQ(sent[0], Json({{"quonvelli_kind", "mcp"}, {"token", kToken}, {"method", "tools/list"}, {"params", sent[0]["params"]}}));
  EXPECT_EQ(sent[1]["method"], "tools/call");
  EXPECT_EQ(sent[1]["params"]["name"], "echo");
  EXPECT_EQ(sent[1]["params"]["arguments"], Json({{"text", "hi there"}}));
  EXPECT_EQ(sent[2]["params"]["name"], "fail");
}

TEST(HookMcpBridge, RawLinesTheSdkWouldNotSend) {
  Bridge bridge;
  RelayFake relay(bridge.runtime.path(), desktop_tools);
  // Fourteen lines, nine answers. The notification, the two blank lines, the array and the request
  // whose method is a number get none. An id that is present but null is answered, unlike an
  // absent one.
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":\"two\",\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"1999-01-01\"}}\r\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "   \n"
      "\n"
      "{not json\n"
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}\n"
      "[1,2]\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":7}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":[4],\"method\":\"prompts/list\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"resources/read\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"tools/list\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"fail\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"ping\"}";  // the last line needs no line feed
  const auto result = bridge.run(input);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  const auto lines = lines_of(result.out);
  // The client's protocol version is echoed even when it is an odd one; without one the bridge
  // names its own. The id comes back as it was sent, be it a string, null or an array.
  const std::vector<std::string> expected = {
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2025-06-18","serverInfo":{"name":"quonvelli","version":"0.1.1"}}})",
      R"({"id":"two","jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"1999-01-01","serverInfo":{"name":"quonvelli","version":"0.1.1"}}})",
      R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})",
      R"({"id":null,"jsonrpc":"2.0","result":{}})",
      R"({"id":[4],"jsonrpc":"2.0","result":{"prompts":[]}})",
      R"({"error":{"code":-32601,"message":"Method not found"},"id":5,"jsonrpc":"2.0"})",
      "",  // tools/list: the relay's tools
      R"({"error":{"code":-32603,"message":"This Quonvelli turn has ended."},"id":7,"jsonrpc":"2.0"})",
      R"({"id":8,"jsonrpc":"2.0","result":{}})",
  };
  ASSERT_EQ(lines.size(), expected.size()) << result.out;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i].empty()) continue;
    // Parsing and dumping sorts the keys, so this compares content and not the bytes as printed.
    // The first line is also compared raw below.
    EXPECT_EQ(lines[i].dump(), expected[i]);
  }
  // Index 6 is the entry left empty above, the answer to tools/list.
  EXPECT_EQ(lines[6]["result"]["tools"][0]["name"], "echo");
  // Compact, sorted, one response per line.
  EXPECT_EQ(result.out.substr(0, result.out.find('\n')), expected[0]);
  // A request without params is relayed with params null.
  ASSERT_EQ(relay.requests().size(), 2u);
  EXPECT_EQ(Json::parse(relay.requests()[0].bytes)["params"], nullptr);
}

TEST(HookMcpBridge, RelayOutcomesBecomeErrors) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // nothing: no relay at all
    std::string error;                 // "" for a result
  };
  // White space alone counts as no answer. An error that is a string wins over a result beside it,
  // even when empty; an error of another type is ignored, so the null result in the last row is
  // passed on.
  const std::vector<Case> cases = {
      {"no relay", std::nullopt, "Quonvelli is not running."},
      {"closed unanswered", "", "Quonvelli closed the connection."},
      {"white space", "  \r\n", "Quonvelli closed the connection."},
      {"not JSON", "tools!\n", "Quonvelli sent an unreadable answer."},
      {"neither error nor result", "{\"other\":1}\n", "Quonvelli sent no result."},
      {"an array", "[1]\n", "Quonvelli sent no result."},
      {"an empty error text", "{\"error\":\"\",\"result\":{}}\n", ""},
      {"an error that is no text", "{\"error\":{\"x\":1},\"result\":null}\n", "null result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge;
    std::optional<RelayFake> relay;
    // An empty reply still sets the optional, so "closed unanswered" gets a relay and only "no
    // relay" goes without. The handler refers to c, which outlives the relay in each round.
    if (c.reply) relay.emplace(bridge.runtime.path(), [&](const std::string&) { return RelayAnswer{*c.reply}; });
    const auto result = bridge.run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
    // A failed request is reported in its answer; the bridge itself still ends normally.
    EXPECT_EQ(result.status, 0);
    const auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 1u);
    if (c.name == "an empty error text") {
      EXPECT_EQ(lines[0]["error"], Json({{"code", -32603}, {"message", ""}}));
    } else if (c.error == "null result") {
      EXPECT_TRUE(lines[0].contains("result"));
      EXPECT_EQ(lines[0]["result"], nullptr);
    } else {
      EXPECT_EQ(lines[0]["error"], Json({{"code", -32603}, {"message", c.error}}));
    }
  }
}

TEST(HookMcpBridge, ForwardedRequestsKeepTheirOwnDeadlines) {
  // The test build waits 1 s for tools/list and 4 s for tools/call; the relay answers after 2 s.
  Bridge bridge;
  // The 2 s delay has to stay between the two waits: past 1 s, so that the list fails, and under 4
  // s, so that the call succeeds.
  RelayFake relay(bridge.runtime.path(),
                  [](const std::string&) { return RelayAnswer{"{\"result\":{\"late\":true}}\n", 2s}; });
  const auto result = bridge.run(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\"}}\n",
      short_hook_program());
  const auto lines = lines_of(result.out);
  // Two answers show that the time-out cost just the first request and the bridge went on to the
  // next.
  ASSERT_EQ(lines.size(), 2u) << result.out;
  EXPECT_EQ(lines[0]["error"], Json({{"code", -32603}, {"message", "Quonvelli did not answer in time."}}));
  EXPECT_EQ(lines[1]["result"], Json({{"late", true}}));
}

TEST(HookMcpBridge, TheTokenFileIsChecked) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no such file
    int status;
  };
  // The row with a g keeps the length at 48, so the character alone must get it refused.
  const std::vector<Case> cases = {
      {"48 hex characters and a line feed", kToken + "\n", 0},
      {"surrounded by white space", "\t " + kToken + " \r\n", 0},
      {"47 characters", kToken.substr(1), 2},
      {"49 characters", kToken + "a", 2},
      {"a g among them", "g" + kToken.substr(1), 2},
      {"not UTF-8", kToken + "\xFF", 2},
      {"empty", "", 2},
      {"missing", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge bridge(c.content.value_or(""));
    // Bridge writes its token file in every case, so the missing file has to be removed
    // afterwards.
    if (!c.content) std::filesystem::remove(bridge.token_file);
    RelayFake relay(bridge.runtime.path(), desktop_tools);
    const auto result = bridge.run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");
    EXPECT_EQ(result.status, c.status);
    // A bad token stops the program before it answers or relays anything: one message on standard
    // error, and no request at the relay.
    if (c.status == 2) {
      EXPECT_EQ(result.err, "quonvelli-hook mcp: missing or invalid --token-file\n");
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(relay.requests().empty());
    } else {
      ASSERT_TRUE(relay.wait_for_requests(1, 10s));
      // The token is sent without the white space that surrounded it in the file.
      EXPECT_EQ(Json::parse(relay.requests()[0].bytes)["token"], kToken);
    }
  }
  // No --token-file at all, and one without its value. The runtime directory need not exist, as
  // these runs end on their arguments.
  for (std::vector<std::string> args : {std::vector<std::string>{"mcp"}, {"mcp", "--token-file"}}) {
    args.insert(args.begin(), hook_program().string());
    const auto result = run_hook(args, "", hook_env("/nonexistent"));
    EXPECT_EQ(result.status, 2);
  }
}

TEST(HookMcpBridge, AnInvalidLineEndsTheBridge) {
  Bridge bridge;
  // 5 MiB, or 5242880 bytes, so the pad alone already takes a line past the limit of 4194304.
  const std::string pad(5u << 20, 'x');
  // A line that is not UTF-8 ends the bridge whatever its length: one over 4 MiB is not
  // skipped like a valid one of that size.
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"short", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"\xFF\"}"},
      {"oversize, bad byte first", "\xFF" + pad},
      {"oversize, bad byte past the limit", pad + "\xFF" + pad},
      {"oversize, cut sequence at its end", pad + "\xE2\x82"},
      {"oversize, no line feed", pad + "\xC3"},
  };
  for (const auto& c : cases) {
    // This row must be the end of the input: \xC3 starts a two-byte character, and here it is the
    // end of input, not a line feed, that leaves it incomplete.
    const bool last = std::string_view(c.name) == "oversize, no line feed";
    const auto result = bridge.run("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n" + c.line +
                                   (last ? "" : "\n{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\n"));
    EXPECT_EQ(result.status, 0) << c.name;
    // The ping before the bad line is answered and the one after it is not, so the bridge stopped
    // there, and with status 0.
    EXPECT_EQ(result.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n") << c.name;
  }
  // A valid multi-byte character cut by the reads of an oversize line is still text.
  std::string euros;
  while (euros.size() < (5u << 20)) euros += "\xE2\x82\xAC";
  // At three bytes a character the text stops at 5242881 bytes. It is valid but oversize, so it is
  // skipped and the ping after it is answered.
  const auto result = bridge.run(euros + "\n{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\n");
  EXPECT_EQ(result.out, "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(HookMcpBridge, AnOversizeLineIsSkippedWithoutHoldingIt) {
  if (!test::kGlibcAllocator) GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit below";
  Bridge bridge;
  // 300 MiB in one line, to a bridge that may map only 256 MiB: it must drop the line as it
  // comes instead of holding it whole.
  std::string input = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"pad\":\"";
  input.append(300u << 20, 'x');
  input += "\"}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n";
  // ulimit -v counts in KiB, so 262144 is 256 MiB. exec puts the hook in the shell's place under
  // that limit, and && keeps it from running if the limit could not be set. The hook's path
  // arrives as $0 and the token file as $1.
  const std::string limited = "ulimit -v 262144 && exec \"$0\" mcp --token-file \"$1\"";
  const auto result = run_hook({"/bin/sh", "-c", limited, hook_program().string(), bridge.token_file.string()},
                               std::move(input), hook_env(bridge.runtime.path()), 60s);
  EXPECT_EQ(result.status, 0) << result.err;
  // Only id 2 is answered: the long line gets neither a result nor an error, and reading goes on
  // at the next line.
  EXPECT_EQ(result.out, "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");

  // Just past 4 MiB is skipped too; exactly 4 MiB (a carriage return aside) is read.
  for (std::size_t size : {std::size_t{4194304}, std::size_t{4194305}}) {
    const std::string head = "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\",\"p\":\"";
    // head has 45 bytes and the closing quote and brace 2, so 4194257 fill characters give a line
    // of exactly 4194304.
    std::string line = head + std::string(size - head.size() - 2, 'y') + "\"}";
    ASSERT_EQ(line.size(), size);
    const auto r = bridge.run(line + "\r\n");
    // With its carriage return the shorter line is 4194305 bytes long and is still answered, so
    // the return is not counted. One more byte of text and there is no output.
    EXPECT_EQ(r.out.empty(), size > 4194304) << size;
  }
}

}  // namespace
}  // namespace qv::test
