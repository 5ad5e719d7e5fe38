// Tool calls from MCP App frames: the checks of the request before any session opens, the
// interface session cache (shared for 120 seconds by an injected clock, one opening per
// companion and connection at a time, a failed call dropping only the session it used), and
// calls through a real MCP server child: app-only tools reachable, unknown ones refused,
// failures reopening the session.
#include "app/connector_calls/app_tool_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/async/stop_signal.h"
#include "tests/connector_calls/mcp_rig.h"
#include "tests/support/fake_time.h"

namespace qv::connector_calls {
namespace {

using namespace std::chrono_literals;
using test::McpRig;

const std::string kCompanion = "mira";
const std::string kServer = "mcp:calls";

// Sessions that open at once, each a record of its own; the count says how many opened.
struct CountingOpener {
  // The count is shared with the openers handed out, so they need not refer back to this object
  // and stay valid when copied or moved into the cache.
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  InterfaceSessionCache::Opener opener() const {
    return [opened = opened]() -> Task<Result<InterfaceSession>> {
      opened->fetch_add(1);
      // A new record each time, so comparing two session pointers tells whether they came from the
      // same opening.
      co_return InterfaceSession(std::make_shared<connectors::TurnConnectors>());
    };
  }
};

// Interface sessions whose openings the test gives by hand.
struct HandOpener final : InterfaceSessionOpener {
  // Set by the rig that owns this object. If it is a coroutine lambda, its captures live inside
  // this function object, so the object has to outlive the openings that are still running.
  std::function<Task<Result<InterfaceSession>>(std::string companion_id, std::string connector)> opening;
  Task<Result<InterfaceSession>> open(std::string companion_id, std::string connector) const override {
    return opening(std::move(companion_id), std::move(connector));
  }
};

// The cache with a clock the test moves by hand. The clock is declared before the cache because
// the cache is built from it.
struct CacheRig {
  AsyncRuntime runtime{2, 1};
  qv::test::FakeTime time;
  InterfaceSessionCache cache{time};

