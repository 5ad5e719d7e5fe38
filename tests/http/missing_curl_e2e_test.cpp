// The real quonvelli binary with a libcurl.so.4 that exports nothing first on its library
// path: every outbound request fails with the sentence that names the missing library, the
// callers that would say "Could not reach X." (on save, in a running connection, in a key
// test) keep that reason in view, an address that would not read says the library is
// missing rather than that the address is wrong, and the program stays up and exits cleanly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "app/channels/secrets.h"
#include "app/channels/store.h"
#include "app/core/json.h"
#include "app/core/random.h"
#include "app/platform/credentials.h"
#include "app/settings/credentials.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kMissing =
    "Web requests need libcurl (libcurl.so.4), which could not be loaded: it has no curl_global_init. Install the "
    "libcurl4 package.";

// Connections that run from the start, each with the sentence its runner shows.
struct Running {
  const char* provider;
  Json config;
  Json secrets;
  std::string shown;
};

void seed_running(const test::ProgramHome& home, const std::vector<Running>& connections, std::vector<std::string>& ids) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  auto db = channels::ChannelsStore().open();
  ASSERT_TRUE(db);
  settings::Credentials credentials(std::shared_ptr<platform::CredentialStore>(platform::open_credential_store()));
  for (const auto& c : connections) {
    ids.push_back(random_hex(16));
    ASSERT_TRUE(db->run("INSERT INTO channel_connections (id, provider, name, companion_id, enabled, config) VALUES "
                        "(?1, ?2, 'Home', 'quon', 1, ?3)",
                        ids.back(), c.provider, c.config.dump()));
    for (const auto& [key, value] : c.secrets.items())
      ASSERT_TRUE(channels::store_channel_secret(credentials, ids.back(), key, value.get<std::string>()));
  }
}

