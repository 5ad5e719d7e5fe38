// Voice calls as Twilio's webhook caller drives them, with the channel core's real store and
// gate, a scripted companion whose turns end when the test says, and a fake clock whose waits
// end when the test lets them: the TwiML of each step, the caller checks, the 4- and
// 9-second waits, the call hung up after three misses, a turn given up after 300 seconds, a
// newer utterance releasing the older turn (which runs on unheard), and the run pointing the number at the program.
#include <gtest/gtest.h>

#include <future>

#include "app/async/race.h"
#include "app/async/stop_signal.h"
#include "app/channels/follow_ups.h"
#include "app/channels/secrets.h"
#include "app/channels/twilio/voice.h"
#include "app/http/http.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/program_child.h"
#include "tests/support/twilio_peer.h"

namespace qv::channels {
using namespace twilio;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using test_support::run_on;

// Both fixtures below allow this number as a guest in their constructors, so its calls get past
// the approval step and reach the greeting.
constexpr std::string_view kAna = "+15552223333";
// The address ahead of each step's path. The step paths such as /voice, /speech and /wait are
// appended to it, and the signature is made over the joined URL, so requests and expected TwiML
// must build on this same value.
constexpr std::string_view kHook = "https://tunnel.example/hooks/c0ffee/s3cret";
const std::string kXml = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// With no voice given, the expected Say element has no voice attribute at all, which is what say()
// below spells out.
VoiceCallSettings call_settings(std::optional<std::string> voice = std::nullopt) {
  return VoiceCallSettings{.address = std::string(kHook), .auth_token = std::string(test::kTwilioToken),
                           .language = "en-US", .greeting = "Hello. How can I help?", .voice = std::move(voice)};
}

// Takes content that is already wrapped by say() and puts it in as it is. The attributes are part
// of the expected text, so any change to the order or spelling that twiml_gather writes fails
// nearly every test here.
std::string gather(std::string_view say_content) {
  return kXml + "<Response><Gather input=\"speech\" action=\"" + std::string(kHook) +
         "/speech\" method=\"POST\" language=\"en-US\" speechTimeout=\"auto\" actionOnEmptyResult=\"true\">" +
         std::string(say_content) + "</Gather></Response>";
}
// Does no escaping, so expected text has to be passed in its escaped form: the pairing test writes
// owner&apos;s for that reason. Escaping here with the tested function would hide its mistakes.
std::string say(std::string_view text) { return "<Say language=\"en-US\">" + std::string(text) + "</Say>"; }
std::string hangup(std::string_view text) { return kXml + "<Response>" + say(text) + "<Hangup/></Response>"; }
// The first redirect of a turn says "One moment." before the pause; later ones, sent from /wait,
// hold just the pause, so the caller hears the phrase once per slow turn.
std::string redirect(bool first) {
  return kXml + "<Response>" + (first ? say("One moment.") : std::string()) + "<Pause length=\"1\"/><Redirect method=\"POST\">" +
         std::string(kHook) + "/wait</Redirect></Response>";
}

TEST(VoiceTwiml, DocumentsEscapingAndSpokenText) {
  const auto plain = call_settings();
  EXPECT_EQ(twiml_gather(plain, "Hi & <bye>"), gather(say("Hi &amp; &lt;bye&gt;")));
  EXPECT_EQ(twiml_say_hangup(plain, ""), kXml + "<Response><Hangup/></Response>");
  EXPECT_EQ(twiml_say(call_settings("Polly.Camila"), "Olá"), "<Say language=\"en-US\" voice=\"Polly.Camila\">Olá</Say>");
  // Long text is cut into Say elements of at most 1000 characters: 2001 letters become 1000, 1000
  // and 1.
  const std::string say_long = twiml_say(plain, std::string(2001, 'a'));
  EXPECT_EQ(say_long, say(std::string(1000, 'a')) + say(std::string(1000, 'a')) + say("a"));

  // Tab, newline and the no-break space (c2 a0) pass through. The control characters 01 and 7f and
  // the two-byte c2 85 become one space each, which gives the three spaces in the expected text.
  EXPECT_EQ(xml_escape("\"&'<>\t\n\x01\x7f\xc2\x85\xc2\xa0é"), "&quot;&amp;&apos;&lt;&gt;\t\n   \xc2\xa0é");

  // Markdown is reduced to what can be read aloud: a fenced block becomes a short notice, a link
  // keeps its label and loses its address, marks are dropped and runs of whitespace shrink to one
  // space. Text over 3000 characters is cut there and says so, hence the 3001-letter case.
  const struct {
    std::string reply, spoken;
  } cases[] = {
      {"Run this:\n```sh\nrm -rf /\n```\nthen **relax**.", "Run this: (code left out) then relax."},
      {"See [the docs](https://docs.example/a_b) and # heading > quote | ~x~ `y`", "See the docs and heading quote x y"},
      {"An unclosed ``` fence runs to the end", "An unclosed (code left out)"},
      {"  many\n\n spaces\t here ", "many spaces here"},
      {std::string(3001, 'w'), std::string(3000, 'w') + ". The rest is too long to read out."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply.substr(0, 40));
    EXPECT_EQ(speakable_text(tc.reply), tc.spoken);
  }
}

// Settings left out fall back to en-US, no voice and the stock greeting. A bad language or voice
// is refused with a sentence for the user rather than replaced by the default.
TEST(VoiceSettings, LanguageVoiceAndGreeting) {
  // Folds both outcomes into one string to compare: language|voice|greeting with "-" for no voice,
  // or the bare error message.
  auto read = [](Json config) {
    auto s = voice_call_settings(ChannelSettings{"voice-call", std::move(config), {}}, "https://a", "tok");
    return s ? s->language + "|" + s->voice.value_or("-") + "|" + s->greeting : s.error().message;
  };
  const std::string bad_voice = "Enter the Voice as a Twilio voice name like Polly.Camila, or leave it empty.";
  EXPECT_EQ(read(Json::object()), "en-US|-|Hello. How can I help?");
  EXPECT_EQ(read({{"language", "pt-BR"}, {"voice", "Polly.Camila"}, {"greeting", "Olá!"}}), "pt-BR|Polly.Camila|Olá!");
  EXPECT_EQ(read({{"language", "portuguese"}}), "Enter the Language as a code like en-US or pt-BR.");
  EXPECT_EQ(read({{"voice", std::string(65, 'v')}}), bad_voice);
  // 64 characters is the longest voice name taken; the 65 in the case above is refused with the
  // same message as a name with a space.
  EXPECT_EQ(read({{"voice", std::string(64, 'v')}}), "en-US|" + std::string(64, 'v') + "|Hello. How can I help?");
  EXPECT_EQ(read({{"voice", "Polly Camila"}}), bad_voice);
}

// The test's clock: waits end only when the test lets the oldest waiting one pass.
struct FakeTime {
  // Guards now as well as waits, since requests read the clock on runtime threads while the test
  // moves it.
  std::mutex mu;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  // Entries are not removed when a wait passes or its request is answered some other way. The nth
  // wait therefore keeps index n - 1 for the whole test, and tests have to count waits that were
  // never let pass.
  std::vector<std::pair<std::chrono::milliseconds, std::shared_ptr<StopSignal>>> waits;  // guarded by mu
};

// Ignores real time: it lists the wait and suspends until pass_wait raises its signal. The signal
// is shared, so it stays valid whichever of the list and the coroutine goes first.
Task<void> fake_sleep(FakeTime* time, std::chrono::milliseconds d) {
  auto done = std::make_shared<StopSignal>();
  {
    // The inner block drops the lock before the co_await. Held across the suspension, it would
    // keep pass_wait from ever reaching the list to end this wait.
    std::lock_guard lock(time->mu);
    time->waits.emplace_back(d, done);
  }
  co_await done->wait();
}

// A companion whose turns run until the test releases them or their stop is raised.
struct HeldTurns {
  struct Turn {
    std::string text;
    // The initializer belongs to release alone. The stop signal is the one handed in with the
    // turn's input, so a test can see whether the channel asked this turn to stop.
    std::shared_ptr<StopSignal> stop, release = std::make_shared<StopSignal>();
    std::string reply;
  };
  std::mutex mu;
  std::vector<std::shared_ptr<Turn>> turns;  // guarded by mu
  int running = 0;                           // guarded by mu
};

// A failing start returns before anything is listed, so it changes neither turns nor running.
// Otherwise the turn is listed at once and its number is its place in starting order, counted over
// all calls of the test.
Task<Result<ChannelTurnRun>> held_turn(HeldTurns* held, ChannelTurnInput input, bool starts_fail) {
  if (starts_fail) co_return fail("The companion could not be loaded.");
  auto turn = std::make_shared<HeldTurns::Turn>(HeldTurns::Turn{.text = input.text, .stop = input.stop});
  {
    std::lock_guard lock(held->mu);
    held->turns.push_back(turn);
    ++held->running;
  }
  // Index 0 means the test released the turn and its reply counts. Index 1 means the stop was
  // raised first, and the turn reports kStoppedReply instead.
  auto raced = co_await first_of(turn->release->wait(), turn->stop->wait());
  ChannelTurnRun run;
  {
    std::lock_guard lock(held->mu);
    // Lowered under the same lock just before the turn returns, so a test can watch running() to
    // learn that a released turn has got to its end.
    --held->running;
    run.reply = raced.index() == 0 ? turn->reply : std::string(kStoppedReply);
  }
  co_return run;
}

class VoiceCall : public test_support::ChannelFixture {
 protected:
  // Replaces the fixture's clock, sleep and companion with the scripted ones above. Steady time
  // then moves just through pass_wait and advance, and a turn ends just through release or its
  // stop.
  VoiceCall() {
    allow(kAna, "guest");
    conn = connection("voice-call", "{}");
    scripted_time.on_steady = [this] {
      std::lock_guard lock(time.mu);
      return time.now;
    };
    scripted_time.on_sleep = [this](std::chrono::milliseconds d) { return fake_sleep(&time, d); };
    // The failure flag is read as each turn starts, so a test can set it after the fixture is
    // built.
    chat_port.run = [this](ChannelTurnInput input) {
      return held_turn(&held, std::move(input), turn_starts_fail.load());
    };
  }

