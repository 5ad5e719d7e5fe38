// Our MCP client against real servers: the official npm servers over standard input/output
// and streamable HTTP, small SDK servers that misbehave, and scripted loopback HTTP peers.
#include "app/mcp/client.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/async/runtime.h"
#include "tests/support/acl.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/node_tls_peer.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"

namespace qv::mcp {
namespace {

using namespace std::chrono_literals;
using SessionResult = Result<std::unique_ptr<McpClientSession>>;

// Blocks the calling test thread until the coroutine finishes on the runtime's threads, then
// returns its result or rethrows its exception. There is no time limit here, so a task that never
// completes hangs the test; within() below is for calls that may stall. It must not be called from
// a runtime thread, which would then wait for work it may have to do itself.
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// A clock that moves one second on every reading, so a deadline passes in a few steps.
Clock stepping_clock() {
  // The counter is shared, so copies of the Clock advance the same time, and atomic, because
  // runtime threads may read it at once. fetch_add returns the value before the step: the first
  // reading is 1,000,000 ms, the second 1,001,000 ms. A 30-second wait would thus pass after about
  // thirty readings, however little real time went by.
  auto now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  return Clock{.now_ms = [now] { return now->fetch_add(1000); }};
}

// Builds a stdio server entry and leaves every other field at its default. The program is Node
// unless a test names another one, which the launch failure cases do.
ServerConfig command_server(std::vector<std::string> args, std::string command = test::node_program()) {
  ServerConfig c;
  c.command = std::move(command);
  c.args = std::move(args);
  return c;
}

ServerConfig url_server(std::string url) {
  ServerConfig c;
  c.url = std::move(url);
  return c;
}

// The parameters are taken by value so that they live in the coroutine frame. A caller may pass
// temporaries to run(), and `config` still exists for as long as the awaited connection attempt
// uses it.
Task<SessionResult> connect(ServerConfig config, std::map<std::string, std::string> env = {},
                            std::map<std::string, std::string> headers = {}, ConnectOptions options = {}) {
  co_return co_await connect_mcp_server(config, std::move(env), std::move(headers), std::move(options));
}

// A tool without a name becomes an empty string instead of being dropped, so the result has one
// entry per tool and an exact comparison also notices an unnamed one.
std::vector<std::string> names_of(const std::vector<OrderedJson>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.value("name", ""));
  return out;
}

// Joins the text parts of a tool result with nothing between them and passes over other kinds of
// content. A result without `content` gives an empty string, so a test's search in it fails
// instead of throwing.
std::string text_of(const OrderedJson& result) {
  std::string out;
  for (const auto& c : result.value("content", OrderedJson::array()))
    if (c.value("type", "") == "text") out += c.value("text", "");
  return out;
}

TEST(McpClientInfo, AnnouncesTheClientTheProtocolVersionAndTheAppsExtension) {
  // The comparison is on the dumped text, so key order and compact spacing count as well as the
  // values.
  EXPECT_EQ(mcp_client_info().dump(),
            R"({"protocolVersion":"2026-07-28","capabilities":{"extensions":{"io.modelcontextprotocol/ui":)"
            R"({"mimeTypes":["text/html;profile=mcp-app"]}}},"clientInfo":{"name":"Quonvelli","version":"0.1.1"}})");
  for (auto v : {"2026-07-28", "2025-11-25", "2025-06-18"}) EXPECT_TRUE(is_supported_protocol_version(v)) << v;
  EXPECT_FALSE(is_supported_protocol_version("1999-01-01"));
}

TEST(McpStdio, EverythingServerHandshakesListsAndCallsWithItsEnvOverlay) {
  AsyncRuntime rt(2);
  // PATH in the server's env neither changes where node is found nor hands the child a folder
  // the trusted search refuses: a folder that is not there is dropped.
  std::map<std::string, std::string> env = {{"QV_MCP_OVERLAY", "overlay-value"}, {"PATH", "/qv-nowhere"}};
  auto session = run(rt, connect(command_server(test::everything_stdio_args()), env));
  ASSERT_TRUE(session.ok()) << session.error().message;
  // The first dereference opens the Result, the second the unique_ptr. The reference dies with
  // session->reset() below, so `s` may not be used after that.
  auto& s = **session;
  // The real server takes part in choosing the version, so the test asks only for one the client
  // supports and not for a fixed date.
  EXPECT_TRUE(is_supported_protocol_version(s.protocol_version())) << s.protocol_version();
  EXPECT_TRUE(s.server_info()["serverInfo"].contains("name"));
  auto tools = run(rt, s.list_tools());
  ASSERT_TRUE(tools.ok()) << tools.error().message;
  auto names = names_of(*tools);
  // Only the presence of the two tools used below is checked, so the server may list others in
  // whatever order it likes.
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "get-env"), names.end());

  auto echoed = run(rt, s.call_tool("echo", {{"message", "hi there"}}));
  ASSERT_TRUE(echoed.ok()) << echoed.error().message;
  EXPECT_NE(text_of(*echoed).find("hi there"), std::string::npos) << echoed->dump();
  // get-env reports the environment the child really received. The overlay variable must show up
  // in it, while the folder given as PATH must not, which proves that PATH was treated apart from
  // the other entries.
  auto shown = run(rt, s.call_tool("get-env", OrderedJson::object()));
  ASSERT_TRUE(shown.ok()) << shown.error().message;
  EXPECT_NE(text_of(*shown).find("overlay-value"), std::string::npos);
  EXPECT_EQ(text_of(*shown).find("/qv-nowhere"), std::string::npos);

  auto pid = s.child_pid();
  ASSERT_TRUE(pid);
  // Destroying the session has to end the child too. The process goes away asynchronously, so the
  // test polls for up to 20 seconds instead of looking once.
  session->reset();
  EXPECT_TRUE(test::eventually([&] { return test::children_running("server-everything").empty(); }, 20s));
}

