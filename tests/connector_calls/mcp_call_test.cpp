// MCP tool calls of a companion against a real MCP server child: the checks before anything
// is sent (access, blocked tools, saved tool policies, the person's approval for metered
// and mail-sending tools), the time limit read from an injected clock, the stripping and
// redaction of what the server answers, and the shaping of a result into what the model
// reads: the bounded text as the server wrote it, one checked picture, an MCP App card.
#include "app/connector_calls/mcp_call.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/sha.h>

#include "app/approvals/gate.h"
#include "app/approvals/pending.h"
#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/connectors/connectors.h"
#include "app/connectors/connectors_db.h"
#include "app/connectors/mcp_settings.h"
#include "app/connectors/tool_permissions.h"
#include "app/core/base64.h"
#include "app/core/random.h"
#include "app/mcp/client.h"
#include "app/mcp/config.h"
#include "app/settings/settings.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/connector_calls/mcp_rig.h"

namespace qv::connector_calls {
namespace {

using namespace std::chrono_literals;
using connectors::McpSession;
using connectors::ToolRoute;
using connectors::TurnConnectors;
using test::JumpingClock;
using test::McpRig;

// The eight bytes are the PNG signature, and the rest is filler. A case that sends these bytes as
// image/jpeg therefore fails on its contents, not on its Base64.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";
// The space after \xE0 ends the hex escape. A hex digit written directly there would be read as
// part of the escape.
const std::string kJpeg = "\xFF\xD8\xFF\xE0 rest of a picture";
// Shared by two different refusals, a tool the app's rules block and a tool the saved connection
// denies, so the wording does not tell the model which of them applied.
constexpr std::string_view kBlocked = "This MCP operation is blocked. No action was taken.";
// The answer after a person says no on the card, kept apart from kBlocked, where nobody was asked.
constexpr std::string_view kDenied = "MCP tool call denied.";

// The key order matters, because several tests compare whole dumps as strings and OrderedJson
// writes keys in the order they were added.
OrderedJson text_part(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }
OrderedJson image_part(std::string mime, std::string data) {
  return {{"type", "image"}, {"data", std::move(data)}, {"mimeType", std::move(mime)}};
}
// An empty vector still gives a "content" key holding an empty array. That keeps the "empty
// content" case distinct from the one whose result has no content key at all.
OrderedJson content_of(std::vector<OrderedJson> parts) {
  OrderedJson result = OrderedJson::object();
  result["content"] = OrderedJson(std::move(parts));
  return result;
}
// What the model reads of a result that is no error: the text as it is.
std::string shown(std::string text) { return text; }

// Each case feeds a hand-built result straight to mcp_tool_output, so no server child or session
// takes part and both the text and the picture can be compared exactly.
TEST(McpResultShaping, TheModelReadsTheBoundedTextAsItIsAndOneCheckedPicture) {
  struct Case {
    std::string why;
    OrderedJson result;
    std::string text;
    // The decoded bytes, not the Base64. The {} at the end of a case means that no picture may
    // come out.
    std::optional<std::string> picture;
  };
  // An error is cut much shorter than an ordinary answer. Of these 2,000 bytes 500 stay, followed
  // by the cut mark, and the model reads them inside a JSON object with isError set.
  OrderedJson failed = content_of({text_part(std::string(2000, 'e'))});
  failed["isError"] = true;
  // Six parts, several of them malformed on purpose, which must yield placeholders or nothing
  // instead of a failure. In the expected "[MCP  content]" the double space is where a type name
  // such as audio would stand.
  OrderedJson structured = content_of({text_part("first"), OrderedJson{{"type", "resource"}, {"resource", {{"uri", "r://1"}}}},
                                       OrderedJson{{"type", "audio"}}, OrderedJson{{"type", "text"}}, OrderedJson::object(), "bare"});
  // b is put before a so that the expected text shows the keys keep the server's order and are not
  // sorted.
  structured["structuredContent"] = {{"b", 1}, {"a", 2}};
  // The string is cut to four characters, one whole Base64 group, above the limit. It still has a
  // valid length and begins with the PNG signature, so size is the one thing left to refuse it
  // for.
  const std::string huge_png = base64_encode(kPng + std::string(kMcpImageBase64Chars, 'x')).substr(0, kMcpImageBase64Chars + 4);
  // A multi-byte character across the cut is left out whole.
  const std::string across = std::string(kConnectorAnswerBytes - 1, 'a') + "é" + std::string(100, 'b');
  // The omitted counts are in bytes: 60,000 - 49,152 = 10,848. In the split case 49,151 bytes of
  // 'a' stay and the two bytes of é go with the 100 of 'b', which makes 102. A refused or surplus
  // picture leaves a placeholder line in the text, while an accepted one leaves none, so a result
  // with just a good picture reads as having no text.
  const std::vector<Case> cases = {
      {"60,000 bytes keep 49,152 and say how many went", content_of({text_part(std::string(60'000, 'x'))}),
       shown(std::string(kConnectorAnswerBytes, 'x') + "… [MCP result truncated: 10848 bytes omitted]"), {}},
      {"a cut never splits a character", content_of({text_part(across)}),
       shown(std::string(kConnectorAnswerBytes - 1, 'a') + "… [MCP result truncated: 102 bytes omitted]"), {}},
      {"an error keeps 500 characters", failed,
       OrderedJson{{"error", std::string(500, 'e') + "… [cut]"}, {"isError", true}}.dump(), {}},
      {"empty content", content_of({}), shown("MCP tool returned no text."), {}},
      {"no content at all", OrderedJson::object(), shown("MCP tool returned no text."), {}},
      {"a JPEG that is really a PNG", content_of({image_part("image/jpeg", base64_encode(kPng))}),
       shown("[MCP image: image/jpeg]"), {}},
      {"a true JPEG", content_of({image_part("image/jpeg", base64_encode(kJpeg))}), shown("MCP tool returned no text."),
       kJpeg},
      {"a PNG is taken as declared", content_of({image_part("image/png", base64_encode("not a signature"))}),
       shown("MCP tool returned no text."), std::string("not a signature")},
      {"over 4,194,304 Base64 characters", content_of({image_part("image/png", huge_png)}),
       shown("[MCP image: image/png]"), {}},
      {"data that does not decode", content_of({image_part("image/png", "***")}), shown("[MCP image: image/png]"), {}},
      {"a type no model is shown", content_of({image_part("image/bmp", base64_encode(kPng))}),
       shown("[MCP image: image/bmp]"), {}},
      {"two pictures keep the first", content_of({image_part("image/png", base64_encode(kPng)), text_part("between"),
                                                  image_part("image/png", base64_encode(kPng + "2"))}),
       shown("between\n[MCP image: image/png]"), kPng},
      {"structured content comes last", structured,
       shown("first\n{\"uri\":\"r://1\"}\n[MCP audio content]\n[MCP  content]\n[MCP  content]\n{\"b\":1,\"a\":2}"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const tools::ToolResult out = mcp_tool_output(c.result);
    EXPECT_EQ(out.text, c.text);
    // Compares optionals, so a picture that should not be there fails as surely as a missing or
    // different one.
    EXPECT_EQ(out.picture, c.picture);
  }
}

// The limit is the rule held between 30 and 300 seconds, with 30 when there is no rule: 10 is
// raised to 30, 120 passes through and 900 comes down to 300.
TEST(McpCallRules, TimeLimitsAndPromptsByTheAppRules) {
  EXPECT_EQ(mcp_call_limit(std::nullopt), 30s);
  EXPECT_EQ(mcp_call_limit(10), 30s);
  EXPECT_EQ(mcp_call_limit(120), 120s);
  EXPECT_EQ(mcp_call_limit(900), 300s);

  struct Case {
    std::string tool;
    bool metered;
    std::vector<std::string> free;
    bool prompt;
  };
  // Metering asks unless the tool is listed as free, but a free listing does not excuse
  // send_email. In the unmetered rows the names that ask begin with send, mail or email, whatever
  // their letter case; read_mail has the word further on and does not ask.
  const std::vector<Case> cases = {
      {"search", false, {}, false},        {"search", true, {}, true},
      {"search", true, {"search"}, false}, {"send_email", true, {"send_email"}, true},
      {"SendMail", false, {}, true},       {"mail_send_queue", false, {}, true},
      {"read_mail", false, {}, false},     {"EMAIL_draft", false, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    mcp::AppRules rules;
    rules.metered = c.metered;
    rules.free_tools = c.free;
    EXPECT_EQ(mcp_call_needs_prompt(rules, c.tool), c.prompt);
  }
}

// A text part is written anew only if a field was removed from it. The first part loses its spaces
// because it is parsed and dumped again, while the second keeps its odd spacing and the third,
// which is no JSON, stays as it is.
TEST(McpCallRules, StrippedFieldsLeaveUntouchedTextsAsWritten) {
  OrderedJson result = content_of({text_part(R"({"keep": 1, "secret": {"token": "t", "id": 2}})"),
                                   text_part(R"({"keep" : "spaces stay"})"), text_part("secret.token is not JSON")});
  result["structuredContent"] = {{"secret", {{"token", "t"}, {"id", 2}}}, {"debug", true}};
  // A dotted path leads to a nested member and removes that member alone, so secret keeps its id.
  // A path that matches nothing, like missing.path, is no error.
  strip_mcp_response_fields(result, {"secret.token", "debug", "missing.path"});
  EXPECT_EQ(result.dump(),
            R"({"content":[{"type":"text","text":"{\"keep\":1,\"secret\":{\"id\":2}}"},)"
            R"({"type":"text","text":"{\"keep\" : \"spaces stay\"}"},)"
            R"({"type":"text","text":"secret.token is not JSON"}],"structuredContent":{"secret":{"id":2}}})");
}

// The raw answer is compared before it is shaped. This shows that redaction belongs to the call
// itself, so a card built from the same answer gets the redacted form too.
TEST(McpCalls, AnAnswerIsRedactedInEveryFormOfTheSessionCredential) {
  McpRig rig;
  rig.open();
  auto answer = rig.call("whoami");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->dump(), R"({"content":[{"type":"text","text":"token [redacted] b64 [redacted]"}]})");
  EXPECT_EQ(mcp_tool_output(*answer).text, shown("token [redacted] b64 [redacted]"));
  // Comparing the whole list also proves that the tool was called once and not retried.
  EXPECT_EQ(rig.calls_sent(), std::vector<std::string>{"whoami"});
}

TEST(McpCalls, TheAppRulesStripFieldsBeforeTheModelSeesThem) {
  McpRig rig;
  mcp::AppRules rules;
  // Must be set before rig.open, which takes the rules for the session.
  rules.strip_response_fields = {"internal.trace"};
  rig.open(false, rules);
  OrderedJson result = content_of({text_part(R"({"ok":true,"internal":{"trace":"x"}})")});
  result["structuredContent"] = {{"internal", {{"trace", "x"}, {"kept", 1}}}};
  // The echo tool sends back its "result" argument as its own result, which lets the test choose
  // exactly what the server answers.
  auto answer = rig.call("echo", {{"result", result}});
  ASSERT_TRUE(answer) << answer.error().message;
  // Stripping trace leaves internal behind as an empty object in the text part, since parents that
  // become empty are not removed. In the structured content its sibling kept survives.
  EXPECT_EQ(answer->dump(),
            R"({"content":[{"type":"text","text":"{\"ok\":true,\"internal\":{}}"}],"structuredContent":{"internal":{"kept":1}}})");
}

// Every case checks the refusal's wording and also that the server child recorded no call, since a
// correct message alone would not prove that the check ran before sending.
TEST(McpCalls, RefusalsSendNothing) {
  struct Case {
    std::string why;
    // True opens the session from a saved connection, whose policies then count. False opens it
    // from a server in mcp.json.
    bool saved;
    std::function<void(McpRig&, mcp::AppRules&)> set_up;
    std::string tool;
    OrderedJson args;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a tool the app blocks", false, [](McpRig&, mcp::AppRules& r) { r.blocked_tools = {"echo"}; }, "echo",
       OrderedJson::object(), std::string(kBlocked)},
      {"a tool the saved connection denies", true,
       [](McpRig& rig, mcp::AppRules&) { rig.connection.policies = {{"echo", "deny"}}; }, "echo",
       OrderedJson::object(), std::string(kBlocked)},
      {"the companion lost the server", false,
       [](McpRig& rig, mcp::AppRules&) {
         // The list now names just the saved connection. The session under test is the mcp.json
         // server, so the access check finds no entry for it.
         rig.companion.connector_ids = {"api:" + rig.connection.id};
         rig.save_companion();
       },
       "echo", OrderedJson::object(), "This companion no longer has access to the connector. No action was taken."},
      {"arguments that are no object", false, [](McpRig&, mcp::AppRules&) {}, "echo", OrderedJson::array({1}),
       "MCP tool arguments must be an object."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    McpRig rig;
    mcp::AppRules rules;
    // Runs before rig.open so that the changed rules, policies or companion are in place when the
    // session is made.
    c.set_up(rig, rules);
    rig.open(c.saved, rules);
    auto answer = rig.call(c.tool, c.args);
    // The streamed text is evaluated only when the assertion fails, that is when answer holds a
    // value, so the dereference is valid there.
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error().message, c.refusal);
    EXPECT_TRUE(rig.calls_sent().empty());
  }
}

// A saved connection asks unless a policy allows the tool, while an mcp.json server does not ask
// by default. Metering makes even the latter ask, and a mail-sending name asks in spite of an
// allow policy.
TEST(McpCalls, ThePersonApprovesWhatAPolicyMeterOrMailNameAsksFor) {
  struct Case {
    std::string why;
    bool saved;
    std::map<std::string, std::string> policies;
    bool metered;
    std::string tool;
    bool prompt;
  };
  const std::vector<Case> cases = {
      {"mcp.json's server, no policy", false, {}, false, "echo", false},
      {"a saved connection without a policy asks", true, {}, false, "echo", true},
      {"a saved connection's allow runs at once", true, {{"echo", "allow"}}, false, "echo", false},
      {"a metered app asks", false, {}, true, "echo", true},
      {"Send and Mail ask even when allowed", true, {{"SendMail", "allow"}}, false, "SendMail", true},
  };
  for (const auto& c : cases) {
    // Each answer gets a new rig, so no card or recorded call from the deny round can be mistaken
    // for one of the allow round.
    for (const std::string answer : {"deny", "allow"}) {
      SCOPED_TRACE(c.why + ", answered " + answer);
      McpRig rig;
      rig.connection.policies = c.policies;
      mcp::AppRules rules;
      rules.metered = c.metered;
      rig.open(c.saved, rules);
      // The call runs on while this thread goes on to answer the card. Waiting for the result here
      // instead would block, because the call itself waits for the person.
      auto pending = rig.start(c.tool);
      if (c.prompt) {
        const std::string id = rig.wait_for_card();
        // Without a card the call has probably ended early, so its own answer is put into the
        // failure message as the best hint of the cause.
        if (id.empty()) {
          auto early = pending.get();
          FAIL() << "no card; the call answered " << (early ? early->dump() : early.error().message);
        }
        EXPECT_EQ(rig.cards.list().back()["display"], "MCP " + rig.record.sessions[0].name + " / " + c.tool);
        // Checked while the card is still open: the request must not leave before the answer,
        // whatever that answer will be.
        EXPECT_TRUE(rig.calls_sent().empty());
        ASSERT_TRUE(rig.pending.resolve(id, approvals::PendingAnswer{answer, {}, approvals::AnswerKind::answer}));
      }
      auto result = pending.get();
      if (c.prompt && answer == "deny") {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, kDenied);
        EXPECT_TRUE(rig.calls_sent().empty());
      } else {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(rig.calls_sent(), std::vector<std::string>{c.tool});
      }
      // Nobody was asked, so the answer was never used and a second round would repeat the first.
      if (!c.prompt) break;
    }
  }
}

// Opens of one file of a folder from now on, as the kernel reports them.
class FileOpens {
 public:
  // The watch is on the folder, not the file, so events carry a file name and a file replaced by
  // renaming is still seen. Non-blocking mode lets take() stop once the queue is empty, and
  // close-on-exec keeps the descriptor out of child programs.
  FileOpens(const std::filesystem::path& dir, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    // EXPECT and not ASSERT, because ASSERT returns from the function in a way a constructor does
    // not allow.
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_OPEN), 0);
  }
  ~FileOpens() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  FileOpens(const FileOpens&) = delete;
  FileOpens& operator=(const FileOpens&) = delete;

