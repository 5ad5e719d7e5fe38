// The real quonvelli binary signs a saved connection in over the IPC: `connector_oauth_login`
// from the settings window opens the browser (a fake `xdg-open` on PATH made of curl, which
// keeps cookies and follows every redirect) at oidc-provider over HTTPS with PKCE S256; the
// provider's redirect reaches the program's loopback callback, which answers the "done"
// page, and the end of the sign-in is announced with `connectors-changed`. The program's
// own address check then keeps the token request off the loopback provider, as it keeps
// every outside request off local addresses. Discovery refusals through the binary too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/connectors/connectors.h"
#include "app/core/json.h"
#include "app/core/random.h"
#include "tests/support/node_tls_peer.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::connectors {
namespace {

using namespace std::chrono_literals;

ApiConnection signing_in(const std::string& id, const std::string& origin) {
  ApiConnection c;
  c.id = id;
  c.name = "Tasks";
  c.kind = "openapi";
  c.endpoint = "https://api.example.com/v1";
  c.enabled = true;
  c.document = OrderedJson::parse(R"({"openapi":"3.0.0","paths":{}})");
  c.auth = "oauth";
  oauth::Config config;
  config.authorization_url = origin + "/auth";
  config.token_url = origin + "/token";
  config.client_id = "app";
  config.scopes = {"openid"};
  config.grant = "authorization_code";
  config.token_auth = "none";
  config.issuer = origin;
  c.oauth = config;
  return c;
}

// A file that does not exist reads as an empty string, which the polling below relies on.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OAuthSignInEndToEnd, TheBrowserRedirectReachesTheProgramsCallback) {
  qv::test::TestCa ca;
  qv::test::NodeTlsPeer oidc(ca, "oidc_sign_in_server.mjs", {"auth.test"});
  ASSERT_NE(oidc.port(), 0) << oidc.log();
  qv::test::TempDir bin;
  const auto page = bin.path() / "page";
  const auto finished = bin.path() / "finished";
  const auto jar = bin.path() / "jar";
  std::ofstream(bin.path() / "ca.pem") << ca.cert_pem();
  {
    // The script records its argument count, creates the cookie jar, then lets curl walk the
    // redirects. `--resolve` sends auth.test to the local peer and `--cacert` makes curl accept
    // its certificate. The exit status is written last, so once it can be read, the page is
    // complete. The surrounding block closes the script before anything can run it.
    std::ofstream script(bin.path() / "xdg-open");
    script << "#!/bin/sh\n"
           << "echo \"$#\" > '" << (bin.path() / "argc").string() << "'\n"
           << "touch '" << jar.string() << "'\n"
           << "curl -s -L --max-redirs 20 --cacert '" << (bin.path() / "ca.pem").string() << "' --resolve auth.test:"
           << oidc.port() << ":127.0.0.1 -c '" << jar.string() << "' -b '" << jar.string() << "' -o '" << page.string()
           << "' \"$1\"\n"
           << "echo $? > '" << finished.string() << "'\n";
  }
  // Without the execute permission the script could not be started from PATH.
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);

  test::ProgramHome home;
  const std::string id = random_hex(16);
  {
    // APPDATA points at the program's home just for this write, so the row lands where the program
    // will look for it. The program is started afterwards.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    ASSERT_TRUE(write_connection_row(signing_in(id, oidc.url("auth.test"))).ok());
  }
  const char* path = std::getenv("PATH");
  // The script's folder comes first so that its `xdg-open` wins over an installed one. The rest of
  // PATH is kept because the script itself needs curl and touch.
  test::RunningProgram program(home, {"PATH=" + bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  auto island = program.connect("island");
  ASSERT_TRUE(island);

  // The refused call comes first and must not start a sign-in, or the settings call after it would
  // find one already running.
  auto refused = island->call("connector_oauth_login", {{"id", id}});
  EXPECT_EQ(refused.value("error", ""), "Only Settings can connect OAuth accounts.") << refused.dump();

  auto started = settings->call("connector_oauth_login", {{"id", id}});
  // Checked before `started["ok"]` is read: on a missing key that operator inserts a null, and the
  // null check alone would pass for an error reply.
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_TRUE(started["ok"].is_null());
  // The reply above tells just that the sign-in started. Its end arrives as this event, whether it
  // succeeded or not.
  auto changed = settings->next_event_named("connectors-changed", 60s);
  ASSERT_TRUE(changed) << oidc.log();
  // The opener's shell makes the file before it writes the status into it.
  for (int i = 0; i < 500 && read_file(finished).empty(); ++i) std::this_thread::sleep_for(20ms);
  // Curl's own exit status: 0 means that the TLS checks passed and the chain of redirects ended in
  // an answer. The loop above gives it up to 500 x 20 ms, about 10 seconds.
  EXPECT_EQ(read_file(finished), "0\n");
  EXPECT_EQ(read_file(bin.path() / "argc"), "1\n") << "the address is the opener's one argument";
  EXPECT_NE(read_file(page).find("data-state=\"done\""), std::string::npos) << read_file(page).substr(0, 300);

  // The sign-in ended, so another one starts.
  auto again = settings->call("connector_oauth_login", {{"id", id}});
  EXPECT_TRUE(again.contains("ok")) << again.dump();
  // The first event was taken from the queue above, so this one belongs to the second sign-in.
  EXPECT_TRUE(settings->next_event_named("connectors-changed", 60s));
  EXPECT_EQ(program.stop(), 0);
}

// Polls for up to 1000 x 20 ms, about 20 seconds. The last look at the file decides the answer, so
// one created during the final sleep still counts.
bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(20ms);
  return std::filesystem::exists(path);
}

