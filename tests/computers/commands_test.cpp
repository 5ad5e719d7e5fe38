// The workspace's computer commands, called as the dispatcher calls them: the window check,
// configuring, the size, the person's control hold and a manual action.
#include <gtest/gtest.h>

#include <future>

#include "app/computers/commands.h"
#include "app/computers/containers.h"
#include "app/computers/store.h"
#include "tests/computers/computer_fixture.h"
#include "tests/support/temp_dir.h"

namespace qv::computers {
namespace {

using namespace std::chrono_literals;
using test::ComputerFixture;
using test::kCompanion;

const std::string kId(kCompanion);

std::string text_of(const Result<OrderedJson>& r) { return r ? r->dump() : r.error().message; }

TEST(ComputerConfigure, StoresTheSettingAndAnswersTheStatus) {
  ComputerFixture f;
  auto& c = f.computers();
  struct Case {
    std::string name, window, companion, runtime;
    bool enabled;
    std::string answer;
  };
  const std::vector<Case> refused = {
      {"island window", "island", kId, "docker", true, "Only the workspace can manage a bot's computer."},
      {"runtime case", "workspace", kId, "Docker", true, "Choose InstaBox, Daytona, Docker or Podman."},
      {"gone companion", "workspace", "gone", "docker", true, "Companion no longer exists."},
      {"daytona without a key", "workspace", kId, "daytona-linux", true,
       "Add your Daytona API key in the Computer card first."},
      {"instabox without a key", "workspace", kId, "instabox", true,
       "Add your InstaBox API key in the Computer card first."},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(text_of(f.run(bot_computer_configure(c, r.window, r.companion, r.enabled, r.runtime))), r.answer);
  }
  auto row = load_bot_computer(kId);
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->has_value()) << "a refusal stores nothing";

