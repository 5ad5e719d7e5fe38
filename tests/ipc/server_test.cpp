// The IPC over real WebSocket connections: tokens, origins, frames, answers, events, schemes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/files.h"
#include "app/ipc/server.h"
#include "tests/support/program_child.h"
#include "tests/support/sanitizers.h"
#include "tests/support/socket_probe.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv::ipc {
namespace {

using test::WsClient;

void register_test_commands(CommandRegistry& r) {
  r.sync("echo", {"text"}, [](const Caller& caller, std::string text) -> Json {
    return Json{{"text", text}, {"window", std::string(caller.label())}};
  });
  r.async("later", {"ms", "value"}, [](std::uint32_t ms, Json value) -> Task<Result<Json>> {
    co_await sleep_for(std::chrono::milliseconds(ms));
    co_return value;
  });
  r.sync("raw_len", {}, [](const RawRequest& req) -> Result<Json> {
    if (!req.is_raw()) return fail("Invalid audio body.");
    return Json{{"bytes", req.bytes().size()},
                {"first", req.bytes().empty() ? 0 : static_cast<unsigned char>(req.bytes()[0])},
                {"session", req.header("x-session") ? Json(*req.header("x-session")) : Json(nullptr)},
                {"source", req.header("x-source") ? Json(*req.header("x-source")) : Json(nullptr)}};
  });
  r.sync("throws", {}, []() -> Result<Json> { throw std::logic_error("broken"); });
  r.async("throws_later", {}, []() -> Task<Result<Json>> {
    co_await sleep_for(std::chrono::milliseconds(1));
    throw std::logic_error("broken");
  });
  r.sync("emit", {"to", "event"}, [](EventSink& events, std::optional<std::string> to, std::string event) {
    if (to)
      events.emit_to(*to, event, Json{{"to", *to}});
    else
      events.emit_all(event, Json{{"to", "all"}});
  });
}

class IpcTest : public ::testing::Test {
 protected:
  IpcTest() : runtime(4, 1) {
    register_test_commands(commands);
    EXPECT_TRUE(commands.status().ok());
  }
  ~IpcTest() override {
    if (ipc) ipc->stop();
  }

  void start(IpcOptions options = {}, SchemeRegistry schemes = {}) {
    auto started = IpcServer::start(runtime, commands, state, options, std::move(schemes));
    ASSERT_TRUE(started.ok()) << started.error().message;
    ipc = std::move(started).value();
  }

  std::unique_ptr<WsClient> connect(std::string_view window) {
    auto client = WsClient::connect(ipc->port(), *ipc->token(window));
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message);
    return client.ok() ? std::move(client).value() : nullptr;
  }

  AsyncRuntime runtime;
  StateRegistry state;
  CommandRegistry commands;
  std::unique_ptr<IpcServer> ipc;
};

TEST_F(IpcTest, TokensAreFreshPerWindowAndDecideTheCaller) {
  start();
  std::set<std::string> seen;
  for (const auto& label : window_labels()) {
    auto token = ipc->token(label);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_TRUE(seen.insert(*token).second);
  }
  EXPECT_NE(ipc->scheme_token(), "");
  EXPECT_FALSE(seen.count(ipc->scheme_token()));
  for (std::string label : {"island", "secure-login"}) {
    auto client = connect(label);
    auto answer = client->call("echo", {{"text", "hi"}, {"window", "settings"}});
    EXPECT_EQ(answer, (Json{{"id", 1}, {"ok", {{"text", "hi"}, {"window", label}}}}));
  }
}

TEST_F(IpcTest, RefusesBadTokensAndForeignOrigins) {
  start();
  auto port = ipc->port();
  auto island = *ipc->token("island");
  struct Case {
    std::string token;
    std::optional<std::string> origin;
    int status;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, 401},
      {std::string(64, '0'), std::nullopt, 401},
      {island.substr(0, 63), std::nullopt, 401},
      {ipc->scheme_token(), std::nullopt, 401},
      {island, "https://evil.example", 403},
      {island, "null", 403},
      {island, "http://127.0.0.1.evil.example", 403},
      {island, "http://localhost:5173", 101},
      {island, "http://127.0.0.1", 101},
      {island, "http://[::1]:8080", 101},
      {island, "http://quonmcpapp.0123456789abcdef01234567.localhost:8080", 403},  // an MCP App frame
      {island, std::nullopt, 101},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WsClient::handshake_status(port, c.token, c.origin), c.status)
        << c.token << " " << c.origin.value_or("-");
  auto refused = WsClient::connect(port, "nope");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "The WebSocket upgrade was refused with HTTP 401.");
}