  // The opens since the last reading.
  int take() {
    int seen = 0;
    // The kernel fills the buffer with inotify_event records that are read in place through a
    // cast, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // With nothing queued the non-blocking read returns -1, which is the normal way out of the
      // loop.
      if (n <= 0) return seen;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Events about the folder itself have no name and a len of 0. The match is exact, so a
        // neighbour such as connectors.db-wal would not be counted.
        if (event->len > 0 && name_ == event->name) ++seen;
        // Records vary in size: a fixed header, then len bytes of name including its NUL padding.
        // Stepping by the header alone would land inside the name and misread the next record.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  std::string name_;
};

TEST(McpCalls, WhatACallChecksIsReadOnceAndAgainOnlyAfterAPersonAnswered) {
  struct Case {
    std::string why;
    bool saved;
    std::map<std::string, std::string> policies;
    bool metered;
    bool prompt;
    std::string file;  // what the check reads for this kind of session
  };
  const std::vector<Case> cases = {
      {"mcp.json's server", false, {}, false, false, "mcp.json"},
      {"mcp.json's server of a metered app", false, {}, true, true, "mcp.json"},
      {"a saved connection's allowed tool", true, {{"echo", "allow"}}, false, false, "connectors.db"},
      {"a saved connection's tool that asks", true, {}, false, true, "connectors.db"},
  };
  // This makes the order of the cases matter: the unasked case of a file has to come before the
  // asked one, or the lookup below would yield 0.
  std::map<std::string, int> unasked;  // the opens of a call nobody was asked about, by file
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    McpRig rig;
    rig.connection.policies = c.policies;
    mcp::AppRules rules;
    rules.metered = c.metered;
    rig.open(c.saved, rules);
    // Created after rig.open, so what the setup reads is not counted as part of the call.
    FileOpens opens(rig.dirs.data(), c.file);
    auto pending = rig.start("echo");
    if (c.prompt) {
      const std::string id = rig.wait_for_card();
      ASSERT_FALSE(id.empty());
      ASSERT_TRUE(rig.pending.resolve(id, approvals::PendingAnswer{"allow", {}, approvals::AnswerKind::answer}));
    }
    auto answer = pending.get();
    ASSERT_TRUE(answer) << answer.error().message;
    // Read after the call has ended, so the checks made after the person's answer are included.
    const int read = opens.take();
    if (!c.prompt) {
      if (c.file == "mcp.json") {
        EXPECT_EQ(read, 1) << "one access check";
      }
      // Guards the comparison in the other branch, which would prove nothing if the count to be
      // doubled were 0.
      EXPECT_GT(read, 0);
      unasked[c.file] = read;
    } else {
      // For mcp.json this is 2 x 1 = 2 opens: one check before the card and one after the answer.
      EXPECT_EQ(read, 2 * unasked[c.file]) << "the checks once more after the answer";
    }
  }
}

