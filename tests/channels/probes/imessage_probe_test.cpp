// The iMessage connection's check: the bridge command split as typed, started without a
// shell (a real child here), asked "chats.list" over JSON-RPC lines, and how it answered,
// stopped or stayed silent, said to the person.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/imessage/imsg.h"
#include "app/channels/probes/messenger_probes.h"
#include "app/channels/settings_check.h"
#include "tests/support/temp_dir.h"

namespace qv::channels {
using namespace imessage;
namespace {

using namespace std::chrono_literals;

// Folds a result into one string: an empty string stands for a pass, so a test expecting ""
// asserts that the check succeeded.
std::string outcome(const Result<void>& r) { return r ? std::string() : r.error().message; }

TEST(ImsgCommand, TheCommandIsSplitAsTypedWithoutAShell) {
  // A failed split comes back as a single word holding the error message, so good and bad commands
  // can be compared in the same way.
  const auto split = [](std::string text) -> std::vector<std::string> {
    auto words = split_imsg_command(text);
    if (!words) return {words.error().message};
    return *words;
  };
  using W = std::vector<std::string>;
  // A run of blanks counts as one separator and leaves no empty word; U+3000, the ideographic
  // space, separates like an ASCII one.
  EXPECT_EQ(split("ssh  mac\u3000imsg rpc"), (W{"ssh", "mac", "imsg", "rpc"}));
  // Quoted and bare pieces that touch join into one word, so a'b c'd gives "ab cd". Inside double
  // quotes a backslash escapes a quote or another backslash, but stays in place before h. An empty
  // pair of quotes still yields an empty word.
  EXPECT_EQ(split(R"(a'b c'd "e \"f\" \\g \h" '' "")"), (W{"ab cd", R"(e "f" \g \h)", "", ""}));
  // Outside quotes a backslash is an ordinary character, which keeps Windows paths whole, and
  // $HOME;ls stays literal because no shell expands it.
  EXPECT_EQ(split(R"(C:\imsg\imsg.exe $HOME;ls)"), (W{R"(C:\imsg\imsg.exe)", "$HOME;ls"}));
  EXPECT_EQ(split("imsg 'rpc"), (W{"The Command has an unclosed single quote."}));
  // The text ends in a backslash within the open quote, so there is no next character to escape
  // and the unclosed quote is still what gets reported.
  EXPECT_EQ(split(R"(imsg "rpc\)"), (W{"The Command has an unclosed double quote."}));
  EXPECT_EQ(split(" \t "), (W{"Enter the Command that runs imsg rpc."}));
  EXPECT_EQ(imessage_stopped_text("imsg", {.exit_code = 3}, ""), "The iMessage command (imsg) stopped (exit code 3).");
  EXPECT_EQ(imessage_stopped_text("imsg", {}, "no access"), "The iMessage command (imsg) stopped: no access");
  // A bridge still running has no exit to tell of.
  EXPECT_EQ(imessage_stopped_text("imsg", {.still_running = true}, ""), "The iMessage command (imsg) stopped.");
  EXPECT_EQ(imessage_stopped_text("imsg", {.still_running = true}, "no access"),
            "The iMessage command (imsg) stopped: no access");
}

class ImessageCheck : public ::testing::Test {
 protected:
  ImessageCheck() { EXPECT_TRUE(add_messenger_probes(state).ok()); }
  // Runs before any member is destroyed, so the runtime stops while the state and the temporary
  // directory still exist.
  ~ImessageCheck() override { runtime.shutdown(5s); }

  // A stand-in bridge: a shell script that saves what it was sent, then runs `body`.
  std::string bridge(const std::string& body) {
    const std::string path = (dir.path() / ("imsg-" + std::to_string(++bridges))).string();
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
  }
  std::string sent() const {
    std::ifstream in(dir.path() / "sent");
    std::string line;
    std::getline(in, line);
    return line;
  }
  // Goes through the probes registered in the constructor; get() blocks the test thread while the
  // runtime runs the coroutine.
  std::string check(std::string command) {
    auto done = asio::co_spawn(runtime.executor(),
                               check_channel_settings(state.probes, ChannelSettings{"imessage", {{"command", command}}, {}}),
                               asio::use_future);
    return outcome(done.get());
  }
  // Calls the iMessage check directly, since the registered route takes no limits.
  std::string check_within(std::string command, ImsgCheckLimits limits) {
    auto done = asio::co_spawn(
        runtime.executor(), check_imessage_settings(ChannelSettings{"imessage", {{"command", command}}, {}}, limits),
        asio::use_future);
    return outcome(done.get());
  }

  test::TempDir dir;
  int bridges = 0;
  AsyncRuntime runtime{1, 1};
  // Holds the runtime's address, so it must be declared after the runtime.
  ChannelsState state{&runtime};
};

// A shell command that writes `json` on one line of `bytes` bytes, spaces in front.
std::string padded_line(std::size_t bytes, const std::string& json) {
  // The newline is not counted in the length. For the 43-byte "at the limit" answer, 1048576 - 43
  // gives 1048533 spaces. The JSON must be no longer than the requested size, or the subtraction
  // wraps, and must hold no single quote, which would end the shell string.
  return fmt::format("{{ head -c {} /dev/zero | tr '\\0' ' '; printf '%s\\n' '{}'; }}", bytes - json.size(), json);
}

TEST_F(ImessageCheck, TheBridgesAnswerToChatsListIsThePassOrItsError) {
  // Each script saves the request before it answers, and > replaces the previous case's file, so
  // sent() reads the current request.
  const std::string save = "read -r line; printf '%s\\n' \"$line\" > '" + (dir.path() / "sent").string() + "'\n";
  const struct {
    std::string name, body, expected;
  } cases[] = {
      {"answered after its own traffic",
       save + R"(echo 'not json'; echo '[1]'; echo '{"method":"message","params":{}}'; echo '{"id":2,"result":[]}';)"
              R"( echo '{"id":1,"result":[{"id":7}]}'; sleep 5)",
       ""},
      {"an error with its message", save + R"(echo '{"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"Full Disk Access is off"}}')",
       "imsg: Full Disk Access is off"},
      {"an error without one", save + R"(echo '{"id":1,"error":"nope"}')", "imsg: request failed"},
      // A line is read up to 1 MiB: one a byte past it is no answer, and the next one counts.
      {"an answer on a line a byte past 1 MiB",
       save + padded_line(1048577, R"({"id":1,"error":{"message":"past the limit"}})") + R"(; echo '{"id":1,"result":[]}')",
       ""},
      {"an answer on a line of 1 MiB", save + padded_line(1048576, R"({"id":1,"error":{"message":"at the limit"}})"),
       "imsg: at the limit"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(check(bridge(tc.body) + " rpc"), tc.expected);
    EXPECT_EQ(sent(), R"({"jsonrpc":"2.0","id":1,"method":"chats.list","params":{"limit":1}})");
  }
}

TEST_F(ImessageCheck, ABridgeThatStopsOrCannotStartIsNamedWithWhatItSaid) {
  // Only the last stderr line reaches the sentence, with its outer blanks trimmed; "first" is
  // dropped.
  const std::string quits = bridge("echo 'first' >&2; echo '  imsg: permission denied  ' >&2; exit 3");
  EXPECT_EQ(check(quits), "The iMessage command (" + quits + ") stopped (exit code 3): imsg: permission denied");
  const std::string silent_exit = bridge("exit 0");
  EXPECT_EQ(check(silent_exit), "The iMessage command (" + silent_exit + ") stopped (exit code 0).");
  // Its output closed while it goes on running: "still running" has no exit code.
  const std::string closes = bridge("exec 1>&-; echo 'closed my output' >&2; exec sleep 600");
  // The child sleeps on, so it has no exit code to report; the long answer limit keeps a timeout
  // from being the result instead.
  EXPECT_EQ(check_within(closes, {.answer = 20s, .exit = 200ms}),
            "The iMessage command (" + closes + ") stopped: closed my output");
  const std::string missing = (dir.path() / "no-imsg").string();
  EXPECT_EQ(check(missing + " rpc"), missing + " was not found. Check the Command.");
  EXPECT_EQ(check("quonvelli-no-such-imsg rpc"), "quonvelli-no-such-imsg was not found. Check the Command.");
  EXPECT_EQ(check("'imsg"), "The Command has an unclosed single quote.");
}

TEST_F(ImessageCheck, ABridgeThatNeverAnswersRunsOutOfTime) {
  // The bridge keeps its output open and writes nothing, so only the answer limit can end the
  // wait.
  EXPECT_EQ(check_within(bridge("exec sleep 600"), {.answer = 300ms}), "imsg did not answer chats.list in time.");
}

}  // namespace
}  // namespace qv::channels