TEST_F(IpcTest, AnswersEachRequestExactlyOnce) {
  start();
  auto client = connect("workspace");
  std::vector<long long> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(client->send("later", {{"ms", 10 - i}, {"value", i}}));
    ids.push_back(client->send("echo", {{"text", std::to_string(i)}}));
  }
  ids.push_back(client->send("throws"));
  ids.push_back(client->send("throws_later"));
  ids.push_back(client->send("missing_command"));
  std::map<long long, int> answers;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto m = client->next_message();
    ASSERT_TRUE(m);
    answers[(*m)["id"].get<long long>()]++;
    EXPECT_TRUE(m->contains("ok") != m->contains("error")) << m->dump();
  }
  for (auto id : ids) EXPECT_EQ(answers[id], 1) << id;
  EXPECT_FALSE(client->next_message(std::chrono::milliseconds(150)));
  EXPECT_EQ(client->answer(ids[0], std::chrono::milliseconds(0)), Json(nullptr));  // already taken
}

TEST_F(IpcTest, ErrorsTravelAsSentences) {
  start();
  auto client = connect("settings");
  struct Case {
    std::string cmd;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"echo", Json::object(), "Command \"echo\" is missing the argument \"text\"."},
      {"echo", {{"text", 3}}, "The argument \"text\" of command \"echo\" is invalid: expected a string, found an integer."},
      {"later", {{"ms", -1}, {"value", 1}},
       "The argument \"ms\" of command \"later\" is invalid: expected a non-negative integer, found an integer."},
      {"throws", Json::object(), "Command \"throws\" failed unexpectedly."},
      {"throws_later", Json::object(), "Command \"throws_later\" failed unexpectedly."},
      {"Echo", Json::object(), "Command \"Echo\" was not found."},
      {"raw_len", Json::object(), "Invalid audio body."},
  };
  for (const auto& c : cases) {
    auto answer = client->call(c.cmd, c.args);
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"], c.error);
  }
  // A JSON-argument command called with a raw body names its first argument.
  auto raw = client->call_raw("echo", {}, "bytes");
  EXPECT_EQ(raw["error"], "Command \"echo\" reads the argument \"text\" from JSON, but the call sent a raw body.");
  // Null for a JSON value is passed on.
  auto null_value = client->call("later", {{"ms", 0}, {"value", nullptr}});
  EXPECT_EQ(null_value, (Json{{"id", null_value["id"]}, {"ok", nullptr}}));
}

TEST_F(IpcTest, MalformedFramesAreAnsweredAndTheConnectionStays) {
  start();
  auto client = connect("island");
  struct Case {
    bool binary;
    std::string frame;
    std::string error;
  };
  std::string no_cmd_header = R"({"id":4,"headers":{}})";
  std::string header_len(4, '\0');
  header_len[3] = static_cast<char>(no_cmd_header.size());
  const std::vector<Case> cases = {
      {false, "not json", "The request is not valid JSON."},
      {false, "[1,2]", "The request is not a JSON object."},
      {false, R"({"id":1})", "The request names no command."},
      {false, R"({"id":1,"cmd":5})", "The request names no command."},
      {false, R"({"cmd":"echo","args":{"text":"a"}})", "The request needs an id that is a number or a text."},
      {false, R"({"id":{"a":1},"cmd":"echo"})", "The request needs an id that is a number or a text."},
      {true, "ab", "The raw request is shorter than its header length."},
      {true, std::string("\0\0\1\0{}", 6), "The raw request's header length goes past its end."},
      {true, std::string("\0\0\0\2{x", 6), "The raw request's header is not valid JSON."},
      {true, header_len + no_cmd_header, "The request names no command."},
  };
  for (const auto& c : cases) {
    if (c.binary)
      client->send_binary(c.frame);
    else
      client->send_text(c.frame);
    auto m = client->next_message();
    ASSERT_TRUE(m) << c.frame;
    EXPECT_EQ(*m, (Json{{"id", nullptr}, {"error", c.error}})) << c.frame;
  }
  EXPECT_FALSE(client->closed());
  auto ok = client->call("echo", {{"text", "still here"}});
  EXPECT_EQ(ok["ok"]["text"], "still here");
  // Text ids travel back unchanged.
  client->send_text(R"({"id":"abc","cmd":"echo","args":{"text":"t"}})");
  auto m = client->next_message();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["id"], "abc");
}