TEST(McpStdio, ServerRequestsForSamplingAndElicitationGetMethodNotFoundAndPingAnAnswer) {
  AsyncRuntime rt(2);
  // This peer sends its own requests to the client. The answers it gets back come out as tool
  // names in its listing, which is how the test sees what the client wrote.
  auto session = run(rt, connect(command_server(test::sdk_server_args("early-note"))));
  ASSERT_TRUE(session.ok()) << session.error().message;
  auto tools = run(rt, (*session)->list_tools());
  ASSERT_TRUE(tools.ok()) << tools.error().message;
  // The peer lists one tool per answer it received from us.
  EXPECT_EQ(names_of(*tools), (std::vector<std::string>{"after_note", "s1:-32601 Method not found",
                                                        "s2:-32601 Method not found", "s3:ok"}));
}

TEST(McpStdio, ServersThatFailOrMisbehave) {
  AsyncRuntime rt(4);
  test::TempDir dir;
  // One row per server. `stepping` swaps in the fast clock, and `prefix` compares only the start
  // of the message, for errors that end in a reason the test does not fix.
  struct Case {
    std::string label;
    ServerConfig config;
    bool stepping = false;
    std::string error;  // empty: connects
    bool prefix = false;
  };
  ServerConfig bad_cwd = command_server(test::sdk_server_args("paged"));
  // The folder is named inside a fresh temporary directory and never created, so it is certain to
  // be missing.
  bad_cwd.cwd = (dir.path() / "missing").string();
  const std::vector<Case> cases = {
      {"never answers", command_server(test::sdk_server_args("never-answers")), true, "MCP handshake timed out."},
      {"exits at once", command_server(test::sdk_server_args("early-exit")), false, "MCP handshake failed: ", true},
      {"no such program", command_server({}, "qv-no-such-program-a1b2"), false,
       "Could not find qv-no-such-program-a1b2: cannot find binary path"},
      {"working directory missing", bad_cwd, false, "Could not launch " + test::node_program() + ": ", true},
      {"a file that is no program", command_server({}, test::clients_path("mcp_sdk_server.mjs")), false,
       "Could not launch " + test::clients_path("mcp_sdk_server.mjs") + ": ", true},
      {"notification and a stray answer before the answer", command_server(test::sdk_server_args("early-note")), false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ConnectOptions options;
    // Only the silent server gets the stepping clock. With it a timeout depends on how often the
    // clock is read and not on real time, so a server that merely starts slowly could run out of
    // time as well.
    if (c.stepping) options.clock = stepping_clock();
    auto session = run(rt, connect(c.config, {}, {}, options));
    if (c.error.empty()) {
      ASSERT_TRUE(session.ok()) << session.error().message;
      EXPECT_EQ((*session)->protocol_version(), "2025-06-18");
      auto tools = run(rt, (*session)->list_tools());
      ASSERT_TRUE(tools.ok()) << tools.error().message;
      // Only the first name is compared, since this peer's further entries depend on the answers
      // it has received, which the test above covers.
      EXPECT_EQ(names_of(*tools).front(), "after_note");
    } else {
      ASSERT_FALSE(session.ok());
      if (c.prefix) EXPECT_TRUE(session.error().message.starts_with(c.error)) << session.error().message;
      else EXPECT_EQ(session.error().message, c.error);
    }
  }
  // No child is left behind by any failure.
  EXPECT_TRUE(test::eventually([] { return test::children_running("mcp_sdk_server.mjs").empty(); }, 20s));
}

// The task's result, or, when it takes longer than a call may, the session cancelled under it
// (its pending requests then fail with the cancel's sentence).
template <class T>
T within(AsyncRuntime& rt, Task<T> task, McpClientSession& session) {
  auto done = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  // Cancelling does not abandon the task. get() below still waits for it, so the helper returns
  // only because the cancel makes the pending request fail. A hang thus turns into an error with
  // another message, which the caller's comparison reports.
  if (done.wait_for(20s) != std::future_status::ready) session.cancel();
  return done.get();
}

// Shared by the stdio and HTTP tests, as both transports must report the same sentence.
constexpr std::string_view kTooDeep = "The MCP server's message nests deeper than 512 levels.";

// The SDK server writes each answer's id after its result, so only the envelope of a result
// too deep to read tells which call it answers.
TEST(McpStdio, AnAnswerTooDeepToReadFailsItsRequestAtOnce) {
  AsyncRuntime rt(2);
  auto calls = run(rt, connect(command_server(test::sdk_server_args("deep-call"))));
  ASSERT_TRUE(calls.ok()) << calls.error().message;
  // Without an answer matched to this call the request would stay pending, so it goes through
  // within() and not run().
  auto deep = within(rt, (*calls)->call_tool("deep", OrderedJson::object()), **calls);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, kTooDeep);
  // A second call on the same session shows that the oversized answer was consumed whole and the
  // stream is still in step for the next message.
  auto flat = run(rt, (*calls)->call_tool("flat", OrderedJson::object()));
  ASSERT_TRUE(flat.ok()) << flat.error().message;
  EXPECT_EQ(text_of(*flat), "called flat");

  // The same rule is checked for tools/list with a separate server process, because the failure
  // has to reach whichever request is waiting and leave the session open.
  auto listed = run(rt, connect(command_server(test::sdk_server_args("deep-list"))));
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  auto tools = within(rt, (*listed)->list_tools(), **listed);
  ASSERT_FALSE(tools.ok());
  EXPECT_EQ(tools.error().message, kTooDeep);
  EXPECT_FALSE((*listed)->ended());
}