  // One webhook request, answered on the runtime; `path` behind the connection's address.
  std::future<IngressResponse> post(std::string path, test::FormPairs fields, std::string token = std::string(test::kTwilioToken),
                                    std::string method = "POST") {
    // Built before path is moved into the request below. The signature covers this full URL with
    // the form fields, and the request carries the same URL, so a different token is enough to
    // make the signature wrong.
    const std::string url = std::string(kHook) + path;
    const auto form = test::twilio_signed_form(url, fields, token);
    IngressRequest request{.method = std::move(method), .path = std::move(path), .body = form.body, .url = url};
    request.headers.emplace_back("x-twilio-signature", form.signature);
    // Starts the request and returns without waiting for it. The test can then release a turn or
    // let a wait pass while the answer is still pending.
    return asio::co_spawn(runtime.executor(), voice_call_request(state, conn, settings, std::move(request)),
                          asio::use_future);
  }
  // A 200 gives the bare body, any other status goes in front of it, as in "405 Twilio posts
  // here.". The 20 seconds are real time, so a request that hangs fails the test instead of
  // blocking it.
  std::string answer(std::future<IngressResponse> reply) {
    if (reply.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    const auto r = reply.get();
    return r.status == 200 ? r.body : std::to_string(r.status) + " " + r.body;
  }
  // An extra field is added whenever it has a name, even with an empty value. That is how speak()
  // sends an empty SpeechResult, which counts as a miss.
  test::FormPairs fields(std::string call, std::string extra_name = "", std::string extra = "",
                         std::string from = std::string(kAna)) {
    test::FormPairs out = {{"CallSid", call}, {"From", from}, {"To", std::string(test::kTwilioNumber)}};
    if (!extra_name.empty()) out.emplace_back(extra_name, extra);
    return out;
  }
  std::future<IngressResponse> speak(const std::string& call, std::string said) {
    return post("/speech", fields(call, "SpeechResult", std::move(said)));
  }

  // Waits for the `n`th wait (from 1) to start, gives its length, and lets it pass.
  std::chrono::milliseconds pass_wait(std::size_t n) {
    EXPECT_TRUE(test::eventually([&] {
      std::lock_guard lock(time.mu);
      return time.waits.size() >= n;
    }, 20s));
    std::lock_guard lock(time.mu);
    // After a timeout the wait does not exist; the expectation above has recorded the failure, and
    // returning here avoids reading past the end.
    if (time.waits.size() < n) return {};
    auto [d, done] = time.waits[n - 1];
    // The clock moves before the wait is ended, so the woken request already sees the later time
    // when it works out how long its turn has run.
    time.now += d;
    done->request();
    return d;
  }
  // Moves the clock without ending any wait, for time that goes by between two requests.
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(time.mu);
    time.now += d;
  }
  std::shared_ptr<HeldTurns::Turn> turn(std::size_t n) {
    EXPECT_TRUE(test::eventually([&] {
      std::lock_guard lock(held.mu);
      return held.turns.size() >= n;
    }, 20s));
    std::lock_guard lock(held.mu);
    return held.turns.size() >= n ? held.turns[n - 1] : std::make_shared<HeldTurns::Turn>();
  }
  // May be called before the turn has started, since turn(n) waits for it. The reply is stored
  // before the signal is raised because held_turn reads it as soon as it wakes.
  void release(std::size_t n, std::string reply) {
    auto t = turn(n);
    {
      std::lock_guard lock(held.mu);
      t->reply = std::move(reply);
    }
    t->release->request();
  }
  int running() {
    std::lock_guard lock(held.mu);
    return held.running;
  }

