// The web chat through the real quonvelli binary: a connection in its store starts at
// launch, listens on the inbound port and is listed as listening with its address; its page
// is served, and /send and /poll answer a visitor.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/channels/store.h"
#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/http/http.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConn = "cccccccccccccccccccccccccccccccc";
constexpr std::string_view kVisitor = "00112233445566778899aabbccddeeff";

// The built-in companion answers through the custom gateway at the loopback peer.
void seed(const test::ProgramHome& home, const test::FakeProvider& peer, int port) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  companions::CompanionSettings settings;
  settings.chat_provider = "custom";
  auto db = companions::open_companions_db();
  ASSERT_TRUE(db.ok()) << db.error().message;
  ASSERT_TRUE(companions::seed_initial_companion(*db, settings).ok());
  auto companion = companions::load_companion("quon", settings);
  ASSERT_TRUE(companion.ok()) << companion.error().message;
  companion->provider = "custom";
  companion->model = "scripted-model";
  ASSERT_TRUE(companions::save_companion(*companion, settings).ok());
  settings::Settings s = settings::load_settings();
  s.custom_base_url = peer.base_url() + "/v1";
  s.custom_model = "scripted-model";
  s.custom_dialect = settings::Dialect::openai;
  ASSERT_TRUE(settings::write_settings(s).ok());

  auto channels = channels::open_channels_db();
  ASSERT_TRUE(channels.ok()) << channels.error().message;
  ASSERT_TRUE(channels->run("INSERT INTO channel_connections (id, provider, name, companion_id, enabled, config) "
                            "VALUES (?1, 'webchat', 'Site', 'quon', 1, '{}')",
                            kConn)
                  .ok());
  ASSERT_TRUE(channels->run("INSERT INTO channel_allowed VALUES (?1, ?2, 'guest', 'Visitor')", kConn, kVisitor).ok());
  ASSERT_TRUE(channels->run("INSERT OR REPLACE INTO channel_prefs (key, value) VALUES ('ingress_port', ?1)",
                            std::to_string(port))
                  .ok());
}

TEST(WebChannelsEndToEnd, TheChatPageListensAndAnswersItsVisitors) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Hello, visitor."); });
  test::ProgramHome home;
  const int port = test::free_loopback_port();
  seed(home, peer, port);

  test::ProgramChild program(home);
  const Json info = test::wait_for_shell_json(home);
  ASSERT_TRUE(info.is_object());
  auto settings = test::connect_window(info, "settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(settings->call("secret_set", {{"key", "provider-custom"}, {"value", "sk-loopback"}}).contains("ok"));

  std::string endpoint;
  Json listing;
  ASSERT_TRUE(test::eventually([&] {
    listing = settings->call("channel_list");
    if (!listing.contains("ok")) return false;
    for (const auto& c : listing["ok"])
      if (c["id"] == kConn && c["status"] == "Listening" && c["endpoint"].is_string()) endpoint = c["endpoint"];
    return !endpoint.empty();
  }, 30s)) << listing.dump();
  EXPECT_TRUE(endpoint.starts_with(fmt::format("http://127.0.0.1:{}/hooks/{}/", port, kConn))) << endpoint;

  AsyncRuntime runtime(1, 1);
  {
    http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
    auto send = [&](http::HttpRequest request) {
      request.total_timeout = 60s;
      return asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
    };
    auto page = send(http::HttpRequest{.method = "GET", .url = endpoint + "/"});
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>Quon</title>"), std::string::npos);

    auto post = [&](std::string path, std::string body) {
      http::HttpRequest request{.method = "POST", .url = endpoint + path};
      request.headers = {{"Content-Type", "application/json"}};
      request.body = std::move(body);
      return send(std::move(request));
    };
    auto refused = post("/send", R"({"visitor":"not-a-visitor","text":"Hi"})");
    ASSERT_TRUE(refused.ok()) << refused.error().message;
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, R"({"error":"Reload the page and try again."})");
    auto polled = post("/poll", OrderedJson({{"visitor", kVisitor}}).dump());
    ASSERT_TRUE(polled.ok()) << polled.error().message;
    EXPECT_EQ(polled->status, 200);
    EXPECT_EQ(polled->body, R"({"messages":[]})");

    // An allowed visitor's message runs a companion turn, answered inside the request.
    auto sent = post("/send", OrderedJson({{"visitor", kVisitor}, {"text", "Hi"}}).dump());
    ASSERT_TRUE(sent.ok()) << sent.error().message;
    EXPECT_EQ(sent->status, 200);
    EXPECT_EQ(sent->body, R"({"reply":"Hello, visitor."})");
    EXPECT_EQ(peer.requests().size(), 1u);
  }
  runtime.shutdown(5s);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// A visitor's slash commands through the real program's web chat page: answered in the
// chat without a companion turn, refused where the guard gives guests no commands, and
// the pause kept from guests even when it does.
TEST(WebChannelsEndToEnd, AVisitorsSlashCommandsAreAnsweredInTheChat) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("A turn ran."); });
  test::ProgramHome home;
  const int port = test::free_loopback_port();
  seed(home, peer, port);

  test::ProgramChild program(home);
  const Json info = test::wait_for_shell_json(home);
  ASSERT_TRUE(info.is_object());
  auto settings = test::connect_window(info, "settings");
  ASSERT_TRUE(settings);

  std::string endpoint;
  Json listing;
  ASSERT_TRUE(test::eventually([&] {
    listing = settings->call("channel_list");
    if (!listing.contains("ok")) return false;
    for (const auto& c : listing["ok"])
      if (c["id"] == kConn && c["status"] == "Listening" && c["endpoint"].is_string()) endpoint = c["endpoint"];
    return !endpoint.empty();
  }, 30s)) << listing.dump();

  AsyncRuntime runtime(1, 1);
  {
    http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
    auto say = [&](std::string text) -> std::string {
      http::HttpRequest request{.method = "POST", .url = endpoint + "/send"};
      request.headers = {{"Content-Type", "application/json"}};
      request.body = OrderedJson({{"visitor", kVisitor}, {"text", text}}).dump();
      request.total_timeout = 60s;
      auto answer = asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
      if (!answer || answer->status != 200) return "";
      const Json body = Json::parse(answer->body, nullptr, false);
      return body.is_object() && body["reply"].is_string() ? body["reply"].get<std::string>() : "";
    };
    const std::string refused =
        "This command is not available in this chat. The companion's owner can allow it in Quonvelli under "
        "Settings → Channels.";
    EXPECT_TRUE(say("/help").starts_with("Quonvelli commands\n/status — ")) << say("/help");
    EXPECT_EQ(say("/status"), refused);
    EXPECT_EQ(say("/Nonsense"), "/nonsense is not a Quonvelli command. Send /help for the list.");

    auto guard = settings->call("channel_guard_set", {{"guard", {{"guest", {{"commands", true}}}}}});
    ASSERT_TRUE(guard.contains("ok")) << guard.dump();
    const std::string status = say("/status");
    EXPECT_TRUE(status.starts_with("Quon\nModel: ")) << status;
    EXPECT_TRUE(status.ends_with("\nNow: idle\nBackground tasks: 0\nChannel: Site (WebChat)")) << status;
    EXPECT_EQ(say("/pause"), refused);
    EXPECT_EQ(say("/computer on"), refused);
    EXPECT_EQ(say("/new"), "Started a new conversation with Quon.");
    EXPECT_TRUE(peer.requests().empty());
  }
  runtime.shutdown(5s);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