TEST(McpCalls, ChangedToolPermissionsWhileTheCardWaitsEndTheCall) {
  McpRig rig;
  // Set before opening, as this endpoint is what makes the connection an integration account with
  // permissions kept per companion.
  rig.connection.endpoint = std::string(connectors::kNotionMcpEndpoint);
  rig.open(true);
  auto pending = rig.start("echo");
  const std::string id = rig.wait_for_card();
  ASSERT_FALSE(id.empty()) << "an integration account's tool without a rule asks";
  // The person saves the companion's rules for the account meanwhile.
  auto db = connectors::open_connectors_db();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(connectors::ensure_permissions_table(*db).ok());
  const std::string agent = connectors::companion_agent_id(rig.companion.id);
  // What is read here is handed back to the save below together with the new rules. In this test
  // the local name hides the shown() helper.
  auto shown = connectors::read_companion_permissions(*db, rig.connection, agent);
  ASSERT_TRUE(shown.ok()) << shown.error().message;
  // The new rule allows echo and the person allows the call too, yet it must end. The refusal
  // therefore rests on the permissions having changed, not on what they now say.
  ASSERT_TRUE(connectors::save_companion_permissions(*db, rig.connection, agent, *shown, {{"echo", "allow"}}).ok());
  // Answered after the save, so the check that follows the answer meets the changed permissions.
  ASSERT_TRUE(rig.pending.resolve(id, approvals::PendingAnswer{"allow", {}, approvals::AnswerKind::answer}));
  auto answer = pending.get();
  ASSERT_FALSE(answer) << answer->dump();
  EXPECT_EQ(answer.error().message,
            "This companion's tool permissions changed while the operation was pending. Start a new turn.");
  EXPECT_TRUE(rig.calls_sent().empty());
}

