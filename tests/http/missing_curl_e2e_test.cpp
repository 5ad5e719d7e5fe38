// The real quonvelli binary with a libcurl.so.4 that exports nothing first on its library
// path: every outbound request fails with the sentence that names the missing library, the
// callers that would say "Could not reach X." keep that reason in view, and the program
// stays up and exits cleanly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/core/json.h"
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

TEST(MissingCurl, EveryRequestNamesTheMissingLibraryAndTheProgramStaysUp) {
  test::ProgramHome home;
  // Nothing listens there: no request may get as far as trying.
  test::point_quon_at_gateway(home, "http://127.0.0.1:9");
  test::RunningProgram program(home, {"LD_LIBRARY_PATH=" QV_NO_CURL_DIR, "QUONVELLI_TELEGRAM_URL=http://127.0.0.1:9"});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);

  const Json tested = settings->call("provider_key_test", {{"id", "custom"}, {"key", "sk-loopback-key"}}, 20s);
  ASSERT_TRUE(tested.is_object()) << "no answer: the program went down";
  EXPECT_EQ(tested.value("error", Json()), kMissing) << tested.dump();

  // A channel's check on save says what it could not reach, and why.
  struct Channel {
    const char* provider;
    Json config;
    const char* unreached;
  };
  const Channel channels[] = {{"telegram", Json::object(), "Could not reach Telegram. "},
                              {"discord", Json::object(), "Could not reach Discord. "},
                              {"mattermost", {{"url", "http://127.0.0.1:9"}}, "Could not reach this Mattermost server. "}};
  for (const auto& [provider, config, unreached] : channels) {
    SCOPED_TRACE(provider);
    const Json draft{{"provider", provider}, {"name", "Home bot"}, {"companionId", "quon"},
                     {"enabled", true},      {"config", config},   {"secrets", {{"token", "123:abc"}}}};
    const Json saved = settings->call("channel_save", {{"draft", draft}}, 20s);
    ASSERT_TRUE(saved.contains("error")) << saved.dump();
    EXPECT_THAT(saved["error"].get<std::string>(), HasSubstr(unreached + std::string(kMissing)));
  }

  // Still serving after both, and a clean exit.
  EXPECT_TRUE(settings->call("channel_list").contains("ok"));
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv::http
