// The engine runner against the fake docker and podman programs: the output limit, the
// error tail in the failure sentence, the time-out that kills the whole group, and a large
// input pumped while the output is read.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "app/computers/engine.h"
#include "tests/computers/fake_engine.h"

namespace qv::computers {
namespace {

using namespace std::chrono_literals;

// One run of the fake engine and how it must end. The defaults describe a docker run that succeeds
// with no output, so a row spells out only what differs from that.
struct Case {
  std::string name;
  Json rule;
  std::string runtime = "docker";
  bool ok = true;
  std::string sentence;  // the failure's sentence, or the start of it when `prefix`
  bool prefix = false;
  std::size_t out_size = 0;
};

TEST(EngineCommand, AnswersEachWayOfEndingWithItsOutputOrSentence) {
  test::FakeEngine engine;
  // The limit counts as allowed: 31457280 bytes is 30 * 1024 * 1024 and passes, one byte more
  // fails. In the tail row 1 MiB of error output shrinks to its last 8192 characters, 8188 times
  // "e" and then "TAIL", after the "docker: " prefix.
  const std::vector<Case> cases = {
      {"output at the limit", {{"stdout_bytes", 31457280}}, "docker", true, "", false, 31457280},
      {"one byte past the limit", {{"stdout_bytes", 31457281}}, "docker", false,
       "Computer response exceeds the transport limit."},
      {"failure with its error line", {{"stderr", "Error: no such container\n"}, {"exit", 1}}, "docker", false,
       "docker: Error: no such container"},
      {"failure without error output", {{"exit", 1}}, "podman", false, "podman: "},
      {"only the error tail is kept", {{"stderr_bytes", 1048576}, {"exit", 3}}, "docker", false,
       "docker: " + std::string(8192 - 4, 'e') + "TAIL"},
      {"a runtime in another letter case", Json::object(), "Docker", false,
       "Choose InstaBox, Daytona, Docker or Podman."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.rules(Json::array({c.rule}));
    auto out = run_engine_blocking(c.runtime, {"version"}, {}, 20s);
    ASSERT_EQ(out.ok(), c.ok) << (out ? "" : out.error().message);
    if (c.ok)
      EXPECT_EQ(out->size(), c.out_size);
    else
      EXPECT_EQ(out.error().message, c.sentence);
  }
}

TEST(EngineCommand, AMissingEngineNamesTheProgramToInstall) {
  qv::test::TempDir empty;
  // PATH holds just an empty folder, so a podman installed on the host cannot be found and change
  // the result.
  qv::test::ScopedEnv path("PATH", empty.path().string());
  auto out = run_engine_blocking("podman", {"ps"}, {}, 5s);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "Install and start podman to use a bot's computer.");
}

TEST(EngineCommand, ATimeOutKillsTheWholeProcessGroup) {
  test::FakeEngine engine;
  // The fake would sleep for 60 s while the run may take 2 s. The bound of 10 s below therefore
  // fails if the runner waits for the sleep to end.
  engine.rules(Json::array({{{"child", true}, {"sleep", 60}}}));
  const auto started = std::chrono::steady_clock::now();
  auto out = run_engine_blocking("docker", {"start", "x"}, {}, 2s);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "The computer operation timed out. Check the container runtime and try again.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const auto calls = engine.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Stays 0 when the pid file is missing. The check for a positive number matters because /proc/0
  // does not exist and would pass for a process that is gone.
  int child = 0;
  std::ifstream(engine.folder() / "child.pid") >> child;
  ASSERT_GT(child, 0);
  // The engine and what it started are gone (a zombie of the reaped group counts as gone).
  for (int pid : {calls[0]["pid"].get<int>(), child}) {
    bool gone = false;
    // A killed process may take a moment to disappear, so this looks up to 100 times, 20 ms apart,
    // about 2 s in all.
    for (int i = 0; i < 100 && !gone; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      gone = line.empty() || line.find(") Z") != std::string::npos;
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "process " << pid << " still runs";
  }
}

TEST(EngineCommand, TenMebibytesGoInWhileTheyComeBackOut) {
  test::FakeEngine engine;
  engine.rules(Json::array({{{"echo", true}}}));
  std::string input(10 * 1024 * 1024, 'a');
  // Marks every 4099th byte with a letter from "b" to "u". The step does not line up with blocks
  // of 4096 bytes, so a lost or swapped block shows.
  for (std::size_t i = 0; i < input.size(); i += 4099) input[i] = static_cast<char>('b' + i % 20);
  auto out = run_engine_blocking("docker", {"exec", "-i", "x"}, input, 60s);
  ASSERT_TRUE(out.ok()) << out.error().message;
  // Compared as a bool so that a failure does not print two strings of 10 MiB.
  EXPECT_EQ(*out == input, true);
  EXPECT_EQ(engine.calls().at(0)["stdin_size"], input.size());
}

}  // namespace
}  // namespace qv::computers
