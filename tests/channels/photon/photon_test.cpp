// The Photon sidecar against a scripted loopback sidecar (token header, POST /healthz and
// /send, a newline-delimited JSON stream at /inbound), with the channel core's real store
// and gate: how each answer reads, replies in pieces of 8000 characters, which events are
// messages, and the stream session: lines cut across chunks, history before the first start
// recorded without an answer, a refused token stopping the runner, and the stored state read
// only once the stream answered.
#include <gtest/gtest.h>

#include <mutex>

#include "app/channels/photon/photon.h"
#include "app/channels/reply_turn.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/fake_provider.h"

namespace qv::channels {
using namespace photon;
namespace {

using test_support::kConn;
using test_support::run_on;
using nlohmann::json;

// Plays the sidecar's side of the wire. The handler takes mu for each request, so a test must hold
// mu while it scripts or inspects the fields, and must not hold it while it waits for a request to
// be answered.
class Sidecar {
 public:
  Sidecar() {
    server.set_handler([this](const test::RecordedRequest& r) {
      std::lock_guard lock(mu);
      // The token is checked ahead of everything else, so a wrong one is answered 401 without
      // using up a scripted answer or recording a send.
      if (r.header("x-dozize-sidecar-token") != "side-token") return test::FakeProvider::json(401, "{}");
      if (r.path() == "/inbound") {
        // The stream has its own status and chunks and returns before the queue below, so entries
        // in answers are never spent on /inbound.
        test::FakeReply reply = test::FakeProvider::json(inbound_status, "");
        reply.headers = {{"Content-Type", "application/x-ndjson"}};
        // Without scripted chunks the stream carries a single blank line: it opens and then ends
        // with no event on it.
        reply.pieces = chunks.empty() ? std::vector<std::string>{"\n"} : chunks;
        return reply;
      }
      // Parsing without exceptions turns a malformed body into a discarded value, which a
      // comparison will show, instead of throwing inside the handler. The send is recorded even
      // when the scripted answer is a failure.
      if (r.path() == "/send") sends.push_back(OrderedJson::parse(r.body, nullptr, false));
      if (!answers.empty()) {
        test::FakeReply next = answers.front();
        answers.erase(answers.begin());
        return next;
      }
      return test::FakeProvider::json(200, R"({"ok":true})");
    });
  }
  std::string url() const { return server.base_url(); }

