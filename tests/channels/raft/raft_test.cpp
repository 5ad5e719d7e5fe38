// A Raft connection with a stand-in Raft CLI (a real child process that records its
// arguments, environment and standard input): the bridge's command line and token, the
// wake endpoint on the real inbound server, the wake ledger, the check loop that hands
// pending output to a turn once, marked before the turn, the reply dispatcher,
// and the bridge's restarts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/channels/common/digest.h"
#include "app/channels/dispatcher.h"
#include "app/channels/raft/bridge.h"
#include "app/channels/raft/raft.h"
#include "tests/channels/web/web_fixture.h"

namespace qv::channels {
using namespace raft;
namespace {

using test_support::kConn;
using test_support::run_on;
using nlohmann::json;
using namespace std::chrono_literals;

// Expected chat keys, thread keys and status sentences below spell this name out, so a change here
// has to be made there too.
constexpr std::string_view kProfile = "ana-agent";

// A file that does not exist yet reads as "", which lets callers poll for it.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A line that does not parse becomes a discarded value instead of throwing, and a missing file
// gives an empty list.
std::vector<json> json_lines(const std::filesystem::path& path) {
  std::vector<json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  return out;
}

class RaftFixture : public test_support::WebFixture {
 protected:
  RaftFixture() {
    // Short real waits: a failing pass must not spin, and the teardown must not wait long.
    scripted_time.on_sleep = [](std::chrono::milliseconds) -> Task<void> { co_await sleep_for(50ms); };
    std::filesystem::create_directories(work);
    // The script puts the work directory before the arguments it was given, and `"$@"` hands those
    // on unchanged. With `exec` the Python process takes the shell's place, so a signal to the
    // child reaches it directly.
    std::ofstream(cli) << "#!/bin/sh\nexec /usr/bin/python3 '" << test::source_path("tests/support/raft_cli.py").string()
                       << "' '" << work.string() << "' \"$@\"\n";
    ::chmod(cli.c_str(), 0700);
    EXPECT_TRUE(add_raft_channel(state).ok());
  }

  ~RaftFixture() override {
    // Closing the route ends a run; a disabled connection is not started again.
    auto db = state.store.open();
    // A derived destructor's body runs before the base's, so the row is already disabled when the
    // base tears down.
    EXPECT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
  }

  void open(json config = json::object()) {
    config["profile"] = kProfile;
    config["command"] = cli.string();
    if (!config.contains("interval")) config["interval"] = "3600";  // only wakes and starts check
    connection("raft", config.dump());
  }
  // Starts the connection and waits for its first check to end.
  void start_bridge(std::string_view status = "Connected") {
    // `status` is what the first check is expected to end in, which may be a failure. A
    // `bridge.json` left by an earlier run would satisfy the wait at once, so a test that starts
    // the bridge again removes the file first.
    start(status);
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(work / "bridge.json"); }, 20s));
  }
  json bridge() const { return json::parse(read_file(work / "bridge.json"), nullptr, false); }
  std::string token() const { return bridge()["env"].value("RAFT_CHANNEL_TOKEN", ""); }

  // Finds calls by their words after the leading `--profile` and its name, joined by single spaces
  // and compared whole: `--profile ana-agent message check` is found as "message check".
  std::vector<json> calls(std::string_view words) const {
    std::vector<json> out;
    for (auto& c : json_lines(work / "calls.jsonl")) {
      std::string joined;
      for (std::size_t i = 2; i < c["argv"].size(); ++i) joined += (i > 2 ? " " : "") + c["argv"][i].get<std::string>();
      if (joined == words) out.push_back(c);
    }
    return out;
  }
  // Holds only the replies the CLI took. A refused one shows up in `calls` but not here.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (auto& s : json_lines(work / "sent.jsonl")) out.push_back(s["text"]);
    return out;
  }
  // Without a token given, the current one is read from `bridge.json` for each request, so a wake
  // after a restart uses the new run's token.
  Answer wake(const std::string& body, std::optional<std::string> with_token = std::nullopt) {
    return call("POST", endpoint() + "/wake", body, {{"x-raft-bridge-token", with_token.value_or(token())}});
  }
  // A wake with a fresh event id, then the start of the check it asked for.
  void wake_and_wait() {
    // Counted before the post, because the check may start before the answer is back.
    const std::size_t before = calls("message check").size();
    EXPECT_EQ(wake(json{{"eventId", "e" + std::to_string(++wakes)}}.dump()).status, 202);
    ASSERT_TRUE(test::eventually([&] { return calls("message check").size() > before; }, 20s));
  }
  // A whole check cycle: checks run one after the other, so once the check of a second wake
  // starts, the first one's turn and delivery are over.
  void check_now() {
    wake_and_wait();
    wake_and_wait();
  }
  // A failed load gives a null value, which then fails the caller's comparison.
  OrderedJson stored_state() {
    auto s = load_connection_state(state.store, kConn);
    return s ? *s : OrderedJson();
  }
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before the next wake. Writing replaces the earlier output.
  void pending(const std::string& text) { std::ofstream(work / "pending") << text; }

  std::filesystem::path work = dirs.root().path() / "raft";
  std::filesystem::path cli = dirs.root().path() / "raft-cli";
  // Makes each event id new within a test. A repeated id would be a duplicate that starts no
  // check, and `wake_and_wait` would run into its timeout.
  int wakes = 0;
};

