// LINE against its Messaging API served from loopback (as api.line.me over TLS) and its own
// SDK: replies cut into batches and sent with a fresh reply token or pushed, the bot's
// mentions taken out at UTF-16 offsets, and a running connection on the real inbound server
// that checks LINE's signatures, registers its address and answers each event once.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>

#include "app/channels/ingress/platform_run.h"
#include "app/channels/lifecycle.h"
#include "app/channels/line/line.h"
#include "app/core/base64.h"
#include "app/core/utf8.h"
#include "app/http/http.h"
#include "app/platform/process.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/line_api_peer.h"
#include "tests/support/program_child.h"

namespace qv::channels {
using namespace line;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using test_support::run_on;

// Shared by the signer's default argument, settings() and start(), so a body signed without naming
// a secret matches the one stored for the connection.
constexpr std::string_view kSecret = "line-channel-secret";
constexpr std::string_view kAna = "U4af4980629c0a4e4a7c01c4e0e9e1a1b";
constexpr std::string_view kGroup = "Ca56f94637cc4347f90a25382909b24b9";

// Base64 of the HMAC-SHA256 over the exact bytes of the body. Callers must sign the same string
// they post: serialising the JSON again, even with equal content, may give other bytes and so
// another signature.
std::string line_signature(std::string_view body, std::string_view secret = kSecret) {
  // The buffer fits the largest digest OpenSSL has. HMAC writes the real length to size, 32 for
  // SHA-256, and just that many bytes are encoded.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), digest, &size);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// LINE's SDK on the same signatures: which of them it takes as LINE's own.
std::vector<bool> sdk_accepts(const std::vector<std::pair<std::string, std::string>>& cases) {
  const auto folder = test::source_path("tests/support/line");
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // returns a vector.
  EXPECT_TRUE(std::filesystem::exists(folder / "node_modules")) << "the LINE SDK is installed by scripts/install-deps --tests";
  Json input{{"secret", std::string(kSecret)}, {"cases", Json::array()}};
  for (const auto& [body, signature] : cases) input["cases"].push_back({{"body", body}, {"signature", signature}});
  platform::SpawnOptions options;
  // All cases travel as one JSON argument, and the script answers on stdout with an object whose
  // "valid" array holds one verdict per case, in the same order.
  options.argv = {"node", (folder / "line_signature.mjs").string(), input.dump()};
  options.cwd = folder;
  auto ran = platform::run_process(std::move(options), "", 60s);
  EXPECT_TRUE(ran.ok() && ran->status.success()) << (ran.ok() ? ran->err : ran.error().message);
  // Stays empty when the process could not be run or its output is no JSON object, so a caller
  // that compares it with a list of verdicts fails as well.
  std::vector<bool> out;
  if (!ran) return out;
  // With exceptions turned off, bad output gives a discarded value, for which is_object() is
  // false.
  const Json answer = Json::parse(ran->out, nullptr, false);
  if (answer.is_object())
    for (const auto& v : answer["valid"]) out.push_back(v.get<bool>());
  return out;
}

// Builds one webhook event whose identifiers all come from id: "1" gives message id "m1", event id
// "ev1" and reply token "rt1". Tests rely on this to tell which event a stored key or a used token
// belongs to. Without mentionees or stamp_ms the matching field is left out, not set to null.
Json text_event(std::string id, std::string text, Json source, std::optional<Json> mentionees = std::nullopt,
                std::optional<std::uint64_t> stamp_ms = std::nullopt) {
  Json message{{"type", "text"}, {"id", "m" + id}, {"text", std::move(text)}};
  if (mentionees) message["mention"] = {{"mentionees", *mentionees}};
  Json event{{"type", "message"}, {"mode", "active"}, {"webhookEventId", "ev" + id}, {"replyToken", "rt" + id},
             {"source", std::move(source)}, {"message", std::move(message)}};
  if (stamp_ms) event["timestamp"] = *stamp_ms;
  return event;
}

Json from_user(std::string_view user = kAna) { return {{"type", "user"}, {"userId", std::string(user)}}; }
Json in_group(std::string_view user = kAna) {
  return {{"type", "group"}, {"groupId", std::string(kGroup)}, {"userId", std::string(user)}};
}
// A mentionees array with a single mention of the bot itself. Index and length count UTF-16 units,
// so self_at(0, 4) covers the "@Quo" that opens a text.
Json self_at(std::uint64_t index, std::uint64_t length) {
  return Json::array({{{"index", index}, {"length", length}, {"isSelf", true}, {"type", "user"}}});
}

TEST(LineRules, RepliesAreCutIntoBatchesOfFiveMessages) {
  // Each case lists the expected characters per message, grouped by batch. 12000 characters make
  // 5000 + 5000 + 2000 in one batch; 26 full messages make five batches of five and a sixth with
  // one. Empty text gives no batch at all, not a batch with an empty message.
  const struct {
    std::size_t chars;
    std::vector<std::vector<std::size_t>> batches;
  } cases[] = {
      {0, {}},
      {1, {{1}}},
      {12000, {{5000, 5000, 2000}}},
      {26 * 5000, {{5000, 5000, 5000, 5000, 5000}, {5000, 5000, 5000, 5000, 5000}, {5000, 5000, 5000, 5000, 5000},
                   {5000, 5000, 5000, 5000, 5000}, {5000, 5000, 5000, 5000, 5000}, {5000}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.chars);
    std::string text;
    // Alternates one-byte and two-byte characters, so 5000 characters take 7500 bytes. A limit
    // counted in bytes, or a cut inside "é", would show up in the lengths below.
    for (std::size_t i = 0; i < tc.chars; ++i) text += i % 2 ? "é" : "a";
    const auto batches = line_messages(text);
    // ASSERT here and on the inner sizes, since the loops index the expected table with the same
    // counters.
    ASSERT_EQ(batches.size(), tc.batches.size());
    std::string joined;
    for (std::size_t b = 0; b < batches.size(); ++b) {
      ASSERT_EQ(batches[b].size(), tc.batches[b].size());
      for (std::size_t m = 0; m < batches[b].size(); ++m) {
        // Holds just for an object that keeps insertion order; one that sorts its keys would put
        // "text" before "type".
        EXPECT_EQ(batches[b][m].begin().key(), "type");
        EXPECT_EQ(batches[b][m]["type"], "text");
        const std::string piece = batches[b][m]["text"];
        EXPECT_EQ(utf8_length(piece), tc.batches[b][m]);
        joined += piece;
      }
    }
    // The pieces put together give the input back, so no character is lost or doubled at a cut.
    EXPECT_EQ(joined, text);
  }
}

TEST(LineRules, TheBotsMentionsAreTakenOutAtUtf16Offsets) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  // Beyond the offsets, the cases fix what happens to the space around a removed mention: "hi @Quo
  // there" loses units 3 to 6 and the two spaces left over become one, while "再见" directly after a
  // mention gets a space before it. Mentions may come in any order, and a length past the end of
  // the text is clipped to it.
  const struct {
    std::string text;
    Json mentionees;
    // No value means that the bot was not mentioned, which includes a mention of someone else and
    // an index that is not a number. An empty string means that it was mentioned and nothing else
    // was said.
    std::optional<std::string> expected;
  } cases[] = {
      {"@Quo hello", self_at(0, 4), "hello"},
      {"hi @Quo there", self_at(3, 4), "hi there"},
      {"hi@Quo there", self_at(2, 4), "hi there"},
      {"hi @Quo", self_at(3, 4), "hi"},
      {"@Quo", self_at(0, 4), ""},
      // The emoji counts two units, so the mention starts at 5, not 4.
      {emoji + " x @Quo ok", self_at(5, 4), emoji + " x ok"},
      {emoji + emoji + "@Quo再见", self_at(4, 4), emoji + emoji + " 再见"},
      // A later mention that starts inside the first but ends beyond it removes up to its end.
      {"a @Quonvelli b", Json::array({{{"index", 2}, {"length", 4}, {"isSelf", true}},
                                      {{"index", 4}, {"length", 8}, {"isSelf", true}}}),
       "a b"},
      {"x @Quo @Quo y", Json::array({{{"index", 7}, {"length", 4}, {"isSelf", true}},
                                     {{"index", 2}, {"length", 4}, {"isSelf", true}}}),
       "x y"},
      {"hi @Bo there", Json::array({{{"index", 3}, {"length", 3}, {"type", "user"}, {"userId", "U1"}}}), std::nullopt},
      {"hi @Quo", Json::array({{{"index", "3"}, {"length", 4}, {"isSelf", true}}}), std::nullopt},
      {"hi @Quo", Json::array({{{"index", 3}, {"length", 400}, {"isSelf", true}}}), "hi"},
      {"hi \u00A0@Quo\u3000there", self_at(4, 4), "hi \u00A0there"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(line_mention_text(tc.text, Json{{"mention", {{"mentionees", tc.mentionees}}}}), tc.expected);
  }
}

// Eleven events go in and three come out. Each dropped one differs from an acceptable event in one
// respect, so a failure points at the rule that changed.
TEST(LineRules, OnlyTextMessagesOfOthersWithAKeyBecomeEvents) {
  Json follow{{"type", "follow"}, {"webhookEventId", "f1"}, {"source", from_user()}};
  Json standby = text_event("2", "hi", from_user());
  standby["mode"] = "standby";
  Json sticker = text_event("3", "hi", from_user());
  sticker["message"]["type"] = "sticker";
  // The sender is the same identifier that is passed to line_events as the bot's own.
  Json own = text_event("4", "hi", from_user("Ubot0000000000000000000000000000"));
  // Loses both the event id and the message id, which leaves nothing to recognise a repeated
  // delivery by.
  Json no_key = text_event("5", "hi", from_user());
  no_key.erase("webhookEventId");
  no_key["message"].erase("id");
  // With the event id gone the key falls back to the message id, "m6". The stamp is in
  // milliseconds and is cut to whole seconds: 1700000123456 becomes 1700000123.
  Json by_message_id = text_event("6", "  by id  ", from_user(), std::nullopt, 1'700'000'123'456);
  by_message_id.erase("webhookEventId");
  // Dropped for want of a mention: in a group the bot must be addressed, while a one-to-one
  // message such as event 6 needs none.
  Json unmentioned = text_event("7", "hello all", in_group());
  Json mentioned = text_event("8", "@Quo hi", in_group(), self_at(0, 4));
  Json room = text_event("9", "@Quo hey", {{"type", "room"}, {"roomId", "R1"}, {"userId", std::string(kAna)}},
                         self_at(0, 4));
  Json blank = text_event("10", "   ", from_user());
  Json odd_source = text_event("11", "hi", {{"type", "channel"}, {"userId", std::string(kAna)}});
  const Json body{{"events", Json::array({follow, standby, sticker, own, no_key, by_message_id, unmentioned, mentioned,
                                          room, blank, odd_source})}};
  const auto events = line_events(body, "Ubot0000000000000000000000000000", 42);
  // ASSERT, as the checks below index the vector. The survivors keep the order of the webhook: 6,
  // 8, 9.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].key, "m6");
  EXPECT_EQ(events[0].text, "by id");
  EXPECT_EQ(events[0].time, 1'700'000'123u);
  EXPECT_EQ(events[0].chat_id, kAna);
  EXPECT_EQ(events[1].key, "ev8");
  // In a group the chat is the group and the sender is the member; in a one-to-one chat, as for
  // event 6, the chat is the user.
  EXPECT_EQ(events[1].chat_id, kGroup);
  EXPECT_EQ(events[1].sender_id, kAna);
  EXPECT_EQ(events[1].text, "hi");
  EXPECT_EQ(events[1].reply_token, "rt8");
  // The event has no timestamp, so the time passed as the last argument stands in.
  EXPECT_EQ(events[1].time, 42u);
  EXPECT_EQ(events[2].chat_id, "R1");
  EXPECT_TRUE(line_events(Json{{"destination", "x"}}, "U", 1).empty());
}

// Fixture for the tests that talk to the loopback LINE peer. send() calls line_send directly at a
// made-up time; start() runs the whole channel, whose inbound address is then reached through
// post() and call(). The monotonic clock that the channel sees stands still unless a test moves
// it.
class LineTest : public test_support::ChannelFixture {
 protected:
  LineTest() : api(ca) {
    // The hook can be called from the runtime's threads while a test's turn moves the clock, hence
    // the lock.
    scripted_time.on_steady = [this] {
      std::lock_guard lock(mu);
      return steady;
    };
  }
  // Runs before the members are destroyed. The route goes first so that no new request arrives,
  // then the runner is cancelled, and the wait lets its tasks end while the peer and the state
  // they use still exist.
  ~LineTest() override {
    client.reset();
    state.ingress.remove_route(kConn);
    if (auto entry = state.runners.take(kConn)) entry->task->cancel();
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
  }

  ChannelSettings settings() const {
    return ChannelSettings{"line", OrderedJson::object(), {{"channel_secret", std::string(kSecret)},
                                                           {"access_token", "line-token"}}};
  }
  // Sends without a runner, an outbox or real time passing. The token's time is computed back from
  // a fixed now, so an age of 49900 ms is exact however slow the machine is. Without token_age
  // there is no token.
  SendResult send(std::string chat, std::string text, std::optional<std::chrono::milliseconds> token_age) {
    const auto now = std::chrono::steady_clock::time_point(std::chrono::hours(5));
    std::optional<LineReplyToken> token;
    if (token_age) token = LineReplyToken{"rt-1", now - *token_age};
    return run_on(runtime, line_send(settings(), std::move(chat), std::move(text), std::move(token), now, api.options()));
  }

  // Starts the runner with a public address; gives the local address LINE's calls reach.
  std::string start(std::string public_url, std::string_view wanted_status = "Listening") {
    // The secrets and the connection row must be in place before start_channel, which is given
    // nothing but the connection's id.
    for (auto [key, value] : {std::pair{"channel_secret", kSecret}, std::pair{"access_token", std::string_view("line-token")}})
      EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, key, value).ok());
    connection("line", Json{{"public_url", public_url}}.dump());
    // Port 0 leaves the choice to the system, so the port really in use is read from listening()
    // further down.
    state.ingress.set_port_override(0);
    // The channel is added once per fixture, though a test may call start() several times.
    if (!entered) {
      EXPECT_TRUE(add_line_channel(state, api.options()).ok());
      entered = true;
    }
    start_channel(state, kConn);
    std::string status;
    // Keeps the last status seen, so that a timeout reports what the channel said instead.
    EXPECT_TRUE(test::eventually([&] {
      status = state.status.get(kConn).value_or("");
      return status == wanted_status;
    }, 20s)) << status << log_text();
    auto shown = state.display.get(kConn);
    std::string url = shown && shown->endpoint ? *shown->endpoint : std::string();
    const auto at = url.find("/hooks/");
    auto listening = state.ingress.listening();
    // Without a hook path or a listening server the address is returned as it was, possibly empty;
    // a test that expects the start to fail ignores it.
    if (at == std::string::npos || !listening) return url;
    return "http://127.0.0.1:" + std::to_string(listening->first) + url.substr(at);
  }

  // Status 0 stands for a call that got no response, which equals none of the expected statuses.
  struct Answer {
    int status = 0;
    std::string body;
  };
  Answer call(std::string method, std::string url, std::string body, std::vector<http::HttpHeader> headers) {
    http::HttpRequest request{.method = std::move(method), .url = std::move(url)};
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.total_timeout = 30s;
    auto r = run_on(runtime, client->send(std::move(request)));
    EXPECT_TRUE(r.ok());
    if (!r) return {};
    return {r->status, r->body};
  }
  // The signature must be made over this same body string. Leaving it out sends no header at all,
  // which is different from a blank one.
  Answer post(const std::string& url, const std::string& body, std::optional<std::string> signature = std::nullopt) {
    std::vector<http::HttpHeader> headers;
    if (signature) headers.push_back({"X-Line-Signature", *signature});
    return call("POST", url, body, std::move(headers));
  }
  std::string webhook(std::vector<Json> events) { return Json{{"destination", "Ubot"}, {"events", events}}.dump(); }

  // Must stay above api, which is constructed from it: members are initialised in the order of
  // their declaration.
  test::TestCa ca;
  test::LineApiPeer api;
  bool entered = false;
  std::chrono::steady_clock::time_point steady{std::chrono::hours(3)};  // guarded by mu
  // Held by pointer so that the destructor can drop the client before it waits for the runtime to
  // fall idle.
  std::unique_ptr<http::HttpClient> client = std::make_unique<http::HttpClient>(
      runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
};

// Covers the three rules of line_send: a token younger than 50 s pays for the first batch, later
// batches are pushed, and a reply refused with 400 is sent again by push. Other failures end the
// send at that request.
TEST_F(LineTest, AReplyUsesItsTokenWhileFreshThenPushesTheRest) {
  // 30004 characters: six full messages and one of four, so a batch of five and a batch of two.
  const std::string seven = std::string(5000 * 6, 'a') + "tail";  // 7 messages
  const struct {
    std::string label;
    std::optional<std::chrono::milliseconds> age;
    std::string text;
    std::vector<std::pair<std::string, int>> scripted;  // path, status
    // The error message, or empty when the send must succeed.
    std::string expected;
    std::vector<std::pair<std::string, std::size_t>> requests;  // path, messages
    bool for_good = false;  // of a failure: whether it stands
  } cases[] = {
      {"fresh token, seven messages", 49900ms, seven, {}, "", {{"/message/reply", 5}, {"/message/push", 2}}},
      {"token 50 s old", 50000ms, "hi", {}, "", {{"/message/push", 1}}},
      {"no token", std::nullopt, "hi", {}, "", {{"/message/push", 1}}},
      {"expired token refused", 1000ms, seven, {{"/message/reply", 400}}, "",
       {{"/message/reply", 5}, {"/message/push", 5}, {"/message/push", 2}}},
      {"token refused", 1000ms, "hi", {{"/message/reply", 401}}, "LINE rejected this channel access token.",
       {{"/message/reply", 1}}},
      {"limit reached", std::nullopt, "hi", {{"/message/push", 429}}, 
       "LINE refused the message: the account's monthly message limit or rate limit is reached.", {{"/message/push", 1}}},
      {"server error", std::nullopt, seven, {{"/message/push", 500}}, "LINE answered HTTP 500: " + std::string(160, 'x'),
       {{"/message/push", 5}}},
      {"push refused", std::nullopt, "hi", {{"/message/push", 400}}, "LINE answered HTTP 400: request failed",
       {{"/message/push", 1}}, true},
      {"empty reply", 1000ms, "", {}, "", {}},
  };
  // The peer's list of calls grows over the whole test; each case looks at the entries from this
  // index on.
  std::size_t before = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    // The 500 carries a message of 200 characters to show that the reported error is cut to 160.
    // The other statuses have an empty object, for which the error text falls back to "request
    // failed".
    for (const auto& [path, status] : tc.scripted)
      api.script("POST " + path, status, status == 500 ? Json{{"message", std::string(200, 'x')}} : Json::object());
    auto sent = send(std::string(kAna), tc.text, tc.age);
    EXPECT_EQ(sent ? std::string() : sent.error().message, tc.expected);
    // A refused message stands; a rejected token, a limit or LINE's trouble does not.
    if (!sent) {
      EXPECT_EQ(sent.error().refused_for_good(), tc.for_good);
    }
    const auto calls = api.calls();
    ASSERT_EQ(calls.size() - before, tc.requests.size());
    for (std::size_t i = 0; i < tc.requests.size(); ++i) {
      const auto& c = calls[before + i];
      EXPECT_EQ(c.path, tc.requests[i].first);
      EXPECT_EQ(c.authorization, "Bearer line-token");
      EXPECT_EQ(c.body["messages"].size(), tc.requests[i].second);
      // A reply is addressed by its token alone, a push by the chat identifier.
      if (c.path == "/message/reply") {
        EXPECT_EQ(c.body["replyToken"], "rt-1");
      } else {
        EXPECT_EQ(c.body["to"], kAna);
      }
    }
    before = calls.size();
  }
  // A character outside letters and digits, a lone letter, 65 letters and nothing at all. Sending
  // again could not help, so each is refused for good.
  for (const std::string& bad : std::vector<std::string>{"U-1", "U", std::string(65, 'a'), std::string()}) {
    auto refused = send(bad, "hi", std::nullopt);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().message, "LINE chat identifier was invalid.") << bad;
    EXPECT_TRUE(refused.error().refused_for_good()) << bad;
  }
  EXPECT_EQ(api.calls().size(), before) << "an invalid identifier makes no request";
}

TEST_F(LineTest, SignaturesAreLinesOwnAndAFlippedByteIsRefused) {
  allow(kAna, "owner");
  const std::string url = start("https://tunnel.example/");
  const std::string body = webhook({text_event("1", "Hello 😀 Quon", from_user())});
  // Swaps one character for another of the base64 alphabet, so the value stays well formed and
  // differs for certain.
  std::string flipped = line_signature(body);
  flipped[3] = flipped[3] == 'A' ? 'B' : 'A';
  // The same JSON with indentation: equal in content, different in bytes.
  const std::string reserialised = Json::parse(body).dump(2);
  // Checks the helper against LINE's SDK first, so the cases below rest on signatures that LINE's
  // own code accepts or refuses, not on the helper alone.
  EXPECT_EQ(sdk_accepts({{body, line_signature(body)}, {body, flipped}, {body, line_signature(reserialised)}}),
            (std::vector<bool>{true, false, false}));

  // All cases post the same body, and just the last is accepted. Its spaces around the signature
  // must not spoil it, and a valid signature does not help a GET.
  const struct {
    std::string label;
    std::string method;
    std::optional<std::string> signature;
    int status;
    std::string answer;
  } cases[] = {
      {"no signature", "POST", std::nullopt, 401, "Invalid signature"},
      {"blank signature", "POST", "  ", 401, "Invalid signature"},
      {"flipped byte", "POST", flipped, 401, "Invalid signature"},
      {"over a re-serialised body", "POST", line_signature(reserialised), 401, "Invalid signature"},
      {"under another secret", "POST", line_signature(body, "other"), 401, "Invalid signature"},
      {"a GET", "GET", line_signature(body), 405, "Method not allowed"},
      {"LINE's own", "POST", " " + line_signature(body) + " ", 200, "OK"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    std::vector<http::HttpHeader> headers;
    // Lower case here and mixed case in post(): the header has to be found either way.
    if (tc.signature) headers.push_back({"x-line-signature", *tc.signature});
    auto answer = call(tc.method, url, body, headers);
    EXPECT_EQ(answer.status, tc.status);
    EXPECT_EQ(answer.body, tc.answer);
  }
  // Signed correctly, so it passes the signature check and fails at the parser: 400 and not 401.
  const std::string bad_json = "{not json";
  EXPECT_EQ(post(url, bad_json, line_signature(bad_json)).status, 400);
  // One reply and one turn in total prove that none of the refused requests reached the companion.
  ASSERT_TRUE(test::eventually([&] { return api.calls("/message/reply").size() == 1; }, 20s)) << log_text();
  EXPECT_EQ(api.texts(), std::vector<std::string>{"Hello from Quon."});
  EXPECT_EQ(turns_seen().size(), 1u);
}

TEST_F(LineTest, AnEventIsAnsweredOnceWithTheTokenAndItsSenderNamed) {
  allow(kAna, "owner");
  const std::string url = start("https://tunnel.example/");
  // The webhook address was given to LINE, and read back as active.
  ASSERT_EQ(api.calls("/channel/webhook/endpoint").size(), 2u);
  const auto placed = api.calls("/channel/webhook/endpoint")[0];
  EXPECT_EQ(placed.method, "PUT");
  EXPECT_TRUE(placed.body["endpoint"].get<std::string>().starts_with("https://tunnel.example/hooks/" + std::string(kConn)));

  // Stamps are taken from the services' own clock, the third 61 s before it, so that event counts
  // as too old whatever the time is. It gets no answer and is not among the keys stored as seen.
  const std::uint64_t now_ms = static_cast<std::uint64_t>(state.services.unix_ms());
  const std::string body = webhook({text_event("1", " Hi Quon ", from_user(), std::nullopt, now_ms),
                                    text_event("2", "@Quon in the group", in_group(), self_at(0, 5), now_ms),
                                    text_event("3", "too old", from_user(), std::nullopt, now_ms - 61'000)});
  EXPECT_EQ(post(url, body, line_signature(body)).status, 200);
  ASSERT_TRUE(test::eventually([&] { return api.texts().size() == 2; }, 20s)) << log_text();
  // LINE delivers the same events again: nothing more is answered.
  EXPECT_EQ(post(url, body, line_signature(body)).status, 200);
  // The absence of an answer cannot be waited for, so this gives a wrong one time to appear before
  // the counts are compared.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(api.texts().size(), 2u);
  EXPECT_EQ(turns_seen().size(), 2u);
  EXPECT_EQ(api.calls("/message/push").size(), 0u) << "both went with their reply tokens";
  EXPECT_EQ(api.calls("/chat/loading/start").size(), 1u) << "only the one-to-one chat shows the animation";
  EXPECT_EQ(api.calls("/chat/loading/start")[0].body.dump(), R"({"chatId":")" + std::string(kAna) + R"(","loadingSeconds":60})");
  // The sender's name comes from the profile in a one-to-one chat and from the group's member
  // entry in a group. Each is asked for once, the second delivery included.
  EXPECT_EQ(api.calls("/profile/" + std::string(kAna)).size(), 1u);
  EXPECT_EQ(api.calls("/group/" + std::string(kGroup) + "/member/" + std::string(kAna)).size(), 1u);
  const auto turns = turns_seen();
  bool group_text = false;
  // Looks through every turn, so the order in which the two events were handled does not matter.
  for (const auto& t : turns) group_text |= t.text.find("in the group") != std::string::npos;
  EXPECT_TRUE(group_text);
  // A delivered reply leaves no row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 0);
  auto st = load_connection_state(state.store, kConn);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)["seen"].dump(), R"(["ev1","ev2"])");
}

TEST_F(LineTest, ATurnLongerThanTheTokensLifeIsPushed) {
  allow(kAna, "owner");
  // The companion's turn takes as long as the case says, on the fake monotonic clock.
  std::atomic<std::int64_t> turn_ms{0};
  // Returns at once in real time but moves the shared clock, so the token has aged by turn_ms when
  // the reply is sent. The inner block releases the lock before the coroutine finishes.
  chat_port.run = [this, &turn_ms](ChannelTurnInput) -> Task<Result<ChannelTurnRun>> {
    {
      std::lock_guard lock(mu);
      steady += std::chrono::milliseconds(turn_ms.load());
    }
    co_return ChannelTurnRun{.reply = "Hello from Quon."};
  };
  const std::string url = start("https://tunnel.example/");
  // 49.9 s still replies and 50 s pushes. The third case starts with the clock already 99.9 s
  // further on and replies again, which shows that age is counted from each event's arrival and
  // not from the start of the runner.
  const struct {
    std::int64_t turn_ms;
    std::string path;
  } cases[] = {{49'900, "/message/reply"}, {50'000, "/message/push"}, {3'000, "/message/reply"}};
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.turn_ms);
    turn_ms = tc.turn_ms;
    const std::size_t before = api.texts().size();
    // A new id for each case; a repeated one would be taken for a second delivery and not
    // answered.
    const std::string body = webhook({text_event(std::to_string(++n), "hello", from_user())});
    EXPECT_EQ(post(url, body, line_signature(body)).status, 200);
    ASSERT_TRUE(test::eventually([&] { return api.texts().size() > before; }, 20s)) << log_text();
    const auto calls = api.calls();
    // Searches from the end for the latest send, since the peer also records calls such as the
    // loading animation.
    auto last = std::find_if(calls.rbegin(), calls.rend(), [](const auto& c) {
      return c.path == "/message/reply" || c.path == "/message/push";
    });
    ASSERT_NE(last, calls.rend());
    EXPECT_EQ(last->path, tc.path);
    if (tc.path == "/message/reply") {
      EXPECT_EQ(last->body["replyToken"], "rt" + std::to_string(n));
    }
  }
}

// The sender is not put on the allow list here, so the reply is the pairing message with its code.
TEST_F(LineTest, AStrangerGetsNoAnimationAndAFailedReplyWaitsForTheNextStart) {
  const std::string url = start("https://tunnel.example/");
  // A scripted answer serves one request. The refused token leads to a push, the push fails with
  // 500, and the reply stays in the outbox; the push after the next start finds the peer answering
  // normally.
  api.script("POST /message/reply", 400, {{"message", "Invalid reply token"}});
  api.script("POST /message/push", 500, {{"message", "down"}});
  const std::string body = webhook({text_event("1", "hello", from_user())});
  EXPECT_EQ(post(url, body, line_signature(body)).status, 200);
  ASSERT_TRUE(test::eventually([&] { return state.status.get(kConn) == "LINE answered HTTP 500: down"; }, 20s))
      << state.status.get(kConn).value_or("") << log_text();
  EXPECT_TRUE(api.calls("/chat/loading/start").empty()) << "a sender not yet paired sees no animation";
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 1);
  EXPECT_NE(log_text().find("LINE reply not delivered: LINE answered HTTP 500: down"), std::string::npos);

  // The next start delivers it, by push.
  start_channel(state, kConn);
  ASSERT_TRUE(test::eventually([&] { return count("SELECT COUNT(*) FROM channel_outbox") == 0; }, 20s)) << log_text();
  // The first push is the one that failed above, so the text is checked on the second.
  ASSERT_EQ(api.calls("/message/push").size(), 2u);
  EXPECT_NE(api.calls("/message/push")[1].body["messages"][0]["text"].get<std::string>().find("approve code"), std::string::npos);
}

// LINE took the reply, but the store will not delete its row: the row stays for the next
// start and the log and the status say why.
TEST_F(LineTest, ADeliveredReplyWhoseRowTheStoreKeepsIsLogged) {
  allow(kAna, "owner");
  const std::string url = start("https://tunnel.example/");
  {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    // Makes SQLite abort each delete from the outbox with the text "refused", which is then looked
    // for in the log and the status.
    ASSERT_TRUE(db->exec("CREATE TRIGGER kept BEFORE DELETE ON channel_outbox BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  const std::string body = webhook({text_event("1", "hello", from_user())});
  EXPECT_EQ(post(url, body, line_signature(body)).status, 200);
  ASSERT_TRUE(test::eventually([&] { return log_text().find("LINE reply not delivered: ") != std::string::npos; }, 20s))
      << log_text();
  // The peer got the reply once: a failed delete does not make the running channel send it again.
  EXPECT_EQ(api.texts(), std::vector<std::string>{"Hello from Quon."});
  EXPECT_EQ(count("SELECT COUNT(*) FROM channel_outbox"), 1);
  // The inner find gives the position to search from, so the word must come after the start of
  // that log line.
  EXPECT_NE(log_text().find("refused", log_text().find("LINE reply not delivered: ")), std::string::npos);
  EXPECT_NE(state.status.get(kConn).value_or("").find("refused"), std::string::npos);
}

TEST_F(LineTest, TheListeningStatusTellsWhatLineNeeds) {
  // Registrations counts requests to the endpoint address: none for a plain http URL, two when it
  // is set and read back, one when setting it fails and there is nothing to read back.
  const struct {
    std::string public_url;
    std::vector<std::pair<std::string, std::pair<int, Json>>> scripted;
    std::string status;
    std::size_t registrations;
  } cases[] = {
      {"http://tunnel.example/", {}, "Listening · LINE needs an https:// Public URL", 0},
      {"https://tunnel.example/", {{"GET /channel/webhook/endpoint", {200, {{"active", false}}}}},
       "Listening · turn on Use webhook in the LINE console", 2},
      {"https://tunnel.example/", {{"PUT /channel/webhook/endpoint", {400, {{"message", "Invalid webhook endpoint URL"}}}}},
       "Listening · webhook address not registered: LINE answered HTTP 400: Invalid webhook endpoint URL", 1},
  };
  std::size_t before = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    for (const auto& [key, answer] : tc.scripted) api.script(key, answer.first, answer.second);
    // start() waits for the case's status and so makes the main check.
    const std::string url = start(tc.public_url, tc.status);
    EXPECT_EQ(api.calls("/channel/webhook/endpoint").size() - before, tc.registrations);
    before = api.calls("/channel/webhook/endpoint").size();
    // It serves requests whatever the status says.
    EXPECT_EQ(call("GET", url, "", {}).status, 405);
    // Ends this case's run, so the next start() registers its own address and sets its own status.
    state.ingress.remove_route(kConn);
    if (auto entry = state.runners.take(kConn)) entry->task->cancel();
  }
}

TEST_F(LineTest, ARevokedTokenStopsTheRunner) {
  // A refused token at registration is final, unlike the 400 in the test above, after which the
  // channel still listens.
  api.script("PUT /channel/webhook/endpoint", 401, Json::object());
  start("https://tunnel.example/", "LINE rejected this channel access token.");
  // The runner takes itself off the list, and its last status stays behind to tell the reason.
  ASSERT_TRUE(test::eventually([&] { return !state.runners.generation_of(kConn); }, 20s));
  EXPECT_EQ(state.status.get(kConn), "LINE rejected this channel access token.");
  EXPECT_NE(log_text().find("LINE channel unavailable: LINE rejected this channel access token."), std::string::npos);
}

}  // namespace
}  // namespace qv::channels