  std::mutex mu;
  int inbound_status = 200;                 // guarded by mu
  std::vector<std::string> chunks;          // guarded by mu
  std::vector<test::FakeReply> answers;     // guarded by mu
  std::vector<OrderedJson> sends;           // guarded by mu
  // Declared last so that it is destroyed first, while the mutex and the lists its handler uses
  // still exist.
  test::FakeProvider server;
};

// Builds one complete event with the line feed that ends it. The default time is 1798797600 in
// Unix seconds, ten minutes after the clock set in the session tests, so such an event counts as
// new there.
std::string event_line(std::string id, std::string text, std::string stamp = "2027-01-01T10:00:00Z") {
  return json{{"space", {{"id", "space-ana"}, {"type", "dm"}}}, {"content", {{"type", "text"}, {"text", text}}},
              {"messageId", id}, {"sender", {{"id", "+15552223333"}}}, {"timestamp", stamp}}.dump() + "\n";
}

TEST(PhotonRequests, EachAnswerReadsAsTheSidecarMeantIt) {
  Sidecar sidecar;
  AsyncRuntime runtime{1, 1};
  // Longer than what may be quoted from the sidecar's own error: only the first 120 of these 300
  // characters are expected in the message.
  const std::string long_error(300, 'e');
  // Each failure says whether it stands: by the sidecar's error class where it names one, else
  // by the HTTP status; a rejected token never does.
  const struct {
    test::FakeReply answer;
    std::string expected;
    bool for_good = false;
  } cases[] = {
      {test::FakeProvider::json(200, R"({"ok":true})"), ""},
      {test::FakeProvider::json(204, ""), ""},
      {test::FakeProvider::json(200, R"({"ok":false,"error_class":"upstream_transient"})"),
       "Photon is temporarily unavailable; try again shortly."},
      {test::FakeProvider::json(400, R"({"error_class":"auth_or_config"})"),
       "Photon refused the request. Check the project id and secret the sidecar runs with."},
      {test::FakeProvider::json(200, R"({"ok":false,"error_class":"target_not_allowed"})"),
       "Photon's shared lines cannot start a conversation with someone who never texted the line.", true},
      {test::FakeProvider::json(422, R"({"error":"bad space"})"), "The Photon sidecar answered HTTP 422: bad space", true},
      {test::FakeProvider::json(500, R"({"error":")" + long_error + R"("})"),
       "The Photon sidecar answered HTTP 500: " + long_error.substr(0, 120)},
      {test::FakeProvider::json(502, "<html>"), "The Photon sidecar answered HTTP 502: request failed"},
      {test::FakeProvider::json(401, "{}"), "The Photon sidecar rejected this token."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected);
    {
      std::lock_guard lock(sidecar.mu);
      // Replaces the whole queue, so each case starts with exactly its own answer.
      sidecar.answers = {tc.answer};
    }
    auto r = run_on(runtime, photon_send(sidecar.url(), "side-token", "space-ana", "Hi"));
    EXPECT_EQ(r ? std::string() : r.error().message, tc.expected);
    // The error exists only on failure, so r is tested first; a success counts as not refused for
    // good.
    EXPECT_EQ(!r && r.error().refused_for_good(), tc.for_good);
  }
  {
    std::lock_guard lock(sidecar.mu);
    // The table above recorded its own sends, which would upset the count of pieces below.
    sidecar.sends.clear();
  }
  // The outer spaces are trimmed before cutting, so 20000 characters go out as 8000, 8000 and
  // 4000. Untrimmed, the last piece would be longer. The blank text on the next line succeeds
  // without sending, so the total stays at three.
  ASSERT_TRUE(run_on(runtime, photon_send(sidecar.url(), "side-token", "space-ana", " " + std::string(20000, 'p') + " ")).ok());
  ASSERT_TRUE(run_on(runtime, photon_send(sidecar.url(), "side-token", "space-ana", "   ")).ok());
  std::lock_guard lock(sidecar.mu);
  ASSERT_EQ(sidecar.sends.size(), 3u);
  // Comparing the dumps also fixes the order of the keys in the request body.
  EXPECT_EQ(sidecar.sends[0].dump(), OrderedJson({{"spaceId", "space-ana"}, {"text", std::string(8000, 'p')},
                                                  {"format", "text"}}).dump());
  EXPECT_EQ(sidecar.sends[2]["text"], std::string(4000, 'p'));
  runtime.shutdown(std::chrono::seconds(5));
}

TEST(PhotonEvents, OnlyDirectTextMessagesAreTaken) {
  const json text{{"type", "text"}, {"text", " Hi "}};
  const struct {
    const char* name;
    json event;
    // nullopt marks an event that must not be taken. Otherwise the rows show the order of choice:
    // the sender's id, else the phone of the space, else the id of the space. A space without a
    // type is still taken as direct, while "group" is not.
    std::optional<std::string> sender;
  } cases[] = {
      {"a direct text", json::parse(event_line("m1", " Hi ")), "+15552223333"},
      {"a reply in a reply", {{"space", {{"id", "s1"}}}, {"messageId", "m1"},
                              {"content", {{"type", "reply"}, {"content", {{"type", "reply"}, {"content", text}}}}}},
       "s1"},
      {"no sender, a phone", {{"space", {{"id", "s1"}, {"phone", "+1555"}}}, {"messageId", "m1"}, {"content", text}},
       "+1555"},
      {"a group", {{"space", {{"id", "s1"}, {"type", "group"}}}, {"messageId", "m1"}, {"content", text}}, std::nullopt},
      {"an attachment only", {{"space", {{"id", "s1"}}}, {"messageId", "m1"},
                              {"content", {{"type", "text"}, {"text", "\xEF\xBF\xBC"}}}}, std::nullopt},
      {"no message id", {{"space", {{"id", "s1"}}}, {"content", text}}, std::nullopt},
      {"an image", {{"space", {{"id", "s1"}}}, {"messageId", "m1"}, {"content", {{"type", "image"}}}}, std::nullopt},
      {"no space", {{"messageId", "m1"}, {"content", text}}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto e = photon_parse_event(tc.event);
    // Asserted first, because the sender and text can be compared only when both sides have a
    // value.
    ASSERT_EQ(e.has_value(), tc.sender.has_value());
    if (!e) continue;
    EXPECT_EQ(e->sender, *tc.sender);
    EXPECT_EQ(e->text, "Hi");
  }
  // A time needs an offset to be accepted. 12:00 at +02:00 is 10:00 UTC, so it gives the same
  // second as the plain row, and the fraction is dropped. A space in place of T and a lower-case z
  // are allowed.
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } stamps[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2027-01-01T10:00:00Z", 1798797600},
      {"2027-01-01T12:00:00.250+02:00", 1798797600},
      {"2027-01-01 10:00:00z", 1798797600},
      {"2027-01-01T10:00:00", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& tc : stamps) EXPECT_EQ(rfc3339_seconds(tc.text), tc.seconds) << tc.text;
}

class PhotonSessionTest : public test_support::ChannelFixture {
 protected:
  // Members are initialised before this body runs, so the sidecar already has its address when the
  // connection is stored with it.
  PhotonSessionTest() {
    allow("+15552223333", "owner");
    connection("photon", json{{"url", sidecar.url()}}.dump());
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "side-token").ok());
    // The runner would otherwise reconnect for ever. The first time it sleeps before a retry, this
    // hook disables the connection, so a run makes one pass and ends. It also means that a test
    // must enable the connection again before a second run.
    scripted_time.on_sleep = [this](std::chrono::milliseconds) -> Task<void> {
      ++backoffs;
      auto db = state.store.open();
      EXPECT_TRUE(db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok());
      co_return;
    };
    // A first start takes this clock as its starting point, 1798797000 in seconds. Events stamped
    // earlier are history; the default event, 600 seconds later, is new.
    now_ms = 1798797000000;  // ten minutes before the events' time
    paused = true;           // the gate answers each message itself
  }
  // Returns only once the runner has stopped, so a test can check status, state and sends straight
  // afterwards without waiting.
  void run_runner() {
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "photon",
                          .connection_id = std::string(kConn), .generation = 1};
    run_on(runtime, framed_runner(photon_frame(), run_photon)(context));
  }
  std::string status() { return state.status.get(kConn).value_or(""); }