  FakeTime time;
  HeldTurns held;
  ChannelConnection conn;
  std::shared_ptr<const VoiceCallSettings> settings = std::make_shared<const VoiceCallSettings>(call_settings());
};

// Wait numbers run across the whole call: the quick turn takes wait 1 and is answered without it
// passing, the slow one takes wait 2, and its first /wait takes wait 3.
TEST_F(VoiceCall, AConversationWaitsForItsTurnsAndEndsAfterThreeMisses) {
  EXPECT_EQ(answer(post("/voice", fields("CA1"))), gather(say("Hello. How can I help?")));

  // A reply ready within the first 4 seconds is spoken in the answer to the utterance.
  auto quick = speak("CA1", "What time is it?");
  EXPECT_EQ(turn(1)->text, "What time is it?");
  release(1, "It is **noon**, see [the clock](https://clock.example).");
  EXPECT_EQ(answer(std::move(quick)), gather(say("It is noon, see the clock.")));

  // A slow one: "One moment." once, then pauses of /wait until it is ready.
  auto slow = speak("CA1", "Tell me a long story");
  turn(2);
  EXPECT_EQ(pass_wait(2), 4s);
  EXPECT_EQ(answer(std::move(slow)), redirect(true));
  auto waiting = post("/wait", fields("CA1"));
  EXPECT_EQ(pass_wait(3), 9s);
  EXPECT_EQ(answer(std::move(waiting)), redirect(false));
  waiting = post("/wait", fields("CA1"));
  release(2, "Once upon a time.");
  EXPECT_EQ(answer(std::move(waiting)), gather(say("Once upon a time.")));

  // Misses: two are asked again, an utterance resets the count, the third in a row hangs up.
  const std::string again = gather(say("Sorry, I did not catch that."));
  // Blank speech counts as a miss just like empty speech. The count runs 1, 2, back to 0 at
  // "Sorry, go on", then 1, 2, 3, so the call ends on the fifth miss overall but the third in a
  // row.
  EXPECT_EQ(answer(speak("CA1", "  ")), again);
  EXPECT_EQ(answer(speak("CA1", "")), again);
  auto heard = speak("CA1", "Sorry, go on");
  release(3, "The end.");
  EXPECT_EQ(answer(std::move(heard)), gather(say("The end.")));
  EXPECT_EQ(answer(speak("CA1", "")), again);
  EXPECT_EQ(answer(speak("CA1", "")), again);
  EXPECT_EQ(answer(speak("CA1", "")), hangup("Goodbye."));
}

TEST_F(VoiceCall, ATurnRunningPast300SecondsIsGivenUpButRunsOnWithItsReplyNeverSpoken) {
  auto slow = speak("CA2", "Plan my whole year");
  auto stuck = turn(1);
  pass_wait(1);  // 4 s
  EXPECT_EQ(answer(std::move(slow)), redirect(true));
  auto waiting = post("/wait", fields("CA2"));
  pass_wait(2);  // 13 s
  EXPECT_EQ(answer(std::move(waiting)), redirect(false));
  // Brings the turn to 13 + 278 = 291 seconds with no request pending, so the next 9-second wait
  // ends at exactly 300. The limit must be passed, not just met: 300 still redirects, and the wait
  // after it, ending at 309, gives up.
  advance(278s);
  waiting = post("/wait", fields("CA2"));
  pass_wait(3);  // exactly 300 s: still waiting
  EXPECT_EQ(answer(std::move(waiting)), redirect(false));
  waiting = post("/wait", fields("CA2"));
  pass_wait(4);  // 309 s
  EXPECT_EQ(answer(std::move(waiting)), gather(say("Sorry, that is taking too long. Please try again later.")));
  // The caller is let go, but the companion's work goes on to its end.
  EXPECT_FALSE(stuck->stop->requested());
  EXPECT_EQ(running(), 1);
  release(1, "Your year is planned.");
  // The turn has to be over before the next /wait is posted; otherwise that answer would not show
  // that a finished reply goes unspoken.
  EXPECT_TRUE(test::eventually([&] { return running() == 0; }, 20s));
  // Its late reply is never spoken: the call has no turn to wait for any more.
  EXPECT_EQ(answer(post("/wait", fields("CA2"))), gather(say("Sorry, I lost track of that. Please say it again.")));
  // A call the table has never seen gets the same answer as one whose turn was given up.
  EXPECT_EQ(answer(post("/wait", fields("CA-never-seen"))),
            gather(say("Sorry, I lost track of that. Please say it again.")));
}

TEST_F(VoiceCall, ANewUtteranceReleasesTheOlderTurnWhichRunsOnUnheard) {
  auto first = speak("CA3", "Book a table");
  auto older = turn(1);
  pass_wait(1);
  EXPECT_EQ(answer(std::move(first)), redirect(true));
  // Another call meanwhile runs beside it.
  auto other = speak("CA4", "Hello from another call");
  // Turn numbers are shared by all calls, so this waits for the CA4 turn to take number 2 before
  // CA3 speaks again and takes number 3.
  turn(2);
  EXPECT_EQ(running(), 2);

  auto second = speak("CA3", "No, book two tables");
  EXPECT_EQ(turn(3)->text, "No, book two tables");
  // The older turn is not cut off half-way: its booking goes on, only its reply is lost.
  EXPECT_EQ(running(), 3);
  EXPECT_FALSE(older->stop->requested());
  release(1, "One table it is.");
  // The older turn ends first, while the second utterance is still waiting. If its reply could
  // still reach the caller, "One table it is." would be the answer below.
  EXPECT_TRUE(test::eventually([&] { return running() == 2; }, 20s));
  release(3, "Two tables it is.");
  EXPECT_EQ(answer(std::move(second)), gather(say("Two tables it is.")));
  EXPECT_FALSE(older->stop->requested());
  release(2, "Hi.");
  EXPECT_EQ(answer(std::move(other)), gather(say("Hi.")));
}

// A turn that cannot start leaves its reason in the log and a failed status on the connection,
// while the caller hears a general apology without the reason.
TEST_F(VoiceCall, TurnFailuresAreSpokenApologies) {
  turn_starts_fail = true;
  EXPECT_EQ(answer(speak("CA5", "Hello?")), gather(say("Sorry, the companion could not answer that. Please try again.")));
  EXPECT_NE(log_text().find("Voice call turn failed: The companion could not be loaded."), std::string::npos);
  EXPECT_EQ(state.status.get(kConn), kMessageFailedStatus);
}

TEST_F(VoiceCall, ATurnEndingWithoutAReplyAsksAgain) {
  auto slot = std::make_shared<VoiceReplySlot>();
  const auto now = state.services.time->steady();
  // Puts a pending turn into the call table by hand, with no companion behind it, so its slot can
  // be closed without a reply. The first /wait reports that and drops the turn, so the second one
  // finds nothing pending.
  voice_calls(state).start_turn("CA-closed", VoicePendingTurn{slot, now}, now);
  slot->close();
  EXPECT_EQ(answer(post("/wait", fields("CA-closed"))), gather(say("Sorry, something went wrong. Please try again.")));
  EXPECT_EQ(answer(post("/wait", fields("CA-closed"))), gather(say("Sorry, I lost track of that. Please say it again.")));
}

TEST(VoiceCallTable, CallsIdleFor1800SecondsAreForgottenWithTheirPendingTurns) {
  VoiceCalls calls;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  EXPECT_EQ(calls.miss("CA1", t0), 1);
  // 1799 seconds of idling is still inside the limit, and this miss counts as a use that starts
  // the idle time again. CA1 is therefore due at 1799 + 1800 = 3599 seconds, not at 1800.
  EXPECT_EQ(calls.miss("CA1", t0 + 1799s), 2);
  calls.start_turn("CA2", VoicePendingTurn{std::make_shared<VoiceReplySlot>(), t0}, t0);
  EXPECT_TRUE(calls.verify("CA3", true, t0));
  EXPECT_EQ(calls.size(), 3u);
  // 1800 s after its last use a call is gone: its misses and its mark start again.
  EXPECT_EQ(calls.miss("CA1", t0 + 1799s + 1800s), 1);
  // CA3 was marked verified at t0 and has been idle for 3599 seconds. The false result shows the
  // mark went with the call, since a mark still held would give true.
  EXPECT_FALSE(calls.verify("CA3", false, t0 + 3599s));
  EXPECT_FALSE(calls.pending("CA2", t0 + 3599s));
}

TEST_F(VoiceCall, CallersAreCheckedBeforeTheyReachTheCompanion) {
  allow("+15554445555", "blocked");
  // Shared by the three cases whose From is not accepted as a phone number. They are refused with
  // a spoken reason, whereas a blocked number is rejected without a word.
  const std::string refusal = hangup("Quonvelli only answers calls that show a phone number. Goodbye.");
  const struct {
    const char* name;
    std::string path, from, method, token, answer;
  } cases[] = {
      {"an approved caller", "", std::string(kAna), "POST", std::string(test::kTwilioToken),
       gather(say("Hello. How can I help?"))},
      {"the root path", "/", std::string(kAna), "POST", std::string(test::kTwilioToken),
       gather(say("Hello. How can I help?"))},
      {"a hidden caller ID spelled on the keypad", "/voice", "+2562533", "POST", std::string(test::kTwilioToken), refusal},
      {"eleven digits without the plus", "/voice", "15552223333", "POST", std::string(test::kTwilioToken), refusal},
      {"six digits", "/voice", "+123456", "POST", std::string(test::kTwilioToken), refusal},
      {"a blocked number", "/voice", "+15554445555", "POST", std::string(test::kTwilioToken),
       kXml + "<Response><Reject/></Response>"},
      {"another method", "/voice", std::string(kAna), "GET", std::string(test::kTwilioToken), "405 Twilio posts here."},
      {"a forged signature", "/voice", std::string(kAna), "POST", "not the token", "403 Invalid Twilio signature."},
      {"an unknown step", "/hangup", std::string(kAna), "POST", std::string(test::kTwilioToken), "404 Not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(answer(post(tc.path, fields("CA6", "", "", tc.from), tc.token, tc.method)), tc.answer);
  }
  // A signed request without a CallSid cannot be tied to a call, so it is answered 404 before any
  // speech is handled.
  EXPECT_EQ(answer(post("/speech", {{"From", std::string(kAna)}, {"SpeechResult", "hi"}})), "404 Not found");
  EXPECT_TRUE(turns_seen().empty());

  // A caller nobody approved hears the approval code twice, letter by letter.
  const std::string spoken = answer(post("/voice", fields("CA7", "", "", "+15557778888")));
  auto db = state.store.open();
  ASSERT_TRUE(db.ok());
  // The code is made when the call comes in, so the test reads it from the store and builds the
  // expected speech from it.
  auto st = db->prepare("SELECT code FROM channel_pairings WHERE sender_id='+15557778888'");
  ASSERT_TRUE(st.ok());
  auto row = st->step();
  ASSERT_TRUE(row.ok() && *row);
  std::string letters;
  // Joins the characters with commas, so a code AB would be spoken as "A, B".
  for (char c : st->text(0)) letters += (letters.empty() ? "" : ", ") + std::string(1, c);
  EXPECT_EQ(spoken, hangup("Quonvelli needs its owner&apos;s approval before this number can talk to the companion. The "
                           "approval code is " + letters + ". Again: " + letters +
                           ". The owner approves it in Quonvelli under Settings, Channels. Goodbye."));
}

// The attestation is compared without regard to case or surrounding spaces, and just level A
// passes. The last case shows that the result belongs to the call: once verified, a later failed
// value does not take it back.
TEST_F(VoiceCall, OnlyAnAttestedCallerIDPassesForTheOwner) {
  const struct {
    std::vector<std::string> verstats;
    bool verified;
  } cases[] = {
      {{"tn-validation-passed-a"}, true},
      {{" TN-Validation-Passed-A "}, true},
      {{"TN-Validation-Passed-B"}, false},
      {{"TN-Validation-Passed-C"}, false},
      {{""}, false},
      {{"TN-Validation-Passed-A", "TN-Validation-Failed"}, true},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // A fresh call ID per case, because a verified mark left by an earlier case would make the
    // next one pass.
    const std::string call = "CA-stir-" + std::to_string(++n);
    SCOPED_TRACE(call);
    bool verified = false;
    for (const auto& v : tc.verstats) verified = voice_call_caller_verified(state, call, v);
    EXPECT_EQ(verified, tc.verified);
  }

  // The same owner number calls twice. With level B it is answered as a guest, logged and leaves
  // no chat sender; with level A, on a new call, it is recorded as one.
  allow("+15556667777", "owner");
  const std::string_view claimed = "message from the owner's address without proof of sender: answered as a guest";
  auto unattested = post("/speech", {{"CallSid", "CA8"}, {"From", "+15556667777"}, {"StirVerstat", "TN-Validation-Passed-B"},
                                     {"SpeechResult", "It is me"}});
  release(1, "Hello.");
  EXPECT_EQ(answer(std::move(unattested)), gather(say("Hello.")));
  EXPECT_NE(log_text().find(claimed), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_chat_senders"), 0) << "an unproven call leaves no chat sender";

  auto attested = post("/speech", {{"CallSid", "CA9"}, {"From", "+15556667777"}, {"StirVerstat", "TN-Validation-Passed-A"},
                                   {"SpeechResult", "It is me"}});
  release(2, "Welcome back.");
  EXPECT_EQ(answer(std::move(attested)), gather(say("Welcome back.")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_chat_senders WHERE sender_id='+15556667777'"), 1);
}

// The run on the real inbound server against the REST peer.
class VoiceRun : public test_support::ChannelFixture {
 protected:
  VoiceRun() {
    // Port 0 lets the system pick a free port, so the test asks the ingress for the real one
    // before it connects.
    state.ingress.set_port_override(0);
    allow(kAna, "guest");
    // The inbound server gives Twilio's calls the address under the stored public URL.
    conn = connection("voice-call", Json{{"public_url", "https://tunnel.example"}}.dump());
  }
  // The run is stopped first because its coroutine works through this object's members; the
  // client, route and the rest may go once it has ended.
  ~VoiceRun() override {
    stop_run();
    client.reset();
    state.ingress.remove_route(kConn);
  }
  void start(std::uint64_t generation) {
    // The signal and the context must be set before the spawn below, as the coroutine reads both
    // from a runtime thread and may start at once.
    running = std::make_shared<StopSignal>();
    context = RunnerContext{.channels = &state, .runtime = &runtime, .provider = "voice-call",
                            .connection_id = std::string(kConn), .generation = generation};
    ChannelSettings settings{"voice-call",
                             Json{{"account_sid", std::string(test::kTwilioSid)},
                                  {"number", std::string(test::kTwilioNumber)},
                                  {"public_url", "https://tunnel.example"}},
                             {{"auth_token", std::string(test::kTwilioToken)}}};
    // The lambda captures nothing and takes all it needs as parameters, which the coroutine frame
    // keeps. Captures would live in this local object and be gone once start() returns while the
    // run goes on.
    auto pass = [](VoiceRun* self, ChannelSettings settings) -> Task<void> {
      TransportPass pass{.state = self->state, .context = self->context, .connection = self->conn,
                         .settings = std::move(settings)};
      (void)co_await until_stopped(voice_call_run(self->api)(pass), *self->running);
    };
    done = asio::co_spawn(runtime.executor(), pass(this, std::move(settings)), asio::use_future);
  }
  // Raises the stop, then blocks until the coroutine has ended. With no run going it does nothing,
  // so the destructor can call it after a test already has.
  void stop_run() {
    if (!running) return;
    running->request();
    done.wait();
    running.reset();
  }
  std::string shown() {
    auto d = state.display.get(kConn);
    return d && d->endpoint ? *d->endpoint : std::string();
  }

  test::TwilioPeer twilio;
  // Built from the peer, so it must stay declared after it: members are initialized in the order
  // of declaration.
  TwilioApi api{.accounts = twilio.accounts()};
  ChannelConnection conn;
  RunnerContext context;
  std::shared_ptr<StopSignal> running;
  std::future<void> done;
  std::unique_ptr<http::HttpClient> client = std::make_unique<http::HttpClient>(
      runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
};

TEST_F(VoiceRun, TheNumberRingsHereOnceRegisteredAndCallsAreAnsweredOnTheInboundServer) {
  const std::string calls_to = "Listening · calls to +15550001111 ring here";
  start(1);
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == calls_to; }, 20s))
      << state.status.get(kConn).value_or("");
  const std::string voice = shown();
  ASSERT_TRUE(voice.starts_with("https://tunnel.example/hooks/" + std::string(kConn) + "/") && voice.ends_with("/voice"))
      << voice;
  auto hooks = twilio.calls_to("POST", "/IncomingPhoneNumbers/PN0011.json");
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].form, (test::FormPairs{{"VoiceUrl", voice}, {"VoiceMethod", "POST"}}));
  EXPECT_NE(log_text().find("Voice call channel listening"), std::string::npos);

  // Twilio's call reaches the tunnel, which leads to the inbound server here.
  auto listening = state.ingress.listening();
  ASSERT_TRUE(listening);
  const auto form = test::twilio_signed_form(voice, {{"CallSid", "CA1"}, {"From", std::string(kAna)}});
  http::HttpRequest request{.method = "POST",
                            .url = "http://127.0.0.1:" + std::to_string(listening->first) + voice.substr(22)};
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Twilio-Signature", form.signature}};
  request.body = form.body;
  auto answered = run_on(runtime, client->send(std::move(request)));
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered->status, 200);
  // Drops the 6 characters of "/voice" to get the address that the /speech action is built on.
  const std::string address = voice.substr(0, voice.size() - 6);
  EXPECT_EQ(answered->body, kXml + "<Response><Gather input=\"speech\" action=\"" + address +
                                "/speech\" method=\"POST\" language=\"en-US\" speechTimeout=\"auto\" "
                                "actionOnEmptyResult=\"true\">" + say("Hello. How can I help?") + "</Gather></Response>");
  stop_run();

  start(1);
  // Both runs show the same status text, so the second GET is what proves that the restarted run
  // has looked the number up. The POST count then stays at 1: a number already pointing here is
  // not registered again.
  ASSERT_TRUE(test::eventually([&] { return twilio.calls_to("GET", ".json").size() == 2; }, 20s));
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == calls_to; }, 20s));
  EXPECT_EQ(twilio.calls_to("POST", "/IncomingPhoneNumbers/PN0011.json").size(), 1u);
}

// A failed registration does not end the run. It still listens and shows its address, the status
// tells the user to paste it in Twilio by hand, and the reason goes to the log.
TEST_F(VoiceRun, ANumberTheAccountLacksListensWithTheAddressToPaste) {
  twilio.set_owns_number(false);
  start(3);
  ASSERT_TRUE(test::eventually([&] {
    return state.status.get(kConn) == "Listening · paste the address below as the number's voice webhook in Twilio";
  }, 20s)) << state.status.get(kConn).value_or("");
  EXPECT_TRUE(shown().ends_with("/voice")) << shown();
  EXPECT_NE(log_text().find("Voice call webhook not registered with Twilio: This Twilio account has no number "
                            "+15550001111."),
            std::string::npos);
}

}  // namespace
}  // namespace qv::channels