// A key that the request, or its arguments (a raw request's headers, in any case), give twice
// is refused with the request's id (null when the id is the repeat), and the command does not
// run (its answer would come next); deeper keys are the command's.
TEST_F(IpcTest, AFrameThatRepeatsAKeyOfItsOwnOrOfItsArgumentsIsRefused) {
  start();
  auto client = connect("island");
  auto raw = [](std::string header) {
    std::string header_len(4, '\0');
    header_len[3] = static_cast<char>(header.size());
    return header_len + header;
  };
  const struct {
    bool binary;
    std::string frame;
    Json answer;
  } cases[] = {
      {false, R"({"id":11,"cmd":"later","cmd":"echo","args":{"ms":0,"value":1}})",
       {{"id", 11}, {"error", "The request repeats the key \"cmd\"."}}},
      {false, R"({"id":12,"cmd":"later","args":{"ms":0,"value":1},"args":{"ms":0,"value":2}})",
       {{"id", 12}, {"error", "The request repeats the key \"args\"."}}},
      {false, R"({"id":13,"cmd":"later","args":{"ms":0,"value":1,"value":2}})",
       {{"id", 13}, {"error", "The request repeats the key \"value\"."}}},
      {false, R"({"id":14,"id":15,"cmd":"later","args":{"ms":0,"value":1}})",
       {{"id", nullptr}, {"error", "The request repeats the key \"id\"."}}},
      {true, raw(R"({"id":16,"cmd":"raw_len","cmd":"raw_len"})"),
       {{"id", 16}, {"error", "The raw request's header repeats the key \"cmd\"."}}},
      // Header names are read without their case.
      {true, raw(R"({"id":20,"cmd":"raw_len","headers":{"x-session":"a","x-session":"b"}})"),
       {{"id", 20}, {"error", "The raw request's header repeats the key \"x-session\"."}}},
      {true, raw(R"({"id":21,"cmd":"raw_len","headers":{"x-session":"a","x-source":"mic","X-Session":"b"}})"),
       {{"id", 21}, {"error", "The raw request's header repeats the key \"X-Session\"."}}},
      {true, raw(R"({"id":22,"cmd":"raw_len","headers":{"x-session":"a","x-source":"mic"}})"),
       {{"id", 22}, {"ok", {{"bytes", 0}, {"first", 0}, {"session", "a"}, {"source", "mic"}}}}},
      {false, R"({"id":17,"cmd":"later","args":{"ms":0,"value":{"a":1,"a":2}}})", {{"id", 17}, {"ok", {{"a", 2}}}}},
      {false, R"({"id":18,"cmd":"later","args":{"ms":0,"value":{"id":1,"cmd":2,"args":{"ms":3}},"id":4,"cmd":5}})",
       {{"id", 18}, {"ok", {{"args", {{"ms", 3}}}, {"cmd", 2}, {"id", 1}}}}},
      {false, R"({"id":19,"cmd":"later","other":{"x":1,"x":2},"args":{"ms":0,"value":3}})", {{"id", 19}, {"ok", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    if (c.binary)
      client->send_binary(c.frame);
    else
      client->send_text(c.frame);
    auto m = client->next_message();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, c.answer);
  }
}

TEST_F(IpcTest, RawBodyCommandGetsHeadersAndBytes) {
  start();
  auto client = connect("island");
  std::string body = std::string("\x07\x00\x00\x80", 4) + std::string(4092, '\x01');
  auto answer = client->call_raw("raw_len", {{"X-Session", "m-1"}, {"x-source", "mic\x01"}}, body);
  EXPECT_EQ(answer["ok"], (Json{{"bytes", 4096}, {"first", 7}, {"session", "m-1"}, {"source", nullptr}}));
}

TEST_F(IpcTest, CarriesLargeFramesAndClosesOnOversizedOnes) {
  IpcOptions options;
  start(options);
  auto client = connect("island");
  // Past the WebSocket library's own 16 MiB default, so the raised limit is what lets it in.
  std::string body(24u * 1024 * 1024, '\x02');
  auto answer = client->call_raw("raw_len", {}, body, std::chrono::seconds(20));
  EXPECT_EQ(answer["ok"]["bytes"], body.size());
  ipc->stop();

  IpcTest::ipc.reset();
  options.max_frame_bytes = 64 * 1024;
  start(options);
  auto small = connect("island");
  small->send_binary(std::string(128 * 1024, 'x'));
  auto m = small->next_message(std::chrono::seconds(3));
  EXPECT_FALSE(m);
  EXPECT_TRUE(small->closed());
}

// A frame whose ordered arguments hold 100,000 keys is read in time linear in its size and
// once for all of them: it is answered with every key in the order sent, and a command of
// another window sent after it is answered too, each within the client's usual wait. (Read
// again for each argument, in time that grew with the square of the keys, such a frame held
// the program for minutes.)
TEST_F(IpcTest, AFrameWithAHundredThousandKeysIsAnsweredWithoutHoldingOtherWindows) {
  commands.async("shapes", {"wide", "small", "tail"},
                 [](OrderedJson wide, OrderedJson small, OrderedJson tail) -> Task<Result<Json>> {
                   co_return Json{{"keys", wide.size()},
                                  {"first", wide.begin().key()},
                                  {"last", std::prev(wide.end()).key()},
                                  {"small", small.dump()},
                                  {"tail", tail.dump()}};
                 });
  start();
  auto big = connect("island");
  auto other = connect("workspace");
  ASSERT_TRUE(big && other);
  constexpr int kKeys = 100'000;
  std::string frame = R"({"id":7001,"cmd":"shapes","args":{"wide":{)";
  for (int i = kKeys - 1; i >= 0; --i) frame += fmt::format(R"("k{:05}":{}{})", i, i, i > 0 ? "," : "");
  frame += R"(},"small":{"z":1,"a":2},"tail":{"y":[{"b":1,"a":2}],"x":0}}})";
  big->send_text(frame);
  const long long quick = other->send("later", Json{{"ms", 1}, {"value", "meanwhile"}});
  EXPECT_EQ(other->answer(quick)["ok"], "meanwhile");
  const Json answer = big->answer(7001);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 300);
  EXPECT_EQ(answer["ok"]["keys"], kKeys);
  EXPECT_EQ(answer["ok"]["first"], "k99999");
  EXPECT_EQ(answer["ok"]["last"], "k00000");
  EXPECT_EQ(answer["ok"]["small"], R"({"z":1,"a":2})");
  EXPECT_EQ(answer["ok"]["tail"], R"({"y":[{"b":1,"a":2}],"x":0})");
}

TEST_F(IpcTest, EventsReachTheirWindowsOnly) {
  start();
  auto island = connect("island");
  auto island2 = connect("island");
  auto settings = connect("settings");
  auto answer = settings->call("emit", {{"to", "island"}, {"event", "island-only"}});
  ASSERT_EQ(answer["ok"], nullptr);
  for (auto* c : {island.get(), island2.get()}) {
    auto e = c->next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, (Json{{"event", "island-only"}, {"payload", {{"to", "island"}}}}));
  }
  ipc->emit_all("to-all", Json{{"n", 1}});
  for (auto* c : {island.get(), island2.get(), settings.get()}) {
    auto e = c->next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["event"], "to-all");
    EXPECT_EQ((*e)["payload"], (Json{{"n", 1}}));
  }
  EXPECT_FALSE(settings->next_event(std::chrono::milliseconds(100)));
  ipc->emit_to("workspace", "nobody-listens", nullptr);  // no connection: dropped
  EXPECT_EQ(ipc->connection_count(), 3u);
}

