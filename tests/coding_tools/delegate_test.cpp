// The delegate tool with real git and agent programs on PATH: the worktree and branch it makes,
// the tracked agent and what it is given, the repository's hooks left unrun, and Claude Code's
// event stream read as a short log.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "app/coding_tools/delegate.h"
#include "app/coding_tools/file_store.h"
#include "app/platform/process.h"
#include "tests/coding_tools/tool_fixture.h"
#include "tests/support/fake_provider.h"

namespace qv::coding_tools {
namespace {

namespace fs = std::filesystem;
using test::CodingCalls;

// Each case is one line of the agent's output and what it adds to the log. An empty optional means
// the line adds nothing, while an added text carries its own line break.
TEST(StreamJsonProgress, LinesOfTheAgentsEventStream) {
  struct Case {
    std::string line;
    std::optional<std::string> added;
  };
  // A tool's argument is cut to 160 characters: 200 letters become 159 and an ellipsis.
  const std::string long_path(200, 'p');
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // Text that is not JSON passes through, but a JSON value that is no object is dropped, as are
  // events with a parent_tool_use_id other than null. Runs of whitespace in a tool's argument
  // shrink to one space, file_path wins over path, and a call without a name is shown as "tool". A
  // result is trimmed and put between two line breaks, so one without text still gives "\n\n".
  for (const auto& c : std::vector<Case>{
           {"   ", std::nullopt},
           {"warning: something odd", "warning: something odd\n"},
           {"[1,2]", std::nullopt},
           {R"({"type":"system","subtype":"init"})", std::nullopt},
           {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls   -la"}}]}})",
            "→ Bash ls -la\n"},
           {R"({"type":"assistant","parent_tool_use_id":"t1","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})",
            std::nullopt},
           {R"({"type":"assistant","parent_tool_use_id":null,"message":{"content":[{"type":"text","text":"  Looking.  "}]}})",
            "Looking.\n"},
           {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"limit":3}}]}})", "→ Read\n"},
           {R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"path":"a","file_path":"b"}}]}})", "→ tool b\n"},
           {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":")" + long_path + R"("}}]}})",
            "→ Read " + std::string(159, 'p') + "…\n"},
           {R"({"type":"assistant","message":{"content":[{"type":"text","text":" "},{"type":"thinking","thinking":"x"}]}})", std::nullopt},
           {R"({"type":"assistant","message":{"content":[{"type":"text","text":"One"},{"type":"tool_use","name":"Grep","input":{"pattern":"a\tb"}}]}})",
            "One\n→ Grep a b\n"},
           {R"({"type":"result","is_error":true,"result":"x"})", "\nFailed: x\n"},
           {R"({"type":"result","is_error":false,"result":"  All done \n"})", "\nAll done\n"},
           {R"({"type":"result"})", "\n\n"},
           // An event nested too deeply to read is passed on as a line of plain output.
           {R"({"type":"result","result":"x","deep":)" + deep + "}",
            R"({"type":"result","result":"x","deep":)" + deep + "}\n"},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(stream_json_progress_line(c.line), c.added);
  }
}

TEST(DelegateDefinition, TheDescriptionSaysWhatTheToolIsFor) {
  // The search returns at the first match, so reaching the line after the loop means that no offer
  // had the name.
  for (const auto& offer : coding_tool_offers()) {
    const OrderedJson& definition = *offer.definition;
    if (definition["name"] != "delegate") continue;
    EXPECT_EQ(definition["description"],
              "Hand a whole coding task to an external CLI agent (claude, codex, opencode) running in an isolated git "
              "worktree, like vavedava's coding-agent skill. Returns its output and the branch name. Only for coding "
              "work in a git repository: you read images yourself with file_read.");
    // agent is not required: without it the tool picks an installed one, as the tests below rely
    // on.
    EXPECT_EQ(definition["input_schema"]["required"], OrderedJson({"repo", "prompt"}));
    return;
  }
  ADD_FAILURE() << "delegate is not offered";
}

