// The SMS channel against the scripted Twilio REST peer, with the channel core's real store
// and gate and the fixture's clock: which list entries are texts to answer, the polling state
// (its 600-second seen window and the DateSent> date of the list query), rounds that answer
// each new text once, through the outbox, a stored reply sent again without a new turn after
// Twilio was busy, senders who are never taken for the owner, and the run with its webhook:
// the number pointed at the connection, and a signed call waking the poller at once.
#include <gtest/gtest.h>

#include <ctime>

#include "app/async/stop_signal.h"
#include "app/channels/dispatcher.h"
#include "app/channels/follow_ups.h"
#include "app/channels/lifecycle.h"
#include "app/channels/secrets.h"
#include "app/channels/twilio/sms.h"
#include "app/http/http.h"
#include "app/core/text.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"
#include "tests/support/twilio_peer.h"

namespace qv::channels {
using namespace twilio;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using test_support::run_on;

// The usual sender in these tests. SmsPoll lets this number in as a guest, so its texts lead to
// turns.
constexpr std::string_view kAna = "+15552223333";
constexpr std::int64_t kNow = 1'800'000'000;  // the fixture's clock: 2027-01-15 08:00:00 UTC

// Writes a Unix time the way the peer's messages carry it. gmtime_r gives UTC, which the fixed
// +0000 at the end relies on. The names of days and months come from the C locale, which a program
// has unless it sets another.
std::string rfc2822(std::int64_t unix) {
  const std::time_t t = unix;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buffer;
}

// A list entry that passes every check: inbound and dated kNow. The cases below change or remove
// one field at a time, so a refusal can be traced to that field.
Json entry(std::string sid, std::string from, std::string body, std::string direction = "inbound") {
  return Json{{"sid", sid}, {"from", from}, {"body", body}, {"direction", direction},
              {"date_created", "Fri, 15 Jan 2027 08:00:00 +0000"}};
}

TEST(SmsMessages, OnlyInboundTextsFromOthersWithATimeAreAnswered) {
  const std::string own(test::kTwilioNumber);
  Json sent_only = entry("SM6", "+15552223333", "Hi");
  sent_only.erase("date_created");
  // 09:30 at an offset of +0130 is 08:00 UTC, which is kNow. A time read without its offset would
  // be 90 minutes off.
  sent_only["date_sent"] = "Fri, 15 Jan 2027 09:30:00 +0130";
  Json no_time = entry("SM7", "+15552223333", "Hi");
  no_time.erase("date_created");
  Json bad_created = entry("SM8", "+15552223333", "Hi");
  // This form is not an RFC 2822 date, so the reader has to fall back on date_sent. There, 03:00
  // at -0500 is 08:00 UTC again, written without the weekday and the seconds.
  bad_created["date_created"] = "2027-01-15T08:00:00Z";
  bad_created["date_sent"] = "15 Jan 2027 03:00 -0500";
  Json no_sid = entry("SM9", "+15552223333", "Hi");
  no_sid.erase("sid");
  const struct {
    const char* name;
    Json element;
    // Without a value, the entry is passed over. Where there is a message, the sender and the body
    // have been trimmed, so a body of white space counts as none.
    std::optional<SmsMessage> message;
  } cases[] = {
      {"an inbound text", entry("SM1", " +15552223333 ", "  Hello  "), SmsMessage{"SM1", "+15552223333", "Hello", kNow}},
      {"an outbound text", entry("SM2", "+15552223333", "Hi", "outbound-api"), std::nullopt},
      {"from the connection's own number", entry("SM3", own, "Hi"), std::nullopt},
      {"a body of white space", entry("SM4", "+15552223333", " \n\t"), std::nullopt},
      {"no sender", entry("SM5", "  ", "Hi"), std::nullopt},
      {"only date_sent", sent_only, SmsMessage{"SM6", "+15552223333", "Hi", kNow}},
      {"neither date", no_time, std::nullopt},
      {"an unreadable date_created", bad_created, SmsMessage{"SM8", "+15552223333", "Hi", kNow}},
      {"no sid", no_sid, std::nullopt},
      {"not an object", Json::array({1}), std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(sms_parse_message(tc.element, own), tc.message);
  }
  // The page lists SMb, SMa and then SM0, which is one second older. The result goes by time first
  // and by sid within the same second, so the order of the answers does not depend on the order of
  // the page.
  const Json page = {{"messages", Json::array({entry("SMb", "+1555000", "x"), entry("SMa", "+1555000", "y"),
                                              [] { Json e = entry("SM0", "+1555000", "z");
                                                   e["date_created"] = "Fri, 15 Jan 2027 07:59:59 +0000";
                                                   return e; }()})}};
  std::vector<std::string> order;
  for (const auto& m : sms_parse_messages(page, own)) order.push_back(m.sid);
  EXPECT_EQ(order, (std::vector<std::string>{"SM0", "SMa", "SMb"}));
  // A messages field that is not a list gives no messages and no error.
  EXPECT_TRUE(sms_parse_messages(Json{{"messages", "none"}}, own).empty());
}

TEST(SmsDates, Rfc2822AndTheDateSentBound) {
  const struct {
    std::string text;
    // The weekday and the seconds may be missing, but the zone may not, since without it the
    // moment is not known. A day the month does not have, an unknown month and hour 24 give no
    // value and are not rolled over to a nearby date.
    std::optional<std::int64_t> unix;
  } dates[] = {
      {"Fri, 15 Jan 2027 08:00:00 +0000", kNow},
      {"15 Jan 2027 08:00 GMT", kNow},
      {"Fri, 15 Jan 2027 10:00:00 +0200", kNow},
      {"Fri, 15 Jan 2027 08:00:00", std::nullopt},
      {"Fri, 31 Feb 2027 08:00:00 +0000", std::nullopt},
      {"Fri, 15 Foo 2027 08:00:00 +0000", std::nullopt},
      {"Fri, 15 Jan 2027 24:00:00 +0000", std::nullopt},
  };
  for (const auto& tc : dates) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(rfc2822_unix(tc.text), tc.unix);
  }
  // since − 87,000 s: 00:30 UTC reaches the previous day, 00:05 UTC the day before that.
  const std::int64_t midnight = kNow - 8 * 3600;
  // 87,000 seconds are one day and 10 minutes, that is, a day plus the 600-second window. From
  // 00:30 this leads to 00:20 on the 14th, from 00:05 to 23:55 on the 13th, and from 08:00 to
  // 07:50 on the 14th.
  const struct {
    std::int64_t since;
    std::string date;
  } bounds[] = {
      {midnight + 30 * 60, "2027-01-14"},
      {midnight + 5 * 60, "2027-01-13"},
      {kNow, "2027-01-14"},
  };
  for (const auto& tc : bounds) {
    SCOPED_TRACE(tc.since);
    EXPECT_EQ(sms_date_sent_after(tc.since), tc.date);
  }
}

TEST(SmsStates, StoredStatesAndTheSeenWindow) {
  const struct {
    const char* name;
    OrderedJson stored;
    // A bad entry in seen costs only that entry, and a seen that is not a list counts as empty.
    // Without a whole number in since there is no state at all, because the window has nothing to
    // be measured from. 18446744073709551615 is 2^64 - 1, too large for the signed type.
    std::optional<SmsState> state;
  } cases[] = {
      {"a whole state", OrderedJson::parse(R"({"since":100,"seen":[["SM1",99],["SM2",100]]})"),
       SmsState{100, {{"SM1", 99}, {"SM2", 100}}}},
      {"odd seen entries skipped", OrderedJson::parse(R"({"since":100,"seen":[["SM1"],[1,2],["SM2",1.5],"SM3",["SM4",7]]})"),
       SmsState{100, {{"SM4", 7}}}},
      {"seen not a list", OrderedJson::parse(R"({"since":100,"seen":{}})"), SmsState{100, {}}},
      {"a fractional since", OrderedJson::parse(R"({"since":1.5})"), std::nullopt},
      {"since as text", OrderedJson::parse(R"({"since":"100"})"), std::nullopt},
      {"since past the signed range", OrderedJson::parse(R"({"since":18446744073709551615})"), std::nullopt},
      {"no since", OrderedJson::parse(R"({"seen":[]})"), std::nullopt},
      {"not an object", OrderedJson::parse("[1]"), std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(sms_parse_state(tc.stored), tc.state);
  }
  EXPECT_EQ(sms_state_json(SmsState{5, {{"SM1", 4}}}).dump(), R"({"since":5,"seen":[["SM1",4]]})");

  // The window keeps times later than since - 600. With since at 1000 the bound is 400, so 401
  // stays and 400 goes.
  SmsState state{1000, {{"old", 401}, {"edge", 400}}};
  sms_update_since(state, SmsMessage{.sid = "SMn", .time = 1000});
  EXPECT_EQ(state, (SmsState{1000, {{"old", 401}, {"SMn", 1000}}}));
  // The bound moves to 401 and the entry at 401 now drops out. SMn is already listed, so it keeps
  // its first time of 1000 and gets no second entry, while since still moves on to 1001.
  sms_update_since(state, SmsMessage{.sid = "SMn", .time = 1001});
  EXPECT_EQ(state, (SmsState{1001, {{"SMn", 1000}}}));

  // Measured against since 1000: SMa at 400 lies on the bound and is too old, SMb at 401 is inside
  // the window, SMn has been seen, and SMc is newer than since.
  const std::vector<SmsMessage> page = {{"SMa", "+1", "x", 400}, {"SMb", "+1", "x", 401}, {"SMn", "+1", "x", 1000},
                                        {"SMc", "+1", "x", 1002}};
  std::vector<std::string> fresh;
  for (const auto& m : sms_new_messages(SmsState{1000, {{"SMn", 1000}}}, page)) fresh.push_back(m.sid);
  EXPECT_EQ(fresh, (std::vector<std::string>{"SMb", "SMc"}));

  // This is the state a new connection starts from. An empty page takes the time passed in.
  // Otherwise the newest message sets since, here 1002, and only messages later than 402 are
  // recorded as seen, which leaves out SMa and SMb.
  EXPECT_EQ(sms_latest_time({}, 77), (SmsState{77, {}}));
  EXPECT_EQ(sms_latest_time(page, 77), (SmsState{1002, {{"SMn", 1000}, {"SMc", 1002}}}));
}

// Sets up one SMS connection in the channel core, with the scripted peer as its Twilio. The tests
// add messages to the peer, call round() and then look at turns, sent texts, the outbox and the
// stored state.
class SmsPoll : public test_support::ChannelFixture {
 protected:
  SmsPoll() {
    allow(kAna, "guest");
    conn = connection("sms", Json{{"account_sid", std::string(test::kTwilioSid)},
                                  {"number", std::string(test::kTwilioNumber)}}.dump());
    // round() passes the token itself, but send_channel_message gets nothing except the state and
    // the connection's id, so the token has to be in the store as well.
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "auth_token", test::kTwilioToken).ok());
    EXPECT_TRUE(add_sms_channel(state, api).ok());
  }
  // Runs a single poll to its end, without the waiting or the webhook of a full run, so a test can
  // look at everything between two rounds.
  Result<void> round() {
    const TwilioSettings twilio{std::string(test::kTwilioSid), std::string(test::kTwilioToken),
                                std::string(test::kTwilioNumber)};
    return run_on(runtime, sms_poll_round(state, api, conn, twilio));
  }
  SmsState stored() {
    auto s = load_connection_state(state.store, kConn);
    EXPECT_TRUE(s.ok());
    // A since of -1 stands for a state that is absent or cannot be read. No test expects this
    // value, so a missing state cannot pass for a stored one.
    return sms_parse_state(s.ok() ? *s : OrderedJson()).value_or(SmsState{-1, {}});
  }
  void set_reply(std::string reply) {
    // Turns take their reply while they run on the runtime, so it is changed under the fixture's
    // mutex.
    std::lock_guard lock(mu);
    next_turn.reply = std::move(reply);
  }
  std::vector<std::string> turn_texts() {
    std::vector<std::string> out;
    for (const auto& t : turns_seen()) out.push_back(t.text);
    return out;
  }