TEST_F(IpcTest, EventTextKeepsEventFirst) {
  start();
  auto client = connect("island");
  client->send_text("x");  // flush one answer so the connection is known to be up
  ASSERT_TRUE(client->next_message());
  ipc->emit_all("ordered", Json{{"b", 1}, {"a", 2}});
  auto e = client->next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->dump(), R"({"event":"ordered","payload":{"a":2,"b":1}})");
}

namespace http = boost::beast::http;

http::response<http::string_body> http_get(std::uint16_t port, const std::string& target, const std::string& token,
                                           const std::string& host = "127.0.0.1") {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return res;
}

TEST_F(IpcTest, SchemeContentNeedsTheSchemeToken) {
  SchemeRegistry schemes;
  ASSERT_TRUE(schemes
                  .add("page",
                       [](SchemeRequest req) -> Task<SchemeResponse> {
                         co_return SchemeResponse{200, "text/html", {{"x-seen", req.method}},
                                                  req.path + "?" + req.query};
                       })
                  .ok());
  auto dup = schemes.add("page", nullptr);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "The scheme \"page\" is registered twice.");
  EXPECT_FALSE(schemes.add("Bad/Name", nullptr).ok());
  start({}, std::move(schemes));

  auto res = http_get(ipc->port(), "/scheme/page/a/b.html?x=1", ipc->scheme_token());
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "/a/b.html?x=1");
  EXPECT_EQ(res["content-type"], "text/html");
  EXPECT_EQ(res["x-seen"], "GET");

  EXPECT_EQ(http_get(ipc->port(), "/scheme/page/a", *ipc->token("island")).result_int(), 401u);
  EXPECT_EQ(http_get(ipc->port(), "/scheme/page/a", "").result_int(), 401u);
  EXPECT_EQ(http_get(ipc->port(), "/scheme/other/a", ipc->scheme_token()).result_int(), 404u);
  EXPECT_EQ(WsClient::handshake_status(ipc->port(), ipc->scheme_token()), 401);
}