TEST_F(RaftFixture, TheBridgeGetsTheWakeAddressAndAFreshTokenThatNeitherLogNorStatusShow) {
  open();
  start_bridge();
  const std::string wake_url = endpoint() + "/wake";
  EXPECT_EQ(bridge()["argv"], json({"--profile", kProfile, "agent", "bridge", "--wake-adapter", "wake-channel",
                                    "--wake-channel-endpoint", wake_url}));
  EXPECT_EQ(bridge()["env"]["RAFT_PROFILE"], kProfile);
  const std::string first = token();
  // 64 lowercase hex digits, which is 32 bytes.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string log = log_text();
  EXPECT_NE(log.find("Raft bridge started"), std::string::npos);
  // The address ends in the route's secret.
  const std::string secret = endpoint().substr(endpoint().rfind('/') + 1);
  EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_EQ(state.status.get(kConn).value_or("").find(secret), std::string::npos);

  // Without this the wait in `start_bridge` would accept the first run's file, and the old token
  // would be compared with itself.
  std::filesystem::remove(work / "bridge.json");
  start_bridge();
  EXPECT_NE(token(), first);
}

TEST_F(RaftFixture, TheWakeEndpointAnswersByMethodPathAndToken) {
  open();
  start_bridge();
  const std::string t = token();
  // The rows run in order against one ledger. Refused wakes enter nothing, and the last two rows
  // send the same id, so the first is accepted and the second is a duplicate. The "wrong" token
  // keeps the real one's length and differs only in its first five characters. The padded body
  // carries 16384 characters besides its JSON and is refused for its size.
  const struct {
    std::string method, path;
    std::optional<std::string> token;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/health", std::nullopt, "", 200, R"({"ok":true})"},
      {"POST", "/health", t, "", 404, R"({"ok":false,"error":"not_found"})"},
      {"GET", "/wake", t, "", 404, R"({"ok":false,"error":"not_found"})"},
      {"GET", "/elsewhere", t, "", 404, R"({"ok":false,"error":"not_found"})"},
      {"GET", "/activity/drain", std::nullopt, "", 401, R"({"ok":false,"error":"unauthorized"})"},
      {"GET", "/activity/drain", t, "", 200, R"({"schema":"raft-activity-drain.v1","events":[],"dropped":0})"},
      {"POST", "/activity", t, "not even json", 202, R"({"ok":true})"},
      {"POST", "/wake", std::nullopt, R"({"eventId":"a"})", 401, R"({"ok":false,"error":"unauthorized"})"},
      {"POST", "/wake", "wrong" + t.substr(5), R"({"eventId":"a"})", 401, R"({"ok":false,"error":"unauthorized"})"},
      {"POST", "/wake", t, " \r\n\t", 400, R"({"ok":false,"error":"missing_event_id"})"},
      {"POST", "/wake", t, "{eventId", 400, R"({"ok":false,"error":"invalid_json"})"},
      {"POST", "/wake", t, R"(["a"])", 400, R"({"ok":false,"error":"invalid_payload"})"},
      {"POST", "/wake", t, R"({"eventId":"a","meta":{"deep":{"text":"hi"}}})", 400,
       R"({"ok":false,"error":"content_not_allowed"})"},
      {"POST", "/wake", t, R"({"eventId":"a","items":[{"preview":"hi"}]})", 400,
       R"({"ok":false,"error":"content_not_allowed"})"},
      // A content key that a later repeat of its parent's key hides from the parsed value.
      {"POST", "/wake", t, R"({"eventId":"a","meta":{"deep":{"text":"hi"}},"meta":{}})", 400,
       R"({"ok":false,"error":"content_not_allowed"})"},
      {"POST", "/wake", t, R"({"eventId":"a","items":[{"x":{"snippet":"hi"},"x":1}]})", 400,
       R"({"ok":false,"error":"content_not_allowed"})"},
      {"POST", "/wake", t, R"({"eventId":"   ","flag":true})", 400, R"({"ok":false,"error":"missing_event_id"})"},
      {"POST", "/wake", t, R"({"eventId":"a","pad":")" + std::string(16384, 'x') + "\"}", 413,
       R"({"ok":false,"error":"payload_too_large"})"},
      {"POST", "/wake", t, R"({"id":42})", 202, R"({"ok":true,"accepted":true,"runtimeSession":"default"})"},
      {"POST", "/wake", t, R"({"id":42})", 202,
       R"({"ok":true,"accepted":true,"runtimeSession":"default","duplicate":true})"},
  };
  for (const auto& tc : cases) {
    std::vector<http::HttpHeader> headers;
    // No token means no header at all, not an empty one.
    if (tc.token) headers.push_back({"x-raft-bridge-token", *tc.token});
    const Answer a = call(tc.method, endpoint() + tc.path, tc.body, headers);
    EXPECT_EQ(a.status, tc.status) << tc.method << " " << tc.path << " " << tc.body.substr(0, 60);
    EXPECT_EQ(a.body, tc.answer) << tc.method << " " << tc.path << " " << tc.body.substr(0, 60);
    EXPECT_EQ(a.content_type, "application/json") << tc.path;
  }
}