TEST(McpStdio, ListingFollowsPagesAndTheDiscoveryDeadlineDropsAStalledListing) {
  AsyncRuntime rt(2);
  auto paged = run(rt, connect(command_server(test::sdk_server_args("paged"))));
  ASSERT_TRUE(paged.ok()) << paged.error().message;
  auto tools = run(rt, (*paged)->list_tools());
  ASSERT_TRUE(tools.ok()) << tools.error().message;
  // The exact list proves that pages are joined in the order they arrive, with no tool lost or
  // repeated at a page border.
  EXPECT_EQ(names_of(*tools), (std::vector<std::string>{"one", "two", "three", "four", "five"}));

  auto stalled = run(rt, connect(command_server(test::sdk_server_args("stall-list"))));
  ASSERT_TRUE(stalled.ok()) << stalled.error().message;
  auto clock = stepping_clock();
  // The peer never completes the listing, so the deadline is what ends the wait. An empty result
  // means that discovery was dropped, which differs from a server that lists no tools.
  auto limited = run(rt, limit_tool_discovery(**stalled, clock));
  EXPECT_FALSE(limited.has_value());
  // The session stays open after the deadline.
  EXPECT_FALSE((*stalled)->ended());
  // The earlier listing was never answered, yet a new call must still get through on the same
  // connection.
  auto called = run(rt, (*stalled)->call_tool("x", OrderedJson::object()));
  EXPECT_TRUE(called.ok()) << called.error().message;
}