  Sidecar sidecar;
  // Counts the sleeps before a retry: 1 means the pass ended in something worth retrying, 0 means
  // the runner gave up by itself.
  std::atomic<int> backoffs{0};
};

TEST_F(PhotonSessionTest, LinesAcrossChunksAreAnsweredOnceAndHistoryIsOnlyRecorded) {
  const std::string second = event_line("m2", "second");
  {
    std::lock_guard lock(sidecar.mu);
    // Four chunks cover several cases: an event from before the start, a line that is not JSON and
    // must not end the stream, m2 cut after 20 bytes, a blank line after it, and m1 delivered
    // twice.
    sidecar.chunks = {event_line("old", "from before", "2026-12-31T10:00:00Z") + "not json\n" + event_line("m1", "first"),
                      second.substr(0, 20), second.substr(20) + "\n", event_line("m1", "first")};
  }
  run_runner();
  // Taken only after the run, since the handler needs the same mutex to answer the runner.
  std::lock_guard lock(sidecar.mu);
  // Only m1 and m2 are answered: "old" predates the start and the second m1 is a repeat.
  ASSERT_EQ(sidecar.sends.size(), 2u);
  for (const auto& s : sidecar.sends) {
    EXPECT_EQ(s["spaceId"], "space-ana");
    EXPECT_EQ(s["text"], paused_notice(true));
  }
  const OrderedJson saved = *load_connection_state(state.store, kConn);
  // The history event is remembered although it got no answer, and the repeated m1 is listed once.
  EXPECT_EQ(saved["seen"], OrderedJson::array({"old", "m1", "m2"}));
  EXPECT_EQ(status(), "The Photon sidecar closed the inbound stream; reconnecting.");
  EXPECT_NE(log_text().find("Photon sidecar connected"), std::string::npos);
}