// The ledger as the route's handler keeps it, called directly so each answer's wake flag shows.
TEST_F(RaftFixture, WakesAreKeptByEventIdForADayAndOnlyNewOnesAskForACheck) {
  connection("raft", json{{"profile", kProfile}}.dump());
  // Seeds the ledger with an outdated time, a negative one and a text, all of which the wakes
  // below must prune, and with a `last_check` that they must leave alone.
  ASSERT_TRUE(update_raft_state(state, kConn, [](OrderedJson& s) {
    s["last_check"] = "abc";
    s["wakes"] = {{"stale", 1}, {"negative", -5}, {"text", "x"}};
  }).ok());
  // Time is passed into each call, so a day goes by without a clock.
  const std::int64_t now = 1'800'000'000;
  auto ask = [&](std::string body, std::int64_t at) {
    IngressRequest r{.method = "POST", .path = "/wake", .headers = {{"x-raft-bridge-token", "tok"}},
                     .body = std::move(body)};
    return raft_answer_request(state, kConn, r, "tok", at);
  };
  // A blank `eventId` gives way to `id`, and `messageId` comes before `id`, so the third and
  // fourth steps both mean "w-1". The fifth comes 86400 s after the fourth and 172799 s after the
  // third, so it is a new wake whichever of the two times were counted from.
  const struct {
    std::string body;
    std::int64_t at;
    bool wake, duplicate;
  } steps[] = {
      {R"({"id":42})", now, true, false},
      {R"({"eventId":"42"})", now + 10, false, true},  // the number's decimal text is the same id
      {R"({"eventId":" ","id":"w-1"})", now, true, false},
      {R"({"messageId":"w-1","id":"other"})", now + 86399, false, true},
      {R"({"eventId":"w-1"})", now + 86400 + 86399, true, false},  // over a day: new again
  };
  for (const auto& step : steps) {
    const RaftWakeAnswer a = ask(step.body, step.at);
    EXPECT_EQ(a.response.status, 202) << step.body;
    // Only a new id asks for a check; a duplicate still gets 202.
    EXPECT_EQ(a.wake, step.wake) << step.body;
    EXPECT_EQ(json::parse(a.response.body).contains("duplicate"), step.duplicate) << step.body;
  }
  const OrderedJson s = stored_state();
  EXPECT_EQ(s["last_check"], "abc");
  // "42" was entered at `now`, a day and more before the last step: pruned.
  EXPECT_EQ(s["wakes"], OrderedJson({{sha256_hex_lower("id:w-1"), now + 86400 + 86399}}));
}

