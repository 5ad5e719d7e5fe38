// The real quonvelli binary starts without the libraries only later work needs (libcurl and
// its dependencies, libzip, libqrencode, OpenSSL's libssl and libcrypto, PAM and what it
// brings, libsecret and GLib while the session bus is there), and loads libcurl for its
// first web request: a chat turn against the loopback provider.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The soname links to the versioned file, which is what the map names.
bool maps_library(pid_t pid, const std::string& soname) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("/" + soname) != std::string::npos) return true;
  return false;
}

TEST(LazyLibraries, StartUpLoadsNoneAndTheFirstRequestLoadsLibcurl) {
  test::FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Hello."); });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  // With the session bus, so that a start that asked for a secret would load libsecret.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(bus != nullptr && *bus) << "run inside scripts/with-keyring";
  test::RunningProgram program(home, {std::string("DBUS_SESSION_BUS_ADDRESS=") + bus});
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);
  // The start lists the channel connections, as this does; with none, no secret is asked for.
  const Json listed = settings->call("channel_list");
  EXPECT_EQ(listed.value("ok", Json()), Json::array()) << listed.dump();
  // OpenSSL comes with the first TLS context, digest or certificate, none of which the start
  // or a window's connection needs.
  // PAM, with libaudit and libcap-ng, only for the first account check; libsecret and GLib
  // only for the first secret.
  for (const char* soname : {"libcurl.so.4", "libnghttp2.so.14", "libzip.so.4", "libqrencode.so.4", "libssl.so.3",
                             "libcrypto.so.3", "libpam.so.0", "libaudit.so.1", "libcap-ng.so.0", "libsecret-1.so.0",
                             "libglib-2.0.so.0"})
    EXPECT_FALSE(maps_library(program.pid(), soname)) << soname;

  ASSERT_TRUE(test::store_gateway_key(*settings));
  auto sent = island->call("chat_send", test::quon_chat_send_args("Say hello"), 30s);
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  // The answer may come before the request leaves: wait for the provider to see it.
  for (auto until = std::chrono::steady_clock::now() + 20s; peer.requests().empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(peer.requests().empty());
  EXPECT_TRUE(maps_library(program.pid(), "libcurl.so.4"));
  (void)settings->call("secret_clear", {{"key", "provider-custom"}});
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