TEST(McpHttp, EverythingServerOverStreamableHttp) {
  // Declared before the runtime and the session, so it is destroyed after them and the server is
  // still up while the session closes.
  test::EverythingHttpServer server;
  ASSERT_NE(server.port(), 0) << "server-everything did not start";
  AsyncRuntime rt(2);
  auto session = run(rt, connect(url_server(server.url())));
  ASSERT_TRUE(session.ok()) << session.error().message;
  auto tools = run(rt, (*session)->list_tools());
  ASSERT_TRUE(tools.ok()) << tools.error().message;
  auto names = names_of(*tools);
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  auto echoed = run(rt, (*session)->call_tool("echo", {{"message", "over http"}}));
  ASSERT_TRUE(echoed.ok()) << echoed.error().message;
  EXPECT_NE(text_of(*echoed).find("over http"), std::string::npos);
}

TEST(McpHttp, AServerThatOffersHttp2IsSpokenToInHttp1) {
  test::TestCa ca;
  test::NodeTlsPeer peer(ca, "http_version_server.mjs", {"mcp.example.test"});
  ASSERT_NE(peer.port(), 0) << peer.log();
  AsyncRuntime rt(2);
  // The peer's test settings are copied into a shared object, which lets the client reach the peer
  // under the made-up host name with the certificate authority created above.
  ConnectOptions options{.http_test = std::make_shared<http::HttpTestSeam>(peer.client_options().test)};
  auto session = run(rt, connect(url_server(peer.url("mcp.example.test", "/mcp")), {}, {}, options));
  // The refusal is intended: the peer puts the protocol it saw into an error body, and the
  // handshake error carries that text back to the test.
  ASSERT_FALSE(session.ok());
  // The peer answers every request with the protocol it was reached in.
  EXPECT_NE(session.error().message.find("HTTP status 500: HTTP/1.1"), std::string::npos) << session.error().message;
}

// A scripted streamable-HTTP MCP server: answers initialize as events (a notification first)
// with a session id, tools/list as JSON over two pages.
test::RawReply scripted_mcp(const test::RawRequest& r, std::size_t event_bytes = 0) {
  // Handled before parsing because the closing request carries no JSON body. Whatever gets past
  // this line has to be a JSON object, or value() below throws.
  if (r.method == "DELETE") return test::RawReply::text(200, "");
  Json m = Json::parse(r.body, nullptr, false);
  std::string method = m.value("method", "");
  if (method == "initialize") {
    Json note = {{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"data", "first"}}}};
    Json answer = {{"jsonrpc", "2.0"},
                   {"id", m["id"]},
                   {"result", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                               {"serverInfo", {{"name", "scripted"}, {"version", "1"}}}}}};
    // Two events in one body with mixed forms: the first has an event name and ends its lines with
    // LF, the second starts with a comment line, has no event name and uses CRLF. The client must
    // skip the notification and still find the answer.
    std::string body = "event: message\ndata: " + note.dump() + "\n\n: a comment\r\ndata: " + answer.dump() + "\r\n\r\n";
    return test::RawReply::text(200, body, {{"Content-Type", "text/event-stream"}, {"Mcp-Session-Id", "sess-1"}});
  }
  if (method == "notifications/initialized") return test::RawReply::text(202, "");
  if (method == "tools/list") {
    // A non-zero size replaces the listing with one event of that many `x` characters. The data is
    // not JSON, so such a listing cannot succeed at any size.
    if (event_bytes) {
      std::string big(event_bytes, 'x');
      return test::RawReply::text(200, "data: " + big + "\n\n", {{"Content-Type", "text/event-stream"}});
    }
    // The first request has no cursor, so value() yields an empty string and page one is sent.
    // `params` itself must be an object even then, because value() throws on null.
    bool second = m["params"].value("cursor", "") == "c2";
    Json tools = Json::array({{{"name", second ? "b" : "a"}, {"inputSchema", {{"type", "object"}}}}});
    Json result = {{"tools", tools}};
    // Only the first page names a next cursor. Its absence on the second page is what ends the
    // client's paging.
    if (!second) result["nextCursor"] = "c2";
    return test::RawReply::text(200, Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}}.dump(),
                                {{"Content-Type", "application/json"}});
  }
  return test::RawReply::text(404, "no");
}

