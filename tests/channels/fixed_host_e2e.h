#pragma once
// The families whose service hosts are fixed in the program, driven through the real binary:
// it runs in a private network (tests/support/private_network.h) where the family's hosts
// lead to TLS stand-ins of this test, its built-in companion answers through a loopback
// model, and Settings saves the connection over the IPC as a person does.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <ctime>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/private_network.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/saved_channel.h"
#include "tests/support/test_ca.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/ws_client.h"

namespace qv::test {

inline constexpr std::string_view kCompanionReply = "Hello from Quon.";
// The inbound channel server's port inside: the namespace is the program's alone.
inline constexpr int kIngressPort = 47390;

// Holds a platform's first event back until the test has allowed its sender.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when it stayed shut for `limit`.
  bool wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The requests a TLS stand-in was sent, recorded on its thread and read on the test's.
class CallLog {
 public:
  void add(const RawRequest& r) {
    std::lock_guard lock(mu_);
    calls_.push_back(r);
  }
  std::vector<RawRequest> all() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The requests for `target` (to `host` when one is given), in the order they came.
  std::vector<RawRequest> to(std::string_view target, std::string_view host = {}) const {
    std::vector<RawRequest> found;
    for (auto& c : all())
      if (c.target == target && (host.empty() || c.header("host") == host)) found.push_back(std::move(c));
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RawRequest> calls_;
};

// A platform calling a webhook: one request to 127.0.0.1:`port`; status 0 when nothing came back.
struct HookAnswer {
  int status = 0;
  std::string body;
};
inline HookAnswer call_hook(int port, const std::string& method, const std::string& target, std::string body,
                            const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  boost::system::error_code ec;
  stream.expires_after(std::chrono::seconds(60));
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return {};
  beast::http::request<beast::http::string_body> req{beast::http::string_to_verb(method), target, 11};
  req.set(beast::http::field::host, "127.0.0.1");
  req.set(beast::http::field::content_type, "application/json");
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::move(body);
  req.prepare_payload();
  beast::http::write(stream, req, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(1 << 20);
  beast::http::read(stream, buffer, parser, ec);
  if (ec) return {};
  return {static_cast<int>(parser.get().result_int()), parser.get().body()};
}

// Now as RFC 3339 in UTC, as the platforms stamp their events.
inline std::string rfc3339_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

inline std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class FixedHostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PrivateNetwork::unavailable(); !why.empty()) GTEST_SKIP() << why;
    provider.set_handler([](const RecordedRequest&) { return FakeProvider::chat_completion(std::string(kCompanionReply)); });
    ASSERT_TRUE(seed_loopback_companion(home, provider.base_url()));
  }
  void TearDown() override {
    settings.reset();
    if (program && program->started()) {
      EXPECT_EQ(program->stop(), 0) << "the program did not quit cleanly";
    }
  }

  // Starts the program with each of `hosts` at its address inside and `inward` listening
  // there (the loopback model is added), then connects Settings and stores the model's key.
  void start(std::vector<std::pair<std::string, std::string>> hosts, std::vector<PrivateNetwork::Inward> inward) {
    inward.push_back({"127.0.0.1", provider.port(), provider.port()});
    net = std::make_unique<PrivateNetwork>(ca, std::move(hosts), std::move(inward));
    program = std::make_unique<RunningProgram>(home, net->env(), -1, net->launch());
    ASSERT_TRUE(program->started()) << net->log();
    settings = net->connect(*program, "settings");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(store_gateway_key(*settings));
  }
  // Every host at 127.0.0.1, served by the one stand-in at `port`.
  void start_at(const std::vector<std::string>& hosts, int port) {
    std::vector<std::pair<std::string, std::string>> named;
    for (const auto& h : hosts) named.emplace_back(h, "127.0.0.1");
    start(std::move(named), {{"127.0.0.1", 443, port}});
  }

  // Saves `draft` from Settings and allows `owner` to talk to it; the connection's id, empty
  // (with the test failed) when the save was refused.
  std::string save_for_owner(const Json& draft, const std::string& owner) {
    const std::string id = save_channel(*settings, draft);
    if (id.empty()) {
      ADD_FAILURE() << "the connection was not saved";
      return id;
    }
    allow_owner(home, id, owner);
    return id;
  }

  // The inbound server's port here.
  int ingress() { return net->reach("127.0.0.1", kIngressPort); }
  // Whether the program still runs: its IPC answers and it has not exited.
  bool alive() {
    return !program->wait(std::chrono::milliseconds(0)) && settings && settings->call("channel_list").contains("ok");
  }
  // The companion's turns the loopback model was asked for (chat requests other than the
  // one-line acknowledgements).
  std::vector<std::string> model_prompts() const {
    std::vector<std::string> bodies;
    for (const auto& r : provider.requests())
      if (!is_step_line_request(r)) bodies.push_back(r.body);
    return bodies;
  }

  TestCa ca;
  FakeProvider provider;
  ProgramHome home;
  std::unique_ptr<PrivateNetwork> net;
  std::unique_ptr<RunningProgram> program;
  std::unique_ptr<WsClient> settings;
};

}  // namespace qv::test
