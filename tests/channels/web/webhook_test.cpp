// The signed webhook over real HTTP: the three signature schemes with their clock window and
// replay guards, how bodies become messages, delivery de-duplication (a failed turn lets its
// retry run), and the signed callback to a loopback receiver.
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include "app/core/random.h"
#include "app/core/utf8.h"
#include "tests/channels/web/web_fixture.h"
#include "tests/support/raw_http_server.h"

namespace qv::channels::test_support {
namespace {

// Requests are signed here with OpenSSL and posted to a running webhook connection, and the tests
// compare the answers with the turns that ran. open() stores the connection, then its signing
// secret, then starts it, and the other helpers need that done first. signed_post() gives each
// request its own timestamp, for tests about bodies; post() sends just the headers it is given,
// for tests about signatures and repeats. Replay guards and remembered deliveries last through a
// test, so the order of requests inside a test matters. Moving now_ms forward is how a test leaves
// the signature window.
constexpr std::string_view kSecret = "a-signing-secret-of-length";
// In seconds, as the timestamp header is, while now_ms counts milliseconds. The window cases hold
// only while the fixture's clock stands at this same moment.
constexpr std::int64_t kNow = 1'800'000'000;

// Gives "sha256=" and the HMAC in hex, 71 characters in all. The MAC is raw bytes that may include
// zeros, so its length is passed on rather than found by a terminator.
std::string sign(std::string_view bytes, std::string_view secret = kSecret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
       bytes.size(), mac, &len);
  return "sha256=" + to_hex(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// The prefix is raised too, so "sha256=ab" becomes "SHA256=AB". The cast matters because toupper
// is undefined for negative char values.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class Webhook : public WebFixture {
 protected:
  // The secret is stored before start(), so the runner finds it when it comes up. start() waits
  // for "Listening", so a config that cannot start does not belong here.
  void open(std::string config = "{}") {
    connection("webhook", config);
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "secret", std::string(kSecret)).ok());
    shown = start();
  }
  Answer post(std::string body, std::vector<http::HttpHeader> headers, std::string method = "POST") {
    return call(std::move(method), endpoint(), std::move(body), std::move(headers));
  }
  // Signed with a fresh timestamp, so the replay guard never sees it twice.
  Answer signed_post(const std::string& body, std::vector<http::HttpHeader> extra = {}) {
    // Stamps run backwards from kNow - 1, and 300 s of age is still accepted, so one test can make
    // 300 such calls. The stamp is part of the signed text, so equal bodies still get different
    // signatures.
    const std::string stamp = std::to_string(kNow - (++stamps_));
    extra.push_back({"X-Quonvelli-Timestamp", stamp});
    extra.push_back({"X-Quonvelli-Signature", sign("quonvelli-v1:" + stamp + "." + body)});
    return post(body, std::move(extra));
  }
  std::string shown;
  int stamps_ = 0;
};