TEST_F(RaftFixture, TheLedgerKeepsItsNewest2000Wakes) {
  connection("raft", json{{"profile", kProfile}}.dump());
  const std::int64_t now = 1'800'000'000;
  // `k0` is entered at `now` - 1000 and `k1999` at `now` - 2999. All are well within a day, so
  // only the limit of 2000 can remove one.
  ASSERT_TRUE(update_raft_state(state, kConn, [&](OrderedJson& s) {
    s["wakes"] = OrderedJson::object();
    // Entered newest first, so the order of the keys is not the order of their times.
    for (int i = 0; i < 2000; ++i) s["wakes"]["k" + std::to_string(i)] = now - 3000 + (2000 - i);
  }).ok());
  IngressRequest r{.method = "POST", .path = "/wake", .headers = {{"x-raft-bridge-token", "tok"}},
                   .body = R"({"eventId":"new"})"};
  // This is entry 2001, so exactly one has to go, and it must be the one with the oldest time
  // rather than the first or last key.
  EXPECT_TRUE(raft_answer_request(state, kConn, r, "tok", now).wake);
  const OrderedJson wakes = stored_state()["wakes"];
  EXPECT_EQ(wakes.size(), 2000u);
  EXPECT_TRUE(wakes.contains(sha256_hex_lower("id:new")));
  EXPECT_FALSE(wakes.contains("k1999"));  // the oldest
  EXPECT_TRUE(wakes.contains("k0"));
}

// The wake handler and the check task rewrite the same state object from different threads.
TEST_F(RaftFixture, ConcurrentWakesAndChecksLoseNoKey) {
  // No bridge is started, so the threads below are the only writers of the state.
  connection("raft", json{{"profile", kProfile}}.dump());
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  // `t` is captured by value because the loop changes it while earlier threads run; each thread
  // needs its own number for its ids to be distinct.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        IngressRequest r{.method = "POST", .path = "/wake", .headers = {{"x-raft-bridge-token", "tok"}},
                         .body = json{{"eventId", fmt::format("{}-{}", t, i)}}.dump()};
        EXPECT_EQ(raft_answer_request(state, kConn, r, "tok", 1'800'000'000).response.status, 202);
      }
    });
  // Stands for the check task, which writes another key of the same object. An update that saved
  // an outdated copy would drop wakes or bring back an older `last_check`.
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(update_raft_state(state, kConn, [i](OrderedJson& s) { s["last_check"] = std::to_string(i); }).ok());
  });
  for (auto& t : threads) t.join();
  const OrderedJson s = stored_state();
  // 4 threads with 25 different ids each make 100 entries, and the last check written is "24".
  EXPECT_EQ(s["wakes"].size(), std::size_t(kThreads * kEach));
  EXPECT_EQ(s["last_check"], std::to_string(kEach - 1));
}