// An MCP App frame loads from its own origin without any token; only a frame's host reaches
// the frame scheme, which sees the host without its port.
TEST_F(IpcTest, FramesAreServedAtTheirOwnHostWithoutAToken) {
  SchemeRegistry schemes;
  ASSERT_TRUE(schemes
                  .add("quonmcpapp",
                       [](SchemeRequest req) -> Task<SchemeResponse> {
                         co_return SchemeResponse{200, "text/html", {{"x-host", req.headers["host"]}}, req.path};
                       })
                  .ok());
  start({}, std::move(schemes));
  const std::string frame = "quonmcpapp.0123456789abcdef01234567.localhost";
  auto served = http_get(ipc->port(), "/0123?x=1", "", frame + ":" + std::to_string(ipc->port()));
  EXPECT_EQ(served.result_int(), 200u);
  EXPECT_EQ(served.body(), "/0123");
  EXPECT_EQ(served["x-host"], frame);
  struct Case {
    std::string host;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", 404},
      {"localhost:8080", 404},
      {"quonmcpapp.localhost", 404},
      {"quonmcpapp.0123456789ABCDEF01234567.localhost", 404},
      {"quonmcpapp.0123456789abcdef0123456.localhost", 404},
      {"quonmcpapp.0123456789abcdef01234567.localhost.evil.example", 404},
      {"quonmcpapp.0123456789abcdef01234567.localhost:", 404},
      {frame, 200},
  };
  for (const auto& c : cases) EXPECT_EQ(http_get(ipc->port(), "/0123", "", c.host).result_int(), c.status) << c.host;
  EXPECT_EQ(http_get(ipc->port(), "/scheme/quonmcpapp/0123", "", frame).result_int(), 401u)
      << "the scheme's own road still needs its token";
}

// Every synchronous call of one connection waits a moment for a call of another connection
// to come in beside it; none may.
TEST_F(IpcTest, SyncCommandsOfAllConnectionsRunOneAtATimeOnOneThread) {
  struct Probe {
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;
    int overlaps = 0;
    std::set<std::thread::id> threads;
  };
  auto probe = std::make_shared<Probe>();
  commands.sync("hold", {}, [probe]() -> Json {
    std::unique_lock lock(probe->mu);
    probe->threads.insert(std::this_thread::get_id());
    if (++probe->inside > 1) ++probe->overlaps;
    probe->cv.notify_all();
    probe->cv.wait_for(lock, std::chrono::milliseconds(40), [&] { return probe->inside > 1; });
    --probe->inside;
    return nullptr;
  });
  start();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (auto window : {"island", "workspace", "island"}) clients.push_back(connect(window));
  std::vector<std::pair<WsClient*, long long>> sent;
  for (int i = 0; i < 4; ++i)
    for (auto& c : clients) sent.emplace_back(c.get(), c->send("hold"));
  for (auto& [client, id] : sent) EXPECT_TRUE(client->answer(id, std::chrono::seconds(10)).contains("ok")) << id;
  std::lock_guard lock(probe->mu);
  EXPECT_EQ(probe->overlaps, 0);
  EXPECT_EQ(probe->threads.size(), 1u);
}

// A blocking synchronous command leaves the delivering thread free: a quick one of another
// window runs while it waits.
TEST_F(IpcTest, BlockingSyncCommandsWaitOffTheDeliveringThread) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  commands.sync_blocking("copy_slowly", {}, [gate]() -> Json {
    std::unique_lock lock(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    bool opened = gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->open; });
    return opened ? "opened meanwhile" : "waited alone";
  });
  commands.sync("open_gate", {}, [gate]() {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  });
  start();
  auto workspace = connect("workspace");
  auto island = connect("island");
  auto copying = workspace->send("copy_slowly");
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->entered; }));
  }
  EXPECT_TRUE(island->call("open_gate").contains("ok"));
  EXPECT_EQ(workspace->answer(copying, std::chrono::seconds(10))["ok"], "opened meanwhile");
}

// A scheme handler that reads a file for a long time holds neither the commands nor the
// other connections: a synchronous command answers while it waits.
TEST_F(IpcTest, SlowSchemeContentLeavesCommandsServed) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  SchemeRegistry schemes;
  ASSERT_TRUE(schemes
                  .add("slow",
                       [gate](SchemeRequest) -> Task<SchemeResponse> {
                         std::unique_lock lock(gate->mu);
                         gate->entered = true;
                         gate->cv.notify_all();
                         bool opened = gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->open; });
                         co_return SchemeResponse{200, "text/plain", {}, opened ? "opened meanwhile" : "waited alone"};
                       })
                  .ok());
  commands.sync("open_gate", {}, [gate]() {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  });
  start({}, std::move(schemes));
  auto island = connect("island");
  std::thread reader([&] { EXPECT_EQ(http_get(ipc->port(), "/scheme/slow/a", ipc->scheme_token()).body(), "opened meanwhile"); });
  {
    std::unique_lock lock(gate->mu);
    EXPECT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(5), [&] { return gate->entered; }));
  }
  EXPECT_TRUE(island->call("open_gate").contains("ok"));
  reader.join();
}

