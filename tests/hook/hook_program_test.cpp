// The real quonvelli-hook in hook mode, as a child process against the relay fake.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/hook/hook_process.h"
#include "tests/support/relay_fake.h"
#include "tests/support/temp_dir.h"

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Compared byte for byte, so key order counts: hookEventName stands before decision here, whereas
// Json::dump() would sort decision first.
const std::string kAllow = R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})";

// Kept as a parsed value because the same questions go into the event and must come back in the
// expected updatedInput.
const Json kQuestions = Json::parse(
    R"({"questions":[{"question":"Which colour?","options":[{"label":"Red"},{"label":"Blue"}]}]})");

// The name is a parameter because its spelling matters: PreToolUse and preToolUse carry the same
// question but lead to different exit statuses.
std::string question_event(const std::string& name) {
  return Json({{"hook_event_name", name}, {"tool_name", "AskUserQuestion"}, {"tool_input", kQuestions}}).dump();
}

// HookProcess starts argv[0], so the program's path has to come first.
std::vector<std::string> hook_args(std::vector<std::string> args, const std::filesystem::path& program = hook_program()) {
  args.insert(args.begin(), program.string());
  return args;
}

// The reply and delay are captured by value, since the relay calls the handler after this function
// has returned. Each request gets the same answer.
RelayFake::Handler answer_with(std::string reply, std::chrono::milliseconds delay = 0ms) {
  return [reply, delay](const std::string&) { return RelayAnswer{reply, delay}; };
}

TEST(HookProgram, RepliesBecomeTheAgentsAnswer) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string reply;
    std::string out;
  };
  const std::string suggestions = R"([{"type":"addRules"}])";
  // Some rows change the text on its way through: the denial's reason holds a line feed that must
  // come out as a space, with a prefix before it. The clipped row has a 3000-character command,
  // yet the suggestions from the event must still return whole. The last three rows print nothing
  // for different reasons: "Allow" is not the accepted spelling, while the other two get a valid
  // "allow" that the hook must not act on.
  const std::vector<Case> cases = {
      {"permission allowed", {"--harness", "claude"}, R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})",
       "allow\n", kAllow + "\n"},
      {"permission denied with a reason", {"--harness", "claude"}, R"({"hook_event_name":"PermissionRequest"})",
       R"({"quonvelliDecision":"deny","reason":"not\nnow"})" "\n",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Denied from Quonvelli: not now"}}})"
       "\n"},
      {"always with the agent's suggestions", {"--harness", "claude"},
       R"({"hook_event_name":"PermissionRequest","permission_suggestions":)" + suggestions + "}", "always\n",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedPermissions":[{"type":"addRules"}]}}})"
       "\n"},
      {"always for a command clipped for the relay", {"--harness", "claude"},
       Json({{"hook_event_name", "PermissionRequest"},
             {"tool_name", "Bash"},
             {"tool_input", {{"command", "echo " + std::string(3000, 'x')}}},
             {"permission_suggestions", Json::parse(suggestions)}})
           .dump(),
       "always\n",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedPermissions":[{"type":"addRules"}]}}})"
       "\n"},
      {"a question asked before the tool runs", {"--harness", "claude", "--ask"}, question_event("PreToolUse"),
       R"({"answers":{"Which colour?":"Blue"}})" "\n",
       Json({{"hookSpecificOutput",
              {{"hookEventName", "PreToolUse"},
               {"permissionDecision", "allow"},
               {"updatedInput", {{"answers", {{"Which colour?", "Blue"}}}, {"questions", kQuestions["questions"]}}}}}})
               .dump() +
           "\n"},
      {"prompt context", {"UserPromptSubmit"}, R"({"prompt":"hi"})", R"({"sharedMemoryContext":"remembered"})" "\n",
       R"({"hookSpecificOutput":{"additionalContext":"remembered","hookEventName":"UserPromptSubmit"}})" "\n"},
      {"an unusable reply prints nothing", {}, R"({"hook_event_name":"PermissionRequest"})", "Allow\n", ""},
      {"a companion run's permission reads no reply", {"--agent", "ada"},
       R"({"hook_event_name":"PermissionRequest"})", "allow\n", ""},
      {"other events read no reply", {}, R"({"hook_event_name":"PostToolUse"})", "allow\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook finds the relay through XDG_RUNTIME_DIR, so a fresh directory for each row keeps
    // the runs apart. The relay has to be up before the hook starts, and is destroyed before its
    // directory.
    TempDir runtime;
    RelayFake relay(runtime.path(), answer_with(c.reply));
    const auto result = run_hook(hook_args(c.args), c.input, hook_env(runtime.path()));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    // Asserted, because requests()[0] below needs an entry. It also shows that rows with empty
    // output did reach the relay.
    ASSERT_TRUE(relay.wait_for_requests(1, 10s));
    const std::string line = relay.requests()[0].bytes;
    // The first line feed must be the last byte, so the request is exactly one line: "{}\n" has
    // size 3 and its line feed at 2. An empty request would pass here too, since npos equals 0 -
    // 1, but the JSON check after it refuses that.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_TRUE(Json::accept(line));
  }
}

