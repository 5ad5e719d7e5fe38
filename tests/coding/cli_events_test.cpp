// Reading what coding-agent programs print: lines in the shapes each program writes (Claude
// Code's stream-json, Codex's exec --json, OpenCode's run --format json, the Gemini CLI's
// stream-json), the joined answer of a finished run, the published pieces of a growing
// reply, and the tool results that go back over the bridge.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/coding/cli_events.h"

namespace qv::coding {
namespace {

// A field left unset is itself an expectation: the parsed event must leave it unset too. A row of
// `{}` therefore says that the line yields nothing, while `.text = ""` or `.result = ""` asks for
// a value that is present and empty.
struct Expect {
  std::optional<std::string> text, delta, result, error, usage, rate_limits;
};

// Compares all six fields, so a line that fills one more than its row names fails. Usage and rate
// limits are compared as dumped text, which makes the order of their keys part of the expectation.
// An absent object maps to nullopt and not to an empty string.
void expect_event(const CliEvent& got, const Expect& want) {
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.delta, want.delta);
  EXPECT_EQ(got.result, want.result);
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.usage ? std::optional<std::string>(got.usage->dump()) : std::nullopt, want.usage);
  EXPECT_EQ(got.rate_limits ? std::optional<std::string>(got.rate_limits->dump()) : std::nullopt, want.rate_limits);
}

// Spells out the usage object that the Codex, OpenCode and Gemini rows expect, with the keys in
// the order the parser emits them. `input` is the share that did not come from the cache, so a
// caller passes the number left after any subtraction.
std::string usage(int input, int cached, int output) {
  return R"({"input_tokens":)" + std::to_string(input) + R"(,"cache_read_input_tokens":)" + std::to_string(cached) +
         R"(,"output_tokens":)" + std::to_string(output) + "}";
}