TEST(McpCalls, TheTimeLimitIsTheAppRuleHeldToThirtyAndThreeHundredSeconds) {
  struct Case {
    std::string why;
    std::optional<std::uint64_t> rule;
    std::chrono::seconds passed;
    bool times_out;
  };
  // Each time is set against the clamped limit, not the written rule: a rule of 10 allows 30
  // seconds, so 31 is too long, and a rule of 900 allows 300, so 31 passes and 301 does not.
  const std::vector<Case> cases = {
      {"31 s without a rule", std::nullopt, 31s, true},
      {"29 s without a rule", std::nullopt, 29s, false},
      {"31 s under a rule of 10", 10, 31s, true},
      {"31 s under a rule of 900", 900, 31s, false},
      {"301 s under a rule of 900", 900, 301s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    McpRig rig;
    JumpingClock clock;
    // The jump is in milliseconds, so 31 s becomes 31,000. Minutes of waiting are tested this way
    // while the server really takes 400 ms.
    clock.jump = static_cast<std::uint64_t>(std::chrono::milliseconds(c.passed).count());
    // Injected before rig.open, so the session and its call use the jumping clock from the start.
    rig.services.clock = clock.clock();
    mcp::AppRules rules;
    rules.tool_timeout_seconds = c.rule;
    rig.open(false, rules);
    // The server answers after a short real while; the clock says `passed` went by.
    auto answer = rig.call("slow", {{"ms", 400}});
    if (c.times_out) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, "MCP tool call timed out.");
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(mcp_tool_output(*answer).text, shown("slow done"));
    }
  }
}