TEST(HookProgram, AnEventThatExpectsNoAnswerEndsOnceWritten) {
  TempDir runtime;
  // The relay never answers nor closes: only a hook that reads no reply ends before 2 s.
  RelayFake relay(runtime.path(), [](const std::string&) { return RelayAnswer{std::nullopt, 0ms, true}; });
  const auto result = run_hook(hook_args({"--harness", "claude"}), R"({"hook_event_name":"PostToolUse"})",
                               hook_env(runtime.path()));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_LT(result.elapsed, 2s);
  ASSERT_TRUE(relay.wait_for_requests(1, 10s));
  const Json line = Json::parse(relay.requests()[0].bytes);
  EXPECT_EQ(line["hook_event_name"], "PostToolUse");
  // The input has no such field; the hook adds it from its --harness argument.
  EXPECT_EQ(line["quonvelli_harness"], "claude");
}

TEST(HookProgram, AReplyAfterTheDeadlineIsNeverPrinted) {
  struct Case {
    std::string name;
    std::string input;
    std::string reply;
    std::chrono::milliseconds delay;
    bool printed;
  };
  // The test build waits 3 s for a permission and 1 s for a prompt.
  const std::vector<Case> cases = {
      {"permission in time", R"({"hook_event_name":"PermissionRequest"})", "allow\n", 0ms, true},
      {"permission too late", R"({"hook_event_name":"PermissionRequest"})", "allow\n", 8s, false},
      {"prompt too late", R"({"hook_event_name":"UserPromptSubmit"})", R"({"sharedMemoryContext":"x"})" "\n", 5s,
       false},
  };
  // The late replies come at 8 s and 5 s, which leaves 5 s and 4 s of margin past the waits, so a
  // slow machine does not turn them into timely ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir runtime;
    RelayFake relay(runtime.path(), answer_with(c.reply, c.delay));
    const auto result = run_hook(hook_args({}, short_hook_program()), c.input, hook_env(runtime.path()));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(!result.out.empty(), c.printed) << result.out;
    // The request must have been sent in the late rows too; otherwise their empty output would say
    // nothing about the deadline.
    EXPECT_TRUE(relay.wait_for_requests(1, 10s));
  }
}

TEST(HookProgram, APermissionWaitEndsWhenTheAgentDies) {
  TempDir runtime;
  RelayFake relay(runtime.path(), [](const std::string&) { return RelayAnswer{std::nullopt, 0ms, true}; });
  // The "agent": a shell that runs the hook as its child and would outlive it.
  std::vector<std::string> argv = {"/bin/sh", "-c", "\"$@\"; sleep 600", "sh", hook_program().string(),
                                   "--harness", "claude", "PermissionRequest"};
  // The shell takes "sh" as $0 and the remaining words as "$@". The sleep after the hook keeps the
  // shell from replacing itself with it, so agent.pid() is the hook's parent and not the hook. The
  // input "{}" names no event, so the name comes from the last argument.
  HookProcess agent(argv, "{}", hook_env(runtime.path()));
  // Once the request has arrived, the hook has read its input and is waiting for an answer. A kill
  // before that would not test the wait.
  ASSERT_TRUE(relay.wait_for_requests(1, 30s));
  const auto killed = std::chrono::steady_clock::now();
  ::kill(agent.pid(), SIGKILL);
  // The hook held the output pipe; its end shows that the hook ended too.
  const auto result = agent.finish(60s);
  EXPECT_EQ(result.out, "");
  // Measured from the kill, because result.elapsed also counts the start and the wait for the
  // request.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 30s);  // against the 110 s wait
}

TEST(HookProgram, UnreachableRelaysPrintNothing) {
  {
    TempDir runtime;
    const auto result = run_hook(hook_args({}), R"({"hook_event_name":"PermissionRequest"})", hook_env(runtime.path()));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
  }
  {
    TempDir runtime;
    BusyRelay busy(runtime.path());
    const auto result = run_hook(hook_args({}), R"({"hook_event_name":"PermissionRequest"})", hook_env(runtime.path()));
    EXPECT_EQ(result.out, "");
    // A lower bound: the hook must not give up at once on a relay that is busy.
    EXPECT_GE(result.elapsed, 700ms);
  }
  // This part needs root and is passed over without a skip message for other users, so a normal
  // run covers just the two blocks above.
  if (::geteuid() == 0) {
    TempDir runtime;
    ForeignRelay foreign(runtime.path());
    // Without a running relay, the zero bytes expected below would prove nothing.
    ASSERT_TRUE(foreign.started());
    const auto result = run_hook(hook_args({}), R"({"hook_event_name":"PermissionRequest"})", hook_env(runtime.path()));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(foreign.bytes_received(20s), 0);
  }
}