  // Has to be declared before api, whose initializer asks the peer for its address.
  test::TwilioPeer twilio;
  TwilioApi api{.accounts = twilio.accounts()};
  ChannelConnection conn;
};

TEST_F(SmsPoll, TheFirstRoundRecordsThePageAndLaterRoundsAnswerEachNewTextOnce) {
  // Both texts were there before the connection. The newer one sets since to kNow - 50. The other
  // is 2950 seconds older than that, far outside the window, so it is not recorded as seen.
  twilio.add_message("SMold", std::string(kAna), "from before", rfc2822(kNow - 50));
  twilio.add_message("SMolder", std::string(kAna), "from long before", rfc2822(kNow - 3000));
  ASSERT_TRUE(round().ok());
  EXPECT_TRUE(turns_seen().empty());
  EXPECT_TRUE(twilio.sent().empty());
  EXPECT_EQ(stored(), (SmsState{kNow - 50, {{"SMold", kNow - 50}}}));
  auto lists = twilio.calls_to("GET", "/Messages.json");
  ASSERT_EQ(lists.size(), 1u);
  // The first query has no date bound, because there is no since yet to derive one from. The
  // second round's query below has it.
  EXPECT_EQ(lists[0].query, (test::FormPairs{{"To", std::string(test::kTwilioNumber)}, {"PageSize", "50"}}));

  const std::int64_t since = kNow - 50;
  // One second decides here: a text exactly 600 seconds older than since is left alone, and one
  // 599 seconds older is answered although it is older than since. The window exists for such late
  // arrivals.
  twilio.add_message("SMedge", std::string(kAna), "exactly 600 s old", rfc2822(since - 600));
  twilio.add_message("SMlate", std::string(kAna), "599 s old, arrived late", rfc2822(since - 599));
  // Added before SMa but answered after it, as both have the same time and the sid then decides.
  twilio.add_message("SMb", std::string(kAna), "second at the same second", rfc2822(kNow));
  twilio.add_message("SMa", std::string(kAna), "first at the same second", rfc2822(kNow));
  twilio.add_message("SMout", std::string(kAna), "our own", rfc2822(kNow), "outbound-api");
  twilio.add_message("SMself", std::string(test::kTwilioNumber), "from ourselves", rfc2822(kNow));
  set_reply("Hi from Quon.");
  ASSERT_TRUE(round().ok());
  // SMold is missing although it lies inside the window, because the first round put it in seen.
  // The outbound text and the one from our own number led to no turn either.
  EXPECT_EQ(turn_texts(), (std::vector<std::string>{"599 s old, arrived late", "first at the same second",
                                                    "second at the same second"}));
  lists = twilio.calls_to("GET", "/Messages.json");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].query, (test::FormPairs{{"To", std::string(test::kTwilioNumber)},
                                             {"PageSize", "50"},
                                             {"DateSent>", sms_date_sent_after(since)}}));
  const auto sent = twilio.sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& [to, body] : sent) {
    EXPECT_EQ(to, kAna);
    EXPECT_EQ(body, "Hi from Quon.");
  }
  EXPECT_EQ(stored().since, kNow);
  // A reply leaves the outbox once Twilio has accepted it, so nothing is left to be sent again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);

  // The peer still lists the same messages. Only the stored state keeps this round from answering
  // them a second time.
  ASSERT_TRUE(round().ok());
  EXPECT_EQ(turns_seen().size(), 3u);
  EXPECT_EQ(twilio.sent().size(), 3u);
}