TEST_F(RaftFixture, PendingOutputIsAnsweredOnceAlsoAcrossRestartsAndColour) {
  // Written before the start, so the connection's first check finds it without a wake.
  pending("Ana: is the build green?\n");
  open();
  start_bridge();
  ASSERT_TRUE(test::eventually([&] { return sent().size() == 1; }, 20s)) << log_text();
  ASSERT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(turns_seen()[0].text, "Ana: is the build green?");
  // The thread key contains the connection and the chat, which is `raft:` and the profile, so
  // later outputs go on in the same conversation.
  EXPECT_NE(turns_seen()[0].thread_key.find(":channel:" + std::string(kConn) + ":raft:ana-agent"), std::string::npos);
  EXPECT_EQ(sent(), std::vector<std::string>{"Hello from Quon."});
  const json send = calls("message send").at(0);
  EXPECT_EQ(send["argv"], json({"--profile", kProfile, "message", "send"}));
  // `last_check` holds the SHA-256 of the cleaned text, without the trailing newline. This is what
  // later checks compare with.
  EXPECT_TRUE(test::eventually(
      [&] { return stored_state().value("last_check", "") == sha256_hex_lower("Ana: is the build green?"); }, 20s));

  // The same output again, also with colours and CRs, and after a restart: nothing new.
  check_now();
  // Cleaning strips the colour codes and the CR, which leaves the same text and so the same hash.
  pending("\x1b[1;32mAna: is the build green?\x1b[0m\r\n");
  check_now();
  // After the restart the stored hash is all that tells this output from a new one.
  std::filesystem::remove(work / "bridge.json");
  start_bridge();
  check_now();
  EXPECT_EQ(turns_seen().size(), 1u);

  // Its hash differs from the stored one, yet it makes no turn, because it reads as an empty
  // answer whatever its case and closing punctuation.
  pending("no NEW messages!");
  check_now();
  EXPECT_EQ(turns_seen().size(), 1u);

  pending("Ana: and the deploy?");
  check_now();
  ASSERT_TRUE(test::eventually([&] { return sent().size() == 2; }, 20s));
  EXPECT_EQ(turns_seen().back().text, "Ana: and the deploy?");
}

// An output is marked answered before its turn: a failed delivery or turn is shown, and the
// same output never makes another turn, however often it is checked.
TEST_F(RaftFixture, AnOutputIsHandedToATurnOnceAlsoWhenItsDeliveryOrTurnFails) {
  pending("Ana: ping");
  // Nothing in this test removes the marker, yet the reply to "Ana: and now?" is expected to go
  // out, so it has to fail a single send.
  std::ofstream(work / "send-fails") << "";
  open();
  start_bridge("Raft message send failed (exit 1). Check that the profile is signed in.");
  EXPECT_TRUE(sent().empty());
  // The hash is stored although nothing was delivered; this is what keeps the checks below from
  // making a second turn.
  EXPECT_EQ(stored_state().value("last_check", ""), sha256_hex_lower("Ana: ping"));
  EXPECT_NE(log_text().find("Raft check failed"), std::string::npos);
  check_now();
  check_now();
  EXPECT_EQ(turns_seen().size(), 1u);
  EXPECT_TRUE(sent().empty());

  pending("Ana: pong");
  // Makes the start of a turn fail instead of its delivery. `turns_seen` counts the attempt all
  // the same, which is why two are expected below.
  turn_starts_fail = true;
  // One check: the next one finds the output answered and shows "Connected" again.
  wake_and_wait();
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "The companion could not be loaded."; }, 20s))
      << state.status.get(kConn).value_or("");
  EXPECT_EQ(stored_state().value("last_check", ""), sha256_hex_lower("Ana: pong"));
  turn_starts_fail = false;
  check_now();
  EXPECT_EQ(turns_seen().size(), 2u);
  EXPECT_TRUE(sent().empty());

  // A new output is handled normally after both kinds of failure, and the status recovers.
  pending("Ana: and now?");
  check_now();
  ASSERT_TRUE(test::eventually([&] { return sent().size() == 1; }, 20s));
  EXPECT_EQ(turns_seen().size(), 3u);
  EXPECT_EQ(turns_seen().back().text, "Ana: and now?");
  EXPECT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s));
}

