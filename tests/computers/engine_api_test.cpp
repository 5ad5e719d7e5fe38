// The real docker command-line program as the peer: it talks to a fake Engine API on a Unix
// socket (DOCKER_HOST), which keeps the container's record and runs an exec's command, the
// desktop bridge, on this host's Xvfb over the hijacked stream. What the program reads of the
// real CLI's answers (its "No such container" failure, its inspect array, its exec stream)
// decides the status, the wake and a tool's capture.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "app/computers/containers.h"
#include "app/computers/store.h"
#include "app/platform/program_search.h"
#include "tests/computers/computer_fixture.h"
#include "tests/support/xvfb.h"

namespace qv::computers {
namespace {

using namespace std::chrono_literals;
using test::ComputerFixture;
using test::kCompanion;

// A child started from argv, killed by its pid when the test ends.
struct Child {
  explicit Child(std::vector<std::string> argv) {
    pid = fork();
    if (pid == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid_t pid;
};

TEST(EngineApi, TheRealDockerProgramReadsStatusWakesAndCaptures) {
  START_XVFB(x);
  const auto docker = platform::find_trusted_program("docker");
  if (!docker) GTEST_SKIP() << "the docker command-line program is not installed";
  ComputerFixture f;
  // The real program, not the fake one.
  qv::test::ScopedEnv path("PATH", std::filesystem::path(*docker).parent_path().string() + ":/usr/bin:/bin");
  qv::test::TempDir api;
  std::filesystem::create_directories(api.path() / "home");
  Json record = test::fixture("docker_inspect.json").at(0);
  record["State"]["Running"] = false;
  std::ofstream(api.path() / "containers.json") << Json{{bot_container_name(kCompanion), record}}.dump();
  const std::string socket = (api.path() / "engine.sock").string();
  // The exec's bridge acts on this display.
  qv::test::ScopedEnv display("DISPLAY", x.name());
  Child server({"/usr/bin/python3", std::string(QV_SOURCE_DIR) + "/tests/support/fake_engine_api.py", socket,
                api.path().string()});
  ASSERT_TRUE(f.eventually([&] { return std::filesystem::exists(socket); }, 10s)) << "the fake Engine API did not start";
  qv::test::ScopedEnv host("DOCKER_HOST", "unix://" + socket);
  std::vector<std::unique_ptr<Child>> desktop;
  for (const char* name : {"xfce4-panel", "xfdesktop"}) {
    std::filesystem::copy_file("/bin/sleep", api.path() / name);
    desktop.push_back(std::make_unique<Child>(std::vector<std::string>{(api.path() / name).string(), "600"}));
  }
  f.configure("docker");
  auto state = [&](std::string companion) {
    auto status = f.run(f.computers().read_status(std::move(companion)));
    return status ? (*status)["state"].get<std::string>() + (*status)["problem"].dump() : status.error().message;
  };
  EXPECT_EQ(state(std::string(kCompanion)), "sleepingnull");
  ASSERT_TRUE(store_bot_computer({"nobody", true, "docker"}).ok());
  EXPECT_EQ(state("nobody"), "missingnull") << "the real CLI's not-found answer means no container";

  auto captured = f.run(f.computers().run_tool_action(std::string(kCompanion), OrderedJson{{"action", "capture"}}));
  ASSERT_TRUE(captured.ok()) << captured.error().message;
  EXPECT_EQ((*captured)["width"], 1920);
  EXPECT_TRUE((*captured)["png"].get<std::string>().starts_with("iVBORw0KGgo"));
  EXPECT_EQ(state(std::string(kCompanion)), "runningnull") << "the wake started it";

  auto terminal = f.run(f.computers().run_tool_action(std::string(kCompanion),
                                                     OrderedJson{{"action", "terminal"}, {"command", "echo $((6*7))"}}));
  ASSERT_TRUE(terminal.ok()) << terminal.error().message;
  EXPECT_EQ((*terminal)["output"], "42\n");

  auto slept = f.run(f.computers().run_lifecycle(std::string(kCompanion), "sleep"));
  ASSERT_TRUE(slept.ok()) << slept.error().message;
  EXPECT_EQ((*slept)["state"], "sleeping");
  std::ifstream requests(api.path() / "requests.jsonl");
  std::string all((std::istreambuf_iterator<char>(requests)), {});
  EXPECT_NE(all.find("/stop?t=10"), std::string::npos) << all;
}

}  // namespace
}  // namespace qv::computers