TEST_F(SmsPoll, AReplyKeptWhileTwilioIsBusyIsSentLaterWithoutANewTurn) {
  ASSERT_TRUE(round().ok());  // the first round of a new connection
  twilio.add_message("SM1", std::string(kAna), "Are you there?", rfc2822(kNow + 1));
  // The 503 meets the reply and not the list query, so the turn has already run when the round
  // fails.
  twilio.refuse_sends({{503, ""}});
  auto busy = round();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message, "Twilio is busy (HTTP 503). Retrying.");
  EXPECT_EQ(turns_seen().size(), 1u);
  // The row is stored under the text's sid. That is how the next round finds the finished reply
  // and does not ask for a new one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox WHERE message_key='SM1'"), 1);
  // The state has not moved: since is still the time of the first round, which saw an empty page.
  // If it had advanced here, SM1 would count as settled with its reply unsent.
  EXPECT_EQ(stored(), (SmsState{kNow, {}}));

  // A different reply is set so that a second turn would show. What arrives below is the text of
  // the first turn.
  set_reply("A second turn must not run.");
  ASSERT_TRUE(round().ok());
  EXPECT_EQ(turns_seen().size(), 1u);
  ASSERT_EQ(twilio.sent().size(), 1u);
  EXPECT_EQ(twilio.sent()[0].second, "Hello from Quon.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  // The text is recorded as seen only now that its reply has gone out.
  EXPECT_EQ(stored(), (SmsState{kNow + 1, {{"SM1", kNow + 1}}}));
}