// One of the process's resident sizes ("RssAnon:", "RssFile:"), in bytes.
long long resident_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size())) * 1024;
  return -1;
}
long long resident_anon_bytes() { return resident_bytes("RssAnon:"); }

TEST_F(IpcTest, FreeMemoryGoesBackToTheSystemOnceTheTrafficPauses) {
  if (!test::kGlibcAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in its quarantine";
  IpcOptions options;
  options.return_memory_after_pause = std::chrono::milliseconds(100);
  start(options);
  auto client = connect("island");
  // 64 MiB in small blocks, every 64th kept: the freed ones lie between kept ones, where the
  // allocator keeps them resident until it is told to give them back.
  constexpr std::size_t kBlocks = 64 * 1024, kBlock = 1024;
  std::vector<void*> blocks(kBlocks);
  for (auto& b : blocks) b = std::memset(std::malloc(kBlock), 1, kBlock);
  std::vector<void*> kept;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    if (i % 64 == 0)
      kept.push_back(blocks[i]);
    else
      std::free(blocks[i]);
  }
  const long long before = resident_anon_bytes();
  ASSERT_GT(before, 48LL << 20);

  EXPECT_EQ(client->call("echo", {{"text", "turn over"}})["ok"]["text"], "turn over");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (resident_anon_bytes() >= before - (32LL << 20) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LT(resident_anon_bytes(), before - (32LL << 20)) << "resident before: " << before;
  for (void* b : kept) std::free(b);
}

TEST_F(IpcTest, TheCodeTheTrafficRanIsLetGoOnceItPauses) {
  IpcOptions options;
  options.return_memory_after_pause = std::chrono::milliseconds(100);
  start(options);
  auto client = connect("island");
  EXPECT_EQ(client->call("echo", {{"text", "warm"}})["ok"]["text"], "warm");
  // The test program's and its libraries' code, mapped by now: some MiB, most of which
  // nothing runs while the traffic rests.
  const long long before = resident_bytes("RssFile:");
  ASSERT_GT(before, 2LL << 20);
  EXPECT_EQ(client->call("echo", {{"text", "turn over"}})["ok"]["text"], "turn over");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (resident_bytes("RssFile:") > before - (1LL << 20) && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(resident_bytes("RssFile:"), before - (1LL << 20)) << "file-backed resident before: " << before;
  // What runs again is mapped back.
  EXPECT_EQ(client->call("echo", {{"text", "again"}})["ok"]["text"], "again");
}

// A page on a blocking WebSocket connection that sees the program's frames as the bytes
// they are; a small receive buffer makes one that reads only when told to.
class RawPage {
 public:
  RawPage(std::uint16_t port, const std::string& token, std::optional<int> receive_buffer = std::nullopt)
      : ws_(io_) {
    auto& socket = ws_.next_layer();
    socket.open(boost::asio::ip::tcp::v4());
    if (receive_buffer) socket.set_option(boost::asio::socket_base::receive_buffer_size(*receive_buffer));
    timeval tv{20, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [token](boost::beast::websocket::request_type& req) { req.set(http::field::authorization, "Bearer " + token); }));
    ws_.handshake("127.0.0.1", "/ipc");
    ws_.text(true);
  }
  void call(std::string_view cmd) { send_text(fmt::format(R"({{"id":{},"cmd":"{}"}})", ++id_, cmd)); }
  void send_text(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
  // The next message's text, or nothing once the connection failed or stayed silent.
  std::optional<std::string> read_text() {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }
  std::optional<Json> read() {
    auto text = read_text();
    if (!text) return std::nullopt;
    return Json::parse(*text);
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  int id_ = 0;
};

// A page that stops reading, so what the program sends it waits in the program's queue.
class SilentPage : public RawPage {
 public:
  SilentPage(std::uint16_t port, const std::string& token) : RawPage(port, token, 4096) {}
};

// A steady clock the test moves on by whole seconds from where it was set.
class SteppedClock final : public TimeSource {
 public:
  void set(std::chrono::steady_clock::time_point base) {
    base_ = base;
    offset_ = 0;
  }
  void move_to(std::chrono::seconds offset) { offset_ = offset.count(); }
  std::uint64_t unix_ms() const override { return system_time().unix_ms(); }
  std::chrono::steady_clock::time_point steady() const override {
    return base_ + std::chrono::seconds(offset_.load());
  }
  Task<void> sleep(std::chrono::nanoseconds d) const override { return system_time().sleep(d); }
  void wait(std::chrono::nanoseconds d) const override { system_time().wait(d); }

 private:
  std::chrono::steady_clock::time_point base_;
  std::atomic<long long> offset_{0};
};

TEST_F(IpcTest, AWindowThatStopsReadingIsClosedPastItsQueueBounds) {
  using namespace std::chrono_literals;
  constexpr std::size_t kMiB = 1024 * 1024;
  SteppedClock clock;
  std::atomic<int> ticks{0};
  commands.sync("tick", {}, [&ticks]() -> Json {
    ++ticks;
    return nullptr;
  });
  struct Case {
    std::string name;
    std::size_t hard;
    std::chrono::seconds later;  // how far the clock moves before the last event
    bool closed;
  };
  // 40 MiB of events stay queued past what the sockets' buffers take; the soft bound is 8 MiB.
  const std::vector<Case> cases = {
      {"past the soft bound for less than the grace", 1024 * kMiB, 4s, false},
      {"past the soft bound for the whole grace", 1024 * kMiB, 5s, true},
      {"past the hard bound", 16 * kMiB, 0s, true},
  };
  const Json blob = {{"blob", std::string(kMiB, 'q')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (ipc) ipc->stop();
    ipc.reset();
    ticks = 0;
    clock.set(std::chrono::steady_clock::now());
    IpcOptions options;
    options.queue_soft_bytes = 8 * kMiB;
    options.queue_hard_bytes = c.hard;
    options.queue_grace = 5s;
    options.time = &clock;
    start(options);
    SilentPage page(ipc->port(), *ipc->token("workspace"));
    ASSERT_TRUE(test::eventually([&] { return ipc->connection_count() == 1; }));
    for (int i = 0; i < 40; ++i) ipc->emit_to("workspace", "blob", blob);
    page.call("tick");  // read after the events were queued, on the same thread
    if (!c.closed || c.later.count() > 0) {
      ASSERT_TRUE(test::eventually([&] { return ticks.load() == 1; }));
    }
    clock.move_to(c.later);
    ipc->emit_to("workspace", "last", Json{{"n", 41}});
    if (c.closed) {
      EXPECT_TRUE(test::eventually([&] { return ipc->connection_count() == 0; }));
      continue;
    }
    page.call("tick");
    ASSERT_TRUE(test::eventually([&] { return ticks.load() == 2; }));
    int blobs = 0;
    std::optional<Json> last;
    while (auto message = page.read()) {
      if (message->value("event", "") == "blob" && (*message)["payload"] == blob) ++blobs;
      if (message->value("event", "") == "last") {
        last = std::move(message);
        break;
      }
    }
    EXPECT_EQ(blobs, 40);
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["payload"]["n"], 41);
    EXPECT_EQ(ipc->connection_count(), 1u);
  }
}

// An answer's frame is the compact text of its id and its result: the result's key order
// kept, text that is not UTF-8 replaced, never escaped beyond what JSON needs.
TEST_F(IpcTest, AnswersAreTheCompactTextOfTheIdAndTheResult) {
  commands.sync("ordered", {}, []() -> OrderedJson {
    return OrderedJson{{"z", 1}, {"a", {true, nullptr, 1.5}}, {"m", {{"y", "\u00e9"}, {"x", "\x01\"\\"}}}};
  });
  commands.sync("not_utf8", {}, []() -> OrderedJson { return std::string("a\xff" "b"); });
  commands.sync("refuses", {}, []() -> Result<Json> { return fail("He said \"no\"\n\xfe."); });
  start();
  RawPage page(ipc->port(), *ipc->token("island"));
  struct Case {
    std::string request;
    std::string answer;
  };
  const std::string kOrdered = R"({"z":1,"a":[true,null,1.5],"m":{"y":"é","x":"\u0001\"\\"}})";
  const std::vector<Case> cases = {
      {R"({"id":7,"cmd":"ordered"})", R"({"id":7,"ok":)" + kOrdered + "}"},
      {R"({"cmd":"ordered","id":-3,"args":{}})", R"({"id":-3,"ok":)" + kOrdered + "}"},
      {R"({"id":18446744073709551615,"cmd":"ordered"})", R"({"id":18446744073709551615,"ok":)" + kOrdered + "}"},
      {R"({"id":2.5,"cmd":"ordered"})", R"({"id":2.5,"ok":)" + kOrdered + "}"},
      {R"({"id":1e3,"cmd":"ordered"})", R"({"id":1000.0,"ok":)" + kOrdered + "}"},
      {R"({"id":"a\"b\\c\u00fc","cmd":"ordered"})", R"({"id":"a\"b\\cü","ok":)" + kOrdered + "}"},
      {R"({"id":8,"cmd":"not_utf8"})", "{\"id\":8,\"ok\":\"a\xef\xbf\xbd" "b\"}"},
      {R"({"id":9,"cmd":"refuses"})", "{\"id\":9,\"error\":\"He said \\\"no\\\"\\n\xef\xbf\xbd.\"}"},
      {R"({"id":10,"cmd":"no_such"})", R"({"id":10,"error":"Command \"no_such\" was not found."})"},
      {"not json", R"({"id":null,"error":"The request is not valid JSON."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    page.send_text(c.request);
    EXPECT_EQ(page.read_text(), c.answer);
  }
}