TEST(McpHttp, SessionIdVersionHeaderPagingAndDeleteOnClose) {
  test::RawHttpServer peer([](const test::RawRequest& r) { return scripted_mcp(r); });
  AsyncRuntime rt(2);
  std::map<std::string, std::string> headers = {{"X-Api-Key", "k-123"}};
  auto session = run(rt, connect(url_server(peer.url("/mcp")), {}, headers));
  ASSERT_TRUE(session.ok()) << session.error().message;
  EXPECT_EQ((*session)->protocol_version(), "2025-06-18");
  auto tools = run(rt, (*session)->list_tools());
  ASSERT_TRUE(tools.ok()) << tools.error().message;
  EXPECT_EQ(names_of(*tools), (std::vector<std::string>{"a", "b"}));
  session->reset();
  // The five are initialize, the initialized notification, two tools/list pages and the closing
  // DELETE. The wait is needed because the DELETE may reach the peer after reset() has returned.
  ASSERT_TRUE(peer.wait_for_requests(5, 20s));
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 5u);
  // The server hands out the session id in its answer to initialize, so the first request cannot
  // carry one, while all later ones must.
  EXPECT_FALSE(requests[0].header("mcp-session-id"));
  EXPECT_EQ(requests[0].header("x-api-key"), "k-123");
  EXPECT_EQ(requests[0].header("accept"), "application/json, text/event-stream");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].header("mcp-session-id"), "sess-1");
    EXPECT_EQ(requests[i].header("mcp-protocol-version"), "2025-06-18");
    EXPECT_EQ(requests[i].header("x-api-key"), "k-123");
  }
  EXPECT_EQ(requests[4].method, "DELETE");
}

// `levels` objects, one inside the other.
std::string nested_objects(std::size_t levels) {
  // Two levels give {"a":{"a":1}}. Zero levels give a bare 1, which is still valid JSON.
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += R"({"a":)";
  out += "1";
  out.append(levels, '}');
  return out;
}