TEST_F(SmsPoll, RefusedRepliesFailedTurnsAndSilentTurnsStillSettleTheirText) {
  ASSERT_TRUE(round().ok());
  allow("+15554445555", "blocked");
  twilio.add_message("SM1", std::string(kAna), "first", rfc2822(kNow + 1));
  twilio.add_message("SM2", "+15554445555", "blocked sender", rfc2822(kNow + 2));
  // A 400 is a refusal of this message, so unlike the 503 above it must not be tried again. The
  // round succeeds, the reply is dropped with a line in the log, and later texts are not held up.
  twilio.refuse_sends({{400, R"({"message":"The 'To' number is not a valid phone number."})"}});
  ASSERT_TRUE(round().ok());
  EXPECT_NE(log_text().find("SMS reply not delivered: Twilio refused the request (HTTP 400): The 'To' number is not a "
                            "valid phone number."),
            std::string::npos);
  EXPECT_TRUE(twilio.sent().empty());
  // Only the guest's text led to a turn. The blocked sender's text was settled without one, as
  // since has moved to its time, kNow + 2.
  EXPECT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(stored().since, kNow + 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);

  turn_starts_fail = true;
  twilio.add_message("SM3", std::string(kAna), "again", rfc2822(kNow + 3));
  ASSERT_TRUE(round().ok());
  ASSERT_EQ(twilio.sent().size(), 1u);
  // The turn could not start, but the sender is not left without an answer: the fixed apology is
  // sent, while the reason goes to the log. The connection's status shows the failure as well.
  EXPECT_EQ(twilio.sent()[0], (std::pair<std::string, std::string>{std::string(kAna), std::string(kGateApology)}));
  EXPECT_NE(log_text().find("SMS channel turn failed: The companion could not be loaded."), std::string::npos);
  EXPECT_EQ(state.status.get(kConn), kMessageFailedStatus);
}