TEST(McpCalls, AFailedRequestNamesNoDiagnostics) {
  McpRig rig;
  rig.open();
  auto answer = rig.call("broken");
  ASSERT_FALSE(answer);
  // The whole message is compared, so any part of the server's own error text slipping into it
  // would fail the test.
  EXPECT_EQ(answer.error().message, "MCP tool call failed. Credentials were omitted from diagnostics.");
}

std::string sha256_of(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The format applies to each byte, and the zero padding keeps 0x0a as "0a", so 32 bytes always
  // give 64 characters. sizeof works as the end because digest is an array here, not a pointer.
  return fmt::format("{:02x}", fmt::join(digest, digest + sizeof digest, ""));
}

// Shaping is a separate step after the call: the text is the same as for a plain tool, and the
// card comes beside it.
TEST(McpCalls, AToolWithAnInterfaceBringsItsCardAndTheSameText) {
  McpRig rig;
  rig.open();
  const OrderedJson args = {{"q", "x"}};
  auto answer = rig.call("show_ui", args);
  ASSERT_TRUE(answer) << answer.error().message;
  auto shaped = rig.run(shape_mcp_result(rig.services, rig.record, ToolRoute{0, "show_ui"}, args, *answer));
  EXPECT_EQ(shaped.result.text, shown("called show_ui"));
  ASSERT_TRUE(shaped.card.has_value());
  // Being const, the reference cannot add a missing key on lookup, which would spoil the key list
  // compared below.
  const OrderedJson& card = *shaped.card;
  // The id differs from run to run, so its length is checked and not its value.
  EXPECT_EQ(card["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(card["companionId"], rig.companion.id);
  EXPECT_EQ(card["connector"], "mcp:calls");
  EXPECT_EQ(card["serverName"], "calls");
  EXPECT_EQ(card["toolName"], "show_ui");
  EXPECT_EQ(card["resourceUri"], "ui://calls/app");
  EXPECT_EQ(card["documentSha256"], sha256_of("<p>calls app</p>"));
  EXPECT_EQ(card["toolInput"], args);
  // The card keeps the complete result of the call, not the bounded text the model reads.
  EXPECT_EQ(card["toolResult"], *answer);
  std::vector<std::string> keys;
  for (const auto& [key, value] : card.items()) keys.push_back(key);
  // Fixes both the set of keys and their order, so an added, lost or moved key fails. For csp,
  // permissions, prefersBorder and at this is the sole check.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "companionId", "connector", "serverName", "toolName", "resourceUri",
                                            "documentSha256", "csp", "permissions", "prefersBorder", "toolInput",
                                            "toolResult", "at"}));
  // The card names the document by its hash alone. The page itself is stored under that hash,
  // which is how the two are matched.
  EXPECT_TRUE(std::filesystem::exists(rig.dirs.data() / "mcp-apps" / (sha256_of("<p>calls app</p>") + ".html")));

  OrderedJson failed = *answer;
  // Everything but this flag equals the call that brought a card, so the flag alone must be what
  // withholds it.
  failed["isError"] = true;
  auto without = rig.run(shape_mcp_result(rig.services, rig.record, ToolRoute{0, "show_ui"}, args, failed));
  EXPECT_FALSE(without.card.has_value()) << "a failed call has no interface";
}

}  // namespace
}  // namespace qv::connector_calls