  // Starts a request and returns at once, so a test can keep several of them open together.
  // share() below is the blocking form.
  std::future<Result<InterfaceSession>> start(const std::string& companion, const std::string& connector,
                                              InterfaceSessionCache::Opener open) {
    return asio::co_spawn(runtime.executor(), cache.share_or_open(companion, connector, std::move(open)),
                          asio::use_future);
  }
  InterfaceSession share(const std::string& companion, const std::string& connector,
                         InterfaceSessionCache::Opener open) {
    auto got = start(companion, connector, std::move(open)).get();
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. A failed
    // opening gives a null session, which the caller's comparison then sees.
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : nullptr;
  }
};

// The age of a session counts from its opening, and using it does not extend it. Companion and
// connection together form the key.
TEST(InterfaceSessions, ASessionIsSharedForUpTo120SecondsFromItsOpening) {
  CacheRig rig;
  CountingOpener counting;
  const InterfaceSession first = rig.share(kCompanion, kServer, counting.opener());
  // One millisecond below the limit the session is still shared. The later step of 1 ms makes it
  // exactly 120,000 ms, and that is already too old.
  rig.time.advance(119'999ms);
  EXPECT_EQ(rig.share(kCompanion, kServer, counting.opener()), first);
  EXPECT_EQ(counting.opened->load(), 1) << "used again, not renewed";
  EXPECT_NE(rig.share("other", kServer, counting.opener()), first) << "another companion has its own";
  EXPECT_NE(rig.share(kCompanion, "mcp:other", counting.opener()), first) << "another connection has its own";
  // One opening for the first key and one each for the other companion and the other connection.
  EXPECT_EQ(counting.opened->load(), 3);
  rig.time.advance(1ms);
  const InterfaceSession second = rig.share(kCompanion, kServer, counting.opener());
  EXPECT_NE(second, first) << "120 seconds after the opening it opens again";
  EXPECT_EQ(counting.opened->load(), 4);
}

// Forgetting takes the session itself and not just its key. Without that, a late failure on an
// expired session would throw out the newer one that other calls are using.
TEST(InterfaceSessions, AFailedCallDropsOnlyTheSessionItUsed) {
  CacheRig rig;
  CountingOpener counting;
  const InterfaceSession old = rig.share(kCompanion, kServer, counting.opener());
  rig.time.advance(121'000ms);
  // A call that took `old` before it expired fails after a newer session took its place.
  const InterfaceSession fresh = rig.share(kCompanion, kServer, counting.opener());
  ASSERT_NE(fresh, old);
  // The key matches but the session is not the stored one, so nothing is dropped and the next
  // request still gets the fresh session.
  rig.cache.forget(kCompanion, kServer, old);
  EXPECT_EQ(rig.share(kCompanion, kServer, counting.opener()), fresh);
  EXPECT_EQ(counting.opened->load(), 2);
  rig.cache.forget(kCompanion, kServer, fresh);
  EXPECT_NE(rig.share(kCompanion, kServer, counting.opener()), fresh);
  EXPECT_EQ(counting.opened->load(), 3);
}

// Requests for the same key wait for one opening, and requests for other keys pass it by. A single
// lock around the whole cache would fail the first check below.
TEST(InterfaceSessions, ASlowOpeningHoldsUpOnlyItsOwnCompanionAndConnection) {
  CacheRig rig;
  auto release = std::make_shared<StopSignal>();
  auto slow_opened = std::make_shared<std::atomic<int>>(0);
  // The opening reports that it has begun and then stays open until the test gives the signal.
  InterfaceSessionCache::Opener slow = [release, slow_opened]() -> Task<Result<InterfaceSession>> {
    slow_opened->fetch_add(1);
    co_await release->wait();
    co_return InterfaceSession(std::make_shared<connectors::TurnConnectors>());
  };
  // The loop after this line waits until the first opening has really begun, so the second request
  // is sure to meet one in progress.
  auto first = rig.start(kCompanion, kServer, slow);
  while (slow_opened->load() == 0) std::this_thread::yield();
  auto same_key = rig.start(kCompanion, kServer, slow);

  CountingOpener counting;
  auto other = rig.start(kCompanion, "mcp:other", counting.opener());
  // The 20 seconds are a bound for a hang. A working cache answers as soon as the quick opener has
  // run.
  ASSERT_EQ(other.wait_for(20s), std::future_status::ready) << "another connection waited behind a slow one";
  EXPECT_TRUE(other.get());
  // A wait of zero seconds is a mere look: the future must not be ready, because the opening it
  // depends on has not been released.
  EXPECT_EQ(same_key.wait_for(0s), std::future_status::timeout) << "the same key waits for the opening";

  release->request();
  auto a = first.get();
  auto b = same_key.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b) << "the waiting call shares what the opening gave";
  EXPECT_EQ(slow_opened->load(), 1);
}

// A failure is handed to the caller and not kept. The clock does not move between the two
// requests, so the second one succeeds without an expiry to help it.
TEST(InterfaceSessions, AFailedOpeningIsTriedAgainByTheNextCaller) {
  CacheRig rig;
  auto tries = std::make_shared<std::atomic<int>>(0);
  InterfaceSessionCache::Opener flaky = [tries]() -> Task<Result<InterfaceSession>> {
    // fetch_add returns the value before the addition, so the first call sees 0 and fails, and the
    // next sees 1 and succeeds.
    if (tries->fetch_add(1) == 0) co_return fail("The connector is not connected. Check it in Settings, Apps.");
    co_return InterfaceSession(std::make_shared<connectors::TurnConnectors>());
  };
  auto failed = rig.start(kCompanion, kServer, flaky).get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The connector is not connected. Check it in Settings, Apps.");
  EXPECT_TRUE(rig.start(kCompanion, kServer, flaky).get());
  EXPECT_EQ(tries->load(), 2);
}

// The command with an opener that records what reached it and opens nothing.
struct CheckRig {
  AsyncRuntime runtime{2, 1};
  ConnectorCallServices calls;
  InterfaceSessionCache cache;
  std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();
  HandOpener opener;
  AppToolCallServices services;
  CheckRig() {
    services.calls = &calls;
    services.cache = &cache;
    services.sessions = &opener;
    opener.opening = [opened = opened](std::string companion, std::string connector) -> Task<Result<InterfaceSession>> {
      opened->push_back(companion + " " + connector);
      // The failure is deliberate and doubles as a marker: a request that gets this text has
      // passed the checks and reached the opening.
      co_return fail("no session in this test");
    };
  }
  Result<OrderedJson> call(std::string window, ToolCallRequest request) {
    return asio::co_spawn(runtime.executor(), mcp_app_call_tool(services, std::move(window), std::move(request)),
                          asio::use_future)
        .get();
  }
};

// Cases at the edges of each check. Where a check refuses, the opener must not have been called;
// where all pass, it must have been called once.
TEST(AppToolCalls, RequestsAreCheckedBeforeAnySessionOpens) {
  struct Case {
    std::string why;
    std::string window;
    ToolCallRequest request;
    std::string answer;  // "no session in this test": every check passed
  };
  const std::string passed = "no session in this test";
  const std::string invalid = "Invalid interface tool call.";
  const std::string arguments = "Interface tool arguments must be an object under 64 KB.";
  auto request = [](std::string connector, std::string tool, OrderedJson args = nullptr) {
    return ToolCallRequest{kCompanion, std::move(connector), std::move(tool), std::move(args)};
  };
  // {"a":"…"} of exactly 65,536 bytes, and one byte more.
  const OrderedJson exact = {{"a", std::string(65'536 - 8, 'x')}};
  const OrderedJson over = {{"a", std::string(65'536 - 7, 'x')}};
  // An api identifier needs 32 characters after its prefix and may be in capitals, a tool's name
  // may have up to 500 bytes, and absent arguments (null) are accepted although an array or a text
  // is not.
  const std::vector<Case> cases = {
      {"the settings window", "settings", request(kServer, "echo"), "Only a chat can run a connector's interface."},
      {"the transcript window", "transcript", request(kServer, "echo"), "Only a chat can run a connector's interface."},
      {"the island", "island", request(kServer, "echo"), passed},
      {"a saved connection's identifier", "workspace", request("api:" + std::string(32, 'A'), "echo"), passed},
      {"a short api identifier", "workspace", request("api:" + std::string(31, 'a'), "echo"), invalid},
      {"an empty server name", "workspace", request("mcp:", "echo"), invalid},
      {"a server name with a space", "workspace", request("mcp:a b", "echo"), invalid},
      {"an empty tool", "workspace", request(kServer, ""), invalid},
      {"a tool of 500 bytes", "workspace", request(kServer, std::string(500, 't')), passed},
      {"a tool of 501 bytes", "workspace", request(kServer, std::string(501, 't')), invalid},
      {"arguments as an array", "workspace", request(kServer, "echo", OrderedJson::array()), arguments},
      {"arguments as a text", "workspace", request(kServer, "echo", "x"), arguments},
      {"arguments of 65,536 bytes", "workspace", request(kServer, "echo", exact), passed},
      {"arguments of 65,537 bytes", "workspace", request(kServer, "echo", over), arguments},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CheckRig rig;
    auto answer = rig.call(c.window, c.request);
    // Even a request that passes ends in an error here, because the opener gives no session. The
    // message tells the two apart.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.answer);
    EXPECT_EQ(rig.opened->size(), c.answer == passed ? 1u : 0u);
  }
}

// Reading the record is a step before the checks above. It looks for the three required texts and
// their types, passes over unknown keys and does not judge the values.
TEST(AppToolCalls, TheRequestRecordNamesWhatIsMissing) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {R"({"companionId":"m","connector":"mcp:a","tool":"t"})", ""},
      {R"({"companionId":"m","connector":"mcp:a","tool":"t","arguments":{"b":1,"a":2},"extra":true})", ""},
      {R"({"companionId":"m","connector":"mcp:a"})", "missing field `tool`"},
      {R"({"connector":"mcp:a","tool":"t"})", "missing field `companionId`"},
      {R"({"companionId":"m","connector":7,"tool":"t"})", "invalid type for `connector`: expected a string"},
      {R"([])", "invalid type: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_tool_call_request(OrderedJson::parse(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->tool, "t");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.error);
    }
  }
  auto ordered = read_tool_call_request(
      OrderedJson::parse(R"({"companionId":"m","connector":"mcp:a","tool":"t","arguments":{"b":1,"a":2}})"));
  ASSERT_TRUE(ordered);
  // "b" comes before "a" in the input, so sorted keys would show in this comparison.
  EXPECT_EQ(ordered->arguments.dump(), R"({"b":1,"a":2})") << "the frame's key order is kept";
}

// The command against the real server child: each opening connects anew and routes the
// server's tools as a turn would (app-only tools included).
struct ServedRig {
  McpRig rig;
  InterfaceSessionCache cache;
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  HandOpener opener;
  AppToolCallServices services;
  ServedRig() {
    services.calls = &rig.services;
    services.cache = &cache;
    services.sessions = &opener;
    // The opener captures the rig itself, so a ServedRig must stay where it was built. It makes no
    // access check of its own, which leaves that to the call path under test.
    opener.opening = [this](std::string companion, std::string) -> Task<Result<InterfaceSession>> {
      opened->fetch_add(1);
      auto record = std::make_shared<connectors::TurnConnectors>();
      record->companion_id = companion;
      record->sessions.push_back(rig.connect());
      // Index 0 in each route points at the session pushed just before. The server also has
      // "whoami", but it gets no route here, so the interface must not reach it.
      for (const std::string tool : {"echo", "broken", "app_only"})
        record->routes["mcp_calls_" + tool] = connectors::ToolRoute{0, tool};
      co_return InterfaceSession(std::move(record));
    };
  }
  Result<OrderedJson> call(std::string tool, OrderedJson args = nullptr) {
    ToolCallRequest request{rig.companion.id, kServer, std::move(tool), std::move(args)};
    return rig.run(mcp_app_call_tool(services, "workspace", std::move(request)));
  }
};

TEST(AppToolCalls, AnInterfaceRunsItsServersToolsThroughTheCompanionsCallPath) {
  ServedRig served;
  auto echoed = served.call("echo");
  ASSERT_TRUE(echoed) << echoed.error().message;
  EXPECT_EQ(echoed->dump(), R"({"content":[{"type":"text","text":"{}"}]})") << "no arguments reach it as {}";

  auto app_only = served.call("app_only", {{"x", 1}});
  ASSERT_TRUE(app_only) << app_only.error().message;
  EXPECT_EQ(app_only->dump(), R"({"content":[{"type":"text","text":"called app_only"}]})");
  EXPECT_EQ(served.opened->load(), 1) << "calls in a row share one session";

  // "whoami" exists on the server but is not among the routes. The refusal drops the session as
  // well, so that a new opening can pick up a changed tool list.
  auto unknown = served.call("whoami");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "This tool is not available to the interface.");
  ASSERT_TRUE(served.call("echo"));
  EXPECT_EQ(served.opened->load(), 2) << "a refused tool drops the session";

  auto broken = served.call("broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "MCP tool call failed. Credentials were omitted from diagnostics.");
  ASSERT_TRUE(served.call("echo"));
  EXPECT_EQ(served.opened->load(), 3) << "a protocol error drops the session";
  // "whoami" is missing from the list because it was refused before anything was sent, while
  // "broken" is there because it failed at the server.
  EXPECT_EQ(served.rig.calls_sent(), (std::vector<std::string>{"echo", "app_only", "echo", "broken", "echo"}));

  // Access is taken away while a session opened moments before is still in the cache. The refusal
  // shows that the right is checked on the call itself and not just when a session is opened.
  served.rig.companion.mcp_tools = false;
  served.rig.save_companion();
  auto revoked = served.call("echo");
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message, "This companion no longer has access to the connector. No action was taken.");
}

}  // namespace
}  // namespace qv::connector_calls
