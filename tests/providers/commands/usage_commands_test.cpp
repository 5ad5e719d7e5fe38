// The usage commands over usage.db in a temporary data folder, called through the command
// registry as a window would call them.
#include <gtest/gtest.h>

#include <future>

#include "app/async/runtime.h"
#include "app/core/files.h"
#include "app/ipc/commands.h"
#include "app/ipc/state.h"
#include "app/providers/commands/usage_commands.h"
#include "app/providers/usage.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::providers::commands {
namespace {

using namespace std::chrono_literals;

// Sends usage commands through the real registry and dispatcher and compares the answers as
// literal JSON text. Receipts are written straight to the store and limits through the commands,
// so the tests cover both the write path and what the overview, receipt and limits commands read
// back. The fixture points the home folder and the time zone at fixed values, registers the
// commands and passes its state, sink and runtime to each dispatch by address, so these must
// outlive any command still running.
class UsageCommands : public ::testing::Test {
 protected:
  // The C library caches the time zone, so it is told to read TZ again once the variable is set.
  // With UTC the start of the month doesn't depend on the machine.
  UsageCommands() : home_env("HOME", home.path().string()), tz("TZ", "UTC"), runtime(1, 1) {
    tzset();
    register_usage_commands(registry);
    context = ipc::DispatchContext{&state, &sink, &runtime};
  }
  ~UsageCommands() override {
    // Stopping the runtime comes first, while the state and the sink that running commands refer
    // to still exist.
    runtime.stop();
    tzset();
  }