// ASSERT macros need a function returning void, and a failure here leaves only this function; the
// caller goes on. The failure message reads argv[1], so argv needs at least two entries.
void run(const std::vector<std::string>& argv, const fs::path& cwd) {
  platform::SpawnOptions o;
  o.argv = argv;
  o.cwd = cwd;
  auto r = platform::run_process(o, {}, std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->status.success()) << argv[1] << ": " << r->err;
}

// The body follows the shell line as it is, so it brings its own line breaks. The mode becomes
// 0700, which makes the script executable for this user and closes it to others.
void write_program(const fs::path& path, std::string_view body) {
  test::spit(path, fmt::format("#!/bin/sh\n{}", body));
  fs::permissions(path, fs::perms::owner_all);
}

// The base class supplies dir, the recorded asks and the tool calls. bin, tmp and repo are built
// from dir, and the two environment overrides from bin and tmp, so the order of the declarations
// matters. The overrides are in force before SetUp runs and end with the fixture.
class Delegation : public ::testing::Test, public CodingCalls {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    fs::create_directories(tmp);
    fs::create_directories(repo);
    // Programs are accepted only from folders that others cannot write to, so the mode is set
    // outright instead of being left to the umask.
    fs::permissions(bin, fs::perms::owner_all);
    run({"git", "init", "-q", "-b", "main"}, repo);
    // A worktree on a new branch needs a commit to start from, and an empty one is enough. The
    // identity is given on the command line because the machine running the test may have none
    // configured.
    run({"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "start"}, repo);
    // A hook of the repository that would run when a worktree is checked out.
    write_program(repo / ".git" / "hooks" / "post-checkout", fmt::format("touch '{}'\n", (dir / "hook-ran").string()));
  }
  OrderedJson delegate(OrderedJson arguments) { return json("delegate", std::move(arguments)); }
  // Waits up to 60 seconds for the process to end. If it is still running the check fails, and the
  // output so far is returned so that the caller's message can show it.
  std::string output_of(const std::string& id) {
    OrderedJson r = json("process", {{"action", "wait"}, {"process_id", id}, {"wait_s", 60}});
    EXPECT_EQ(r["running"], false) << r.dump();
    return r.value("output", "");
  }

  fs::path bin = dir / "bin";
  fs::path tmp = dir / "tmp";
  fs::path repo = dir / "repo";
  // bin comes first so that a program written there wins over one of the same name in the system
  // folders, which are still needed for sh, cat and git.
  qv::test::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  // Worktree folders are made under TMPDIR; a private one lets the tests check that nothing was
  // left in it.
  qv::test::ScopedEnv tmpdir{"TMPDIR", tmp.string()};
};

TEST_F(Delegation, CodexWorksInAFreshPrivateWorktreeOnANewBranch) {
  write_program(bin / "codex", "echo \"args: $*\"; echo \"in: $(pwd)\"; echo \"on: $(git branch --show-current)\"; cat\n");
  const OrderedJson started = delegate({{"repo", repo.string()}, {"prompt", "Fix the tests."}});
  ASSERT_FALSE(started.contains("error")) << started.dump();
  std::vector<std::string> keys;
  for (auto& [k, v] : started.items()) keys.push_back(k);
  // The result keeps its keys in insertion order, and this pins that order as well as the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "branch", "workdir", "process_id", "running", "next"}));
  EXPECT_EQ(started["agent"], "codex");
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["next"], "Use process wait or poll to inspect progress; review the worktree before merging.");
  const std::string branch = started["branch"];
  // The process id in the name keeps two running programs from choosing the same branch.
  EXPECT_TRUE(branch.starts_with(fmt::format("quonvelli-delegate-{}-", ::getpid()))) << branch;
  const fs::path workdir = std::string(started["workdir"]);
  const std::string id = started["process_id"];