TEST(McpHttp, AnAnswerTooDeepToReadFailsItsCallAtOnce) {
  // Far past the 512 levels the client reads, and deep enough that a parser recursing once per
  // level could exhaust its stack.
  const std::string deep = nested_objects(100'000);
  struct Case {
    const char* name;
    // The id arrives as dumped JSON text, so it can be pasted into the answer unchanged whether
    // the client used a number or a string.
    std::function<test::RawReply(const std::string& id)> answer;
  };
  const std::vector<Case> cases = {
      {"as JSON, the id last",
       [&](const std::string& id) {
         // The id stands behind the deep result, so the client has to get past all the nesting
         // before it can tell which call the answer belongs to.
         return test::RawReply::text(200, R"({"result":)" + deep + R"(,"jsonrpc":"2.0","id":)" + id + "}",
                                     {{"Content-Type", "application/json"}});
       }},
      {"as an event after a deep notification",
       [&](const std::string& id) {
         const std::string note = R"({"jsonrpc":"2.0","method":"notifications/message","params":)" + deep + "}";
         const std::string answer = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + deep + "}";
         // The deep notification belongs to no request, so it must neither fail the call nor stop
         // the reading. The call fails only through the second event, which carries its id.
         return test::RawReply::text(200, "data: " + note + "\n\ndata: " + answer + "\n\n",
                                     {{"Content-Type", "text/event-stream"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawHttpServer peer([&](const test::RawRequest& r) {
      Json m = Json::parse(r.body, nullptr, false);
      // Only the tool call is replaced. The handshake still gets the ordinary scripted answers, so
      // the session opens normally first.
      if (m.value("method", "") == "tools/call") return c.answer(m["id"].dump());
      return scripted_mcp(r);
    });
    AsyncRuntime rt(2);
    auto session = run(rt, connect(url_server(peer.url("/mcp"))));
    ASSERT_TRUE(session.ok()) << session.error().message;
    auto called = within(rt, (*session)->call_tool("x", OrderedJson::object()), **session);
    ASSERT_FALSE(called.ok());
    EXPECT_EQ(called.error().message, kTooDeep);
    EXPECT_FALSE((*session)->ended());
  }
}

TEST(McpHttp, EachEventIsCappedAt2MiB) {
  struct Case {
    std::size_t data;
    bool passes;
  };
  // The event's data holds a JSON text; one past the cap is refused before it is parsed.
  for (const auto& c : {Case{kMaxSseEventBytes + 1, false}, Case{kMaxSseEventBytes - 2, true}}) {
    SCOPED_TRACE(c.data);
    test::RawHttpServer peer([&](const test::RawRequest& r) { return scripted_mcp(r, c.data); });
    AsyncRuntime rt(2);
    auto session = run(rt, connect(url_server(peer.url("/mcp"))));
    ASSERT_TRUE(session.ok()) << session.error().message;
    auto tools = run(rt, (*session)->list_tools());
    // Both sizes fail, as the filler is not JSON. What separates them is the message: one byte
    // over the cap names the 2,097,152-byte limit, while two bytes under it must fail for some
    // other reason.
    ASSERT_FALSE(tools.ok());
    if (c.passes) EXPECT_EQ(tools.error().message.find("SSE event exceeded"), std::string::npos) << tools.error().message;
    else EXPECT_EQ(tools.error().message, "SSE event exceeded the maximum size of 2097152 bytes");
  }
}

TEST(McpHttp, RedirectsStayWithinTheOriginAndHeadersNeedHttpsOrLoopback) {
  // Listens on a port of its own, which makes it another origin although it runs on the same
  // machine. Its request log shows whether anything was sent there.
  test::RawHttpServer elsewhere([](const test::RawRequest& r) { return scripted_mcp(r); });
  test::RawHttpServer peer([&](const test::RawRequest& r) {
    if (r.target == "/cross") return test::RawReply::redirect(307, elsewhere.url("/mcp"));
    if (r.target == "/to-localhost")
      return test::RawReply::redirect(307, "http://localhost:" + std::to_string(elsewhere.port()) + "/mcp");
    // A relative target stays on the same origin, so the client follows it with its headers.
    // Status 307 keeps the method and body, so initialize arrives at /mcp as it was sent.
    if (r.target == "/same") return test::RawReply::redirect(307, "/mcp");
    return scripted_mcp(r);
  });
  AsyncRuntime rt(2);
  std::map<std::string, std::string> secret = {{"Authorization", "Bearer tok-9"}};
  auto same = run(rt, connect(url_server(peer.url("/same")), {}, secret));
  ASSERT_TRUE(same.ok()) << same.error().message;
  for (std::string path : {"/cross", "/to-localhost"}) {
    SCOPED_TRACE(path);
    auto cross = run(rt, connect(url_server(peer.url(path)), {}, secret));
    ASSERT_FALSE(cross.ok());
    EXPECT_TRUE(cross.error().message.starts_with("MCP handshake failed: the server redirected to ")) << cross.error().message;
  }
  EXPECT_TRUE(elsewhere.requests().empty());  // the credential never left for another origin

  // Plain http to any other host is refused before a byte is sent: the IPv4-mapped form of
  // 127.0.0.1 reaches the same listener, but is not one of the three names.
  test::RawHttpServer listener([](const test::RawRequest& r) { return scripted_mcp(r); });
  for (std::string url : {std::string("http://example.invalid/mcp"),
                          "http://[::ffff:127.0.0.1]:" + std::to_string(listener.port()) + "/mcp"}) {
    SCOPED_TRACE(url);
    // The first host can never resolve, since .invalid is a reserved name. Getting the header
    // sentence instead of a lookup error shows that the check runs before the network is used.
    auto clear = run(rt, connect(url_server(url), {}, secret));
    ASSERT_FALSE(clear.ok());
    EXPECT_EQ(clear.error().message,
              "MCP headers travel only over HTTPS; plain HTTP may carry them only to 127.0.0.1, localhost or [::1].");
  }
  EXPECT_TRUE(listener.requests().empty());
  auto open = run(rt, connect(url_server("http://localhost:" + std::to_string(peer.port()) + "/mcp"), {}, secret));
  EXPECT_TRUE(open.ok()) << open.error().message;
}

TEST(McpHttp, HeaderChecks) {
  struct Case {
    std::string name, value, error;
  };
  // An empty error means the header is accepted. The rows show that forbidden names match in any
  // case, that a tab inside a value is allowed, and that a line feed or the DEL character is not.
  const std::vector<Case> cases = {
      {"X-Api-Key", "k", ""},
      {"Authorization", "Bearer t\tx", ""},
      {"Host", "x", "MCP credentials cannot use routing or transport headers."},
      {"COOKIE", "x", "MCP credentials cannot use routing or transport headers."},
      {"Proxy-Authorization", "x", "MCP credentials cannot use routing or transport headers."},
      {"Content-Length", "1", "MCP credentials cannot use routing or transport headers."},
      {"Transfer-Encoding", "x", "MCP credentials cannot use routing or transport headers."},
      {"connection", "x", "MCP credentials cannot use routing or transport headers."},
      {"X Key", "x", "Invalid MCP header name: invalid HTTP header name"},
      {"", "x", "Invalid MCP header name: invalid HTTP header name"},
      {"X-Key", "secret\n", "Invalid MCP header value."},
      {"X-Key", std::string("a\x7f"), "Invalid MCP header value."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    auto checked = check_mcp_headers({{c.name, c.value}});
    if (c.error.empty()) EXPECT_TRUE(checked.ok()) << checked.error().message;
    else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
  for (auto host : {"127.0.0.1", "localhost", "LOCALHOST", "::1", "[::1]"}) EXPECT_TRUE(is_loopback_host(host)) << host;
  for (auto host : {"127.0.0.2", "example.com", "localhost.example.com"}) EXPECT_FALSE(is_loopback_host(host)) << host;
}

void make_file(const std::filesystem::path& p, bool executable) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // mode is set.
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), executable ? 0755 : 0644);
}

TEST(ProgramSearch, PathPathextProfileAndTheExecBit) {
  test::TempDir dir;
  auto a = dir.path() / "a", b = dir.path() / "b", home = dir.path() / "home";
  make_file(a / "tool", false);  // no exec bit: skipped
  make_file(b / "tool", true);
  make_file(a / "npx.cmd", true);
  make_file(home / "bin" / "mine", true);
  // Another account may write to this folder through its ACL: its program could be anyone's.
  const auto shared = dir.path() / "shared";
  make_file(shared / "tool", true);
  // Were the grant to fail, the folder would be an ordinary one and the cases that expect it to be
  // passed over would mean nothing, so the test stops here.
  ASSERT_TRUE(test::grant_acl(shared, "u:nobody:rwx"));
  // The double colon leaves an empty entry, which the search must get past to reach the later
  // folders. `~/bin` resolves only through the home folder given in each search.
  std::string path = a.string() + "::" + b.string() + ":~/bin";
  struct Case {
    std::string label, command;
    ProgramSearch search;
    std::string found, error;
  };
  // The search fields are PATH, PATHEXT and the home folder. With ".com;.exe;.cmd", `npx` finds
  // npx.cmd by its third ending. `npx.CMD` already ends in a listed extension, compared without
  // regard to case, so nothing is appended and the lookup fails on the file's lower-case name. The
  // two absolute paths come back though neither file was created: a path is not checked for
  // existence here.
  const std::vector<Case> cases = {
      {"exec bit needed", "tool", {path, std::nullopt, home.string()}, (b / "tool").string(), ""},
      {"PATHEXT appended", "npx", {path, ".com;.exe;.cmd", home.string()}, (a / "npx.cmd").string(), ""},
      {"PATHEXT not set: as written", "npx", {path, std::nullopt, home.string()}, "", "cannot find binary path"},
      {"name already has an extension", "npx.CMD", {path, ".EXE;.CMD", home.string()}, "", "cannot find binary path"},
      {"name with its own extension", "npx.cmd", {path, ".EXE;.CMD", home.string()}, (a / "npx.cmd").string(), ""},
      {"tilde is the profile", "mine", {path, std::nullopt, home.string()}, (home / "bin" / "mine").string(), ""},
      {"a path is used as written", "/opt/x/server.exe", {path, std::nullopt, ""}, "/opt/x/server.exe", ""},
      {"a Windows path too", "C:\\x\\server.exe", {std::nullopt, std::nullopt, ""}, "C:\\x\\server.exe", ""},
      {"not found", "nothing", {path, std::nullopt, home.string()}, "", "cannot find binary path"},
      {"a folder another account may write to is passed", "tool", {shared.string() + ":" + b.string(), std::nullopt, ""},
       (b / "tool").string(), ""},
      {"only there: not found", "tool", {shared.string(), std::nullopt, ""}, "", "cannot find binary path"},
      {"no PATH", "tool", {std::nullopt, std::nullopt, ""}, "",
       "no path to search and provided name is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto found = find_program(c.command, c.search);
    if (c.error.empty()) {
      ASSERT_TRUE(found.ok()) << found.error().message;
      EXPECT_EQ(*found, c.found);
    } else {
      ASSERT_FALSE(found.ok()) << *found;
      EXPECT_EQ(found.error().message, c.error);
    }
  }
}

TEST(LaunchLine, WindowsQuotingAndTheBatchInterpreter) {
  // Quotes are added only for an empty argument, a space or a quote inside. Backslashes double
  // only where they precede a quote: the trailing one in the folder name would otherwise escape
  // the closing quote, while those in a\\b stay as they are.
  const std::vector<std::pair<std::string, std::string>> quoted = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"a\\\\b", "a\\\\b"},
  };
  for (const auto& [arg, want] : quoted) EXPECT_EQ(windows_quote_arg(arg), want) << arg;

  // Arguments to a batch file are always quoted, which keeps & and | literal, and an inner quote
  // is doubled. After a percent sign comes %cd:~,%, an empty substring, so a plain % remains and
  // no variable is expanded. A line break would end the command, so there is no escaped form and
  // the result is empty.
  const std::vector<std::pair<std::string, std::optional<std::string>>> batch = {
      {"plain", "\"plain\""},
      {"a & b | c", "\"a & b | c\""},
      {"100%", "\"100%%cd:~,%\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"line\nbreak", std::nullopt},
      {"cr\r", std::nullopt},
  };
  for (const auto& [arg, want] : batch) EXPECT_EQ(batch_escape_arg(arg), want) << arg;

  auto direct = plan_launch("C:\\Program Files\\srv.exe", {"--port", "a b"});
  ASSERT_TRUE(direct.ok());
  EXPECT_FALSE(direct->through_interpreter);
  EXPECT_EQ(direct->command_line, "\"C:\\Program Files\\srv.exe\" --port \"a b\"");
  EXPECT_EQ(direct->creation_flags, 0x08000000u);

  auto script = plan_launch("C:\\nodejs\\npx.cmd", {"-y", "@scope/server"});
  ASSERT_TRUE(script.ok());
  EXPECT_TRUE(script->through_interpreter);
  // The interpreter strips the outermost pair of quotes after /c, so the whole line gets an extra
  // pair around the separately quoted parts. /e:ON is needed for the substring form used in
  // percent escaping, /v:OFF keeps exclamation marks literal, and /d skips AutoRun commands.
  EXPECT_EQ(script->command_line, "cmd.exe /e:ON /v:OFF /d /c \"\"C:\\nodejs\\npx.cmd\" \"-y\" \"@scope/server\"\"");
  EXPECT_EQ(script->argv.front(), "cmd.exe");
  // The upper-case extension must count as a batch file too. The argument would be acceptable to
  // an .exe, but its line break cannot be escaped for the interpreter, so the whole launch is
  // refused.
  auto refused = plan_launch("C:\\nodejs\\npx.BAT", {"a\nb"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "batch file arguments are invalid");
}

}  // namespace
}  // namespace qv::mcp
