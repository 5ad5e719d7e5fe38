// The settings checks of the Asian platforms through the real quonvelli binary: a save over the
// IPC runs the provider's check, stores nothing when it fails and answers its sentence.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "app/core/json.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

Json draft(std::string provider, Json config) {
  return Json{{"provider", std::move(provider)},
              {"name", "Asia"},
              {"companionId", "quon"},
              {"enabled", false},
              {"config", std::move(config)}};
}

TEST(AsianChannelsEndToEnd, APersonalZaloConnectionIsSavedOnlyOnceZcaIsLoggedIn) {
  test::TempDir bin;
  // zca as the person installed it: logged in for the "work" profile only.
  const std::string zca = (bin.path() / "zca").string();
  std::ofstream(zca) << "#!/bin/sh\n[ \"$*\" = '--profile work auth status' ] && exit 0\n"
                        "echo 'Not logged in' >&2; exit 1\n";
  ::chmod(zca.c_str(), 0700);
  const std::string missing = (bin.path() / "zca-missing").string();
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  const struct {
    Json config;
    std::string error;
  } refusals[] = {
      {{{"command", zca}, {"profile", "home"}}, "Not logged in to Zalo. Run zca auth login in a terminal."},
      {{{"command", missing}},
       "Quonvelli could not start " + missing + ". Install zca-cli from https://www.npmjs.com/package/zca-cli and enter its path."},
  };
  for (const auto& tc : refusals) {
    SCOPED_TRACE(tc.config.dump());
    const Json refused = settings->call("channel_save", {{"draft", draft("zalo-personal", tc.config)}});
    EXPECT_EQ(refused.value("error", Json()), tc.error) << refused.dump();
  }
  EXPECT_TRUE(settings->call("channel_list").value("ok", Json::array()).empty());
  const Json saved = settings->call("channel_save", {{"draft", draft("zalo-personal", {{"command", zca}, {"profile", "work"}})}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(settings->call("channel_list").value("ok", Json::array()).size(), 1u);
  EXPECT_EQ(program.stop(), 0);
}

TEST(AsianChannelsEndToEnd, AWeixinConnectionIsCheckedWithoutTheNetwork) {
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  const Json refused = settings->call("channel_save", {{"draft", draft("weixin", {{"base_url", "ilinkai.example"}})}});
  EXPECT_EQ(refused.value("error", Json()),
            "Enter the API base URL starting with https://, or leave it empty for Tencent's default.")
      << refused.dump();
  // Nothing answers at this address: a check that reached out would fail here.
  const Json saved = settings->call("channel_save", {{"draft", draft("weixin", {{"base_url", "https://127.0.0.1:1/"}})}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(settings->call("channel_list").value("ok", Json::array()).size(), 1u);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