// Each row runs one line through parse_cli_event on its own, with nothing carried from row to row.
// What a program spreads over several lines is joined by collect_stream_answer, which has its own
// table further down.
TEST(CliEvents, EachEngineReadsItsOwnLines) {
  struct Case {
    std::string engine;
    std::string line;
    Expect want;
  };
  // Token counts are brought to one form. Codex and Gemini count cached tokens within the input,
  // so they are taken off: 100 with 40 cached gives 60, and 10 with 30 cached stops at 0.
  // OpenCode's input stays as it is, but its reasoning tokens join the output: 3 + 2 gives 5. In
  // the Codex rows a negative or fractional count reads as 0, and usage that is present but no
  // object gives three zeros, where a missing one gives no usage.
  const std::vector<Case> cases = {
      // Claude Code, stream-json with --verbose.
      {"claude-code", R"({"type":"system","subtype":"init","session_id":"s","tools":["mcp__quonvelli__echo"]})", {}},
      {"claude-code",
       R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"Hel"},{"type":"tool_use","id":"t","name":"x","input":{}},{"type":"text","text":"lo"}]}})",
       {.text = "Hello"}},
      {"claude-code", R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"x","input":{}}]}})", {}},
      {"claude-code", R"({"type":"assistant","message":{"content":"plain"}})", {}},
      {"claude-code",
       R"({"type":"result","subtype":"success","is_error":false,"result":"Done.","usage":{"input_tokens":3,"cache_read_input_tokens":2,"output_tokens":9}})",
       {.result = "Done.", .usage = R"({"input_tokens":3,"cache_read_input_tokens":2,"output_tokens":9})"}},
      {"claude-code", R"({"type":"result","is_error":false})", {}},
      {"claude-code", R"({"type":"result","is_error":false,"result":""})", {.result = ""}},
      {"claude-code", R"({"type":"result","is_error":true,"result":"Credit balance is too low"})",
       {.error = "Credit balance is too low"}},
      {"claude-code", R"({"type":"result","is_error":true})", {.error = "Claude Code reported an error."}},
      {"claude-code", R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{"five_hour":{"utilization":0.5}}}})",
       {.rate_limits = R"({"five_hour":{"utilization":0.5}})"}},
      {"claude-code", R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed"}})", {}},
      // An id that is no engine reads as Claude Code.
      {"claude", R"({"type":"result","result":"Yes"})", {.result = "Yes"}},
      // Codex exec --json.
      {"codex-cli", R"({"type":"thread.started","thread_id":"th"})", {}},
      {"codex-cli", R"({"type":"item.completed","item":{"id":"i0","type":"reasoning","text":"thinking"}})", {}},
      {"codex-cli", R"({"type":"item.completed","item":{"id":"i1","type":"agent_message","text":"Hi there"}})",
       {.text = "Hi there"}},
      {"codex-cli",
       R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":40,"output_tokens":7}})",
       {.usage = usage(60, 40, 7)}},
      {"codex-cli", R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":-3,"output_tokens":1.5}})",
       {.usage = usage(10, 0, 0)}},
      {"codex-cli", R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":30}})",
       {.usage = usage(0, 30, 0)}},
      {"codex-cli", R"({"type":"turn.completed","usage":"lots"})", {.usage = usage(0, 0, 0)}},
      {"codex-cli", R"({"type":"turn.completed"})", {}},
      {"codex-cli", R"({"type":"turn.failed","error":{"message":"stream disconnected"}})", {.error = "stream disconnected"}},
      {"codex-cli", R"({"type":"error","message":"Rate limit reached"})", {.error = "Rate limit reached"}},
      // Captured from the locked Codex: a retry notice, not the run's error.
      {"codex-cli",
       R"x({"type":"error","message":"Reconnecting... 2/5 (stream disconnected before completion: WebSocket protocol error: HTTP version must be 1.1 or higher)"})x",
       {}},
      {"codex-cli", R"({"type":"turn.failed","error":{"message":"Reconnecting... 5/5 failed"}})",
       {.error = "Reconnecting... 5/5 failed"}},
      {"codex-cli",
       R"({"type":"turn.completed","usage":{"input_tokens":20,"cached_input_tokens":5,"cache_write_input_tokens":0,"output_tokens":4,"reasoning_output_tokens":0}})",
       {.usage = usage(15, 5, 4)}},
      {"codex-cli", R"({"type":"error","error":{"message":7},"message":"ignored"})", {}},
      // OpenCode run --format json.
      {"opencode-cli", R"({"type":"step_start","part":{"type":"step-start"}})", {}},
      {"opencode-cli", R"({"type":"text","part":{"type":"text","text":"From OpenCode"}})", {.text = "From OpenCode"}},
      {"opencode-cli", R"({"type":"text","part":{"type":"text","text":""}})", {}},
      {"opencode-cli",
       R"({"type":"step_finish","part":{"tokens":{"input":5,"output":3,"reasoning":2,"cache":{"read":1,"write":0}}}})",
       {.usage = usage(5, 1, 5)}},
      {"opencode-cli", R"({"type":"step_finish","part":{"tokens":null}})", {.usage = usage(0, 0, 0)}},
      {"opencode-cli", R"({"type":"step_finish","part":{}})", {}},
      {"opencode-cli", R"({"type":"error","error":{"name":"APIError","data":{"message":"Bad key"}}})", {.error = "Bad key"}},
      {"opencode-cli", R"({"type":"error","error":{"message":""}})", {.error = ""}},
      {"opencode-cli", R"({"type":"error","error":{"message":3}})", {.error = "OpenCode reported an error."}},
      {"opencode-cli", R"({"type":"error"})", {.error = "OpenCode reported an error."}},
      // Captured from the locked OpenCode and Gemini CLI against loopback fakes.
      {"opencode-cli",
       R"({"type":"step_finish","timestamp":1798523286494,"sessionID":"ses_d3fa","part":{"id":"prt_2c05","reason":"stop","messageID":"msg_2c05","sessionID":"ses_d3fa","type":"step-finish","tokens":{"total":8,"input":5,"output":3,"reasoning":0,"cache":{"write":0,"read":0}},"cost":0}})",
       {.usage = usage(5, 0, 3)}},
      {"opencode-cli",
       R"({"type":"text","timestamp":1798523286494,"sessionID":"ses_d3fa","part":{"id":"prt_2c05","messageID":"msg_2c05","sessionID":"ses_d3fa","type":"text","text":"Hello from the fake.","time":{"start":1798523286472,"end":1798523286476}}})",
       {.text = "Hello from the fake."}},
      {"gemini-cli",
       R"({"type":"message","timestamp":"2026-12-29T05:51:11.748Z","role":"assistant","content":"Hello from the Gemini fake.","delta":true})",
       {.delta = "Hello from the Gemini fake."}},
      {"gemini-cli",
       R"({"type":"result","timestamp":"2026-12-29T05:51:11.750Z","status":"success","stats":{"total_tokens":48,"input_tokens":36,"output_tokens":12,"cached":6,"input":30,"duration_ms":15840,"tool_calls":0}})",
       {.usage = usage(30, 6, 12)}},
      // Gemini CLI stream-json.
      {"gemini-cli", R"({"type":"init","session_id":"s","model":"gemini-2.5-pro"})", {}},
      {"gemini-cli", R"({"type":"message","role":"user","content":"question"})", {}},
      {"gemini-cli", R"({"type":"message","role":"assistant","content":"Part","delta":true})", {.delta = "Part"}},
      {"gemini-cli", R"({"type":"message","role":"assistant","content":"Whole"})", {.text = "Whole"}},
      {"gemini-cli", R"({"type":"message","role":"assistant","content":""})", {.text = ""}},
      {"gemini-cli", R"({"type":"message","role":"assistant","content":["x"]})", {}},
      {"gemini-cli", R"({"type":"error","severity":"warning","message":"Loop detected"})", {}},
      {"gemini-cli", R"({"type":"error","severity":"error","message":"Quota exceeded"})", {.error = "Quota exceeded"}},
      {"gemini-cli", R"({"type":"result","status":"success","stats":{"input_tokens":10,"cached":20,"output":3}})",
       {.usage = usage(0, 20, 3)}},
      {"gemini-cli", R"({"type":"result","status":"success","stats":{"input":12,"cached":2,"output_tokens":4}})",
       {.usage = usage(10, 2, 4)}},
      {"gemini-cli", R"({"type":"result","status":"error","error":{"message":""}})", {.error = ""}},
      {"gemini-cli", R"({"type":"result","status":"error","stats":[]})",
       {.error = "Gemini CLI reported an error.", .usage = usage(0, 0, 0)}},
  };
  // The trace holds the engine and the raw line, since the comparisons inside expect_event would
  // otherwise not say which row failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine + " " + c.line);
    expect_event(parse_cli_event(c.engine, c.line), c.want);
  }
}