TEST(HookProgram, UnreadableInputIsNeverRelayed) {
  // No input at all, text that is not JSON, valid JSON that is not an object, and an object cut
  // short. The event name is given as an argument, so it is the input alone that keeps these from
  // being relayed.
  for (std::string input : {"", "not json", "[1]", "{\"hook_event_name\":"}) {
    TempDir runtime;
    // The relay would grant the permission, so an event relayed by mistake would also show up in
    // the output.
    RelayFake relay(runtime.path(), answer_with("allow\n"));
    const auto result = run_hook(hook_args({"--harness", "claude", "PermissionRequest"}), input, hook_env(runtime.path()));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(relay.requests().empty()) << input;
  }
}

TEST(HookProgram, ExitStatusFollowsTheReceivedEventNameOnEveryPath) {
  // What the hook meets in the runtime directory. closes ends the connection with an empty reply,
  // and late sends a good answer after the hook has stopped waiting.
  enum class Relay { none, silent, answers, closes, late, busy };
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    Relay relay;
    int status;
    bool printed = false;
  };
  const std::string ask_pre = question_event("preToolUse");
  // The status depends on the name and not on what the relay does: preToolUse and subagentStart
  // give 1 with or without a relay, PreToolUse and SubagentStart give 0. The argument supplies the
  // name when the input is unreadable or has none. With neither, as in the second row, the status
  // is 0.
  const std::vector<Case> cases = {
      {"unreadable input, name given as argument", {"subagentStart"}, "{oops", Relay::silent, 1},
      {"unreadable input, name as the program's own path", {}, "", Relay::silent, 0},
      {"no relay", {}, R"({"hook_event_name":"preToolUse"})", Relay::none, 1},
      {"relayed, no answer expected", {}, R"({"hook_event_name":"preToolUse"})", Relay::silent, 1},
      {"relayed under the positional name", {"subagentStart"}, "{}", Relay::silent, 1},
      {"the canonical name", {}, R"({"hook_event_name":"PreToolUse"})", Relay::silent, 0},
      {"SubagentStart", {}, R"({"hook_event_name":"SubagentStart"})", Relay::none, 0},
      {"question answered", {"--harness", "claude", "--ask"}, ask_pre, Relay::answers, 1, true},
      {"question closed unanswered", {"--harness", "claude", "--ask"}, ask_pre, Relay::closes, 1},
      {"question answered too late", {"--harness", "claude", "--ask"}, ask_pre, Relay::late, 1},
      {"busy relay", {"--harness", "claude", "--ask"}, ask_pre, Relay::busy, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir runtime;
    // Optionals, because the fake is chosen in the switch but must live until the run is over.
    std::optional<RelayFake> relay;
    std::optional<BusyRelay> busy;
    const std::string answers = R"({"answers":{"Which colour?":"Red"}})" "\n";
    switch (c.relay) {
      case Relay::none: break;
      case Relay::silent: relay.emplace(runtime.path()); break;
      case Relay::answers: relay.emplace(runtime.path(), answer_with(answers)); break;
      case Relay::closes: relay.emplace(runtime.path(), answer_with("")); break;
      case Relay::late: relay.emplace(runtime.path(), answer_with(answers, 8s)); break;
      case Relay::busy: busy.emplace(runtime.path()); break;
    }
    const auto result = run_hook(hook_args(c.args, short_hook_program()), c.input, hook_env(runtime.path()));
    EXPECT_EQ(result.status, c.status);
    // Just whether something was printed is compared here; the exact text is checked in
    // RepliesBecomeTheAgentsAnswer.
    EXPECT_EQ(!result.out.empty(), c.printed) << result.out;
  }
}

TEST(HookProgram, TheSubCommandWordsCountOnlyFirst) {
  TempDir runtime;
  RelayFake relay(runtime.path());
  // Here statusline follows an option, so it is taken as a plain event name and relayed like one.
  // The input "{}" has no name of its own to replace it.
  const auto result = run_hook(hook_args({"--harness", "claude", "statusline"}), "{}", hook_env(runtime.path()));
  EXPECT_EQ(result.out, "");
  ASSERT_TRUE(relay.wait_for_requests(1, 10s));
  EXPECT_EQ(Json::parse(relay.requests()[0].bytes)["hook_event_name"], "statusline");
}

}  // namespace
}  // namespace qv::test