TEST(MissingCurl, EveryRequestNamesTheMissingLibraryAndTheProgramStaysUp) {
  test::ProgramHome home;
  // Nothing listens there: no request may get as far as trying.
  test::point_quon_at_gateway(home, "http://127.0.0.1:9");
  const std::string missing(kMissing);
  const std::vector<Running> running = {
      {"bluebubbles", {{"server", "http://127.0.0.1:9"}}, {{"password", "bb-password"}},
       "Could not reach the BlueBubbles server at http://127.0.0.1:9. " + missing},
      {"signal", {{"account", "+15550000000"}, {"url", "http://127.0.0.1:9"}}, Json::object(),
       "Could not reach the signal-cli daemon at http://127.0.0.1:9. Is it running? " + missing},
      {"ntfy", {{"server", "http://127.0.0.1:9"}, {"topic", "quonvelli-alerts"}}, Json::object(),
       "Could not reach the ntfy server. " + missing},
      {"weixin", Json::object(), Json::object(), "Could not reach Weixin. " + missing},
  };
  std::vector<std::string> ids;
  seed_running(home, running, ids);
  // The running connections' secrets are in the run's keyring, under ids of this test alone.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr) << "run under scripts/with-keyring";
  test::RunningProgram program(home, {"LD_LIBRARY_PATH=" QV_NO_CURL_DIR, "QUONVELLI_TELEGRAM_URL=http://127.0.0.1:9",
                                      std::string("DBUS_SESSION_BUS_ADDRESS=") + bus});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);

  const Json tested = settings->call("provider_key_test", {{"id", "custom"}, {"key", "sk-loopback-key"}}, 20s);
  ASSERT_TRUE(tested.is_object()) << "no answer: the program went down";
  EXPECT_EQ(tested.value("error", Json()), "Could not prepare the request. " + missing) << tested.dump();

  // A channel's check on save says what it could not reach, and why.
  struct Channel {
    const char* provider;
    Json config;
    const char* unreached;
    Json secrets = {{"token", "123:abc"}};
  };
  const Channel channels[] = {
      {"telegram", Json::object(), "Could not reach Telegram. "},
      {"discord", Json::object(), "Could not reach Discord. "},
      {"mattermost", {{"url", "http://127.0.0.1:9"}}, "Could not reach this Mattermost server. "},
      {"wechat", {{"public_url", "https://cb.example"}, {"app_id", "wxe2e0123456789ab"}}, "Could not reach WeChat. ",
       {{"app_secret", "app-secret"}, {"token", "callback-token"}}},
      {"wecom-callback",
       {{"public_url", "https://cb.example"}, {"corp_id", "ww0123456789abcd"}, {"agent_id", "1000002"}},
       "Could not reach WeCom. ",
       {{"secret", "app-secret"}, {"token", "callback-token"}, {"aes_key", "jWmYm7qr5nMoAUwZRjGtBxmz3KA1tkAj3ykkR6q2B2C"}}},
      {"wecom", {{"botId", "aibmissingcurl"}}, "Could not open the WeCom long connection. ", {{"secret", "bot-secret"}}},
      {"sms", {{"account_sid", "AC0123456789abcdef0123456789abcdef"}, {"number", "+15550000000"}}, "Could not reach Twilio. ",
       {{"auth_token", "auth-token"}}},
      {"nextcloud-talk", {{"url", "http://127.0.0.1:9"}, {"username", "quon"}}, "Could not reach this Nextcloud server. ",
       {{"app_password", "app-password"}}},
      {"simplex", {{"ws_url", "ws://127.0.0.1:9"}}, "Could not open a WebSocket to ws://127.0.0.1:9: ", Json::object()},
      {"synology-chat", Json::object(),
       "Could not reach the Synology NAS. Check the incoming URL, and the certificate toggle for a self-signed NAS. ",
       {{"token", "outgoing-token"},
        {"incoming_url", "http://127.0.0.1:9/webapi/entry.cgi?api=SYNO.Chat.External&method=chatbot&version=2&token=x"}}},
      {"tlon", {{"url", "http://127.0.0.1:9"}, {"ship", "~zod"}}, "Could not reach your ship. ",
       {{"code", "dozmar-binwes-namlur-fodtic"}}},
      {"photon", {{"url", "http://127.0.0.1:9"}}, "Could not reach the Photon sidecar at http://127.0.0.1:9. Is it running? ",
       {{"token", "sidecar-token"}}},
      {"buzz", {{"url", "ws://127.0.0.1:9"}, {"rooms", "general"}}, "Could not reach this Buzz relay. ",
       {{"key", std::string(64, '1')}}},
      {"nostr", {{"relays", "ws://127.0.0.1:9"}}, "Could not reach any of these Nostr relays. ",
       {{"private_key", std::string(64, '1')}}},
  };
  for (const auto& [provider, config, unreached, secrets] : channels) {
    SCOPED_TRACE(provider);
    const Json draft{{"provider", provider}, {"name", "Home bot"}, {"companionId", "quon"},
                     {"enabled", true},      {"config", config},   {"secrets", secrets}};
    const Json saved = settings->call("channel_save", {{"draft", draft}}, 20s);
    ASSERT_TRUE(saved.contains("error")) << saved.dump();
    EXPECT_THAT(saved["error"].get<std::string>(), HasSubstr(unreached + std::string(kMissing)));
  }

  // A running connection shows it as its status.
  for (std::size_t i = 0; i < running.size(); ++i) {
    SCOPED_TRACE(running[i].provider);
    std::string status;
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& c : settings->call("channel_list").value("ok", Json::array()))
        if (c["id"] == ids[i]) status = c.value("status", std::string());
      return status.find(running[i].shown) != std::string::npos;
    }, 30s)) << status << "\n" << home.log_text();
  }

  // A voice key test says the library is missing, not that the service is out of reach.
  const Json voice = settings->call("elevenlabs_key_test", {{"key", "sk-voice-key"}}, 20s);
  EXPECT_EQ(voice.value("error", Json()), kMissing) << voice.dump();
  // An address that would not read here is not called wrong.
  const Json mcp =
      settings->call("mcp_config_save", {{"text", R"({"mcpServers":{"remote":{"url":"https://mcp.example/mcp"}}})"}});
  EXPECT_EQ(mcp.value("error", Json()), "MCP server remote: " + missing) << mcp.dump();

  // Still serving after both, and a clean exit.
  EXPECT_TRUE(settings->call("channel_list").contains("ok"));
  EXPECT_EQ(program.stop(), 0);
  settings::Credentials credentials(std::shared_ptr<platform::CredentialStore>(platform::open_credential_store()));
  for (std::size_t i = 0; i < running.size(); ++i)
    for (const auto& [key, value] : running[i].secrets.items())
      EXPECT_TRUE(channels::delete_channel_secret(credentials, ids[i], key));
}

// A cloud computer cannot even ask its service: its status names the service and the missing
// library, not an unreachable host.
TEST(MissingCurl, ACloudComputerSaysItsServiceIsUnavailableInThisBuild) {
  test::ProgramHome home;
  test::point_quon_at_gateway(home, "http://127.0.0.1:9");
  std::vector<std::string> env = {"LD_LIBRARY_PATH=" QV_NO_CURL_DIR, "DAYTONA_API_KEY=dk", "INSTABOX_API_KEY=ik",
                                  "QUONVELLI_DAYTONA_URL=http://127.0.0.1:9/api",
                                  "QUONVELLI_DAYTONA_COMPUTER_URL=http://127.0.0.1:9",
                                  "QUONVELLI_INSTABOX_URL=http://127.0.0.1:9"};
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
  test::RunningProgram program(home, env);
  ASSERT_TRUE(program.started());
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(workspace);
  const std::pair<const char*, const char*> cases[] = {
      {"daytona-linux", "Daytona"}, {"daytona-windows", "Daytona"}, {"instabox", "InstaBox"}};
  for (const auto& [runtime, service] : cases) {
    SCOPED_TRACE(runtime);
    const Json status = workspace->call(
        "bot_computer_configure", {{"companionId", "quon"}, {"enabled", true}, {"runtime", runtime}}, 20s);
    ASSERT_TRUE(status.contains("ok")) << status.dump();
    EXPECT_EQ(status["ok"]["state"], "unavailable");
    EXPECT_EQ(status["ok"]["problem"], std::string(service) + " is unavailable in this build: " + std::string(kMissing));
  }
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv::http
