// Requests per second and added latency of the API server's /v1/chat/completions: the real
// `quonvelli` (in a throw-away home) with an "api-server" connection whose companion answers
// through the loopback provider, which answers at once. The baseline, in the same run, is the
// same clients posting a completion straight to that provider, so the difference is the
// program's own work (key check, gate, one companion turn with its storage, the answer).
// Each client is a blocking keep-alive HTTP connection on a thread of its own.
//
//   scripts/with-keyring build/bench/api_server/bench_api_server [seconds per run] [client counts...]
//   (default 3 s; 1 8)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "app/channels/secrets.h"
#include "app/channels/store.h"
#include "app/platform/credentials.h"
#include "app/settings/credentials.h"
#include "bench/common/client_loop.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kConn = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
constexpr std::string_view kKey = "sk-quonvelli-bench-0123456789";
// Each client names its own user, so each talks in a chat of its own: turns of one chat
// wait for each other by design.
std::string body_of(std::size_t client) {
  return R"({"model":"quonvelli","user":"bench)" + std::to_string(client) +
         R"(","messages":[{"role":"user","content":"Say hello."}]})";
}

// One keep-alive connection that posts the same body to one path again and again.
class Poster {
 public:
  Poster(std::string host, std::string port, std::string target, std::string auth, std::string body)
      : host_(std::move(host)), port_(std::move(port)), target_(std::move(target)), auth_(std::move(auth)),
        body_(std::move(body)) {}

  qv::bench::Outcome post() {
    boost::system::error_code ec;
    if (!socket_.is_open()) {
      tcp::resolver resolver(io_);
      asio::connect(socket_, resolver.resolve(host_, port_, ec), ec);
      if (ec) return qv::bench::Outcome::broken;
    }
    http::request<http::string_body> request{http::verb::post, target_, 11};
    request.set(http::field::host, host_);
    request.set(http::field::content_type, "application/json");
    if (!auth_.empty()) request.set(http::field::authorization, auth_);
    request.body() = body_;
    request.prepare_payload();
    http::write(socket_, request, ec);
    http::response<http::string_body> response;
    if (!ec) http::read(socket_, buffer_, response, ec);
    if (ec || !response.keep_alive()) {
      socket_.close(ec);
      buffer_.clear();
    }
    if (ec) return qv::bench::Outcome::failed;
    if (response.result_int() == 200) return qv::bench::Outcome::ok;
    if (!reported_.exchange(true)) std::fprintf(stderr, "%s answered %d: %.300s\n", target_.c_str(), response.result_int(), response.body().c_str());
    return qv::bench::Outcome::failed;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
  std::string host_, port_, target_, auth_, body_;
  static inline std::atomic<bool> reported_{false};
};

qv::bench::Run measure(std::size_t clients, double seconds, const std::string& url, const std::string& auth) {
  auto parsed = boost::urls::parse_uri(url);
  std::vector<std::unique_ptr<Poster>> posters;
  for (std::size_t i = 0; i < clients; ++i)
    posters.push_back(std::make_unique<Poster>(std::string(parsed->host()), std::string(parsed->port()),
                                               std::string(parsed->path()), auth, body_of(i)));
  return qv::bench::run_clients(clients, std::chrono::duration<double>(seconds),
                                [&](std::size_t c) { return posters[c]->post(); });
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 3.0;
  std::vector<std::size_t> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(static_cast<std::size_t>(std::max(1, std::atoi(argv[i]))));
  if (counts.empty()) counts = {1, 8};
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') {
    std::fprintf(stderr, "run inside scripts/with-keyring: the API key lives in the Secret Service\n");
    return 2;
  }

  qv::test::FakeProvider peer;
  peer.set_handler([](const qv::test::RecordedRequest&) { return qv::test::FakeProvider::chat_completion("Hello."); });
  qv::test::ProgramHome home;
  qv::test::point_quon_at_gateway(home, peer.base_url());
  const int port = qv::test::free_loopback_port();
  {
    qv::test::ScopedEnv appdata("APPDATA", home.data().string());
    qv::test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    const qv::channels::ChannelsStore channels_store;
    auto channels = channels_store.open();
    if (!channels) return std::fprintf(stderr, "channels.db: %s\n", channels.error().message.c_str()), 1;
    if (!channels->run("INSERT INTO channel_connections (id, provider, name, companion_id, enabled, config) "
                       "VALUES (?1, 'api-server', 'Bench', 'quon', 1, '{}')",
                       kConn) ||
        !channels->run("INSERT OR REPLACE INTO channel_prefs (key, value) VALUES ('ingress_port', ?1)",
                       std::to_string(port)))
      return std::fprintf(stderr, "could not seed the connection\n"), 1;
    auto store = qv::platform::open_secret_service_store();
    if (!store) return std::fprintf(stderr, "secret service: %s\n", store.error().message.c_str()), 1;
    qv::settings::Credentials credentials(std::shared_ptr<qv::platform::CredentialStore>(std::move(*store)));
    if (!qv::channels::store_channel_secret(credentials, kConn, "api_key", std::string(kKey)))
      return std::fprintf(stderr, "could not store the API key\n"), 1;
  }

  qv::test::ProgramChild program(home, {std::string("DBUS_SESSION_BUS_ADDRESS=") + bus});
  const qv::Json info = qv::test::wait_for_shell_json(home);
  if (!info.is_object()) return std::fprintf(stderr, "the program did not start\n"), 1;
  auto settings = qv::test::connect_window(info, "settings");
  if (!settings || !settings->call("secret_set", {{"key", "provider-custom"}, {"value", "sk-loopback"}}).contains("ok"))
    return std::fprintf(stderr, "could not store the provider key\n"), 1;
  std::string endpoint;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (endpoint.empty() && std::chrono::steady_clock::now() < until) {
    const qv::Json listing = settings->call("channel_list");
    if (listing.contains("ok"))
      for (const auto& c : listing["ok"])
        if (c["id"] == kConn && c["status"] == "Listening" && c["endpoint"].is_string()) endpoint = c["endpoint"];
    if (endpoint.empty()) std::this_thread::sleep_for(50ms);
  }
  if (endpoint.empty()) return std::fprintf(stderr, "the API server never listened\n"), 1;

  const std::string completions = endpoint + "/chat/completions";  // the shown address ends in /v1
  const std::string direct = peer.base_url() + "/v1/chat/completions";
  const std::string auth = "Bearer " + std::string(kKey);
  // Warm both paths once.
  (void)measure(1, 0.3, completions, auth);
  (void)measure(1, 0.3, direct, "Bearer sk-loopback");

  std::printf("api_server: %.1f s per run; baseline = the same completion posted straight to the loopback provider\n",
              seconds);
  for (std::size_t n : counts) {
    const auto base = measure(n, seconds, direct, "Bearer sk-loopback");
    const auto api = measure(n, seconds, completions, auth);
    std::printf("%2zu client(s): provider p50 %8.1f us %8.0f/s | api p50 %8.1f us p99 %8.1f us %8.0f/s errors %ld\n", n,
                base.p50_us, base.per_second, api.p50_us, api.p99_us, api.per_second, api.errors);
    std::printf("              added latency p50 %.1f us, ratio p50 %.2fx, throughput ratio %.2fx\n",
                api.p50_us - base.p50_us, base.p50_us > 0 ? api.p50_us / base.p50_us : 0.0,
                base.per_second > 0 ? api.per_second / base.per_second : 0.0);
  }
  settings.reset();
  return program.stop() == 0 ? 0 : 1;
}