  f.engine().rules(Json::array({ComputerFixture::inspect_rule(true), {{"args", {"stop"}}}}));
  EXPECT_EQ(text_of(f.run(bot_computer_configure(c, "workspace", kId, true, "docker"))),
            R"({"companionId":"fixture-companion","enabled":true,"runtime":"docker","state":"running","problem":null,"humanControl":false,"size":null})");
  // The same runtime again stops nothing; turning it off stops the running container and ends the hold.
  EXPECT_TRUE(f.run(bot_computer_configure(c, "workspace", kId, true, "docker")).ok());
  c.take_hold(kId, "tok");
  auto off = f.run(bot_computer_configure(c, "workspace", kId, false, "docker"));
  ASSERT_TRUE(off.ok()) << off.error().message;
  EXPECT_EQ((*off)["state"], "off");
  EXPECT_FALSE(c.human_control_active(kId));
  int stops = 0;
  for (const auto& a : f.engine().argvs())
    if (a.at(0) == "stop") {
      ++stops;
      EXPECT_EQ(a, (std::vector<std::string>{"stop", "--time", "10", bot_container_name(kId)}));
    }
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(f.run(bot_computer_configure(c, "workspace", kId, false, "instabox")).ok()) << "off needs no key";
}

// The row a turn reads goes through one kept connection: a write by another connection, a
// store file replaced and another data folder are each seen by the next read.
TEST(ComputerStore, TheKeptReadSeesEveryWriteAndFollowsTheDataFolder) {
  qv::test::TempDir root;
  qv::test::ScopedEnv appdata("APPDATA", (root.path() / "one").string());
  auto enabled = [](std::string_view id) -> std::optional<bool> {
    auto row = load_bot_computer(id);
    if (!row || !row->has_value()) return std::nullopt;
    return (*row)->enabled;
  };
  EXPECT_EQ(enabled("a"), std::nullopt);
  ASSERT_TRUE(store_bot_computer({"a", true, "docker"}).ok());
  EXPECT_EQ(enabled("a"), true);
  ASSERT_TRUE(store_bot_computer({"a", false, "docker"}).ok());
  EXPECT_EQ(enabled("a"), false);
  std::filesystem::remove(root.path() / "one" / "Quonvelli" / "computers.db");
  EXPECT_EQ(enabled("a"), std::nullopt) << "a removed store is read again";
  ASSERT_TRUE(store_bot_computer({"a", true, "podman"}).ok());
  EXPECT_EQ(enabled("a"), true);
  qv::test::ScopedEnv other("APPDATA", (root.path() / "two").string());
  EXPECT_EQ(enabled("a"), std::nullopt) << "another data folder has its own store";
}

// A stored value of the wrong type fails the read instead of reading as on or off.
TEST(ComputerStore, AValueOfTheWrongTypeFailsTheRead) {
  qv::test::TempDir root;
  qv::test::ScopedEnv appdata("APPDATA", root.path().string());
  struct Case {
    const char* name;
    const char* row;  // the values of enabled and runtime, as the columns' affinity keeps them
    std::optional<bool> enabled;  // none when the read fails
  };
  const Case cases[] = {
      {"on", "1,'docker'", true},
      {"any number but 0 is on", "7,'docker'", true},
      {"off", "0,'docker'", false},
      {"enabled as a word", "'on','docker'", std::nullopt},
      {"enabled as a real", "1.5,'docker'", std::nullopt},
      {"enabled as a blob", "x'01','docker'", std::nullopt},
      {"runtime as a blob", "1,x'646f636b6572'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = open_computers_db();
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(db->exec(std::string("DELETE FROM computers; INSERT INTO computers VALUES ('a',") + c.row + ")").ok());
    auto row = load_bot_computer("a");
    if (!c.enabled) {
      ASSERT_FALSE(row.ok());
      EXPECT_EQ(row.error().message, "The computer settings of this bot cannot be read.");
      continue;
    }
    ASSERT_TRUE(row.ok()) << row.error().message;
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->enabled, *c.enabled);
    EXPECT_EQ((*row)->runtime, "docker");
  }
}

TEST(ComputerConfigure, TurningOffAContainerThatFailsTheCheckLeavesItRunning) {
  ComputerFixture f;
  f.configure("docker");
  Json broken = test::fixture("docker_inspect.json");
  broken[0]["HostConfig"]["Privileged"] = true;
  f.engine().rules(Json::array({{{"args", {"container"}}, {"stdout", broken.dump()}}, {{"args", {"stop"}}}}));
  auto off = f.run(bot_computer_configure(f.computers(), "workspace", kId, false, "docker"));
  ASSERT_TRUE(off.ok());
  EXPECT_EQ((*off)["state"], "off");
  for (const auto& a : f.engine().argvs()) EXPECT_NE(a.at(0), "stop");
  EXPECT_TRUE(f.log().empty());
}

TEST(ComputerSize, IsStoredForEveryRuntimeAndShownForDaytonaOnly) {
  ComputerFixture f;
  f.configure("podman", false);
  EXPECT_EQ(text_of(f.run(bot_computer_size(f.computers(), "workspace", kId, "Large"))), "Choose small, medium or large.");
  auto sized = f.run(bot_computer_size(f.computers(), "workspace", kId, "large"));
  ASSERT_TRUE(sized.ok());
  EXPECT_TRUE((*sized)["size"].is_null());
  EXPECT_EQ(daytona_size_of(kId), "large");
  f.configure("daytona-windows", false);
  EXPECT_EQ((*f.run(bot_computer_status(f.computers(), "workspace", kId)))["size"], "large");
}

TEST(ControlHold, TakeRenewAndReleaseFollowTheToken) {
  ComputerFixture f;
  auto& c = f.computers();
  auto control = [&](std::string action, std::string token) {
    return text_of(f.run(bot_computer_control(c, "workspace", kId, std::move(action), std::move(token))));
  };
  EXPECT_EQ(control("take", std::string(81, 't')), "The desktop control session is invalid.");
  EXPECT_EQ(control("take", ""), "The desktop control session is invalid.");
  EXPECT_EQ(control("steal", "a"), "Choose take, renew or release control.");
  EXPECT_EQ(control("take", "a"), "null");
  EXPECT_TRUE(c.human_control_active(kId));
  f.advance(14s);
  EXPECT_EQ(control("renew", "a"), "null");
  EXPECT_EQ(control("renew", "b"), "Desktop control expired. Take control again.");
  f.advance(16s);
  EXPECT_FALSE(c.human_control_active(kId)) << "15 s after the last renewal";
  EXPECT_EQ(control("renew", "a"), "Desktop control expired. Take control again.");

  EXPECT_EQ(control("take", "a"), "null");
  EXPECT_EQ(control("take", "b"), "null");
  EXPECT_EQ(control("release", "a"), "null");
  EXPECT_TRUE(c.human_control_active(kId)) << "B still holds control";
  // Release on a computer that is off: the hold goes, and nothing reaches the computer.
  f.configure("docker", false);
  EXPECT_EQ(control("release", "b"), "null");
  EXPECT_FALSE(c.human_control_active(kId));
  EXPECT_TRUE(f.engine().calls().empty());
  // On a computer that is on, the release resets the desktop's input first.
  f.configure("docker");
  f.engine().rules(Json::array({{{"args", {"exec"}}, {"stdout", R"({"ok": true})"}}}));
  EXPECT_EQ(control("take", "c"), "null");
  EXPECT_EQ(control("release", "c"), "null");
  ASSERT_EQ(f.engine().calls().size(), 1u);
  EXPECT_EQ(f.engine().calls()[0]["stdin"], R"({"action":"reset_input"})");
}

TEST(ManualAction, NeedsTheHoldExceptForACapture) {
  ComputerFixture f;
  auto& c = f.computers();
  f.configure("docker");
  f.engine().rules(Json::array({ComputerFixture::inspect_rule(true),
                                {{"args", {"exec"}}, {"stdout", R"({"width": 1280, "height": 720, "png": "AAAA"})"}}}));
  auto act = [&](Json input, std::optional<std::string> token) {
    return text_of(f.run(bot_computer_action(c, "workspace", kId, std::move(input), std::move(token))));
  };
  EXPECT_EQ(act({{"action", 3}}, std::nullopt), "Choose a desktop action.");
  c.take_hold(kId, "tok");
  EXPECT_EQ(act({{"action", "terminal"}, {"command", "id"}}, "tok"), "Use the dedicated computer command for this operation.");
  EXPECT_EQ(act({{"action", "secret_type"}}, "tok"), "Use the dedicated computer command for this operation.");
  EXPECT_TRUE(f.engine().calls().empty()) << "refused before the computer is asked";
  EXPECT_EQ(act({{"action", "click"}, {"coordinate", {1, 2}}}, std::nullopt), "Take control before interacting with this computer.");
  EXPECT_EQ(act({{"action", "click"}, {"coordinate", {1, 2}}}, "other"), "Take control before interacting with this computer.");
  EXPECT_EQ(act({{"action", "capture"}}, std::nullopt), R"({"width":1280,"height":720,"png":"AAAA"})");
  EXPECT_EQ(act({{"action", "move"}, {"coordinate", {1, 2}}}, "tok"), R"({"width":1280,"height":720,"png":"AAAA"})");
  const auto calls = f.engine().calls();
  EXPECT_EQ(calls.back()["stdin"], R"({"action":"move","coordinate":[1,2]})");
  f.configure("docker", false);
  EXPECT_EQ(act({{"action", "capture"}}, std::nullopt), "This bot's computer is turned off. The user's computer was not used.");
  EXPECT_EQ(text_of(f.run(bot_computer_action(c, "island", kId, {{"action", "capture"}}, std::nullopt))),
            "Only the workspace can manage a bot's computer.");
}

TEST(ComputerAccess, RefusesWhatIsNotConfiguredOrOn) {
  ComputerFixture f;
  auto& c = f.computers();
  EXPECT_EQ(c.require_bot_computer(kId).error().message, "This bot's computer is not configured.");
  EXPECT_EQ(c.require_bot_computer("gone").error().message, "Companion no longer exists.");
  f.configure("Docker");
  EXPECT_EQ(c.require_bot_computer(kId).error().message, "Choose InstaBox, Daytona, Docker or Podman.");
  f.configure("podman");
  EXPECT_EQ(c.require_bot_computer(kId).value(), "podman");
  EXPECT_EQ(c.lock_of(kId), c.lock_of(kId));
  EXPECT_NE(c.lock_of(kId), c.lock_of("another"));
}

}  // namespace
}  // namespace qv::computers

namespace qv::computers {
namespace {

TEST(ComputerLock, ThePersonsActionsAndOtherHoldersRunOneAtATime) {
  test::ComputerFixture f;
  f.configure("docker");
  f.engine().rules(Json::array({test::ComputerFixture::inspect_rule(true),
                                {{"args", {"exec"}}, {"stdout", R"({"width": 1, "height": 1, "png": ""})"}, {"sleep", 0.4}}}));
  auto first = std::async(std::launch::async, [&] {
    Json input = {{"action", "capture"}};
    return f.run(bot_computer_action(f.computers(), "workspace", kId, std::move(input), std::nullopt));
  });
  auto second = std::async(std::launch::async, [&] { return f.run(f.computers().run_lifecycle(kId, "wake")); });
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(second.get().ok());
  std::vector<double> execs;
  for (const auto& c : f.engine().calls())
    if (c["argv"][0] == "exec") execs.push_back(c["t"].get<double>());
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_GE(std::abs(execs[1] - execs[0]), 0.35) << "the two holders' requests overlapped";
}

}  // namespace
}  // namespace qv::computers