TEST_F(SmsPoll, ATextFromTheOwnersNumberIsAnsweredAsTheOwner) {
  allow("+15556667777", "owner");
  ASSERT_TRUE(round().ok());
  twilio.add_message("SM1", "+15556667777", "It is me, really", rfc2822(kNow + 1));
  ASSERT_TRUE(round().ok());
  EXPECT_EQ(log_text().find("without proof of sender"), std::string::npos) << log_text();
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_chat_senders"), 1);
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 1u);
  // The owner's turn runs with learn set, so this flag shows which role the sender was given.
  EXPECT_TRUE(turns[0].learn);
}

TEST_F(SmsPoll, OtherPartsOfTheProgramTextPeopleThroughTheSender) {
  // The number is given as a person would write it and is brought to the plain form before the
  // send. The peer sees the same number that the tests use for this sender.
  ASSERT_TRUE(run_on(runtime, send_channel_message(state, std::string(kConn), "+1 (555) 222-3333", "Hello Ana")).ok());
  ASSERT_EQ(twilio.sent().size(), 1u);
  EXPECT_EQ(twilio.sent()[0], (std::pair<std::string, std::string>{std::string(kAna), "Hello Ana"}));
  auto refused = run_on(runtime, send_channel_message(state, std::string(kConn), "5552223333", "Hello"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Enter the Twilio number in international format, like +15551234567.");
  // Without a plus sign the number is refused before any request is made, so the count stays at
  // one.
  EXPECT_EQ(twilio.sent().size(), 1u);
}

TEST_F(SmsPoll, RingsWhileThePollerIsBusyWakeItOnceAtItsNextWait) {
  // Sleeps end at once, so a wait that nobody rings for runs through its 5 seconds without the
  // test taking that long.
  scripted_time.on_sleep = [](std::chrono::milliseconds) -> Task<void> { co_return; };
  auto doorbell = std::make_shared<SmsDoorbell>();
  auto wait = [&] { return run_on(runtime, doorbell->wait(state, kSmsPollInterval)); };
  EXPECT_FALSE(wait());  // nobody rang: the 5 seconds passed
  doorbell->ring();
  // The second ring adds nothing. The doorbell remembers that it was rung, not how often, so the
  // next wait returns true at once and the one after it runs out. A ring before the wait is not
  // lost.
  doorbell->ring();
  EXPECT_TRUE(wait());
  EXPECT_FALSE(wait());
}

// The whole run with a public address: the route, the number's SMS webhook and the doorbell.
class SmsRun : public SmsPoll {
 protected:
  SmsRun() {
    // Port 0 lets the system choose a free port. call() asks the ingress which one it got.
    state.ingress.set_port_override(0);
    // The inbound server gives Twilio's calls the address under the stored public URL.
    conn = connection("sms", Json{{"account_sid", std::string(test::kTwilioSid)},
                                  {"number", std::string(test::kTwilioNumber)},
                                  {"public_url", "https://tunnel.example/"}}.dump());
    // The 5-second wait never ends by itself here: only the doorbell moves the poller on.
    scripted_time.on_sleep = [](std::chrono::milliseconds) -> Task<void> {
      // Nothing ever requests this signal, so the sleep can end only by being cancelled. A new
      // list query after the first round is therefore proof of a ring.
      StopSignal never;
      co_await never.wait();
    };
  }
  ~SmsRun() override {
    // The run has to end first, since its coroutine uses this object's context, connection and
    // peer. Only then may the client and the route be removed.
    stop_run();
    client.reset();
    state.ingress.remove_route(kConn);
  }
  // Starts one pass of the runner in the background. The generation tells runners apart: a pass
  // with the same number continues the earlier registration, and another number registers the
  // webhook again.
  void start(std::uint64_t generation) {
    running = std::make_shared<StopSignal>();
    context = RunnerContext{.channels = &state, .runtime = &runtime, .provider = "sms",
                            .connection_id = std::string(kConn), .generation = generation};
    const ChannelSettings settings{"sms",
                                   Json{{"account_sid", std::string(test::kTwilioSid)},
                                        {"number", std::string(test::kTwilioNumber)},
                                        {"public_url", "https://tunnel.example/"}},
                                   {{"auth_token", std::string(test::kTwilioToken)}}};
    // Object and settings are passed as parameters, which are kept in the coroutine's frame.
    // Captures would live in the lambda, and that is gone when start() returns while the pass is
    // still running.
    auto pass = [](SmsRun* self, ChannelSettings settings) -> Task<void> {
      TransportPass pass{.state = self->state, .context = self->context, .connection = self->conn,
                         .settings = std::move(settings)};
      (void)co_await until_stopped(sms_run(self->api)(pass), *self->running);
    };
    done = asio::co_spawn(runtime.executor(), pass(this, settings), asio::use_future);
  }
  void stop_run() {
    // Makes a second call harmless: some tests stop the run themselves, and the destructor calls
    // this again.
    if (!running) return;
    running->request();
    // The pass holds a reference to the signal, so it must have ended before the signal is
    // released in the next line.
    done.wait();
    running.reset();
  }
  std::string endpoint() {
    auto shown = state.display.get(kConn);
    return shown && shown->endpoint ? *shown->endpoint : std::string();
  }
  struct Answer {
    int status = 0;
    std::string type, body;
  };
  // Plays the tunnel: takes a call meant for the public address and sends it to the local
  // listener. The signature stays the one made over the public address, which is the address the
  // channel has to check it against.
  Answer call(std::string method, const test::SignedForm& form) {
    const std::string shown = endpoint();
    auto listening = state.ingress.listening();
    EXPECT_TRUE(listening && shown.starts_with("https://tunnel.example"));
    if (!listening) return {};
    http::HttpRequest request{.method = std::move(method),
                              .url = "http://127.0.0.1:" + std::to_string(listening->first) + shown.substr(22)};
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Twilio-Signature", form.signature}};
    request.body = form.body;
    request.total_timeout = 30s;
    auto r = run_on(runtime, client->send(std::move(request)));
    EXPECT_TRUE(r.ok());
    if (!r) return {};
    std::string type;
    for (const auto& h : r->headers)
      if (ascii_lower(h.name) == "content-type") type = h.value;
    return {r->status, type, r->body};
  }
  // Each round reads the list once, so this number also counts the rounds.
  std::size_t lists() { return twilio.calls_to("GET", "/Messages.json").size(); }

  RunnerContext context;
  // Also tells whether a run is active: null before start() and after stop_run().
  std::shared_ptr<StopSignal> running;
  std::future<void> done;
  std::unique_ptr<http::HttpClient> client = std::make_unique<http::HttpClient>(
      runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
};

TEST_F(SmsRun, ASignedWebhookCallWakesThePollerAtOnce) {
  start(1);
  // The status comes before the first round; the round's list is the one read of it.
  ASSERT_TRUE(test::eventually([&] { return lists() == 1 && state.status.get(kConn) == kSmsWebhookStatus; }, 20s))
      << state.status.get(kConn).value_or("");
  const std::string shown = endpoint();
  ASSERT_TRUE(shown.starts_with("https://tunnel.example/hooks/" + std::string(kConn) + "/")) << shown;
  const auto hooks = twilio.calls_to("POST", "/IncomingPhoneNumbers/PN0011.json");
  ASSERT_EQ(hooks.size(), 1u);
  // The address set at Twilio must be the very one shown as the endpoint, because Twilio signs the
  // address it calls.
  EXPECT_EQ(hooks[0].form, (test::FormPairs{{"SmsUrl", shown}, {"SmsMethod", "POST"}}));
  EXPECT_EQ(lists(), 1u);

  const test::FormPairs fields = {{"MessageSid", "SM1"}, {"From", std::string(kAna)}, {"Body", "Hi"}};
  const auto signed_form = test::twilio_signed_form(shown, fields);
  // The signature is valid here, so the 405 is about the method alone.
  auto get = call("GET", signed_form);
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "Twilio posts here.");
  // Signed with another token over the same address and fields, so nothing but the token is wrong.
  auto forged = call("POST", test::twilio_signed_form(shown, fields, "not the token"));
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.body, "Invalid Twilio signature.");

  // The text itself is read from the list, never from the call.
  twilio.add_message("SM1", std::string(kAna), "Hi from the list", rfc2822(kNow + 1));
  // The form says Hi and the list says Hi from the list. The turn below gets the second, so the
  // call serves as a ring and its fields are not used as the message.
  auto rung = call("POST", signed_form);
  EXPECT_EQ(rung.status, 200);
  EXPECT_EQ(rung.type, "application/xml; charset=utf-8");
  EXPECT_EQ(rung.body, kEmptyTwiml);
  ASSERT_TRUE(test::eventually([&] { return twilio.sent().size() == 1; }, 20s));
  EXPECT_EQ(turns_seen().at(0).text, "Hi from the list");
  // One list for the first round and one for the ring: the refused calls woke nobody.
  EXPECT_EQ(lists(), 2u);
  stop_run();

  // The same runner's next pass keeps its registration; a new runner registers again.
  start(1);
  // A new pass begins with a round of its own, without waiting for a ring, so the third list shows
  // that it is running. The count of webhook changes stays at one.
  ASSERT_TRUE(test::eventually([&] { return lists() == 3; }, 20s));
  EXPECT_EQ(state.status.get(kConn), kSmsWebhookStatus);
  EXPECT_EQ(twilio.calls_to("POST", "/IncomingPhoneNumbers/PN0011.json").size(), 1u);
  stop_run();
  start(2);
  ASSERT_TRUE(test::eventually([&] { return lists() == 4; }, 20s));
  EXPECT_EQ(twilio.calls_to("POST", "/IncomingPhoneNumbers/PN0011.json").size(), 2u);
}

// The status says the connection is up once the account answers and the number is set, not
// only after a first poll, which may be slow: an older failure does not stay meanwhile.
TEST_F(SmsRun, TheStatusShowsTheConnectionBeforeTheFirstPollEnds) {
  set_channel_status(state, kConn, "Twilio could not be reached.");
  // The peer notes the list request but keeps back its answer. So lists() reaches 1 while the
  // round is still under way, and the status has to change during that time.
  twilio.hold_lists(true);
  start(3);
  ASSERT_TRUE(test::eventually([&] { return lists() == 1; }, 20s));
  EXPECT_TRUE(test::eventually([&] { return state.status.get(kConn) == kSmsWebhookStatus; }, 20s))
      << state.status.get(kConn).value_or("");
  twilio.hold_lists(false);
  stop_run();

  // Without the webhook the status is plain "Connected" meanwhile.
  twilio.set_owns_number(false);
  set_channel_status(state, kConn, "Twilio could not be reached.");
  twilio.hold_lists(true);
  // A new generation makes the pass try the registration again. This time the account lacks the
  // number, so the status must not mention the webhook.
  start(4);
  ASSERT_TRUE(test::eventually([&] { return lists() == 2; }, 20s));
  EXPECT_TRUE(test::eventually([&] { return state.status.get(kConn) == "Connected"; }, 20s))
      << state.status.get(kConn).value_or("");
  // Lets the held request finish before the fixture's destructor stops the run.
  twilio.hold_lists(false);
}

// The webhook only makes answers faster. When it cannot be set, the reason goes to the log and the
// connection goes on by polling, with a status that shows it as working.
TEST_F(SmsRun, ANumberTheAccountLacksStillPollsWithoutTheWebhook) {
  twilio.set_owns_number(false);
  start(7);
  ASSERT_TRUE(test::eventually([&] { return lists() == 1 && state.status.get(kConn) == "Connected"; }, 20s))
      << state.status.get(kConn).value_or("");
  EXPECT_NE(log_text().find("SMS webhook not registered with Twilio: This Twilio account has no number +15550001111."),
            std::string::npos);
}

}  // namespace
}  // namespace qv::channels