TEST_F(RaftFixture, RepliesGoOutThroughTheCliOfTheChatsOwnProfile) {
  // Runs of blanks separate the arguments, so this becomes `reply`, `--from-stdin` and `now`. The
  // bridge is not started: sending needs only the stored connection.
  open(json{{"send_args", "  reply   --from-stdin    now "}});
  // Returns the error's sentence, or "" when the reply was delivered.
  auto deliver = [&](std::string chat, std::string text = "Done, Ana.") {
    auto r = run_on(runtime, send_channel_message(state, std::string(kConn), std::move(chat), std::move(text)));
    return r ? std::string() : r.error().message;
  };
  EXPECT_EQ(deliver("raft:someone-else"), "This Raft chat belongs to another profile.");
  // The foreign chat was refused before the CLI was run.
  EXPECT_TRUE(calls("reply --from-stdin now").empty());
  EXPECT_EQ(deliver("raft:ana-agent"), "");
  ASSERT_EQ(sent(), std::vector<std::string>{"Done, Ana."});
  EXPECT_EQ(json_lines(work / "sent.jsonl").at(0)["argv"],
            json({"--profile", kProfile, "reply", "--from-stdin", "now"}));

  auto db = state.store.open();
  // The new command takes effect at the next send without a restart. `send_args` is gone from this
  // config too, so the arguments are the default ones again.
  ASSERT_TRUE(db->run("UPDATE channel_connections SET config=?2 WHERE id=?1", kConn,
                      json{{"profile", kProfile}, {"command", "/nowhere/raft"}}.dump())
                  .ok());
  EXPECT_EQ(deliver("raft:ana-agent"),
            "The Raft CLI (/nowhere/raft) is not installed on this computer. Install it from Raft's External Agent "
            "setup card.");

  // A CLI that closes its input unread did not take the reply, though it exits with 0; the
  // reply is longer than a pipe holds, so the writing meets the closed end.
  const auto deaf = dirs.root().path() / "deaf-raft";
  // `exec 0<&-` closes the script's standard input before it exits.
  std::ofstream(deaf) << "#!/bin/sh\nexec 0<&-\nexit 0\n";
  ::chmod(deaf.c_str(), 0700);
  ASSERT_TRUE(db->run("UPDATE channel_connections SET config=?2 WHERE id=?1", kConn,
                      json{{"profile", kProfile}, {"command", deaf.string()}}.dump())
                  .ok());
  // 256 KiB is more than the 64 KiB a Linux pipe holds by default. A short reply could fit into
  // the pipe and look delivered, since the exit code is 0.
  EXPECT_EQ(deliver("raft:ana-agent", std::string(256 * 1024, 'x')), "Raft message send did not accept the reply.");
}