  // The worktree's folder bears the branch's name, directly in the temporary folder, and is
  // this user's alone.
  EXPECT_EQ(fs::canonical(workdir.parent_path()), fs::canonical(tmp));
  EXPECT_EQ(workdir.filename().string(), branch);
  struct stat st {};
  ASSERT_EQ(::stat(workdir.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field; 0700 leaves group and
  // others without any access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string out = output_of(id);
  EXPECT_NE(out.find("args: exec --skip-git-repo-check -\n"), std::string::npos) << out;
  // The folder is compared in canonical form because the path in the result may run through a link
  // in the temporary folder.
  EXPECT_NE(out.find("in: " + fs::canonical(workdir).string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("on: " + branch + "\n"), std::string::npos) << out;
  // cat is the script's last command and adds nothing, so the output has to end with the prompt
  // exactly, without a line break after it.
  EXPECT_TRUE(out.ends_with("Fix the tests.")) << "the prompt arrives on standard input: " << out;
  EXPECT_FALSE(fs::exists(dir / "hook-ran")) << "the repository's hook ran";

  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0].label, "Delegate");
  // The card names the repository and shows the whole prompt, so the person sees what the agent
  // will be told before it starts.
  EXPECT_EQ(asks[0].detail.dump(),
            OrderedJson({{"command", "codex in worktree of " + repo.string()}, {"prompt", "Fix the tests."},
                         {"repo", repo.string()}, {"agent", "codex"}})
                .dump());
  EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format("ui  delegate started: agent=codex process={}", id)});
  // The sink's events are read under its mutex, which is then held to the end of the test.
  std::lock_guard lock(sink.mu);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "chat-process");
  // The event carries the same process id as the tool's result, so whoever receives it can follow
  // that process.
  EXPECT_EQ(sink.events[0].second, Json({{"conversationId", "conv1"}, {"processId", id}, {"label", "codex · " + branch}}));
}

// Both agents are installed and the agent argument is empty, which counts as not given; claude is
// then preferred to codex.
TEST_F(Delegation, ClaudeComesFirstAndItsStreamIsReadAsALog) {
  write_program(bin / "codex", "exit 0\n");
  // The arguments go to stderr to keep them out of the event stream on stdout. The script reads
  // the whole prompt before it prints its events.
  write_program(bin / "claude",
                "echo \"args: $*\" >&2\n"
                "cat >/dev/null\n"
                R"(echo '{"type":"assistant","message":{"content":[{"type":"text","text":"Working."},{"type":"tool_use","name":"Bash","input":{"command":"make   test"}}]}}')"
                "\n"
                "echo 'not json'\n"
                R"(echo '{"type":"result","is_error":false,"result":"Done."}')"
                "\n");
  const OrderedJson started = delegate({{"repo", repo.string()}, {"prompt", "x"}, {"agent", ""}});
  ASSERT_EQ(started["agent"], "claude") << started.dump();
  std::string out = output_of(started["process_id"]);
  const std::string args = "args: --permission-mode bypassPermissions --print --output-format stream-json --verbose\n";
  const auto at = out.find(args);
  // This has to be an ASSERT: erase with npos as its position would throw.
  ASSERT_NE(at, std::string::npos) << out;
  // stderr and stdout are two pipes, each with its reader: where the stderr line lands among
  // the stdout lines depends on when its reader ran. The stdout lines keep their order.
  out.erase(at, args.size());
  // The three spaces in "make   test" shrink to one, the line that is not JSON passes unchanged,
  // and the result's leading line break leaves an empty line before "Done.".
  EXPECT_NE(out.find("Working.\n→ Bash make test\nnot json\n\nDone.\n"), std::string::npos) << out;
}

