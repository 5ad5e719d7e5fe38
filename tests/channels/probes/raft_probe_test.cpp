// The Raft connection's check: its profile rule, then "profile show" through the CLI the
// person named, a real child process here, whose exit becomes the pass or its sentence.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/probes/agent_probes.h"
#include "app/channels/raft/raft.h"
#include "app/channels/settings_check.h"
#include "tests/support/temp_dir.h"

namespace qv::channels {
using namespace raft;
namespace {

using namespace std::chrono_literals;

std::string outcome(const Result<void>& r) { return r ? std::string() : r.error().message; }

class RaftCheck : public ::testing::Test {
 protected:
  RaftCheck() { EXPECT_TRUE(add_agent_probes(state).ok()); }
  ~RaftCheck() override { runtime.shutdown(5s); }

  // A stand-in CLI that writes its arguments to a file, then runs `body`.
  std::string cli(const std::string& body) {
    const std::string path = (dir.path() / ("raft-" + std::to_string(++clis))).string();
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file() << "'\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }
  std::string args_file() const { return (dir.path() / "args").string(); }
  std::vector<std::string> args() const {
    std::ifstream in(args_file());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static ChannelSettings settings(std::string profile, std::string command) {
    return ChannelSettings{"raft", {{"profile", std::move(profile)}, {"command", std::move(command)}}, {}};
  }
  std::string check(ChannelSettings s) {
    auto done = asio::co_spawn(runtime.executor(), check_channel_settings(state.probes, std::move(s)), asio::use_future);
    return outcome(done.get());
  }

  test::TempDir dir;
  int clis = 0;
  AsyncRuntime runtime{1, 1};
  ChannelsState state{&runtime};
};

TEST_F(RaftCheck, TheProfileIsASlugThatCannotPassForAnOption) {
  const std::string slug = "The Agent profile is a Raft profile slug: letters, digits, dot, dash or underscore.";
  const std::string ok = cli("exit 0");
  const struct {
    std::string profile, expected;
  } cases[] = {
      {"my-agent@team.v2_1", ""},
      {"", "Enter the Agent profile."},
      {"--help", slug},
      {"my agent", slug},
      {"agent;rm", slug},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), slug},
  };
  for (const auto& tc : cases) EXPECT_EQ(check(settings(tc.profile, ok)), tc.expected) << tc.profile;
}

TEST_F(RaftCheck, ProfileShowMustSucceedAndAFailedRunSaysWhy) {
  const struct {
    std::string name, body, expected;
  } cases[] = {
      {"signed in", "echo 'my-agent'; exit 0", ""},
      {"not signed in", "echo 'not logged in' >&2; exit 3",
       "The Raft profile my-agent is not signed in. Run: raft agent login --profile-slug my-agent"},
      {"killed", "kill -9 $$", "Raft profile show failed."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(check(settings("my-agent", cli(tc.body))), tc.expected);
    EXPECT_EQ(args(), (std::vector<std::string>{"--profile", "my-agent", "profile", "show"}));
  }
  const std::string missing = (dir.path() / "no-such-raft").string();
  EXPECT_EQ(check(settings("my-agent", missing)),
            "The Raft CLI (" + missing + ") is not installed on this computer. Install it from Raft's External Agent setup card.");
  EXPECT_EQ(check(ChannelSettings{"raft", {{"profile", "my-agent"}, {"command", "quonvelli-no-such-raft-cli"}}, {}}),
            "The Raft CLI (quonvelli-no-such-raft-cli) is not installed on this computer. Install it from Raft's External Agent setup card.");
}

TEST_F(RaftCheck, ACliThatNeverFinishesIsKilledAtTheLimit) {
  const std::string hangs = cli("exec sleep 600");
  auto done = asio::co_spawn(runtime.executor(), check_raft_settings(&runtime, settings("my-agent", hangs), 300ms),
                             asio::use_future);
  EXPECT_EQ(outcome(done.get()), "Raft profile show did not finish.");
}

TEST(RaftArgs, CustomArgumentsReplaceTheDefaultWordsWithoutQuotes) {
  EXPECT_EQ(raft_base_args("p", std::nullopt, "message check"),
            (std::vector<std::string>{"--profile", "p", "message", "check"}));
  EXPECT_EQ(raft_base_args("p", "  inbox  \"read all\"\t", "message check"),
            (std::vector<std::string>{"--profile", "p", "inbox", "\"read", "all\""}));
  EXPECT_EQ(raft_program(ChannelSettings{"raft", OrderedJson::object(), {}}), "raft");
}

}  // namespace
}  // namespace qv::channels