TEST_F(RaftFixture, AnEndedBridgeIsShownAndRestartedAfterADoublingWaitThatALongRunResets) {
  std::ofstream(work / "bridge-exit") << "3";
  open();
  // The first case holds the clock still, so each run seems to last no time and the wait doubles
  // from 2 s until 64 is cut to 60. In the second each reading moves the clock by 301 s, so every
  // run counts as long and the wait goes back to 2.
  const struct {
    std::int64_t seconds_per_reading;
    std::vector<std::uint64_t> waits;
  } cases[] = {{0, {2, 4, 8, 16, 32, 60, 60}}, {301, {2, 2, 2}}};
  for (const auto& tc : cases) {
    std::vector<std::uint64_t> waits;
    std::atomic<std::int64_t> clock{0};
    scripted_time.on_steady = [&] {
      return std::chrono::steady_clock::time_point(std::chrono::seconds(clock.fetch_add(tc.seconds_per_reading)));
    };
    // Replaces the fixture's short real sleep: the waits are recorded and return at once, so
    // minutes of restarts take no time.
    scripted_time.on_sleep = [&](std::chrono::milliseconds d) -> Task<void> {
      waits.push_back(static_cast<std::uint64_t>(d.count() / 1000));
      // Disabling the connection at the last expected wait ends the restart loop; otherwise
      // `run_on` below would not return.
      if (waits.size() == tc.waits.size()) {
        auto db = state.store.open();
        EXPECT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
      }
      co_return;
    };
    auto db = state.store.open();
    // The case before this one left the connection disabled.
    ASSERT_TRUE(db->run("UPDATE channel_connections SET enabled=1 WHERE id=?1", kConn).ok());
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "raft",
                          .connection_id = std::string(kConn), .generation = 1};
    // The runner is called directly, so the test gets control back when the loop has ended and can
    // compare the complete list of waits.
    run_on(runtime, framed_runner(raft_frame(), run_raft_bridge)(context));
    EXPECT_EQ(waits, tc.waits) << tc.seconds_per_reading;
    EXPECT_EQ(state.status.get(kConn),
              "The Raft bridge stopped (exit 3). Check the profile with: raft --profile ana-agent agent bridge");
  }
  // The log line is fixed: the reason is the status's.
  const std::string log = log_text();
  // The newline right after the words shows that no reason was appended.
  EXPECT_NE(log.find("Raft channel unavailable\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Raft channel unavailable:"), std::string::npos) << log;
}

TEST(RaftCheckOutput, EscapesAndCrsGoAndTheUsualEmptyAnswersMeanNothingNew) {
  // An empty answer has to match as a whole, apart from case and closing full stops or exclamation
  // marks: "no new messages yet" and "no messages?" are real output. The literal before "Ana: hi"
  // is split because a hex escape takes all the hex digits after it and would swallow the A.
  const struct {
    std::string output, cleaned;
    bool nothing;
  } cases[] = {
      {"", "", true},
      {"  \r\n", "", true},
      {"No New Messages.", "No New Messages.", true},
      {"no pending messages!!", "no pending messages!!", true},
      {"\x1b[33mNothing new\x1b[0m\r\n", "Nothing new", true},
      {"Inbox is empty.", "Inbox is empty.", true},
      {"0 new messages", "0 new messages", true},
      {"[]", "[]", true},
      {"{}\n", "{}", true},
      {"no new messages yet", "no new messages yet", false},
      {"no messages?", "no messages?", false},
      {"\x1b" "Ana: hi\x1b[K", "Ana: hi", false},
      {"line one\r\nline two", "line one\nline two", false},
      {"half\x1b[12", "half", false},  // an unfinished sequence runs to the end
  };
  for (const auto& tc : cases) {
    // The test for emptiness is given the cleaned text, since colour codes or a CR would keep it
    // from matching.
    const std::string cleaned = raft_clean_output(tc.output);
    EXPECT_EQ(cleaned, tc.cleaned) << tc.output;
    EXPECT_EQ(raft_nothing_new(cleaned), tc.nothing) << tc.output;
  }
}

TEST(RaftCheckInterval, TheIntervalIsClampedTo15To3600AndIs60WhenUnset) {
  // Clamping applies to positive numbers only: 5 becomes 15, while -5 counts as unset and gives
  // 60. Numbers in strings are read too, with or without a plus sign.
  const struct {
    json value;
    std::int64_t seconds;
  } cases[] = {{nullptr, 60}, {"soon", 60}, {-5, 60}, {5, 15}, {"15", 15}, {"+120", 120}, {99999, 3600}};
  for (const auto& tc : cases) {
    json config = json::object();
    // The null row leaves the key out of the config.
    if (!tc.value.is_null()) config["interval"] = tc.value;
    EXPECT_EQ(raft_check_interval(ChannelSettings{"raft", config, {}}).count(), tc.seconds) << tc.value.dump();
  }
}

}  // namespace
}  // namespace qv::channels