TEST_F(Webhook, SignaturesAreCheckedByTheirScheme) {
  open();
  EXPECT_EQ(shown, endpoint());
  struct Case {
    std::string name;
    std::string body;
    std::vector<http::HttpHeader> headers;
    int status;
  };
  const std::string body = R"({"text":"hello"})";
  // The header and the signed text take separate stamps, so a case can pad the header and sign
  // only the trimmed form: "  +1800000000 " is signed as "+1800000000", with the plus kept.
  auto timed = [&](std::string stamp_header, std::string signed_stamp) {
    return std::vector<http::HttpHeader>{{"X-Quonvelli-Timestamp", stamp_header},
                                         {"X-Quonvelli-Signature", sign("quonvelli-v1:" + signed_stamp + "." + body)}};
  };
  // The order matters: "replayed" repeats the first case exactly and fails only because that one
  // was taken. The prefix cases carry a correct MAC and are still refused. A timestamped signature
  // covers "quonvelli-v1:", the stamp, a dot and the body, so it would also fit a body made of
  // that whole text, and the clock check would be skipped. The overflow stamp has 20 digits, more
  // than a signed 64-bit number can hold.
  const std::vector<Case> cases{
      {"plus sign and spaces, signed as trimmed", body, timed("  +" + std::to_string(kNow) + " ", "+" + std::to_string(kNow)), 200},
      {"300 s old", body, timed(std::to_string(kNow - 300), std::to_string(kNow - 300)), 200},
      {"300 s ahead", body, timed(std::to_string(kNow + 300), std::to_string(kNow + 300)), 200},
      {"301 s old", body, timed(std::to_string(kNow - 301), std::to_string(kNow - 301)), 401},
      {"301 s ahead", body, timed(std::to_string(kNow + 301), std::to_string(kNow + 301)), 401},
      {"negative", body, timed("-5", "-5"), 401},
      {"lone plus", body, timed("+", "+"), 401},
      {"letter", body, timed("18000000a0", "18000000a0"), 401},
      {"empty", body, timed("  ", ""), 401},
      {"overflow", body, timed("99999999999999999999", "99999999999999999999"), 401},
      {"replayed", body, timed("  +" + std::to_string(kNow) + " ", "+" + std::to_string(kNow)), 401},
      {"timestamp alone", body, {{"X-Quonvelli-Timestamp", std::to_string(kNow)}}, 401},
      {"body only", R"({"text":"only body"})", {{"X-Quonvelli-Signature", sign(R"({"text":"only body"})")}}, 200},
      {"body only in capitals", R"({"text":"caps"})",
       {{"X-Quonvelli-Signature", upper(sign(R"({"text":"caps"})"))}}, 200},
      {"body only, wrong secret", R"({"text":"x"})", {{"X-Quonvelli-Signature", sign(R"({"text":"x"})", "other")}}, 401},
      {"body only, the timestamped prefix", "quonvelli-v1:123.x", {{"X-Quonvelli-Signature", sign("quonvelli-v1:123.x")}}, 401},
      {"hub", R"({"text":"hub"})", {{"X-Hub-Signature-256", sign(R"({"text":"hub"})")}}, 200},
      {"hub, the timestamped prefix", "quonvelli-v1:1.y", {{"X-Hub-Signature-256", sign("quonvelli-v1:1.y")}}, 401},
      {"none", body, {}, 401},
  };
  for (const auto& c : cases) {
    auto a = post(c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // Every refusal has the same answer, so a caller cannot tell a bad stamp from a wrong secret
    // or a replay.
    if (c.status == 401) {
      EXPECT_EQ(a.body, R"({"error":"invalid signature"})") << c.name;
    }
  }
  // This request has no signature and still gets 405 rather than 401, so the method is judged
  // before the signature.
  EXPECT_EQ(post(body, {}, "GET").body, R"({"error":"POST a signed message here."})");
  EXPECT_EQ(post(body, {}, "GET").status, 405);
}

TEST_F(Webhook, AnUntimedSignatureIsNotTakenTwiceWithinTheWindow) {
  open();
  const std::string body = R"({"text":"once"})";
  EXPECT_EQ(post(body, {{"X-Quonvelli-Signature", sign(body)}}).status, 200);
  EXPECT_EQ(post(body, {{"X-Quonvelli-Signature", sign(body)}}).status, 401);
  // Both headers carry the same MAC over the body, so moving it from one to the other must not
  // make it count as new.
  EXPECT_EQ(post(body, {{"X-Hub-Signature-256", sign(body)}}).status, 401);
  // 301 s after the first post, one second past the window, the same signature is accepted again.
  now_ms = (kNow + 301) * 1000;
  EXPECT_EQ(post(body, {{"X-Quonvelli-Signature", sign(body)}}).status, 200);
  EXPECT_EQ(turns_seen().size(), 2u);
}

// The delivery id is the caller's own and unsigned: whatever id comes with it, a signature
// without a timestamp runs one turn in its window. The first delivery's own repeat still
// gets its answer.
TEST_F(Webhook, AnotherDeliveryIdDoesNotLetAnUntimedSignatureRunAgain) {
  open();
  for (const std::string scheme : {"x-quonvelli-signature", "x-hub-signature-256"}) {
    SCOPED_TRACE(scheme);
    // The scheme's name in the body gives each round its own MAC. With equal bodies, the first
    // round's signature would block the second round's first delivery.
    const std::string body = R"({"text":"once by )" + scheme + R"("})";
    const http::HttpHeader signature{scheme, sign(body)};
    // The first row claims the signature for r-1. The next four carry the same MAC under another
    // id or none and are refused. The last comes back as r-1 and gets 200 from the remembered
    // answer, not from a second turn.
    const struct {
      std::string name;
      std::vector<http::HttpHeader> headers;
      int status;
    } cases[] = {
        {"first, with a request id", {{"X-Request-Id", "r-1"}, signature}, 200},
        {"another request id", {{"X-Request-Id", "r-2"}, signature}, 401},
        {"a webhook id", {{"webhook-id", "w-1"}, signature}, 401},
        {"a GitHub delivery", {{"X-GitHub-Delivery", "g-1"}, signature}, 401},
        {"no id", {signature}, 401},
        {"the first id again", {{"X-Request-Id", "r-1"}, signature}, 200},
    };
    // Turns from the earlier round are still in the list, so the check is on the increase.
    const std::size_t before = turns_seen().size();
    for (const auto& c : cases) {
      auto a = post(body, c.headers);
      EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    }
    EXPECT_EQ(turns_seen().size(), before + 1);
  }
  // A first delivery without an id does not let a later one with an id through either.
  const std::string body = R"({"text":"no id first"})";
  EXPECT_EQ(post(body, {{"X-Quonvelli-Signature", sign(body)}}).status, 200);
  // The first post left its signature taken with no id attached, so q-1 cannot pass as a repeat of
  // it.
  EXPECT_EQ(post(body, {{"X-Quonvelli-Delivery", "q-1"}, {"X-Quonvelli-Signature", sign(body)}}).status, 401);
  // Past the window the sender may send it again.
  now_ms = (kNow + 301) * 1000;
  EXPECT_EQ(post(body, {{"X-Quonvelli-Delivery", "q-1"}, {"X-Quonvelli-Signature", sign(body)}}).status, 200);
}

// The program reads no body nested deeper than its limit: such a body is refused, however
// deep, and the event text of a large one is printed only as far as it is kept.
TEST_F(Webhook, ABodyNestedPastTheLimitIsRefusedUnread) {
  open();
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 513 is the first depth past the limit, and 100,000 shows that a far deeper body gets the same
  // plain refusal. Both are validly signed, so the 400 is about the body.
  for (const std::size_t depth : {std::size_t{513}, std::size_t{100'000}}) {
    auto a = signed_post(nested(depth));
    EXPECT_EQ(a.status, 400) << depth;
    EXPECT_EQ(a.body, R"({"error":"Send a JSON body with a text field, or plain text."})") << depth;
  }
  EXPECT_TRUE(turns_seen().empty());
  // Exactly 512 levels are accepted. The 1024 brackets and the 15 characters of heading stay under
  // 8000, so the text arrives whole.
  ASSERT_EQ(signed_post(nested(512)).status, 200);
  EXPECT_EQ(turns_seen().back().text, "Webhook event:\n" + nested(512));

  // About 2.4 MB of JSON but only two levels deep, so size and depth are tested apart. The closing
  // 0 is needed because a comma before the bracket would not be valid JSON.
  std::string wide = "[";
  for (int i = 0; i < 400'000; ++i) wide += "[1,2],";
  wide += "0]";
  ASSERT_EQ(signed_post(wide).status, 200);
  const std::string text = turns_seen().back().text;
  EXPECT_EQ(utf8_length(text), 8000u);
  EXPECT_TRUE(text.starts_with("Webhook event:\n[[1,2],[1,2],")) << text.substr(0, 60);
}

TEST_F(Webhook, BodiesBecomeAChatKeyAndAText) {
  open();
  // The wrapper {"a":""} has 8 characters, so the filler is 7993 long and the object ends one past
  // the 8000 that are printed. With 15 characters of heading and the two of " …" the text would
  // reach 8017, and the cut to 8000 leaves 7985 characters of JSON.
  const std::string big = [] {
    // An object whose compact form has exactly 8001 characters.
    std::string filler(8001 - std::string(R"({"a":""})").size(), 'x');
    return R"({"a":")" + filler + R"("})";
  }();
  struct Case {
    std::string name;
    std::string body;
    std::vector<http::HttpHeader> headers;
    std::string chat;
    std::string text;
  };
  // The chat filter drops characters such as / and # but keeps inner spaces and @. A chat that
  // filters down to nothing becomes "webhook" without a look at sender. A blank text falls through
  // to message, and a text that is not a string makes the whole object the event, printed
  // compactly with its keys in their order.
  const std::vector<Case> cases{
      {"plain text", "  just words \n", {}, "webhook", "just words"},
      {"text trimmed, chat filtered", R"({"chat":"ops/alerts #1","text":"  disk full  "})", {}, "opsalerts 1", "disk full"},
      {"message after a blank text", R"({"sender":"bot@host","text":"   ","message":"word"})", {}, "bot@host", "word"},
      {"punctuation chat ignores sender", R"({"chat":"#!/","sender":"ana","prompt":"go"})", {}, "webhook", "go"},
      {"array", R"([ 1, 2 ])", {}, "webhook", "Webhook event:\n[1,2]"},
      {"array with an event header", R"([1])", {{"X-GitHub-Event", "push"}}, "webhook", "Webhook event (push):\n[1]"},
      {"object without text", R"({"chat": "a#b", "text": 5, "event": "build/done"})", {}, "ab",
       R"(Webhook event (builddone):
{"chat":"a#b","text":5,"event":"build/done"})"},
      // The turn takes at most 8000 characters of the message, so the ellipsis is cut off there.
      {"long event", big, {}, "webhook", cut_chars("Webhook event:\n" + big.substr(0, 8000) + " \u2026", 8000)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto a = signed_post(c.body, c.headers);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.body;
    EXPECT_EQ(a.body, OrderedJson({{"reply", "Hello from Quon."}, {"chat", c.chat}}).dump()) << c.name;
    auto turns = turns_seen();
    // The count must be exactly i + 1, so a case that ran no turn cannot pass on the text of the
    // one before it.
    ASSERT_EQ(turns.size(), i + 1) << c.name;
    EXPECT_EQ(turns.back().text, c.text) << c.name;
  }
  // The first four parse as JSON but are neither object nor array, so they do not count as plain
  // text the way "just words" does. The last is blank once trimmed.
  for (const std::string refused : {"\"a string\"", "12", "null", "true", "   "}) {
    auto a = signed_post(refused);
    EXPECT_EQ(a.status, 400) << refused;
    EXPECT_EQ(a.body, R"({"error":"Send a JSON body with a text field, or plain text."})") << refused;
  }
}

TEST_F(Webhook, ARepeatedDeliveryWaitsOrGetsTheFirstAnswer) {
  open();
  // The first turn holds until released, so the repeat sees it running.
  auto release = std::make_shared<StopSignal>();
  std::atomic<int> started{0};
  // Replaces the turn with one steered by the message text. It counts itself before waiting, so
  // started shows a turn that is still held. "fails" stands for a turn that could not start, and
  // "model fails" for one that ran and reports a failure in its result.
  chat_port.run = [&, release](ChannelTurnInput input) -> Task<Result<ChannelTurnRun>> {
    ++started;
    if (input.text == "slow") co_await release->wait();
    if (input.text == "fails") co_return fail("The companion could not be loaded.");
    if (input.text == "model fails") co_return ChannelTurnRun{.failure = "The provider answered HTTP 500."};
    co_return ChannelTurnRun{.reply = "Done: " + input.text};
  };
  const std::string body = R"({"text":"slow"})";
  const std::vector<http::HttpHeader> id{{"X-GitHub-Delivery", "d-1"}};
  // post() blocks until the turn ends, so the held delivery needs a thread of its own.
  std::thread first([&] {
    auto a = post(body, {{"X-GitHub-Delivery", "d-1"}, {"X-Hub-Signature-256", sign(body)}});
    EXPECT_EQ(a.status, 200);
  });
  // Without this wait the second post could arrive first and be the one that is held, and the test
  // would never reach the release.
  ASSERT_TRUE(test::eventually([&] { return started == 1; }));
  auto running = post(body, {{"X-GitHub-Delivery", "d-1"}, {"X-Hub-Signature-256", sign(body)}});
  EXPECT_EQ(running.status, 202);
  EXPECT_EQ(running.body, R"({"status":"already running"})");
  release->request();
  // Joining first makes sure the answer has been given, so the next repeat finds a finished
  // delivery.
  first.join();
  auto again = post(body, {{"X-GitHub-Delivery", "d-1"}, {"X-Hub-Signature-256", sign(body)}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, R"({"reply":"Done: slow","chat":"webhook"})");
  EXPECT_EQ(started, 1);
  const std::string other = R"({"text":"other"})";
  // The same delivery id with another body is a new delivery: an id alone does not bring back an
  // earlier answer.
  EXPECT_EQ(post(other, {{"X-GitHub-Delivery", "d-1"}, {"X-Hub-Signature-256", sign(other)}}).status, 200);
  EXPECT_EQ(started, 2);

  // A failed turn, one that could not start or one whose model failed, keeps its delivery
  // without an answer, so its repeat is told it is still running; a timestamped signature stays
  // taken; an untimed one without a delivery id may come again and runs a new turn.
  int expected = 2;
  for (const std::string text : {"fails", "model fails"}) {
    const std::string fails = OrderedJson({{"text", text}}).dump();
    const std::string stamp = std::to_string(kNow);
    // The untimed row has the same MAC as the delivery before it, so its first post also shows
    // that the failed delivery let go of the signature. In the second round d-2 comes with another
    // body and runs again.
    const struct {
      const char* name;
      std::vector<http::HttpHeader> headers;
      int retry_status;
      std::string retry_body;
      bool retry_turns;
    } retries[] = {
        {"a delivery", {{"Webhook-Id", "d-2"}, {"X-Hub-Signature-256", sign(fails)}}, 202,
         R"({"status":"already running"})", false},
        {"untimed", {{"X-Quonvelli-Signature", sign(fails)}}, 500,
         R"({"error":"The companion could not complete that request."})", true},
        {"timestamped",
         {{"X-Quonvelli-Timestamp", stamp}, {"X-Quonvelli-Signature", sign("quonvelli-v1:" + stamp + "." + fails)}},
         401, R"({"error":"invalid signature"})", false},
    };
    for (const auto& retry : retries) {
      SCOPED_TRACE(text + " " + retry.name);
      auto a = post(fails, retry.headers);
      EXPECT_EQ(a.status, 500);
      EXPECT_EQ(a.body, R"({"error":"The companion could not complete that request."})");
      // The first post of each row runs a turn; the retry adds one only for the untimed row. From
      // 2 the count goes to 3, then 5, then 6 in the first round, and ends at 10 after the second.
      EXPECT_EQ(started, ++expected);
      auto again = post(fails, retry.headers);
      EXPECT_EQ(again.status, retry.retry_status);
      EXPECT_EQ(again.body, retry.retry_body);
      if (retry.retry_turns) ++expected;
      EXPECT_EQ(started, expected);
    }
  }
  EXPECT_EQ(state.status.get(kConn), "A message failed; see log");
  EXPECT_NE(log_text().find("Webhook channel turn failed: "), std::string::npos);
}

TEST_F(Webhook, RepliesArePostedSignedToTheCallback) {
  // The mutex and the list are declared before the receiver, so they are destroyed after it and
  // its handler never touches a dead object.
  std::mutex mu;
  std::vector<test::RawRequest> received;
  test::RawHttpServer receiver([&](const test::RawRequest& r) {
    std::lock_guard lock(mu);
    received.push_back(r);
    // The size is read after the push: the first request gets 204 and later ones 500, which sets
    // up the failed send further down.
    return test::RawReply::text(received.size() == 1 ? 204 : 500, "");
  });
  open(fmt::format(R"({{"callback_url":"http://127.0.0.1:{}/in"}})", receiver.port()));
  ASSERT_EQ(signed_post(R"({"chat":"ops","text":"ping"})").status, 200);
  // The webhook's own 200 does not show that the callback has arrived, so the test waits for it.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return received.size() == 1;
  }));
  {
    std::lock_guard lock(mu);
    const auto& r = received[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/in");
    EXPECT_EQ(r.body, R"({"chat":"ops","reply":"Hello from Quon."})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The callback is signed with the same secret over the exact body, with no timestamp, so a
    // receiver can check it by the body-only scheme.
    EXPECT_EQ(r.header("x-quonvelli-signature"), sign(r.body));
  }
  // The companion's later messages to that chat go the same way; a refusal names the status.
  ChannelSettings settings = load_channel_secrets(state.credentials(), kConn, "webhook",
                                                  OrderedJson::parse(fmt::format(R"({{"callback_url":"http://127.0.0.1:{}/in"}})", receiver.port())));
  auto later = run_on(runtime, web::webhook_send(state, settings, "ops", "later"));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message, "The Callback URL answered HTTP 500.");
  EXPECT_EQ(later.error().status, 500);
  // An HTTP 500 may pass, so the error must not be marked as final, or a later attempt would be
  // ruled out.
  EXPECT_FALSE(later.error().refused_for_good()) << "a callback in trouble passes";
  settings.config = OrderedJson::object();
  auto none = run_on(runtime, web::webhook_send(state, settings, "ops", "later"));
  EXPECT_EQ(none.error().message, "Set a Callback URL so this webhook can post after its reply.");
}

TEST_F(Webhook, StartErrorsAreShownAndRetried) {
  std::vector<std::chrono::milliseconds> waits;
  std::mutex mu;
  // Records the wait asked for, then sleeps an hour, which holds the runner in its first retry.
  // The inner block frees the lock before the coroutine suspends; held across the sleep, it would
  // block the test's own look at waits.
  scripted_time.on_sleep = [&](std::chrono::milliseconds d) -> Task<void> {
    {
      std::lock_guard lock(mu);
      waits.push_back(d);
    }
    co_await sleep_for(std::chrono::hours(1));
  };
  // open() is not used because this connection never reaches "Listening". The secret is stored all
  // the same, so the callback's scheme is the only thing wrong.
  connection("webhook", R"({"callback_url":"ftp://example.com"})");
  EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "secret", std::string(kSecret)).ok());
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually(
      [&] { return state.status.get(kConn) == "Enter the Callback URL starting with https://."; }));
  EXPECT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    // Comparing the whole list proves one wait of 2 s and no second attempt.
    return waits == std::vector<std::chrono::milliseconds>{std::chrono::seconds(2)};
  }));
  EXPECT_NE(log_text().find("Webhook channel unavailable: Enter the Callback URL starting with https://."),
            std::string::npos);
  // Switched off while it waits: the runner ends at once.
  auto db = state.store.open();
  // The row is changed directly, and start_channel() then makes the program read it again. The
  // task count can reach zero in time only if the hour-long sleep is cancelled.
  ASSERT_TRUE(db->run("UPDATE channel_connections SET enabled=0").ok());
  start_channel(state, kConn);
  EXPECT_EQ(state.status.get(kConn), "Off");
  EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }));
  EXPECT_FALSE(state.ingress.has_route(kConn));
}

}  // namespace
}  // namespace qv::channels::test_support