// What a command emits reaches its own connection before the command's answer, whether the
// command runs on the IPC thread or answers later from the runtime.
TEST_F(IpcTest, ACommandsEventsArriveBeforeItsAnswer) {
  commands.async("emit_later", {"event"}, [](const Caller& caller, std::string event) -> Task<Result<Json>> {
    co_await sleep_for(std::chrono::milliseconds(1));
    caller.events().emit_to(caller.label(), event, Json{{"later", true}});
    co_return Json("answered");
  });
  start();
  RawPage page(ipc->port(), *ipc->token("island"));
  struct Case {
    std::string request;
    std::string event;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"emit","args":{"event":"to-all"}})", R"({"event":"to-all","payload":{"to":"all"}})",
       R"({"id":1,"ok":null})"},
      {R"({"id":2,"cmd":"emit","args":{"to":"island","event":"mine"}})", R"({"event":"mine","payload":{"to":"island"}})",
       R"({"id":2,"ok":null})"},
      {R"({"id":3,"cmd":"emit_later","args":{"event":"late"}})", R"({"event":"late","payload":{"later":true}})",
       R"({"id":3,"ok":"answered"})"},
  };
  for (int round = 0; round < 20; ++round)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.request);
      page.send_text(c.request);
      ASSERT_EQ(page.read_text(), c.event);
      ASSERT_EQ(page.read_text(), c.answer);
    }
}