// The last line is a valid object whose `type` is a number. It must come out empty as well, even
// for Claude Code, which would take the `result` beside it from a line of the right type.
TEST(CliEvents, WhatIsNoJsonObjectIsEmptyForEveryEngine) {
  for (const char* engine : {"claude-code", "codex-cli", "opencode-cli", "gemini-cli"})
    for (const char* line : {"[1,2]", "not json", "", "\"text\"", R"({"type":7,"result":"x"})"}) {
      // One operand has to be a std::string here, because two C strings cannot be joined with `+`.
      SCOPED_TRACE(std::string(engine) + " " + line);
      EXPECT_TRUE(parse_cli_event(engine, line).empty());
    }
}

// A finished run gives either an answer or an error. An error line counts when no text other than
// blanks was read, so a run that reported a problem and then went on to answer still succeeds.
TEST(CliEvents, AFinishedRunJoinsItsTextsAndFallsBackToItsError) {
  struct Case {
    std::string name;
    std::string engine;
    std::string output;
    std::optional<std::string> answer;
    std::optional<std::string> error;
  };
  // The fragments carry no line feed, so that each row chooses its own line ends: plain, with a
  // carriage return, or none after the last line.
  const std::string a = R"({"type":"text","part":{"text":"A"}})";
  const std::string b = R"({"type":"text","part":{"text":"B"}})";
  const std::string err = R"({"type":"error","error":{"message":"first"}})";
  const std::string err2 = R"({"type":"error","error":{"message":"second"}})";
  // Two spaces are a text that is present but blank. Joined with an error line, it must not hide
  // the error behind an empty-looking answer.
  const std::string blank = R"({"type":"message","role":"assistant","content":"  "})";
  // Whole texts are joined by a blank line, \"A\" and \"B\" giving \"A\\n\\nB\", while deltas are
  // pieces of one text and are joined with nothing between, giving \"AB\". Empty output without
  // any error is a success with an empty answer, so its row holds \"\" and not nullopt.
  const std::vector<Case> cases = {
      {"two texts", "opencode-cli", a + "\n" + b + "\n", "A\n\nB", std::nullopt},
      {"carriage returns", "opencode-cli", a + "\r\n" + b + "\r\n", "A\n\nB", std::nullopt},
      {"no last line feed", "opencode-cli", a + "\n" + b, "A\n\nB", std::nullopt},
      {"deltas", "gemini-cli",
       R"({"type":"message","role":"assistant","content":"A","delta":true})"
       "\n"
       R"({"type":"message","role":"assistant","content":"B","delta":true})",
       "AB", std::nullopt},
      {"only errors, the later wins", "opencode-cli", err + "\n" + err2, std::nullopt, "second"},
      {"an error and a blank text", "gemini-cli", blank + "\n" + R"({"type":"error","message":"boom"})", std::nullopt,
       "boom"},
      {"an error and then a text", "opencode-cli", err + "\n" + a, "A", std::nullopt},
      {"nothing at all", "opencode-cli", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = collect_stream_answer(c.engine, c.output);
    // The presence of `answer` decides the branch. A row without one must name its error, as the
    // optional is dereferenced below without a check.
    if (c.answer) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      EXPECT_EQ(*got, *c.answer);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message, *c.error);
    }
  }
}