// Each early case breaks more than one rule, so the error it gets shows which check comes first:
// the prompt's size, then the agent, then the person's approval, and only then the repository.
TEST_F(Delegation, RefusalsInTheirOrder) {
  write_program(bin / "codex", "exit 0\n");
  fs::create_directories(dir / "plain");
  struct Case {
    std::string name;
    OrderedJson arguments;
    std::string error;
    std::size_t asks;
  };
  // The first case has 16,001 bytes, an agent that is not installed and a missing repository, yet
  // only the size is reported. The third has exactly 16,000 bytes and gets as far as the card, so
  // the limit itself is still allowed.
  const std::vector<Case> cases = {
      {"prompt too large", {{"repo", "nowhere"}, {"prompt", std::string(16'001, 'a')}, {"agent", "opencode"}},
       "Delegation prompt is too large; summarize it below 16 KB.", 0},
      {"agent missing", {{"repo", "nowhere"}, {"prompt", "x"}, {"agent", "opencode"}}, "opencode not found on PATH", 0},
      {"repository missing after approval", {{"repo", (dir / "nowhere").string()}, {"prompt", std::string(16'000, 'a')}},
       "Repository not found.", 1},
      {"no repository", {{"prompt", "x"}}, "Repository not found.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asks.clear();
    EXPECT_EQ(delegate(c.arguments).dump(), OrderedJson({{"error", c.error}}).dump());
    EXPECT_EQ(asks.size(), c.asks);
  }
  asks.clear();
  refusal = "The user denied this action.";
  EXPECT_EQ(delegate({{"repo", repo.string()}, {"prompt", "x"}}).dump(), R"({"error":"The user denied this action."})");
  // Without this reset the next call would stop at the card and never reach git.
  refusal.reset();

  // An existing folder passes the repository check, so it is git itself that refuses; its own
  // message follows the prefix.
  const OrderedJson not_git = delegate({{"repo", (dir / "plain").string()}, {"prompt", "x"}});
  const std::string error = not_git.value("error", "");
  EXPECT_TRUE(error.starts_with("git worktree failed: fatal: not a git repository")) << not_git.dump();
  EXPECT_TRUE(fs::is_empty(tmp)) << "a failed git run leaves no folder behind";
  EXPECT_EQ(processes.list("conv1"), OrderedJson::array());

  // The names can be guessed: a folder someone made first under the next one is never used.
  const std::uint64_t taken = next_temporary_number() + 1;
  for (std::uint64_t n = taken; n < taken + 8; ++n)
    fs::create_directories(tmp / fmt::format("quonvelli-delegate-{}-{}", ::getpid(), n));
  ::chmod((tmp / fmt::format("quonvelli-delegate-{}-{}", ::getpid(), taken)).c_str(), 0777);
  // The folder has to be created by the delegation itself; one that already exists is an error
  // even when it is empty and open to everyone.
  EXPECT_EQ(delegate({{"repo", repo.string()}, {"prompt", "x"}}).dump(),
            R"({"error":"Could not make the worktree folder: File exists."})");
  EXPECT_TRUE(fs::is_empty(tmp / fmt::format("quonvelli-delegate-{}-{}", ::getpid(), taken)));
  EXPECT_EQ(processes.list("conv1"), OrderedJson::array());
  // fs::remove throws on a folder that is not empty, so this cleanup also fails if anything was
  // put into one of them.
  for (std::uint64_t n = taken; n < taken + 8; ++n) fs::remove(tmp / fmt::format("quonvelli-delegate-{}-{}", ::getpid(), n));

  fs::remove(bin / "codex");
  // With codex gone, no agent is found on this PATH. The raw string needs the x delimiter because
  // its text contains a closing parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(delegate({{"repo", repo.string()}, {"prompt", "x"}}).dump(),
            R"x({"error":"no coding agent installed (claude, codex, opencode)"})x");
}

// The git the delegation runs is found as the agents are: one planted in a folder every user
// may write to never runs, and without a trusted one the delegation stops before any folder.
TEST_F(Delegation, OnlyATrustedGitMakesTheWorktree) {
  write_program(bin / "codex", "cat > /dev/null\n");
  const fs::path planted = dir / "planted";
  fs::create_directories(planted);
  // touch is named by its full path because the second PATH below has no system folders; a bare
  // name would not be found there, and the marker would be missing even though the script had run.
  write_program(planted / "git", fmt::format("/usr/bin/touch '{}'\nexit 1\n", (dir / "planted-ran").string()));
  // The folder is opened to everyone only after the script is in it; this mode is what rules its
  // git out.
  fs::permissions(planted, fs::perms::all);

  {
    // The planted folder comes first, so an ordinary PATH search would take its git. The
    // delegation has to pass over it and go on to the one in the system folders.
    qv::test::ScopedEnv first{"PATH", planted.string() + ":" + bin.string() + ":/usr/bin:/bin"};
    const OrderedJson started = delegate({{"repo", repo.string()}, {"prompt", "x"}});
    EXPECT_EQ(started.value("agent", ""), "codex") << started.dump();
    EXPECT_EQ(started.value("running", false), true) << started.dump();
  }
  {
    qv::test::ScopedEnv only{"PATH", planted.string() + ":" + bin.string()};
    // The delegation above left its worktree here. Clearing the folder makes the emptiness check
    // below speak for the second call alone.
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    EXPECT_EQ(delegate({{"repo", repo.string()}, {"prompt", "x"}}).dump(),
              R"({"error":"Could not start git: none was found on PATH where only root or this account can change it."})");
    EXPECT_TRUE(fs::is_empty(tmp)) << "a delegation without git leaves no folder behind";
  }
  EXPECT_FALSE(fs::exists(dir / "planted-ran")) << "the planted git ran";
}

// The limit on processes is met only when the agent is to be started, after the worktree has been
// made. The refusal therefore has to name the branch and folder, or the person could not find what
// was left behind.
TEST_F(Delegation, AFullRegistryRefusesTheAgentAndNamesTheWorktreeItLeaves) {
  write_program(bin / "codex", "exit 0\n");
  // exec replaces the shell, so each entry is a single sleep process. They last far longer than
  // the test and keep all 64 places taken until they are stopped at the end.
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(json("terminal", {{"command", "exec sleep 1000"}, {"background", true}})["running"], true) << i;
  const std::string too_many = "Too many coding processes are running. Stop one before starting another.";
  // A command in the foreground needs a place too, so it is refused at the same limit.
  EXPECT_EQ(json("terminal", {{"command", "true"}}).dump(), OrderedJson({{"error", too_many}}).dump());

  const OrderedJson refused = delegate({{"repo", repo.string()}, {"prompt", "x"}});
  std::vector<std::string> keys;
  for (auto& [k, v] : refused.items()) keys.push_back(k);
  // There is no process_id, since no agent was started.
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "branch", "workdir"})) << refused.dump();
  EXPECT_EQ(refused["error"], too_many);
  const fs::path workdir = std::string(refused.value("workdir", ""));
  // In a linked worktree .git is a file that points back to the repository; its presence shows
  // that git finished making the worktree.
  EXPECT_TRUE(fs::exists(workdir / ".git")) << "the worktree stays for review";
  // The count equals the number started above, so the two refused calls registered nothing.
  // Stopping them also keeps the sleeps from outliving the test.
  EXPECT_EQ(processes.stop_conversation("conv1"), 64u);
}

// The empty line ends the event. The JSON is dumped without indentation, so it stays on the one
// data line.
std::string sse_event(const std::string& type, const Json& data) {
  return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

// A streamed Messages answer: one Bash call when `command` is given, else a line of text.
qv::test::FakeReply message_stream(const std::string& model, const std::string& id, const std::string* command) {
  // The client rebuilds the message from these events in order: the message opens without content,
  // a block at index 0 is started, filled and stopped, and the stop reason follows before the
  // message ends.
  std::string body = sse_event("message_start", {{"type", "message_start"},
                                                 {"message",
                                                  {{"id", "msg_" + id},
                                                   {"type", "message"},
                                                   {"role", "assistant"},
                                                   {"model", model},
                                                   {"content", Json::array()},
                                                   {"stop_reason", nullptr},
                                                   {"stop_sequence", nullptr},
                                                   {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}});
  // The block starts empty in both forms; its input or text arrives in the delta that follows.
  Json block = command ? Json{{"type", "tool_use"}, {"id", "toolu_" + id}, {"name", "Bash"}, {"input", Json::object()}}
                       : Json{{"type", "text"}, {"text", ""}};
  body += sse_event("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", block}});
  // A tool's input is streamed as pieces of JSON text, so the object is dumped into a string. One
  // piece holds all of it here.
  Json delta = command ? Json{{"type", "input_json_delta"},
                              {"partial_json", Json{{"command", *command}, {"description", "Make the file"}}.dump()}}
                       : Json{{"type", "text_delta"}, {"text", "All done."}};
  body += sse_event("content_block_delta", {{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}});
  body += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  // The reason "tool_use" makes the agent run the command and ask again with its result;
  // "end_turn" lets it finish.
  body += sse_event("message_delta", {{"type", "message_delta"},
                                      {"delta", {{"stop_reason", command ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
                                      {"usage", {{"output_tokens", 5}}}});
  body += sse_event("message_stop", {{"type", "message_stop"}});
  return qv::test::FakeReply{200, {{"Content-Type", "text/event-stream"}}, {body}};
}

// The delegation runs the real agent program, with only the model behind it replaced by a local
// server. This checks that the command-line flags and the event format used with the scripted
// agent above also hold for the real one.
TEST_F(Delegation, ClaudeCodeItselfWorksInTheWorktreeOffline) {
  const fs::path agent = qv::test::source_path("tests/support/agents/node_modules/@anthropic-ai/claude-code-linux-x64/claude");
  if (!fs::exists(agent)) GTEST_SKIP() << "run scripts/install-deps --tests for the locked coding agents";
  // The agent's model: with tools offered, one Bash call, then its last line.
  qv::test::FakeProvider model;
  const std::string command = "touch made.txt";
  // The lambda keeps a reference to command, which therefore has to live until the agent has sent
  // its last request.
  model.set_handler([&command](const qv::test::RecordedRequest& request) {
    const Json body = Json::parse(request.body, nullptr, false);
    const std::string name = body.value("model", "claude");
    const auto tools = body.find("tools");
    // A request without tools cannot carry out the task, so it gets a plain line of text and does
    // not use up the Bash call.
    if (tools == body.end() || !tools->is_array() || tools->empty()) return message_stream(name, "side", nullptr);
    // The handler keeps no count of requests: a tool result in the body means the command has been
    // run. The first request with tools gets the command, and the one that brings its result gets
    // the closing text, so a repeated request gets the same answer again.
    const bool answered = request.body.find("\"tool_result\"") != std::string::npos;
    return message_stream(name, answered ? "done" : "0", answered ? nullptr : &command);
  });
  // A home folder of its own keeps the agent away from the real user's settings.
  const fs::path user = dir / "user";
  fs::create_directories(user / ".claude");
  test::spit(user / ".claude.json", Json({{"hasCompletedOnboarding", true}}).dump());
  // The settings send the agent's model requests to the local server and turn off its other
  // traffic, so the test needs no network.
  test::spit(user / ".claude" / "settings.json",
             Json({{"env",
                    {{"ANTHROPIC_BASE_URL", model.base_url()},
                     {"ANTHROPIC_AUTH_TOKEN", "test-token"},
                     {"DISABLE_TELEMETRY", "1"},
                     {"DISABLE_AUTOUPDATER", "1"},
                     {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}}})
                 .dump());
  // The agent is linked into bin because the delegation looks for it on PATH.
  fs::create_symlink(agent, bin / "claude");
  qv::test::ScopedEnv home("HOME", user.string());
  // This test may run as root, where the agent takes its permission bypass only in a sandbox.
  qv::test::ScopedEnv sandbox("IS_SANDBOX", "1");

  const OrderedJson started = delegate({{"repo", repo.string()}, {"prompt", "Make the file."}});
  ASSERT_EQ(started.value("agent", ""), "claude") << started.dump();
  const std::string out = output_of(started["process_id"]);
  // The log line shows that the scripted call passed through the agent's own event stream and was
  // read as intended.
  EXPECT_NE(out.find("→ Bash touch made.txt\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\nAll done.\n")) << out;
  const fs::path workdir = std::string(started["workdir"]);
  // The command names a file without a folder, so where it appears shows the folder in which the
  // agent worked.
  EXPECT_TRUE(fs::exists(workdir / "made.txt"));
  EXPECT_FALSE(fs::exists(repo / "made.txt")) << "the agent worked in the worktree only";
  EXPECT_FALSE(fs::exists(dir / "hook-ran"));
}

}  // namespace
}  // namespace qv::coding_tools