// An answer written right after an event must not wait for the page's acknowledgement of it.
TEST_F(IpcTest, WindowConnectionsSendWithoutDelay) {
  start();
  auto client = connect("island");
  ASSERT_EQ(client->call("echo", {{"text", "x"}})["ok"]["text"], "x");
  EXPECT_TRUE(test::accepted_without_delay(ipc->port()));
}

TEST_F(IpcTest, StopClosesConnections) {
  start();
  auto client = connect("island");
  ASSERT_EQ(client->call("echo", {{"text", "x"}})["ok"]["text"], "x");
  ipc->stop();
  EXPECT_FALSE(client->next_message(std::chrono::seconds(3)));
  EXPECT_TRUE(client->closed());
}

TEST(ShellJsonTest, WritesPrivateFileAndReadsThePort) {
  test::TempAppDirs dirs;
  EXPECT_EQ(shell_json_path(), dirs.local() / "shell.json");
  OrderedJson info = {{"port", 1}, {"pid", 2}, {"windows", {{"island", "t"}}}, {"schemeToken", "s"}};
  ASSERT_TRUE(write_shell_json(shell_json_path(), info).ok());
  struct stat st {};
  ASSERT_EQ(::stat(shell_json_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*read_file(shell_json_path()), R"({"port":1,"pid":2,"windows":{"island":"t"},"schemeToken":"s"})");

  struct Case {
    std::optional<std::string> value;
    std::optional<int> port;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 0}, {"", 0}, {"0", 0}, {"47391", 47391}, {"65536", {}},
                                         {"-1", {}}, {"80x", {}}}) {
    test::ScopedEnv env("QUONVELLI_SHELL_PORT", c.value);
    auto port = shell_port_from_env();
    ASSERT_EQ(port.ok(), c.port.has_value()) << c.value.value_or("unset");
    if (c.port) {
      EXPECT_EQ(*port, *c.port);
    }
  }
  test::ScopedEnv env("QUONVELLI_SHELL_PORT", "abc");
  EXPECT_EQ(shell_port_from_env().error().message,
            "QUONVELLI_SHELL_PORT must be a port number from 0 to 65535, not \"abc\".");
}

}  // namespace
}  // namespace qv::ipc