// take() is handed the whole reply so far and not the newest piece. It returns what lies beyond
// the part already published, trimmed at both ends, or nullopt when that is empty or blank.
TEST(CliEvents, ReplyPiecesPublishOnlyWhatIsNewAndNotBlank) {
  ReplyPieces pieces;
  EXPECT_EQ(pieces.take("  "), std::nullopt);
  // The text is 17 bytes with its outer spaces, but the piece leaves them out. The same text again
  // has nothing beyond those 17 bytes, and the longer one adds \"\\n\\nFound it.\\n\", which trims
  // to \"Found it.\".
  EXPECT_EQ(pieces.take("  Looking it up. "), "Looking it up.");
  EXPECT_EQ(pieces.take("  Looking it up. "), std::nullopt);
  EXPECT_EQ(pieces.take("  Looking it up. \n\nFound it.\n"), "Found it.");
  // A published length inside a character gives nothing, and the whole text counts as published.
  ReplyPieces split;
  // Progress is a length in bytes, and the new text need not begin with the old one. After \"ab\"
  // two bytes are published, and the two-byte character that follows offers nothing beyond them.
  // With an \"x\" behind it the text has three bytes, and the third is the new piece.
  EXPECT_EQ(split.take("ab"), "ab");
  EXPECT_EQ(split.take("\xC3\xA9"), std::nullopt);
  EXPECT_EQ(split.take("\xC3\xA9x"), "x");
  // A shorter text than what was published gives nothing.
  EXPECT_EQ(split.take("a"), std::nullopt);
  // The list holds the published pieces in order. Calls that returned nullopt leave no entry, so
  // the two pieces come from four calls.
  EXPECT_EQ(pieces.pieces(), (std::vector<std::string>{"Looking it up.", "Found it."}));
}

// The results are compared as a full dump where the shape matters and by single fields where one
// value is in question. The image is passed by pointer, and null means that the content holds the
// text entry alone.
TEST(CliEvents, BridgeToolResultsCarryTextImagesAndTheErrorFlag) {
  // The tool's output travels as a string even when it is JSON itself, which is why its quotes
  // appear escaped in the dump and it is not nested as an object.
  EXPECT_EQ(bridge_tool_result(R"({"ok":true})", nullptr, false).dump(),
            R"({"content":[{"type":"text","text":"{\"ok\":true}"}],"isError":false})");
  // The first bytes are the JPEG signature, from which the image type is told. The escape `\xE0`
  // ends before \"rest\" because r is no hex digit; a word starting with a to f would be drawn
  // into the escape and change the bytes.
  const std::string jpeg("\xFF\xD8\xFF\xE0rest", 8);
  EXPECT_EQ(bridge_tool_result("seen", &jpeg, false).dump(),
            R"({"content":[{"type":"text","text":"seen"},{"type":"image","mimeType":"image/jpeg","data":"/9j/4HJlc3Q="}],"isError":false})");
  // These three bytes carry no image signature at all, so the PNG type is what an image gets when
  // it is not recognised as JPEG. Its data is plain Base64: \"abc\" becomes \"YWJj\".
  const std::string other = "abc";
  EXPECT_EQ(bridge_tool_result("x", &other, true)["content"][1]["mimeType"], "image/png");
  EXPECT_EQ(bridge_tool_result("x", &other, true)["content"][1]["data"], "YWJj");
  EXPECT_EQ(bridge_tool_result(R"({"error":"no"})", nullptr, true)["isError"], true);
}

}  // namespace
}  // namespace qv::coding
