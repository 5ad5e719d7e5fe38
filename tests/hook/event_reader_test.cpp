// One agent hook event of any dialect becomes one normalised relay line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hook/src/main/event_reader.h"
#include "tests/support/temp_dir.h"

namespace qv::hook {
namespace {

// Sends hook events, as JSON text plus command line arguments, through read_hook_event and checks
// the request line it builds along with the values kept beside that line. Most tests go through
// relay(), which parses the line back and returns nothing when the event was dropped. The tables
// cover the renaming of events and keys, which questions are accepted, the clipping of long text
// and the layout of the line. The reader also draws on environment variables and the current
// folder, so the test for those sets the variables first. Argument parsing is tested separately at
// the end, with the program name included.
struct Relayed {
  NormalisedHookEvent event;
  Json line;  // the request line parsed back
};

std::optional<Relayed> relay(const std::string& input, std::vector<std::string> args = {}) {
  // The argument parser skips the first entry as the program name, so without this a lone
  // positional event name would be lost.
  args.insert(args.begin(), "quonvelli-hook");
  auto event = read_hook_event(input, args);
  if (!event) return std::nullopt;
  // Json::parse throws if the request line is not valid JSON, which googletest reports as a
  // failure of the test.
  Relayed r{*event, Json::parse(event->request_line)};
  return r;
}

// One question with two options. The braces matter: a list of pairs starting with a string turns
// into an object, so {{"label", "Red"}} is an object and the list around the two options is an
// array.
const Json kQuestions = {
    {"questions",
     {{{"question", "Which colour?"}, {"options", {{{"label", "Red"}}, {{"label", "Blue"}}}}, {"header", "Colour"}}}}};

// The same tool call can arrive as PreToolUse or as PermissionRequest, and the reader treats the
// two differently, so the name is a parameter.
Json ask_event(const std::string& name) {
  return {{"hook_event_name", name}, {"tool_name", "AskUserQuestion"}, {"tool_input", kQuestions}};
}

TEST(HookEventReader, DialectsBecomeOneRelayLine) {
  struct Case {
    std::string name;
    Json input;
    std::vector<std::string> args;
    Json expect;                     // keys the relayed object must hold with these values
    std::vector<std::string> absent;  // keys it must not hold
    // Depends on the event name as the agent sent it, not on the renamed one: "preToolUse" gives 1
    // although it is relayed as "PreToolUse", which itself gives 0.
    std::uint32_t exit_status = 0;
  };
  // Some agents send the tool arguments as JSON text inside a string. The reader has to parse it,
  // keep the keys as sent and add the lower case alias, here "command" beside "CommandLine";
  // "Other" has no alias.
  const std::string bash_args = R"({"CommandLine":"ls -la","Other":1})";
  // Several sources can fill one key, and the order decides. For the tool input, tool_input wins
  // and stays untouched, then toolArgs if it is or parses to an object, then the args of toolCall.
  // An empty session_id or cwd gives way to its aliases. A known --harness beats the guess from
  // the event name, and a harness or agent claimed inside the event is not believed. The event's
  // own name beats the positional one, so Stop with a positional "preToolUse" keeps status 0.
  const std::vector<Case> cases = {
      {"cursor stop", {{"hook_event_name", "stop"}}, {}, {{"hook_event_name", "Stop"}, {"quonvelli_harness", "cursor"}}},
      {"stop with an error status",
       {{"hook_event_name", "stop"}, {"status", "error"}},
       {},
       {{"hook_event_name", "StopFailure"}}},
      {"unknown harness",
       {{"hook_event_name", "BeforeTool"}, {"quonvelli_harness", "forged"}},
       {"--harness", "gemini"},
       {{"hook_event_name", "PreToolUse"}},
       {"quonvelli_harness"}},
      {"given harness wins over the cursor names",
       {{"hook_event_name", "preToolUse"}},
       {"--harness", "claude"},
       {{"hook_event_name", "PreToolUse"}, {"quonvelli_harness", "claude"}},
       {},
       1},
      {"PreCompact", {{"hook_event_name", "PreCompact"}}, {}, {{"hook_event_name", "Notification"}}},
      {"PostCompact", {{"hook_event_name", "PostCompact"}}, {}, {{"hook_event_name", "Notification"}}},
      {"gemini prompt", {{"hook_event_name", "BeforeAgent"}}, {}, {{"hook_event_name", "UserPromptSubmit"}}},
      {"subagentStart", {{"hook_event_name", "subagentStart"}}, {}, {{"hook_event_name", "SubagentStart"}}, {}, 1},
      {"cursor-only names pass unchanged",
       {{"hook_event_name", "afterFileEdit"}},
       {},
       {{"hook_event_name", "afterFileEdit"}, {"quonvelli_harness", "cursor"}}},
      {"toolArgs as text",
       {{"hook_event_name", "PreToolUse"}, {"toolName", "Bash"}, {"toolArgs", bash_args}},
       {"--harness", "codex"},
       {{"tool_name", "Bash"},
        {"tool_input", {{"CommandLine", "ls -la"}, {"command", "ls -la"}, {"Other", 1}}},
        {"quonvelli_harness", "codex"}}},
      {"tool_input present is kept as sent",
       {{"hook_event_name", "PreToolUse"},
        {"tool_name", "Read"},
        {"tool_input", {{"FilePath", "a.txt"}}},
        {"toolArgs", {{"Path", "b"}}}},
       {},
       {{"tool_input", {{"FilePath", "a.txt"}}}}},
      {"toolCall name may be empty, its args are the input",
       {{"hook_event_name", "PreToolUse"}, {"toolCall", {{"name", ""}, {"args", {{"Url", "u"}, {"Pattern", "p"}}}}}},
       {},
       {{"tool_name", ""}, {"tool_input", {{"Url", "u"}, {"url", "u"}, {"Pattern", "p"}, {"pattern", "p"}}}}},
      {"toolArgs text that is no object falls to toolCall",
       {{"hook_event_name", "PreToolUse"}, {"toolArgs", "[1]"}, {"toolCall", {{"args", {{"Query", "q"}}}}}},
       {},
       {{"tool_input", {{"Query", "q"}, {"query", "q"}}}}},
      {"a tool_name of the wrong type is replaced",
       {{"hook_event_name", "PostToolUse"}, {"tool_name", 5}, {"toolName", "Read"}, {"tool", "Other"}},
       {},
       {{"tool_name", "Read"}}},
      {"session id aliases",
       {{"hook_event_name", "Stop"}, {"session_id", ""}, {"conversationId", "c-1"}},
       {},
       {{"session_id", "c-1"}}},
      {"a conversation_id of another type still becomes the session id",
       {{"hook_event_name", "Stop"}, {"conversation_id", 42}},
       {},
       {{"session_id", 42}, {"conversation_id", 42}}},
      {"working folder from workdir", {{"hook_event_name", "Stop"}, {"workdir", "/w"}}, {}, {{"cwd", "/w"}}},
      {"working folder from workspacePaths",
       {{"hook_event_name", "Stop"}, {"cwd", ""}, {"workspacePaths", Json::array({"/p", "/q"})}},
       {},
       {{"cwd", "/p"}}},
      {"an empty first workspace root is taken in the second pass",
       {{"hook_event_name", "Stop"}, {"workspace_roots", Json::array({""})}},
       {},
       {{"cwd", ""}}},
      {"agent output is not relayed",
       {{"hook_event_name", "PostToolUse"}, {"tool_response", "big"}, {"transcript_path", "/t"}},
       {},
       {},
       {"tool_response", "transcript_path"}},
      {"the positional name stands in for a missing event name",
       {{"tool_name", "Bash"}},
       {"--harness", "claude", "statusline"},
       {{"hook_event_name", "statusline"}, {"quonvelli_harness", "claude"}}},
      {"the event's own name beats the positional one",
       {{"hook_event_name", "Stop"}},
       {"preToolUse"},
       {{"hook_event_name", "Stop"}},
       {},
       0},
      {"--agent names the companion run",
       {{"hook_event_name", "PermissionRequest"}, {"quonvelli_agent", "theirs"}, {"permission_suggestions", Json::parse("[1]")}},
       {"--agent", "ada"},
       {{"quonvelli_agent", "ada"}},
       {"quonvelli_can_remember"}},
      {"a lone --agent adds nothing", {{"hook_event_name", "Stop"}}, {"--agent"}, {}, {"quonvelli_agent"}},
      {"claude permission with suggestions can be remembered",
       {{"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}, {"permission_suggestions", Json::parse(R"([{"a":1}])")}},
       {"--harness", "claude"},
       {{"quonvelli_can_remember", true}}},
      {"codex permission is never remembered",
       {{"hook_event_name", "PermissionRequest"}, {"tool_name", "Bash"}, {"permission_suggestions", Json::parse(R"([{"a":1}])")}},
       {"--harness", "codex"},
       {},
       {"quonvelli_can_remember"}},
      {"empty suggestions are not remembered",
       {{"hook_event_name", "PermissionRequest"}, {"permission_suggestions", Json::array()}},
       {},
       {},
       {"quonvelli_can_remember"}},
      {"a command clipped for the relay keeps its suggestions",
       {{"hook_event_name", "PermissionRequest"},
        {"tool_name", "Bash"},
        {"tool_input", {{"command", "echo " + std::string(2500, 'x') + "; rm -rf ~"}}},
        {"permission_suggestions", Json::parse(R"([{"a":1}])")}},
       {"--harness", "claude"},
       {{"quonvelli_can_remember", true}}},
      {"a question with --ask",
       ask_event("PreToolUse"),
       {"--harness", "claude", "--ask"},
       {{"hook_event_name", "PermissionRequest"}, {"quonvelli_question_event", "PreToolUse"}}},
      {"the same call without --ask is an ordinary tool use",
       ask_event("PreToolUse"),
       {"--harness", "claude"},
       {{"hook_event_name", "PreToolUse"}},
       {"quonvelli_question_event"}},
      {"a question asked for permission",
       ask_event("PermissionRequest"),
       {},
       {{"hook_event_name", "PermissionRequest"}, {"quonvelli_question_event", "PermissionRequest"}},
       {"quonvelli_can_remember"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = relay(c.input.dump(), c.args);
    ASSERT_TRUE(r);
    // value() yields null for a missing key, so a missing key shows up as a mismatch. Keys of the
    // line that the case does not list are not checked.
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(r->line.value(key, Json()), value) << key;
    for (const auto& key : c.absent) EXPECT_FALSE(r->line.contains(key)) << key;
    EXPECT_EQ(r->event.exit_status, c.exit_status);
    // event_name holds the name after renaming, the same one that the line carries.
    EXPECT_EQ(r->event.event_name, r->line["hook_event_name"]);
  }
}

TEST(HookEventReader, QuestionsAndTheirWaits) {
  auto question = relay(ask_event("PreToolUse").dump(), {"--ask"});
  ASSERT_TRUE(question);
  // The whole tool input is kept, not just its list of questions, because the answer later sends
  // that input back with the answers added.
  EXPECT_EQ(question->event.questions, kQuestions);
  // The relayed name becomes PermissionRequest, but the original name is kept as well, since the
  // answer has a different shape for each of the two events.
  EXPECT_EQ(question->event.base_event_name, "PreToolUse");
  // A question has to wait for a reply even though it arrived as PreToolUse.
  EXPECT_TRUE(question->event.permission_wait());

  auto remembered = relay(R"({"hook_event_name":"PermissionRequest","permission_suggestions":[{"k":"v"}]})");
  ASSERT_TRUE(remembered);
  // The suggestions stay on the event itself, so an "always" reply can hand them back to the
  // agent.
  EXPECT_EQ(remembered->event.permission_suggestions, Json::parse(R"([{"k":"v"}])"));

  auto companion = relay(R"({"hook_event_name":"PermissionRequest"})", {"--agent", "ada"});
  ASSERT_TRUE(companion);
  EXPECT_TRUE(companion->event.companion_run);
  // A PermissionRequest normally waits for a decision; one from a companion run, marked by
  // --agent, does not.
  EXPECT_FALSE(companion->event.permission_wait());
  // The snake case spelling of the prompt event is recognised too, and a prompt has a wait of its
  // own.
  auto prompt = relay(R"({"hook_event_name":"user_prompt_submit"})");
  ASSERT_TRUE(prompt);
  EXPECT_TRUE(prompt->event.prompt_wait());

  // AskUserQuestion calls that cannot become questions are not relayed at all.
  Json bad = ask_event("PermissionRequest");
  // One option is not enough for a valid question; ask_event offers two.
  bad["tool_input"]["questions"][0]["options"] = {{{"label", "Only"}}};
  struct Case {
    std::string name;
    Json input;
    std::vector<std::string> args;
  };
  // These calls are dropped entirely and do not fall back to an ordinary permission request or
  // tool use. With --ask this covers PreToolUse as well, as the last case shows.
  const std::vector<Case> dropped = {
      {"codex", ask_event("PermissionRequest"), {"--harness", "codex"}},
      {"cursor", ask_event("PermissionRequest"), {"--harness", "cursor"}},
      {"companion run", ask_event("PermissionRequest"), {"--agent", "ada"}},
      {"invalid questions", bad, {}},
      {"no tool input", {{"hook_event_name", "PermissionRequest"}, {"tool_name", "AskUserQuestion"}}, {}},
      {"codex PreToolUse with --ask", ask_event("PreToolUse"), {"--harness", "codex", "--ask"}},
  };
  for (const auto& c : dropped) EXPECT_FALSE(relay(c.input.dump(), c.args)) << c.name;
}

TEST(HookEventReader, UnreadableInputIsNotRelayed) {
  // The input must be exactly one JSON object. An array, a bare string, a second value after the
  // object and a byte order mark with nothing behind it are refused, and 600 nested brackets must
  // end in a refusal too, not in a crash.
  for (std::string input : std::vector<std::string>{"", "   ", "not json", "[1,2]", "\"text\"", "\xEF\xBB\xBF", "{\"a\":1} {}",
                            std::string(600, '[') + std::string(600, ']')})
    EXPECT_FALSE(relay(input)) << input.substr(0, 20);
  // A byte order mark in front of an object is skipped.
  EXPECT_TRUE(relay("\xEF\xBB\xBF{\"hook_event_name\":\"Stop\"}"));
}

TEST(HookEventReader, TerminalContextAndWorkingFolder) {
  test::ScopedEnv term("TERM_PROGRAM", "vscode");
  test::ScopedEnv wt("WT_SESSION", std::nullopt);
  // Neither byte can occur in UTF-8. Passed on as it is, the value would make the JSON library
  // throw when the line is written, so the reader has to replace it with empty text.
  test::ScopedEnv session("TERM_SESSION_ID", "\xFF\xFE");
  test::ScopedEnv vscode("VSCODE_PID", "123");
  test::ScopedEnv port("CLAUDE_CODE_SSE_PORT", "4567");
  auto r = relay(R"({"hook_event_name":"Stop","term_program":"agent's own"})");
  ASSERT_TRUE(r);
  // A key that the event already has is not overwritten from the environment, where TERM_PROGRAM
  // says "vscode".
  EXPECT_EQ(r->line["term_program"], "agent's own");
  // An unset variable still gives its key, with empty text. A missing key would read as null and
  // fail the comparison.
  EXPECT_EQ(r->line["wt_session"], "");
  EXPECT_EQ(r->line["term_session_id"], "");  // not UTF-8
  EXPECT_EQ(r->line["vscode_pid"], "123");
  // session_pid takes its value from CLAUDE_CODE_SSE_PORT.
  EXPECT_EQ(r->line["session_pid"], "4567");
  // The event names no folder under any alias, so the reader falls back to the folder the process
  // runs in.
  EXPECT_EQ(r->line["cwd"], std::filesystem::current_path().string());
}

TEST(HookEventReader, LongStringsAreClippedOnCharacterBoundaries) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  std::string straddling = std::string(1999, 'a') + euro;  // byte 2000 falls inside the euro sign
  struct Case {
    std::string name;
    std::string text;
    std::string relayed;
  };
  // The limit counts bytes, and the three-byte ellipsis comes on top of it, so 2001 bytes turn
  // into 2000 + 3 = 2003. With 1999 letters and a euro sign the cut at 2000 would keep one byte of
  // the sign, so it moves back to 1999. With 1997 letters the sign ends exactly at byte 2000 and
  // stays whole.
  const std::vector<Case> cases = {
      {"2000 bytes stay", std::string(2000, 'a'), std::string(2000, 'a')},
      {"2001 bytes are cut", std::string(2001, 'a'), std::string(2000, 'a') + ellipsis},
      {"the cut moves back to the character's start", straddling, std::string(1999, 'a') + ellipsis},
      {"a character ending at byte 2000 stays", std::string(1997, 'a') + euro + "b",
       std::string(1997, 'a') + euro + ellipsis},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text is placed at the top level and in an array inside an object, because clipping
    // has to reach strings at any depth.
    Json input = {{"hook_event_name", "Stop"}, {"deep", {{"list", Json::array({c.text})}}}, {"prompt", c.text}};
    auto r = relay(input.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->line["prompt"], c.relayed);
    EXPECT_EQ(r->line["deep"]["list"][0], c.relayed);
  }
  // Only values are clipped. The key of 5000 bytes must come through whole, while its value
  // shrinks to 2000 bytes plus the ellipsis.
  const std::string key(5000, 'k');
  auto r = relay(Json{{"hook_event_name", "Stop"}, {key, std::string(5000, 'v')}}.dump());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->line.contains(key));
  EXPECT_EQ(r->line[key].get<std::string>().size(), 2003u);
}

TEST(HookEventReader, TheLineIsCompactSortedAndEndsOnce) {
  // The keys are out of order at both levels, one is written as an escape, and a value contains a
  // line feed, so sorting and escaping both have work to do.
  auto r = relay(R"({"hook_event_name":"Stop","\u00e9":1,"z":{"y":2,"b":"multi\nline"},"a":3,"Z":4})");
  ASSERT_TRUE(r);
  const std::string& line = r->event.request_line;
  ASSERT_EQ(line.back(), '\n');
  // The first line feed is also the last byte. One inside a value would split the request in two
  // for a receiver that reads line by line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find(' '), std::string::npos);
  // Byte order: upper case, then lower case, then the two-byte "é".
  const auto at = [&](const std::string& key) { return line.find("\"" + key + "\":"); };
  EXPECT_LT(at("Z"), at("a"));
  EXPECT_LT(at("a"), at("z"));
  // The escaped key is written out as its raw UTF-8 bytes, and 0xC3 sorts after all ASCII letters.
  EXPECT_LT(at("z"), at("\xC3\xA9"));
  // Sorting applies inside nested objects as well; the input has "y" before "b".
  EXPECT_LT(at("b"), at("y"));
  EXPECT_NE(line.find("multi\\nline"), std::string::npos);
}

TEST(HookArguments, Rules) {
  struct Case {
    std::vector<std::string> argv;
    HookArgs expect;
  };
  // The expected values are agent, harness, ask and event, in that order. --agent and --harness
  // take the next argument whatever it looks like, so in "--agent --ask" the agent is "--ask" and
  // asking stays off; as the last argument they do nothing. A repeated option keeps its last
  // value, while for the event name the first positional argument that is not empty wins. The lone
  // "preToolUse" is the program name and gives no event.
  const std::vector<Case> cases = {
      {{"hook", "--agent"}, {"", "", false, ""}},
      {{"hook", "--agent", "--ask"}, {"--ask", "", false, ""}},
      {{"hook", "--harness", "claude", "--harness", "codex"}, {"", "codex", false, ""}},
      {{"hook", "", "Stop", "Later"}, {"", "", false, "Stop"}},
      {{"hook", "--ask", "X", "--agent", "a", "--harness"}, {"a", "", true, "X"}},
      {{"preToolUse"}, {"", "", false, ""}},
      {{"hook", "--harness", "claude", "statusline"}, {"", "claude", false, "statusline"}},
  };
  for (const auto& c : cases) {
    const HookArgs got = parse_hook_args(c.argv);
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(got.agent, c.expect.agent);
    EXPECT_EQ(got.harness, c.expect.harness);
    EXPECT_EQ(got.ask, c.expect.ask);
    EXPECT_EQ(got.event, c.expect.event);
  }
  // The spelling decides: only the names with a small first letter give status one, and an empty
  // name does not.
  for (auto [name, one] : std::vector<std::pair<std::string, bool>>{
           {"preToolUse", true}, {"subagentStart", true}, {"PreToolUse", false}, {"SubagentStart", false}, {"", false}})
    EXPECT_EQ(exits_with_status_one(name), one) << name;
}

}  // namespace
}  // namespace qv::hook
