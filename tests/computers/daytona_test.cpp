// A companion's Daytona computer against a loopback HTTPS Daytona: the client's key and
// refusal sentences, the sandbox lookup, the start-up, the desktop queries and actions, the
// action path of the running program's `Computers` and the pause.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/computers/commands.h"
#include "app/computers/daytona.h"
#include "app/computers/pause.h"
#include "app/computers/store.h"
#include "app/platform/sha256.h"
#include "tests/computers/computer_fixture.h"
#include "tests/support/daytona_peer.h"

namespace qv::computers {
namespace {

using namespace std::chrono_literals;
using test::ComputerFixture;
using test::kCompanion;
using qv::test::DaytonaPeer;
using qv::test::RawReply;
using qv::test::RawRequest;
using Lines = std::vector<std::string>;

// An owned string, for the calls that take a `std::string`; `kCompanion` is a view.
const std::string kId(kCompanion);

// Sets nothing but the HTTP options that lead to the loopback peer; the fixture adds environment
// and keys itself.
CloudAccess served(const DaytonaPeer& peer) {
  CloudAccess a;
  a.http = peer.options();
  return a;
}

// One sandbox record as the service would send it. The Windows service names its fields `state`
// and `toolboxProxyUrl`, the other one `status` and `toolbox_proxy_url`, so the system chosen here
// decides which spelling the client has to read. The default labels mark it as this companion's.
Json sandbox(const std::string& id, const std::string& state, DaytonaOs os = DaytonaOs::linux,
             std::string companion = kId) {
  const bool windows = os == DaytonaOs::windows;
  Json s = {{"id", id},
            {windows ? "state" : "status", state},
            {"labels", Json::parse(daytona_label_object(companion, os).dump())},
            {windows ? "toolboxProxyUrl" : "toolbox_proxy_url", DaytonaPeer::kToolboxUrl}};
  return s;
}

// The member order matters: `peer` is made first because the fixture's options come from it, and
// it is destroyed last, after the fixture has stopped its runtime. The stored key lets requests go
// out without further setup.
struct Served {
  DaytonaPeer peer;
  std::unique_ptr<ComputerFixture> f;
  Served() : f(std::make_unique<ComputerFixture>(served(peer))) { f->set_key("daytona-api-key", "dk"); }
  const CloudAccess& cloud() { return f->computers().cloud(); }
};

TEST(DaytonaClient, RefusalsBecomeTheirSentences) {
  struct Case {
    const char* name;
    int status;
    Json body;
    std::string message;
  };
  // The rows pin which part of an answer decides. Status 401 wins over the code FORBIDDEN, while
  // CHARGE_FAILED gives its own sentence even with status 400. A code that is a number is passed
  // over, so 402 speaks for itself. The message may sit at the top, inside `error`, or be `error`
  // itself; without one, "Daytona refused the request." takes its place wherever the sentence
  // quotes a detail.
  const std::vector<Case> cases = {
      {"plain 500", 500, nullptr, "Daytona: Daytona refused the request."},
      {"error as text", 400, {{"error", "bad field"}}, "Daytona: bad field"},
      {"no mac", 409, {{"error", {{"code", "NO_MAC_AVAILABLE"}, {"message", "all busy"}}}},
       "Daytona has no Mac for this bot right now. Check your macOS reservations in the Daytona dashboard. (all busy)"},
      {"401 before forbidden", 401, {{"code", "FORBIDDEN"}, {"message", "m"}},
       "Daytona rejected the API key. Create a key in the Daytona dashboard and paste it in the Computer card. (m)"},
      {"403 no body", 403, nullptr, "This Daytona key is not allowed to do that: Daytona refused the request."},
      {"desktop not ready", 503, {{"code", "DESKTOP_NOT_READY"}, {"message", "x"}},
       "This bot's desktop is still starting. Try again in a moment."},
      {"number code", 402, {{"code", 42}, {"message", "pay"}}, "Your Daytona account reached a billing limit: pay"},
      {"balance", 400, {{"code", "CHARGE_FAILED"}, {"message", "card"}},
       "Your Daytona account could not pay for this computer: card"},
      {"404", 404, nullptr, "Daytona does not know this computer any more."},
      {"429", 429, nullptr, "Daytona is limiting requests. Try again in a moment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(daytona_error_message(c.status, c.body), c.message);
  }
}

TEST(DaytonaClient, FindsTheKeySendsTheHeadersAndTracesWithoutSecrets) {
  Served s;
  s.peer.put_sandbox(sandbox("sb1", "started", DaytonaOs::windows));
  // Builds a fresh request each time, because `daytona_request` takes it by move.
  auto get = [&] {
    DaytonaRequest r;
    r.method = "GET";
    r.url = daytona_sandbox_url(s.cloud(), DaytonaOs::windows, "sb1");
    return s.f->run(daytona_request(s.cloud(), std::move(r)));
  };
  ComputerFixture bare(served(s.peer));
  // This fixture has no stored key, and a variable of nothing but blanks counts as none, so the
  // client refuses before it sends anything.
  bare.set_env("DAYTONA_API_KEY", "   ");
  DaytonaRequest blank;
  blank.method = "GET";
  blank.url = daytona_sandbox_url(bare.computers().cloud(), DaytonaOs::windows, "sb1");
  auto refused = bare.run(daytona_request(bare.computers().cloud(), std::move(blank)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Add your Daytona API key in the Computer card first.");
  EXPECT_TRUE(s.peer.requests().empty());

  // Now both sources hold a key, the stored `dk` and this one, so the header below shows which is
  // preferred.
  s.f->set_env("DAYTONA_API_KEY", " k ");
  s.f->set_env("QUONVELLI_DAYTONA_DEBUG", "");
  auto answer = get();
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  // Index 0, since the refused request of `bare` never reached the peer.
  auto sent = s.peer.requests().at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer dk") << "the stored key wins";
  EXPECT_EQ(sent.header("Accept"), "application/json");
  // The whole log is compared: one line with method, path, status and the sandbox's state. Neither
  // key may appear in it.
  EXPECT_EQ(s.f->log(), (Lines{"daytona GET /api/sandbox/sb1 -> 200 started"}));

  DaytonaRequest head;
  head.method = "HEAD";
  head.url = daytona_sandbox_url(s.cloud(), DaytonaOs::windows, "sb1");
  // The client turns the method down by itself; the peer's count stays at 1.
  auto unsupported = s.f->run(daytona_request(s.cloud(), std::move(head)));
  EXPECT_EQ(unsupported.error().message, "Daytona: unsupported method.");
  EXPECT_EQ(s.peer.requests().size(), 1u);

  // With no stored key the variable is used. Its leading blank stays, so the header has two blanks
  // after "Bearer": the separator and the key's own.
  ComputerFixture env_only(served(s.peer));
  env_only.set_env("DAYTONA_API_KEY", " k ");
  DaytonaRequest again;
  again.method = "GET";
  again.url = daytona_sandbox_url(env_only.computers().cloud(), DaytonaOs::windows, "sb1");
  ASSERT_TRUE(env_only.run(daytona_request(env_only.computers().cloud(), std::move(again))).ok());
  // The key goes out as it is; the peer's parser drops the header's trailing blank.
  EXPECT_EQ(s.peer.requests().at(1).header("Authorization"), "Bearer  k");
}

TEST(DaytonaClient, AnAnswerWithInvalidUtf8IsStillRead) {
  Served s;
  // The byte 0xFF can't occur in UTF-8, and a strict JSON parser would reject the whole body
  // because of it.
  s.peer.intercept([](const RawRequest&) -> std::optional<RawReply> {
    return RawReply::text(400, "{\"message\":\"bad \xff byte\"}");
  });
  DaytonaRequest r;
  r.method = "GET";
  r.url = daytona_sandbox_url(s.cloud(), DaytonaOs::linux, "sb1");
  auto answer = s.f->run(daytona_request_json(s.cloud(), std::move(r)));
  // The three bytes are U+FFFD, the replacement character. The rest of the service's message
  // survives around it.
  EXPECT_EQ(answer.error().message, "Daytona: bad \xef\xbf\xbd byte");
}

TEST(DaytonaSandboxes, RememberedIdThenLabelSearch) {
  struct Case {
    const char* name;
    std::optional<std::string> remembered;
    std::vector<Json> sandboxes;
    std::string expect;  // the found id, "none", or the message
    std::optional<std::string> row_after;
    bool searched;
  };
  // The id will match, but the owner label names another companion, so the label has to be what
  // decides.
  Json foreign = sandbox("sb-foreign", "running");
  foreign["labels"]["com.drevamon.quonvelli.computer"] = cloud_owner_label("someone-else");
  // A remembered sandbox is looked up by id, and the label search follows when the id is unknown
  // to the service or could not stand in a path. Most other results end the lookup: a wrong label
  // or system is an error that keeps the row, and "Destroyed" drops the row and gives none,
  // although `sb4` would match a search. A remembered "destroying" is still handed out, while the
  // search skips "deleting". An odd id from a search is refused and not stored.
  const std::vector<Case> cases = {
      {"remembered", "sb1", {sandbox("sb1", "running")}, "sb1", "sb1", false},
      {"404 then search", "sb-gone", {sandbox("sb2", "paused")}, "sb2", "sb2", true},
      {"foreign label", "sb-foreign", {foreign},
       "The Daytona sandbox recorded for this bot does not carry this bot's label. No action was taken.", "sb-foreign",
       false},
      {"other os", "sb-win", {sandbox("sb-win", "started", DaytonaOs::windows)},
       "The Daytona sandbox recorded for this bot is not its Linux computer. No action was taken.", "sb-win", false},
      {"destroyed", "sb3", {sandbox("sb3", "Destroyed"), sandbox("sb4", "running")}, "none", std::nullopt, false},
      {"destroying is given", "sb5", {sandbox("sb5", "destroying")}, "sb5", "sb5", false},
      {"search skips macos and foreign", std::nullopt,
       {sandbox("sb-mac", "running", DaytonaOs::macos), foreign, sandbox("sb-dead", "deleting"), sandbox("sb6", "stopped")},
       "sb6", "sb6", true},
      {"a remembered id that would change the request", "sb7?wait=x", {sandbox("sb7", "running")}, "sb7", "sb7", true},
      {"a found id that would change the path", std::nullopt, {sandbox("sb/../8", "running")},
       "Daytona returned an unexpected sandbox id.", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own fixture, and with it a fresh temporary home, so no remembered id
    // carries over. It has to exist before `remember_daytona_sandbox` writes to that home.
    Served s;
    for (const auto& sb : c.sandboxes) s.peer.put_sandbox(sb);
    if (c.remembered) {
      ASSERT_TRUE(remember_daytona_sandbox(kId, DaytonaOs::linux, *c.remembered).ok());
    }
    auto found = s.f->run(find_daytona_sandbox(s.cloud(), kId, DaytonaOs::linux));
    // Folds three outcomes into one text: the error's message, the id, or "none" when the lookup
    // worked but found nothing.
    const std::string got = !found ? found.error().message : (*found ? (*found)->id : "none");
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(stored_daytona_sandbox(kId, DaytonaOs::linux), c.row_after);
    bool searched = false;
    for (const auto& line : s.peer.lines()) {
      // Covers the row with `sb/../8`: an id like that must not get into a request's path.
      EXPECT_EQ(line.find(".."), std::string::npos) << line;
      if (line.starts_with("GET /sandboxes/search?")) {
        searched = true;
        // The search on this service asks for at most five results; the Windows one, tested below,
        // sends no limit.
        EXPECT_TRUE(line.ends_with("&limit=5")) << line;
      }
    }
    EXPECT_EQ(searched, c.searched);
  }
}

TEST(DaytonaSandboxes, ARowTheStoreWillNotDeleteIsLogged) {
  Served s;
  s.peer.put_sandbox(sandbox("sb3", "Destroyed"));
  ASSERT_TRUE(remember_daytona_sandbox(kId, DaytonaOs::linux, "sb3").ok());
  auto db = open_computers_db();
  ASSERT_TRUE(db);
  // The trigger makes SQLite refuse each delete on this table, so the lookup finds a destroyed
  // sandbox whose row it can't drop.
  ASSERT_TRUE(db->exec("CREATE TRIGGER kept BEFORE DELETE ON daytona_sandboxes BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  auto found = s.f->run(find_daytona_sandbox(s.cloud(), kId, DaytonaOs::linux));
  // The failed delete does not fail the lookup: the answer is still "none", the row stays, and the
  // log tells why.
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
  EXPECT_EQ(stored_daytona_sandbox(kId, DaytonaOs::linux), "sb3");
  std::vector<std::string> forgetting;
  // Picks out the lines about forgetting, so other log lines don't disturb the count.
  for (const auto& line : s.f->log())
    if (line.find("Daytona sandbox") != std::string::npos) forgetting.push_back(line);
  ASSERT_EQ(forgetting.size(), 1u);
  EXPECT_TRUE(forgetting[0].starts_with(fmt::format("ui  could not forget the Daytona sandbox of {}: ", kId)))
      << forgetting[0];
  // The trigger's own text has to be in the line, which shows that the database's reason is passed
  // on.
  EXPECT_NE(forgetting[0].find("kept"), std::string::npos) << forgetting[0];
}

TEST(DaytonaSandboxes, AWindowsSearchSendsNoLimit) {
  Served s;
  s.peer.put_sandbox(sandbox("w1", "stopped", DaytonaOs::windows));
  auto found = s.f->run(find_daytona_sandbox(s.cloud(), kId, DaytonaOs::windows));
  // Two checks in one: the lookup worked, and it found a sandbox. The lines below read through
  // both.
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ((*found)->state, "stopped");
  EXPECT_EQ((*found)->toolbox, std::string(DaytonaPeer::kToolboxUrl));
  // No id is remembered, so the very first request is already the search.
  const auto line = s.peer.lines().at(0);
  EXPECT_TRUE(line.starts_with("GET /api/sandbox?labels=")) << line;
  EXPECT_EQ(line.find("limit"), std::string::npos);
}

TEST(DaytonaStartUp, TheToolboxAddressStaysOnTheServiceDomains) {
  CloudAccess a;
  const std::string outside = "Daytona reported a desktop address outside its own domains. No action was taken.";
  struct Case {
    const char* name;
    std::optional<std::string> toolbox;
    std::string id;
    std::string expect;
  };
  // The host must be one of the service's domains or lie below one. "evildaytona.io" ends in the
  // same letters but has no dot before them, so a plain comparison of the ending would let it
  // pass. Plain http, a user name and a query are refused as well. The id is appended as one path
  // segment, after a trailing slash is dropped; letters, digits, `_` and `-` pass, while a slash
  // or a dot is refused.
  const std::vector<Case> cases = {
      {"good with slash", "https://proxy.daytona.work/toolbox/", "sb1", "https://proxy.daytona.work/toolbox/sb1"},
      {"exact domain", "https://daytona.io/t", "sb_1-2", "https://daytona.io/t/sb_1-2"},
      {"none", std::nullopt, "sb1", "Daytona did not report a desktop address for this computer yet. Try again."},
      {"look-alike", "https://evildaytona.io/t", "sb1", outside},
      {"http", "http://proxy.daytona.work/t", "sb1", outside},
      {"user", "https://u@proxy.daytona.work/t", "sb1", outside},
      {"query", "https://proxy.daytona.work/t?x=1", "sb1", outside},
      {"slash in id", "https://proxy.daytona.work/t", "a/b", "Daytona returned an unexpected sandbox id."},
      {"dot in id", "https://proxy.daytona.work/t", "a.b", "Daytona returned an unexpected sandbox id."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on the record alone, so this test needs neither peer nor runtime.
    auto got = daytona_toolbox_base(a, DaytonaSandbox{c.id, "running", c.toolbox});
    EXPECT_EQ(got ? *got : got.error().message, c.expect);
  }
}

TEST(DaytonaStartUp, TheWorkspaceCreatesAndATurnOnlyWakes) {
  Served s;
  // The last argument tells whether a sandbox may be created. A bot's turn passes false, so with
  // none found it ends in a sentence and no POST goes out.
  auto turn = s.f->run(ensure_daytona_computer(s.cloud(), kId, DaytonaOs::linux, false));
  EXPECT_EQ(turn.error().message, "Create this bot's computer in the workspace first.");
  for (const auto& line : s.peer.lines()) EXPECT_FALSE(line.starts_with("POST")) << line;

  // Stored before the creation, which reads it: "large" becomes the 4 CPUs and 8192 MiB checked
  // below.
  ASSERT_TRUE(store_daytona_size(kId, "large").ok());
  auto up = s.f->run(ensure_daytona_computer(s.cloud(), kId, DaytonaOs::linux, true));
  ASSERT_TRUE(up.ok()) << up.error().message;
  EXPECT_EQ(up->id, "sb-new-1");
  EXPECT_EQ(stored_daytona_sandbox(kId, DaytonaOs::linux), "sb-new-1");
  const RawRequest* create = nullptr;
  // A copy held for the rest of the test, because `create` points into it and is later compared by
  // address.
  const auto requests = s.peer.requests();
  for (const auto& r : requests)
    if (r.method == "POST" && r.target == "/sandboxes") create = &r;
  ASSERT_NE(create, nullptr);
  OrderedJson body = OrderedJson::parse(create->body);
  // The name is derived from the companion's id and the system, so a second creation for the same
  // pair would ask for the same name.
  EXPECT_EQ(body["name"], "quonvelli-" + platform::sha256_hex(kId).substr(0, 24) + "-linux");
  // Compared as text, because the JSON numbers 4 and 4.0 are equal and a plain comparison would
  // not notice a missing fraction.
  EXPECT_EQ(body["cpu"].dump(), "4.0");
  EXPECT_EQ(body["memory_mib"], 8192);
  // An idle sandbox is paused after 1800 s (30 minutes), and any sandbox after 43200 s (12 hours).
  // Neither limit deletes it.
  EXPECT_EQ(body["lifecycle_policy"].dump(),
            R"({"idle_expiry_seconds":1800,"on_idle_timeout":"pause","timeout_seconds":43200,"on_timeout":"pause"})");
  // Just the length is checked; the value itself is not pinned.
  EXPECT_EQ(body["idempotency_key"].get<std::string>().size(), 32u);
  Lines rest;
  bool after = false;
  // Collects what follows the creation; the lookups before it are left out.
  for (const auto& r : requests) {
    if (&r == create) after = true;
    else if (after) rest.push_back(r.method + " " + r.target);
  }
  // The order is the start-up itself: wait for the sandbox to run, start the desktop, ask for its
  // status, then take a picture and the display's size.
  EXPECT_EQ(rest, (Lines{"GET /sandboxes/sb-new-1?wait=running&timeout_ms=30000",
                         "POST /toolbox/sb-new-1/computeruse/start", "GET /toolbox/sb-new-1/computeruse/status",
                         "GET /toolbox/sb-new-1/computeruse/screenshot", "GET /toolbox/sb-new-1/computeruse/display/info"}));
  // The desktop is asked for at 1280 by 720, and the body holds nothing else.
  for (const auto& r : requests) {
    if (r.target == "/toolbox/sb-new-1/computeruse/start") {
      EXPECT_EQ(r.body, R"({"resolution":{"width":1280,"height":720}})");
    }
  }
}

TEST(DaytonaStartUp, FoundSandboxesAreStartedByState) {
  struct Case {
    const char* name;
    DaytonaOs os;
    std::string state;
    std::string post;
    int post_status = 0;  // 0: the service's own answer
    std::string expect = "ok";
  };
  // The state chooses the request: a paused Linux sandbox is resumed, a stopped one started. On
  // Windows "archived" is started too, whereas on Linux it is merely waited for, as the next test
  // shows. A 409 counts as done, but 402 ends the start-up with the billing sentence.
  const std::vector<Case> cases = {
      {"paused linux resumes, 409 is done", DaytonaOs::linux, "paused", "/sandboxes/sb1/resume", 409},
      {"stopped linux starts", DaytonaOs::linux, "stopped", "/sandboxes/sb1/start"},
      {"archived windows starts", DaytonaOs::windows, "archived", "/api/sandbox/sb1/start"},
      {"a refused start", DaytonaOs::linux, "stopped", "/sandboxes/sb1/start", 402,
       "Your Daytona account reached a billing limit: Daytona refused the request."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    s.peer.put_sandbox(sandbox("sb1", c.state, c.os));
    ASSERT_TRUE(remember_daytona_sandbox(kId, c.os, "sb1").ok());
    // The later state of the same sandbox, served once the resume has been answered with 409.
    const Json running = sandbox("sb1", "running", c.os);
    // Takes copies, so the handler does not depend on the loop's variables. Returning `nullopt`
    // leaves a request to the peer's own answer.
    s.peer.intercept([c, running](const RawRequest& r) -> std::optional<RawReply> {
      if (c.post_status != 0 && r.method == "POST" && r.target == c.post) return RawReply::text(c.post_status, "");
      // A 409 means the service was already on it.
      if (c.post_status == 409 && r.method == "GET" && r.target.starts_with("/sandboxes/sb1?wait"))
        return RawReply::text(200, running.dump());
      return std::nullopt;
    });
    // Creation is off, so a sandbox that was not found would show up as an error and not as a new
    // one.
    auto up = s.f->run(ensure_daytona_computer(s.cloud(), kId, c.os, false));
    EXPECT_EQ(up ? std::string("ok") : up.error().message, c.expect);
    const auto lines = s.peer.lines();
    // Checked for the refused row too: its error must come from the POST and not from an earlier
    // step.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "POST " + c.post), lines.end());
  }
}

TEST(DaytonaStartUp, AStateThatNeverRunsTimesOutWithIt) {
  Served s;
  s.peer.put_sandbox(sandbox("sb1", "archived"));
  ASSERT_TRUE(remember_daytona_sandbox(kId, DaytonaOs::linux, "sb1").ok());
  // Moves the fixture's clock with each request, so the start-up's time limit is reached after a
  // few polls without a real wait.
  s.peer.intercept([&](const RawRequest&) -> std::optional<RawReply> {
    s.f->advance(100s);  // each long poll takes the service's time
    return std::nullopt;
  });
  auto up = s.f->run(ensure_daytona_computer(s.cloud(), kId, DaytonaOs::linux, false));
  EXPECT_EQ(up.error().message,
            "The Daytona computer did not start in time (archived). Refresh the Computer pane and try again.");
  // An archived Linux sandbox gets no start request, even though its wait runs out.
  for (const auto& line : s.peer.lines()) EXPECT_FALSE(line.starts_with("POST")) << line;
}

TEST(DaytonaStartUp, TheDesktopIsAwaitedByItsStatus) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, Json>> statuses;  // answered in turn, the last repeated
    std::string expect;
  };
  const std::string late =
      "The computer started but its desktop did not become ready within two and a half minutes. Refresh the Computer "
      "pane and try again.";
  // The `desktop` text decides where there is one: "starting" goes on waiting although `status`
  // says "active". Without that text, "active" is enough. A 503 means not yet, so the query is
  // repeated. "failed" ends the wait at once, with the cause's message or a stock phrase. The
  // `late` row relies on the fixture's clock, which lets the two and a half minutes pass quickly.
  const std::vector<Case> cases = {
      {"503 then ready", {{503, nullptr}, {200, {{"desktop", "ready"}}}}, "ok"},
      {"active without a desktop text", {{200, {{"status", "active"}}}}, "ok"},
      {"starting though active", {{200, {{"desktop", "starting"}, {"status", "active"}}}}, late},
      {"failed with a cause", {{200, {{"desktop", "failed"}, {"cause", {{"message", "no display"}}}}}},
       "This bot's Daytona desktop did not start: no display"},
      {"failed without a cause", {{200, {{"desktop", "failed"}}}}, "This bot's Daytona desktop did not start: it failed to start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    s.peer.put_sandbox(sandbox("sb1", "running"));
    ASSERT_TRUE(remember_daytona_sandbox(kId, DaytonaOs::linux, "sb1").ok());
    // Shared, so that copies of the handler advance the same position; a plain captured number
    // could not be changed in a const lambda either.
    auto at = std::make_shared<std::size_t>(0);
    const auto statuses = c.statuses;
    s.peer.intercept([at, statuses](const RawRequest& r) -> std::optional<RawReply> {
      // Every other request of the start-up falls through to the peer's own answers.
      if (!r.target.ends_with("/computeruse/status")) return std::nullopt;
      // Past the end the index stays on the last entry: with two answers the queries get 0, 1, 1
      // and so on.
      const auto& [status, body] = statuses[std::min(*at, statuses.size() - 1)];
      ++*at;
      return RawReply::text(status, body.is_null() ? "" : body.dump());
    });
    auto up = s.f->run(ensure_daytona_computer(s.cloud(), kId, DaytonaOs::linux, false));
    EXPECT_EQ(up ? std::string("ok") : up.error().message, c.expect);
  }
}

TEST(DaytonaDesktop, WindowsCommandsAndSignInTyping) {
  Served s;
  const std::string toolbox = std::string(DaytonaPeer::kToolboxUrl) + "/w1";
  // Gives back the answer's text or the error's sentence, so both can be compared with one string.
  // The arguments are parsed anew because the action takes an `OrderedJson`.
  auto act = [&](Json args, DaytonaOs os) {
    auto r = s.f->run(run_daytona_action(s.cloud(), kId, toolbox, os, OrderedJson::parse(args.dump())));
    return r ? r->dump() : r.error().message;
  };
  // The fake answers are uneven on purpose: 1.5 is no usable exit code and must become -1, and of
  // the two titles the blank one is dropped and the other trimmed.
  s.peer.intercept([](const RawRequest& r) -> std::optional<RawReply> {
    if (r.target.ends_with("/process/execute"))
      return RawReply::text(200, Json{{"result", "C:\\Users\\bot\\workspace"}, {"exitCode", 1.5}}.dump());
    if (r.target.ends_with("/display/windows"))
      return RawReply::text(200, R"({"windows":[{"title":"  "},{"title":" Windows PowerShell ","isActive":true}]})");
    return std::nullopt;
  });
  EXPECT_EQ(act({{"action", "terminal"}, {"command", "dir"}}, DaytonaOs::windows),
            R"({"output":"C:\\Users\\bot\\workspace","exitCode":-1,"timedOut":false})");
  const auto sent = s.peer.requests().back();
  // The person's command comes last, after PowerShell has made the workspace folder and moved
  // there, so `dir` lists that folder.
  EXPECT_EQ(sent.body,
            R"({"command":"$w = Join-Path $HOME 'workspace'; New-Item -ItemType Directory -Force -Path $w | Out-Null; Set-Location $w; dir","timeout":25})");
  EXPECT_EQ(act({{"action", "list_windows"}}, DaytonaOs::windows), R"({"windows":["Windows PowerShell"]})");
  // Sets the starting point for the loop below, so the typing check looks at this action's
  // requests alone.
  const auto before = s.peer.requests().size();
  // The active window is still "Windows PowerShell". A password typed there would land in a
  // terminal, so the action is refused.
  EXPECT_EQ(act({{"action", "secret_type"}, {"username", "u"}, {"password", "p"}}, DaytonaOs::windows),
            "Nothing was typed: focus the sign-in field in a browser window first, not a terminal.");
  for (std::size_t i = before; i < s.peer.requests().size(); ++i)
    EXPECT_FALSE(s.peer.requests()[i].target.ends_with("/keyboard/type")) << "nothing typed into a terminal";
  // Removes the handler; from here the peer answers by itself and no terminal is reported in
  // front.
  s.peer.intercept(nullptr);
  EXPECT_EQ(act({{"action", "secret_type"}, {"username", "u"}, {"password", "p"}}, DaytonaOs::macos), R"({"ok":true})");
  Lines typed;
  for (const auto& r : s.peer.requests())
    if (r.target.find("/keyboard/") != std::string::npos) typed.push_back(r.target.substr(r.target.find("/keyboard/")) + " " + r.body);
  // The list covers all requests of the test, so it also proves that the refused attempt pressed
  // no key. The order is what a sign-in form needs: user name, tab to the next field, password,
  // enter.
  EXPECT_EQ(typed, (Lines{R"(/keyboard/type {"text":"u"})", R"(/keyboard/key {"key":"tab"})",
                          R"(/keyboard/type {"text":"p"})", R"(/keyboard/key {"key":"enter"})"}));
  // One key has a different name on each system, and both `super` and the X11 spelling `Super_L`
  // are understood.
  EXPECT_EQ(daytona_key_name("super", DaytonaOs::macos), "cmd");
  EXPECT_EQ(daytona_key_name("Super_L", DaytonaOs::windows), "win");
}

TEST(DaytonaDesktop, CaptureScalesOnceAndChecksThePicture) {
  Served s;
  // The first pair is the display's size, the second that of an unscaled picture.
  s.peer.set_desktop(1280, 720, 2560, 1440);
  const std::string toolbox = std::string(DaytonaPeer::kToolboxUrl) + "/sb1";
  auto first = s.f->run(daytona_capture(s.cloud(), kId, toolbox));
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ((*first)["width"], 1280);
  EXPECT_EQ((*first)["height"], 720);
  // The first capture takes three requests: an unscaled picture, the display's size, and a second
  // picture at half size, since 2560 times 0.5 is 1280. This one goes straight to the half size,
  // so the scale must have been remembered for the companion.
  auto second = s.f->run(daytona_capture(s.cloud(), kId, toolbox));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(s.peer.lines(), (Lines{"GET /toolbox/sb1/computeruse/screenshot", "GET /toolbox/sb1/computeruse/display/info",
                                   "GET /toolbox/sb1/computeruse/screenshot?scale=0.5000",
                                   "GET /toolbox/sb1/computeruse/screenshot?scale=0.5000"}));

  struct Case {
    const char* name;
    std::string screenshot;
    std::string message;
  };
  // The overlong text is no picture either, so its own sentence shows that the length is judged
  // first. A side of 8192 passes and 8193 does not. Blanks and line ends around the picture are
  // dropped. A blank message in a row stands for success.
  const std::vector<Case> cases = {
      {"too long", std::string(11'184'815, 'A'), "Screenshot exceeds the desktop transport limit."},
      {"too wide", qv::test::png_header_base64(8193, 10), "The Daytona desktop returned an invalid screenshot."},
      {"not png", "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8=", "The Daytona desktop returned an invalid screenshot."},
      {"padded is fine", " \n" + qv::test::png_header_base64(8192, 1) + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.screenshot;
    s.peer.intercept([text](const RawRequest&) -> std::optional<RawReply> {
      return RawReply::text(200, Json{{"screenshot", text}}.dump());
    });
    auto shot = s.f->run(daytona_screenshot(s.cloud(), toolbox, std::nullopt));
    // Success gives a blank text, so an error in the last row shows its sentence in the failure.
    EXPECT_EQ(shot ? std::string() : shot.error().message, c.message);
    if (shot) {
      EXPECT_EQ(shot->width, 8192u);
    }
  }
}

TEST(DaytonaDesktop, ActionsScaleCoordinatesAndFoldPressesIntoClicks) {
  Served s;
  // The display is 2560 by 1440 and the picture half that, so a point in the picture has to be
  // doubled before it is sent.
  s.peer.set_desktop(2560, 1440, 1280, 720);
  const std::string toolbox = std::string(DaytonaPeer::kToolboxUrl) + "/sb1";
  auto act = [&](Json args) {
    auto r = s.f->run(run_daytona_action(s.cloud(), kId, toolbox, DaytonaOs::linux, OrderedJson::parse(args.dump())));
    return r ? r->dump() : r.error().message;
  };
  auto last_body = [&] { return s.peer.requests().back().target + " " + s.peer.requests().back().body; };
  const std::string ok = R"({"ok":true,"width":1280,"height":720})";
  // [640,360] in the picture becomes 1280 and 720 on the display. The answer still names the
  // picture's size, which is the one the model's coordinates refer to.
  EXPECT_EQ(act({{"action", "click"}, {"coordinate", {640, 360}}}), ok);
  EXPECT_EQ(last_body(), R"(/toolbox/sb1/computeruse/mouse/click {"x":1280,"y":720,"button":"left","double":false})");
  // The last pixel of the picture: 1279 times 2 is 2558, and 719 times 2 is 1438.
  EXPECT_EQ(act({{"action", "double_click"}, {"coordinate", {1279, 719}}}), ok);
  EXPECT_EQ(last_body(), R"(/toolbox/sb1/computeruse/mouse/click {"x":2558,"y":1438,"button":"left","double":true})");
  struct Refusal {
    Json args;
    std::string message;
  };
  // Several rows sit just past a limit: x may be 0 to 1279, so 1280 is outside; a wait of 5.5 s
  // exceeds 5; an amount of 31 exceeds 30. The coordinate must be exactly two whole numbers. A
  // combination is joined with `+`, so "ctrl c" with a blank is refused.
  const std::vector<Refusal> refusals = {
      {{{"action", "click"}, {"coordinate", {1280, 0}}}, "Coordinates are outside the desktop."},
      {{{"action", "click"}, {"coordinate", {1.5, 2}}}, "Use [x, y] integer coordinates from the current screenshot."},
      {{{"action", "click"}, {"coordinate", {1, 2, 3}}}, "Use [x, y] integer coordinates from the current screenshot."},
      {{{"action", "click"}, {"coordinate", {1, 2}}, {"button", "side"}}, "Choose left, middle, or right mouse button."},
      {{{"action", "wait"}, {"duration", 5.5}}, "Wait duration must be 0–5 seconds."},
      {{{"action", "scroll"}, {"direction", "left"}}, "Choose up or down."},
      {{{"action", "scroll"}, {"amount", 31}}, "Scroll amount must be 1–30."},
      {{{"action", "key"}, {"keys", "ctrl c"}}, "Provide a key or combo, such as ctrl+c or Return."},
      {{{"action", "secret_type"}, {"password", std::string(1025, 'p')}}, "The sign-in values are not usable."},
      {{{"action", "zoom"}},
       "This action is unavailable on the VM. Use capture, click, drag, scroll, type, key, wait, list_windows or "
       "list_apps."},
  };
  // Counted after the two clicks, so requests for the sizes can't blur the comparison.
  const auto before = s.peer.requests().size();
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args.dump());
    EXPECT_EQ(act(r.args), r.message);
  }
  EXPECT_EQ(s.peer.requests().size(), before) << "refusals send nothing";

  // Without arguments the wheel turns down by 3 in the middle: 1280 and 720 are the centre of the
  // 2560 by 1440 display.
  EXPECT_EQ(act({{"action", "scroll"}}), ok);
  EXPECT_EQ(last_body(), R"(/toolbox/sb1/computeruse/mouse/scroll {"x":1280,"y":720,"direction":"down","amount":3})");
  // The gap between the two plus signs is skipped, and `Return` goes out under the service's name
  // for it.
  EXPECT_EQ(act({{"action", "key"}, {"keys", "ctrl++Return"}}), ok);
  EXPECT_EQ(last_body(), R"(/toolbox/sb1/computeruse/keyboard/hotkey {"keys":"ctrl+enter"})");
  // A release without a press before it is accepted, and its answer carries no size.
  EXPECT_EQ(act({{"action", "pointer_up"}, {"coordinate", {1, 1}}}), R"({"ok":true})");

  // Equal capture and display sizes from here: nothing is scaled.
  forget_daytona_desktop(s.cloud(), kId);
  s.peer.set_desktop(1280, 720, 1280, 720);
  EXPECT_EQ(act({{"action", "pointer_down"}, {"coordinate", {100, 100}}}), ok);
  // Taken after the press, so the comparison covers the move alone.
  const auto pressed = s.peer.requests().size();
  EXPECT_EQ(act({{"action", "move"}, {"coordinate", {300, 300}}}), ok);
  EXPECT_EQ(s.peer.requests().size(), pressed) << "a press and its moves send nothing";
  // The pointer ends 4 pixels off on both axes, which still counts as a click, sent at the point
  // of the press and not of the release. The move to [300,300] in between plays no part.
  EXPECT_EQ(act({{"action", "pointer_up"}, {"coordinate", {104, 96}}}), ok);
  EXPECT_EQ(last_body(), R"(/toolbox/sb1/computeruse/mouse/click {"x":100,"y":100,"button":"left","double":false})");
  EXPECT_EQ(act({{"action", "pointer_down"}, {"coordinate", {100, 100}}, {"button", "right"}}), ok);
  // 5 pixels off on one axis makes it a drag. The straight distance of the release before was
  // longer (about 5.7), so each axis is judged by itself. The button comes from the press, as the
  // release names none.
  EXPECT_EQ(act({{"action", "pointer_up"}, {"coordinate", {105, 100}}}), ok);
  EXPECT_EQ(last_body(),
            R"(/toolbox/sb1/computeruse/mouse/drag {"startX":100,"startY":100,"endX":105,"endY":100,"button":"right"})");
  EXPECT_EQ(act({{"action", "terminal"}, {"command", "ls"}}), R"({"output":"ran\n","exitCode":0,"timedOut":false})");
  // The command stands on its own lines between the braces, so one that ends in a comment can't
  // swallow the closing brace. It may run for 25 s while the request waits 30 s, so the service's
  // answer about a timeout still arrives.
  EXPECT_EQ(last_body(),
            "/toolbox/sb1/processes?waitMs=30000&logs=text "
            R"({"kind":"exec","shellCommand":"mkdir -p \"$HOME/workspace\" && cd \"$HOME/workspace\" && {\nls\n}","timeoutMs":25000,"stdin":"closed"})");
  // The command's limit counts characters: 16,000 of two bytes each go, one more is refused
  // with nothing sent.
  std::string wide;
  // Ends up as 32,000 bytes, so a limit that counted bytes would refuse it.
  for (int i = 0; i < 16000; ++i) wide += "\u00e9";
  EXPECT_EQ(act({{"action", "terminal"}, {"command", wide}}), R"({"output":"ran\n","exitCode":0,"timedOut":false})");
  EXPECT_NE(s.peer.requests().back().body.find(wide), std::string::npos);
  const auto sent = s.peer.requests().size();
  EXPECT_EQ(act({{"action", "terminal"}, {"command", wide + "e"}}), "Provide a command of at most 16000 characters.");
  EXPECT_EQ(s.peer.requests().size(), sent);
  EXPECT_EQ(act({{"action", "list_windows"}}), R"({"windows":["Firefox"]})");
}

TEST(DaytonaComputers, ATurnWakesAnAsleepSandboxThenActs) {
  Served s;
  s.f->configure("daytona-linux");
  s.peer.put_sandbox(sandbox("sb1", "started"));  // "started" is not running on Linux
  ASSERT_TRUE(remember_daytona_sandbox(kId, DaytonaOs::linux, "sb1").ok());
  // Reading the status reports the unexpected state and leaves the sandbox as it is.
  auto status = s.f->run(s.f->computers().read_status(kId));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["state"], "unavailable");
  EXPECT_EQ((*status)["problem"],
            "This computer's Daytona sandbox reported \"started\". Delete it in the Daytona dashboard and create the "
            "computer again.");
  // Only the long poll is told "running"; the plain lookup still gives "started", so the action
  // has to go through the waking path.
  s.peer.intercept([](const RawRequest& r) -> std::optional<RawReply> {
    if (r.target.starts_with("/sandboxes/sb1?wait"))
      return RawReply::text(200, sandbox("sb1", "running").dump());
    return std::nullopt;
  });
  OrderedJson record = {{"action", "terminal"}, {"command", "echo hi"}};
  auto answer = s.f->run(s.f->computers().run_tool_action(kId, record));
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ((*answer)["output"], "ran\n");
  // One copy for the whole search, since `begin` and `end` must come from the same vector.
  const auto log = s.f->log();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "bot computer: waking the asleep Daytona computer of fixture-companion for its turn"),
            log.end());
  EXPECT_TRUE(s.f->computers().watched(kId)) << "the request counts as a use";
}

TEST(DaytonaPause, PausesOrStopsARunningSandbox) {
  struct Case {
    const char* name;
    std::string runtime;
    DaytonaOs os;
    std::string state;
    std::map<std::string, int> statuses;  // path to status
    bool key = true;
    Lines posts;
    std::string expect = "ok";
    bool forgotten = true;
  };
  // Linux is paused first and stopped when the pause gets a 409; the other two are stopped
  // directly. A 409 to the Windows stop has no second way and becomes the error. Without a key
  // nothing is sent and the result is still ok, and so it is for a Linux sandbox that is "started"
  // instead of "running". The remembered capture size goes only in the rows where the machine was
  // really paused or stopped.
  const std::vector<Case> cases = {
      {"linux 409 then stop", "daytona-linux", DaytonaOs::linux, "running", {{"/sandboxes/sb1/pause", 409}}, true,
       {"POST /sandboxes/sb1/pause", "POST /sandboxes/sb1/stop"}},
      {"windows stop refused", "daytona-windows", DaytonaOs::windows, "started", {{"/api/sandbox/sb1/stop", 409}}, true,
       {"POST /api/sandbox/sb1/stop"}, "Daytona: Daytona refused the request.", false},
      {"macos stops", "daytona-macos", DaytonaOs::macos, "running", {}, true, {"POST /sandboxes/sb1/stop"}},
      {"no key", "daytona-linux", DaytonaOs::linux, "running", {}, false, {}, "ok", false},
      {"started linux left alone", "daytona-linux", DaytonaOs::linux, "started", {}, true, {}, "ok", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up by hand instead of with `Served`, which would store a key in every row. The peer
    // again comes before the fixture.
    DaytonaPeer peer;
    ComputerFixture f(served(peer));
    if (c.key) f.set_key("daytona-api-key", "dk");
    peer.put_sandbox(sandbox("sb1", c.state, c.os));
    ASSERT_TRUE(remember_daytona_sandbox(kId, c.os, "sb1").ok());
    const auto statuses = c.statuses;
    peer.intercept([statuses](const RawRequest& r) -> std::optional<RawReply> {
      if (auto it = statuses.find(r.target); it != statuses.end()) return RawReply::text(it->second, "");
      return std::nullopt;
    });
    // A marker value, put in so the check below can tell whether the pause dropped it.
    f.computers().cloud().memory->daytona_capture.put(kId, Size2{1, 1});
    auto paused = f.run(pause_cloud_computer(f.computers().cloud(), c.runtime, kId));
    EXPECT_EQ(paused ? std::string("ok") : paused.error().message, c.expect);
    Lines posts;
    // Keeps the requests that change something; lookups may come before them.
    for (const auto& line : peer.lines())
      if (line.starts_with("POST")) posts.push_back(line);
    EXPECT_EQ(posts, c.posts);
    EXPECT_EQ(!f.computers().cloud().memory->daytona_capture.get(kId).has_value(), c.forgotten);
    if (!c.key) {
      EXPECT_TRUE(peer.requests().empty());
    }
  }
}

// Turning off a cloud computer whose pause is refused keeps the setting and logs the pause's sentence.
TEST(DaytonaPause, ARefusedPauseWhenTurnedOffIsLogged) {
  DaytonaPeer peer;
  ComputerFixture f(served(peer));
  f.set_key("daytona-api-key", "dk");
  f.configure("daytona-windows");
  peer.put_sandbox(sandbox("sb1", "started", DaytonaOs::windows));
  ASSERT_TRUE(remember_daytona_sandbox(kId, DaytonaOs::windows, "sb1").ok());
  // Refuses the stop and nothing else, so the lookup before it still finds the running sandbox.
  peer.intercept([](const RawRequest& r) -> std::optional<RawReply> {
    if (r.target == "/api/sandbox/sb1/stop") return RawReply::text(409, "");
    return std::nullopt;
  });
  // The setting is the main thing here: the call succeeds and reports "off" even though the
  // machine itself goes on running.
  auto off = f.run(bot_computer_configure(f.computers(), "workspace", kId, false, "daytona-windows"));
  ASSERT_TRUE(off.ok()) << off.error().message;
  EXPECT_EQ((*off)["state"], "off");
  // The whole log is compared, so the refusal is written once, with the service's sentence after
  // the fixed text.
  EXPECT_EQ(f.log(), Lines{"bot computer stopped accepting actions, but its machine could not be paused: "
                           "Daytona: Daytona refused the request."});
}

}  // namespace
}  // namespace qv::computers