TEST_F(PhotonSessionTest, AnInboundRefusalIsRetriedAndARefusedTokenStopsTheRunner) {
  {
    std::lock_guard lock(sidecar.mu);
    sidecar.inbound_status = 503;
  }
  run_runner();
  EXPECT_EQ(status(), "The Photon sidecar answered HTTP 503 for /inbound.");
  EXPECT_EQ(backoffs.load(), 1);
  ASSERT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "wrong").ok());
  auto db = state.store.open();
  // The first run left the connection disabled through the sleep hook; without this the second run
  // would have nothing to do.
  ASSERT_TRUE(db && db->run("UPDATE channel_connections SET enabled=1 WHERE id=?1", kConn).ok());
  run_runner();
  EXPECT_EQ(status(), "The Photon sidecar rejected this token.");
  // Still 1 from the first run. A refused token ends the runner without a sleep, because trying
  // again with the same token cannot help.
  EXPECT_EQ(backoffs.load(), 1);
}

TEST_F(PhotonSessionTest, AnUnfinishedLineEndsThePassOnlyBeyondTheSafetyLimit) {
  const struct {
    // Bytes that follow the last line feed. Exactly the limit is tolerated and the stream's end is
    // reported as usual; one byte more ends the pass with the safety message.
    std::size_t rest;
    std::string status;
  } cases[] = {
      {kPhotonLineBytes, "The Photon sidecar closed the inbound stream; reconnecting."},
      {kPhotonLineBytes + 1, "The Photon sidecar sent an event over the safety limit."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.rest);
    {
      std::lock_guard lock(sidecar.mu);
      // A whole line first: what counts is the rest after the last line feed.
      sidecar.chunks = {event_line("m1", "first") + std::string(tc.rest / 2, 'x'),
                        std::string(tc.rest - tc.rest / 2, 'x')};
    }
    auto db = state.store.open();
    ASSERT_TRUE(db && db->run("UPDATE channel_connections SET enabled=1 WHERE id=?1", kConn).ok());
    run_runner();
    EXPECT_EQ(status(), tc.status);
  }
}