TEST(OAuthSignInEndToEnd, TheBrowserOutlivesTheProgram) {
  qv::test::TempDir bin;
  // Three empty-handed signals between test and script: the script creates `started`, the test
  // answers with `go`, and the script then writes `alive`.
  const auto started = bin.path() / "started";
  const auto go = bin.path() / "go";
  const auto alive = bin.path() / "alive";
  {
    std::ofstream script(bin.path() / "xdg-open");
    // The script spins until `go` exists, which keeps it running across the program's exit.
    script << "#!/bin/sh\n"
           << "touch '" << started.string() << "'\n"
           << "while [ ! -e '" << go.string() << "' ]; do sleep 0.05; done\n"
           << "echo \"$1\" > '" << alive.string() << "'\n";
  }
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  test::ProgramHome home;
  const std::string id = random_hex(16);
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    // Nothing is contacted at this address: the client id is preset, and the script writes the
    // address down without opening it.
    ASSERT_TRUE(write_connection_row(signing_in(id, "https://auth.example.com")).ok());
  }
  const char* path = std::getenv("PATH");
  {
    test::RunningProgram program(home, {"PATH=" + bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")});
    ASSERT_TRUE(program.started());
    auto settings = program.connect("settings");
    ASSERT_TRUE(settings);
    auto opened = settings->call("connector_oauth_login", {{"id", id}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    // Stopping the program earlier could end it before the script ran, and the test would then
    // prove nothing.
    ASSERT_TRUE(wait_for_file(started));
    EXPECT_EQ(program.stop(), 0);
  }
  // Created after the block above has destroyed the program, so whatever the script does from here
  // on happens without its parent.
  std::ofstream(go.string()) << "";
  ASSERT_TRUE(wait_for_file(alive)) << "the opener was killed with the program";
  // The comparison stops after the client id because what follows differs from run to run, such as
  // the port in the redirect address and the state.
  EXPECT_TRUE(read_file(alive).starts_with("https://auth.example.com/auth?response_type=code&client_id=app&"));
}

TEST(OAuthSignInEndToEnd, DiscoveryIsRefusedOutsideSettingsAndForPlainHttp) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  auto refused = island->call("connector_mcp_discover", {{"endpoint", "https://mcp.example.com/mcp"}});
  EXPECT_EQ(refused.value("error", ""), "Only Settings can discover MCP authorization.") << refused.dump();
  // Being a loopback address does not help here: discovery refuses plain http with the general
  // endpoint message. This call passes a null issuer, while the one above leaves it out.
  auto plain = settings->call("connector_mcp_discover", {{"endpoint", "http://127.0.0.1:9/mcp"}, {"issuer", nullptr}});
  EXPECT_EQ(plain.value("error", ""),
            "Use an HTTPS endpoint without credentials, query parameters or a fragment. Unauthenticated loopback HTTP is "
            "allowed for local APIs.")
      << plain.dump();
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv::connectors