  // The answer as the wire carries it: {"ok": value} or {"error": text}.
  OrderedJson call(const std::string& name, Json body, const std::string& window = "settings") {
    // The promise is shared with the responder, so an answer that comes after the time limit still
    // finds a live promise to fill.
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto future = promise->get_future();
    ipc::Invocation inv;
    inv.command = name;
    inv.body = std::move(body);
    inv.window = window;
    inv.respond = ipc::Responder([promise](ipc::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(dispatch(registry, std::move(inv), context)) << name;
    OrderedJson out = OrderedJson::object();
    // A command that does not answer within ten seconds becomes an ordinary error value, so the
    // test fails on its comparison instead of hanging.
    if (future.wait_for(10s) != std::future_status::ready) {
      out["error"] = "no answer";
      return out;
    }
    auto answer = future.get();
    if (!answer.ok()) out["error"] = answer.error().message;
    else out["ok"] = OrderedJson::parse(answer->dump());
    return out;
  }

  // Stores one round with a fixed output of 1, so a call with 5000 tokens shows as 5001 in the
  // overview's total.
  void record(std::string run, std::string companion, std::uint64_t tokens, std::uint64_t at) {
    TokenUsage u;
    u.run_id = std::move(run);
    u.companion = std::move(companion);
    // Copies from the record's own field, because the parameter was moved from on the line before.
    u.thread = u.companion;
    u.provider = "openai";
    u.model = "gpt-5.5";
    u.input = tokens;
    u.output = 1;
    u.rounds = 1;
    u.at = at;
    store.record_reply_receipt(u);
  }

  std::string limits_text(const std::string& companion) { return call("usage_limits", {{"companion", companion}}).dump(); }

  // Members are built in this order, and the home folder must exist before the variable that takes
  // its path. On the way out the variables go before the folders.
  test::TempAppDirs dirs;
  test::TempDir home;
  test::ScopedEnv home_env;
  test::ScopedEnv tz;
  test::RecordingSink sink;
  AsyncRuntime runtime;
  ipc::StateRegistry state;
  ipc::DispatchContext context;
  ipc::CommandRegistry registry;
  UsageStore store;
};

TEST_F(UsageCommands, ReceiptOfARunOrNull) {
  // An unknown run is not an error; the answer is a null value.
  EXPECT_EQ(call("usage_receipt", {{"runId", "never"}}, "island").dump(), R"({"ok":null})");
  record("run-1", "quon", 40, 1'900'000'000);
  // The sums checked below are 40 + 2 = 42 input tokens, 1 + 1 = 2 output tokens and 2 rounds.
  record("run-1", "quon", 2, 1'900'000'000);  // a second round of the same run adds up
  const OrderedJson got = call("usage_receipt", {{"runId", "run-1"}}, "island");
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  const std::string text = got["ok"].dump();
  // The text is checked from both ends, which leaves out only the duration, a value the test
  // doesn't set.
  EXPECT_TRUE(text.starts_with(R"({"runId":"run-1","companion":"quon","provider":"openai","model":"gpt-5.5",)"
                               R"("tokens":{"input":42,"cacheRead":0,"cacheWrite":0,"output":2},"rounds":2,"durationMs":)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"fallback":false,"cut":false,"at":1900000000})")) << text;
}

TEST_F(UsageCommands, OverviewListsTheMonthThenLimitsWithoutUsage) {
  const std::uint64_t now = now_unix_secs();
  // One minute before the start of the month is certain to fall in the previous one.
  const std::uint64_t before = month_start_secs() - 60;
  record("a1", "ada", 1000, now);
  record("a2", "ada", 999, now);
  record("b1", "bo", 5000, now);
  record("old", "gone", 7000, before);  // last month only, no limit: not listed
  ASSERT_EQ(call("set_usage_limits", {{"companion", "cy"}, {"limits", {{"monthlyTokens", 10000}}}}).dump(), R"({"ok":null})");
  ASSERT_EQ(call("set_usage_limits", {{"companion", "ada"}, {"limits", {{"monthlyTokens", 50000}, {"replyPct", 20}}}}).dump(),
            R"({"ok":null})");
  {
    // The inner block closes this database handle before the overview opens its own.
    auto db = open_usage_db();
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->run("INSERT INTO windows (source, five_hour_pct, five_hour_resets, seven_day_pct, seven_day_resets, at) "
                        "VALUES ('claude', 12.5, 1900000000, NULL, NULL, 1899999000)"));
  }
  auto overview = usage_overview();
  ASSERT_TRUE(overview) << overview.error().message;
  // Companions are ordered by tokens used: bo with 5001, ada with 1000 + 999 + 2 = 2001, then cy,
  // who is listed only for having a limit. The reply share is 10 for bo, who has no stored limits,
  // but 1 for cy, whose saved limits left it out.
  EXPECT_EQ(overview->dump(),
            R"({"month":[)"
            R"({"companion":"bo","tokens":5001,"replies":1,"limits":{"monthlyTokens":0,"replyPct":10,"fallbackProvider":"","fallbackModel":""}},)"
            R"({"companion":"ada","tokens":2001,"replies":2,"limits":{"monthlyTokens":50000,"replyPct":20,"fallbackProvider":"","fallbackModel":""}},)"
            R"({"companion":"cy","tokens":0,"replies":0,"limits":{"monthlyTokens":10000,"replyPct":1,"fallbackProvider":"","fallbackModel":""}}],)"
            R"("windows":[{"source":"claude","fiveHourPct":12.5,"fiveHourResets":1900000000,"sevenDayPct":null,"sevenDayResets":null,"at":1899999000}],)"
            R"("statuslineInstalled":false})");
  EXPECT_TRUE(call("usage_overview", Json::object(), "island").contains("ok"));
}

TEST_F(UsageCommands, StatuslineIsOursOnlyWithOurCommand) {
  struct Case {
    const char* name;
    // No value means that the file is absent, which differs from a file with unusable content;
    // both must read as not installed.
    std::optional<std::string> file;
    bool installed;
  };
  const std::vector<Case> cases = {
      {"no settings file", std::nullopt, false},
      {"no status line", R"({"hooks":{}})", false},
      {"another program's status line", R"({"statusLine":{"type":"command","command":"ccline statusline"}})", false},
      {"our hook without the statusline argument", R"({"statusLine":{"command":"/x/bin/quonvelli-hook"}})", false},
      {"not JSON", "{statusLine", false},
      {"our status line", R"({"statusLine":{"type":"command","command":"/x/bin/quonvelli-hook statusline"}})", true},
      {"our status line behind a byte-order mark",
       "\xEF\xBB\xBF" R"({"statusLine":{"command":"'/x/bin/quonvelli-hook' statusline"}})", true},
  };
  // Lies under the temporary home folder that the fixture put in HOME, so the user's own settings
  // are not touched.
  const auto path = home.path() / ".claude" / "settings.json";
  for (const auto& c : cases) {
    // Clears the previous row's file, since the row without one would otherwise read it. Removing
    // a file that isn't there does no harm.
    std::filesystem::remove(path);
    std::filesystem::create_directories(path.parent_path());
    if (c.file) {
      ASSERT_TRUE(write_file_atomic(path, *c.file)) << c.name;
    }
    EXPECT_EQ(statusline_installed(), c.installed) << c.name;
    auto overview = usage_overview();
    ASSERT_TRUE(overview) << c.name;
    EXPECT_EQ((*overview)["statuslineInstalled"], c.installed) << c.name;
  }
}

TEST_F(UsageCommands, SetLimitsChecksWindowFallbackAndRanges) {
  struct Case {
    const char* name;
    std::string window;
    Json limits;
    std::string answer;  // the wire answer
    std::string stored;  // usage_limits afterwards
  };
  // What is read for a companion with nothing stored. The refused rows expect it, which shows that
  // a refusal writes nothing. A saved record without a share reads 1 instead of 10, because the
  // share is held between 1 and 100: 0 becomes 1 and 250 becomes 100.
  const std::string defaults = R"({"ok":{"monthlyTokens":0,"replyPct":10,"fallbackProvider":"","fallbackModel":""}})";
  const std::vector<Case> cases = {
      {"from the island", "island", {{"monthlyTokens", 5}}, R"({"error":"Only Settings or the Workspace can change limits."})",
       defaults},
      {"from the transcript", "transcript", {{"monthlyTokens", 5}},
       R"({"error":"Only Settings or the Workspace can change limits."})", defaults},
      {"provider without a model", "settings", {{"fallbackProvider", "openai"}},
       R"({"error":"Choose both a provider and a model for the fallback, or neither."})", defaults},
      {"provider with a blank model", "settings", {{"fallbackProvider", "openai"}, {"fallbackModel", "  "}},
       R"({"error":"Choose both a provider and a model for the fallback, or neither."})", defaults},
      {"model without a provider", "workspace", {{"fallbackModel", "gpt-5.5"}},
       R"({"error":"Choose both a provider and a model for the fallback, or neither."})", defaults},
      {"neither, share left out", "settings", Json::object(), R"({"ok":null})",
       R"({"ok":{"monthlyTokens":0,"replyPct":1,"fallbackProvider":"","fallbackModel":""}})"},
      {"share above 100", "workspace", {{"monthlyTokens", 1000}, {"replyPct", 250}}, R"({"ok":null})",
       R"({"ok":{"monthlyTokens":1000,"replyPct":100,"fallbackProvider":"","fallbackModel":""}})"},
      {"share 0", "settings", {{"monthlyTokens", 1000}, {"replyPct", 0}}, R"({"ok":null})",
       R"({"ok":{"monthlyTokens":1000,"replyPct":1,"fallbackProvider":"","fallbackModel":""}})"},
      {"the largest monthly limit", "settings", {{"monthlyTokens", UINT64_MAX}, {"replyPct", 15}}, R"({"ok":null})",
       R"({"ok":{"monthlyTokens":9223372036854775807,"replyPct":15,"fallbackProvider":"","fallbackModel":""}})"},
      {"a fallback, model trimmed, unknown keys ignored", "settings",
       {{"monthlyTokens", 7}, {"replyPct", 30}, {"fallbackProvider", " openai"}, {"fallbackModel", " gpt-5.5 "}, {"x", 1}},
       R"({"ok":null})",
       R"({"ok":{"monthlyTokens":7,"replyPct":30,"fallbackProvider":" openai","fallbackModel":"gpt-5.5"}})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh companion for each row keeps one row's stored limits from showing up in the next.
    const std::string companion = "c" + std::to_string(++n);
    EXPECT_EQ(call("set_usage_limits", {{"companion", companion}, {"limits", c.limits}}, c.window).dump(), c.answer)
        << c.name;
    EXPECT_EQ(limits_text(companion), c.stored) << c.name;
  }
  // A second save replaces the first.
  ASSERT_EQ(call("set_usage_limits", {{"companion", "c1"}, {"limits", {{"monthlyTokens", 9}}}}).dump(), R"({"ok":null})");
  // The save carries only a share, and the monthly limit falls from 9 back to 0: the record is
  // replaced as a whole, not merged key by key.
  ASSERT_EQ(call("set_usage_limits", {{"companion", "c1"}, {"limits", {{"replyPct", 50}}}}).dump(), R"({"ok":null})");
  EXPECT_EQ(limits_text("c1"), R"({"ok":{"monthlyTokens":0,"replyPct":50,"fallbackProvider":"","fallbackModel":""}})");
  // What the store holds is what the turn reads.
  auto read = store.companion_limits("c1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->reply_pct, 50u);
}

TEST_F(UsageCommands, SetLimitsRefusesAKeyGivenTwice) {
  struct Case {
    std::string name;
    std::string limits;  // as the request's text gives them
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"the same value twice", R"({"replyPct":20,"replyPct":20})",
       R"({"error":"The argument \"limits\" of command \"set_usage_limits\" is invalid: duplicate field `replyPct`."})"},
      {"the first repeat is named", R"({"monthlyTokens":1,"fallbackModel":"a","fallbackModel":"b","monthlyTokens":2})",
       R"({"error":"The argument \"limits\" of command \"set_usage_limits\" is invalid: duplicate field `fallbackModel`."})"},
      {"a repeat inside an unknown key's value is not the record's", R"({"x":{"a":1,"a":2},"monthlyTokens":3})",
       R"({"ok":null})"},
      {"a repeat beside the record is not the record's", R"({"monthlyTokens":4})", R"({"ok":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the request as text, because a parsed object holds one value per key and the repeat
    // would be lost. The "extra" part repeats a key outside the arguments to show that only the
    // limits record itself is checked.
    const std::string source = R"({"id":1,"cmd":"set_usage_limits","args":{"companion":"dup","limits":)" + c.limits +
                               R"(},"extra":{"limits":{"replyPct":1,"replyPct":2}}})";
    auto promise = std::make_shared<std::promise<ipc::Answer>>();
    auto future = promise->get_future();
    ipc::Invocation inv;
    inv.command = "set_usage_limits";
    inv.body = Json::parse(source)["args"];
    // The raw text travels beside the parsed body; the shared call helper doesn't set it, so the
    // invocation is put together by hand here.
    inv.source = source;
    inv.window = "settings";
    inv.respond = ipc::Responder([promise](ipc::Answer a) { promise->set_value(std::move(a)); });
    ASSERT_TRUE(dispatch(registry, std::move(inv), context));
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto answer = future.get();
    OrderedJson out = OrderedJson::object();
    if (!answer.ok()) out["error"] = answer.error().message;
    else out["ok"] = OrderedJson::parse(answer->dump());
    EXPECT_EQ(out.dump(), c.answer);
  }
}

TEST_F(UsageCommands, SetLimitsRefusesValuesOfTheWrongType) {
  // Covers a negative number, text for a number, a share beyond 32 bits (5,000,000,000 against a
  // maximum of 4,294,967,295), a number for text and a fraction. These are refused, unlike 250,
  // which has the right type and is merely limited.
  const std::vector<Json> bad = {{{"monthlyTokens", -1}}, {{"replyPct", "10"}}, {{"replyPct", 5'000'000'000LL}},
                                 {{"fallbackModel", 3}},  {{"monthlyTokens", 1.5}}};
  for (const auto& limits : bad) {
    const OrderedJson answer = call("set_usage_limits", {{"companion", "x"}, {"limits", limits}});
    ASSERT_TRUE(answer.contains("error")) << limits.dump();
    // Only the first 30 characters are compared, so the wording of each type error stays free.
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(ipc::invalid_argument_error("set_usage_limits", "limits", "")
                                                                  .substr(0, 30)))
        << answer.dump();
  }
  // The rows share one companion, so a single read at the end shows that none of them stored
  // anything.
  EXPECT_EQ(limits_text("x"), R"({"ok":{"monthlyTokens":0,"replyPct":10,"fallbackProvider":"","fallbackModel":""}})");
}

}  // namespace
}  // namespace qv::providers::commands