TEST_F(PhotonSessionTest, OnlyAWholeNonNegativeSinceIsKeptElseTheStateStartsFromNow) {
  // Whole seconds, as the runner stores them; expected wherever the stored start is unusable.
  const std::string now = std::to_string(now_ms.load() / 1000);
  const struct {
    // A usable start keeps the state as it was, even the unknown key. With -5, 3.0, a string or a
    // state that is no object, the start becomes now, unknown keys are dropped and only the text
    // entries of "seen" survive.
    const char* stored;
    std::string expected;
  } cases[] = {
      {R"({"since":1700000000,"seen":["a"],"other":1})", R"({"since":1700000000,"seen":["a"],"other":1})"},
      {R"({"seen":["a",7,"b"],"since":-5,"other":1})", R"({"since":)" + now + R"(,"seen":["a","b"]})"},
      {R"({"since":3.0})", R"({"since":)" + now + R"(,"seen":[]})"},
      {R"({"since":"1700000000"})", R"({"since":)" + now + R"(,"seen":[]})"},
      {R"([1,2])", R"({"since":)" + now + R"(,"seen":[]})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stored);
    auto db = state.store.open();
    // Plants the state and enables the connection in one step, since the run before this one has
    // disabled it.
    ASSERT_TRUE(db && db->run("UPDATE channel_connections SET enabled=1, state=?2 WHERE id=?1", kConn, tc.stored).ok());
    run_runner();
    EXPECT_EQ(status(), "The Photon sidecar closed the inbound stream; reconnecting.");
    // Reads the column directly instead of through the loader, so the exact stored text is
    // compared, key order included.
    auto st = db->prepare("SELECT state FROM channel_connections WHERE id=?1");
    ASSERT_TRUE(st);
    st->bind(1, std::string(kConn));
    auto row = st->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(st->text(0), tc.expected);
  }
}

// The connection's state is read once the inbound stream answered: a first start whose stream
// is refused leaves it as it was, and a state that cannot be read meets only an open stream.
struct StateReadCase {
  const char* name;
  int inbound_status;
  // When set, the test renames the state column so that loading it fails.
  bool unreadable;
  std::string status;  // empty: the store's own error
  int backoffs;
  // Whether the log must hold the line about a connected sidecar.
  bool connected;
};

// gtest finds this by name and prints the case's name in failures, where it would otherwise dump
// the bytes of the struct.
void PrintTo(const StateReadCase& c, std::ostream* os) { *os << c.name; }

class PhotonStateReadTest : public PhotonSessionTest, public ::testing::WithParamInterface<StateReadCase> {};

TEST_P(PhotonStateReadTest, TheStateIsReadAfterTheStreamAnswers) {
  const StateReadCase& tc = GetParam();
  {
    std::lock_guard lock(sidecar.mu);
    sidecar.inbound_status = tc.inbound_status;
  }
  std::string store_error;
  if (tc.unreadable) {
    auto db = state.store.open();
    // Queries that name the state column now fail, while others on this table, such as the sleep
    // hook's update of enabled, still work.
    ASSERT_TRUE(db && db->run("ALTER TABLE channel_connections RENAME COLUMN state TO state_gone").ok());
    auto read = load_connection_state(state.store, kConn);
    ASSERT_FALSE(read);
    // The text is taken from the loader itself, so the test does not depend on how the database
    // words the error.
    store_error = read.error().message;
  }
  run_runner();
  EXPECT_EQ(status(), tc.status.empty() ? store_error : tc.status);
  EXPECT_EQ(backoffs.load(), tc.backoffs);
  EXPECT_EQ(log_text().find("Photon sidecar connected") != std::string::npos, tc.connected);
  int inbound = 0;
  // Adds one for each request to /inbound. One is expected in every case, which shows that even an
  // unreadable state does not keep the stream from being opened.
  for (const auto& r : sidecar.server.requests()) inbound += r.path() == "/inbound";
  EXPECT_EQ(inbound, 1) << "the stream is opened whatever the state";
  // The column was renamed in these cases, so there is no state left to load and compare.
  if (tc.unreadable) return;
  // After a refused stream the state stays an empty object. Had a start time been stored then,
  // messages sent before the first real connection would later count as new.
  OrderedJson expected = OrderedJson::object();
  if (tc.connected) expected = OrderedJson{{"since", now_ms.load() / 1000}, {"seen", OrderedJson::array()}};
  EXPECT_EQ(load_connection_state(state.store, kConn)->dump(), expected.dump());
}

// The two unreadable cases prove the order. Behind a refused token the token error is reported and
// the runner stops without a sleep; behind an open stream the store's error shows and a retry
// follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhotonStateReadTest,
    ::testing::Values(
        StateReadCase{"a first start whose stream answers", 200, false,
                      "The Photon sidecar closed the inbound stream; reconnecting.", 1, true},
        StateReadCase{"a first start whose stream is refused", 503, false,
                      "The Photon sidecar answered HTTP 503 for /inbound.", 1, false},
        StateReadCase{"an unreadable state behind a refused token", 401, true,
                      "The Photon sidecar rejected this token.", 0, false},
        StateReadCase{"an unreadable state behind an open stream", 200, true, "", 1, false}),
    [](const auto& info) {
      std::string name;
      // gtest allows only letters, digits and underscores in these names, so each other character
      // becomes an underscore; names that differ only there would clash. The cast is needed
      // because isalnum is undefined for negative char values.
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

}  // namespace
}  // namespace qv::channels
