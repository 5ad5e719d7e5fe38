// Chat requests, retries, streams and one-shot questions against the scripted loopback peer.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "app/providers/chat.h"
#include "app/providers/models.h"
#include "app/providers/dialect.h"
#include "app/providers/reply_reading.h"
#include "tests/providers/helpers.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace qv::providers {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;
using test::FakeReply;

// Pins what the chat client puts on the wire, what it makes of each answer and how long it waits
// between attempts, by running it against a scripted HTTP peer on loopback. A test usually queues
// replies, runs a send, stream or generate task to its end through the harness, then compares the
// recorded requests, waits, emitted events and log text with literal values. Replies have to be
// queued before the call that uses them and are served in that order. The streaming tests build on
// the same fixture and add a stop signal and a helper that joins the emitted text.
ResolvedEngine openai_engine(const FakeProvider& peer, std::string model = "gpt-test") {
  // The base address ends in a slash on purpose: the request test expects the target
  // "/v1/chat/completions", so joining the path must not produce a double slash. The fourth field
  // is the name under which the generate tests store this engine's key.
  return ResolvedEngine{"Custom gateway", "custom", peer.base_url() + "/v1/", "provider-custom", std::move(model),
                        std::nullopt, kDialectOpenAi};
}
ResolvedEngine anthropic_engine(const FakeProvider& peer) {
  // Unlike the gateway above, this address carries no "/v1"; the request is still expected at
  // "/v1/messages".
  return ResolvedEngine{"Anthropic", "anthropic", peer.base_url(), "provider-anthropic", "claude-opus-4-6",
                        ReasoningChoice{"high", std::nullopt, ThinkingMode::anthropic_adaptive}, kDialectAnthropic};
}

// Keys are added in the order in which they must appear on the wire, because several tests compare
// the sent body as exact text. A reordering here breaks those literals.
OrderedJson simple_body(const std::string& model) {
  OrderedJson b;
  b["model"] = model;
  b["max_tokens"] = 64;
  // The explicit array call keeps the single message inside a list; the inner braces, being a list
  // of key and value pairs, become an object.
  b["messages"] = OrderedJson::array({OrderedJson{{"role", "user"}, {"content", "hi"}}});
  return b;
}

// Reads the file afresh on each call, so lines logged up to that moment are seen. If the file
// can't be opened the result is an empty string, and a search for an expected line then fails in
// the ordinary way.
std::string log_text(const test::TempAppDirs& dirs) {
  std::ifstream in(dirs.local() / "quonvelli.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest builds a new fixture for each test, so request counts, recorded waits and log start
// empty. Members are destroyed in reverse order: the harness goes first, while the peer and the
// temporary folders still exist.
class ChatWire : public ::testing::Test {
 protected:
  test::TempAppDirs dirs;
  FakeProvider peer;
  test::ProviderHarness h;
};

TEST_F(ChatWire, SendsTheOpenAiRequestAndReadsTheReply) {
  peer.enqueue(FakeProvider::chat_completion("Hello there", "stop", std::make_pair(12, 3)));
  auto e = openai_engine(peer);
  // The call only yields a task; the harness runtime carries it to completion, so the peer has
  // recorded the request by the time the result is examined.
  auto r = test::run(h.rt, send_chat_request(h.io, 5s, e, "sk-test", simple_body(e.model), std::nullopt));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(first_choice_message(true, *r), "Hello there");
  auto sent = peer.requests();
  // Stops the test here if the count is wrong, since the lines below index the first element.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/chat/completions");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-test");
  // The two dialects authenticate with different headers, and each of the two request tests also
  // checks that the other dialect's header is absent.
  EXPECT_FALSE(sent[0].header("x-api-key"));
  EXPECT_EQ(sent[0].body, R"({"model":"gpt-test","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})");
}

TEST_F(ChatWire, SendsTheAnthropicRequestWithItsHeaders) {
  peer.enqueue(FakeProvider::anthropic_message("Bonjour"));
  auto e = anthropic_engine(peer);
  auto r = test::run(h.rt, send_chat_request(h.io, 5s, e, "ak", simple_body(e.model), std::nullopt));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(first_choice_message(false, *r), "Bonjour");
  auto sent = peer.requests().at(0);
  EXPECT_EQ(sent.target, "/v1/messages");
  EXPECT_EQ(sent.header("x-api-key"), "ak");
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("anthropic-beta"), "server-side-fallback-2026-07-01,effort-2025-11-24");
  EXPECT_FALSE(sent.header("authorization"));
  // Our headers go out in the order we add them.
  std::vector<std::string> ours;
  // Picks out just the four headers under test, so whatever else the HTTP layer adds can't disturb
  // the comparison. The names are matched in lower case, as the peer records them.
  for (const auto& [k, v] : sent.headers)
    if (k == "content-type" || k == "x-api-key" || k == "anthropic-version" || k == "anthropic-beta") ours.push_back(k);
  EXPECT_EQ(ours, (std::vector<std::string>{"content-type", "x-api-key", "anthropic-version", "anthropic-beta"}));
}

// Runs one attempt per scripted reply and compares the error text. The calls go through the
// single-attempt function, so even the 500 uses up exactly one queued reply and the table stays in
// step with the peer.
TEST_F(ChatWire, ErrorTexts) {
  auto e = openai_engine(peer);
  struct Case {
    FakeReply reply;
    std::string want;
  } cases[] = {
      {FakeProvider::error(401, "Invalid key"), "Custom gateway 401 Unauthorized: Invalid key"},
      {FakeProvider::json(500, std::string(300, 'x')), "Custom gateway 500 Internal Server Error: " + std::string(200, 'x')},
      {FakeProvider::json(200, "not json"), "Bad API response: "},
      {FakeProvider::json(200, R"({"error":{"message":"boom"}})"), "Custom gateway: boom"},
      {FakeProvider::json(200, R"({"id":"x","choices":[]})"),
       "Custom gateway returned no chat completion. Try again or choose another model."},
      {FakeProvider::json(302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}), "Custom gateway 302 Found: "},
  };
  for (auto& c : cases) {
    peer.enqueue(c.reply);
    auto r = test::run(h.rt, send_chat_request(h.io, 5s, e, "sk", simple_body(e.model), std::nullopt));
    ASSERT_FALSE(r);
    // Compares only as many characters as the expected text has. For "Bad API response: " that is
    // 18, which leaves the parser's own wording after it open; a message shorter than expected
    // still fails.
    EXPECT_EQ(r.error().message.substr(0, c.want.size()), c.want);
  }
  // The redirect was not followed: the key never went anywhere else.
  EXPECT_EQ(peer.request_count(), 6u);
  // A successful status with an empty choices list also leaves a diagnostic line, which names the
  // answer's top-level keys in their order.
  EXPECT_NE(log_text(dirs).find("chat response without choices from Custom gateway: fields=[id, choices]"),
            std::string::npos);
}

TEST_F(ChatWire, NetworkErrorAndMissingSession) {
  auto e = openai_engine(peer);
  // Nothing is expected to listen on this loopback port, so the connection fails at once instead
  // of running into the time limit.
  e.base_url = "http://127.0.0.1:1/v1";
  auto r = test::run(h.rt, send_chat_request(h.io, 2s, e, "", simple_body(e.model), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Network error: ", 0), 0u) << r.error().message;
  auto go = e;
  // Only the address differs from the engine above, while its label stays "Custom gateway". The
  // expected message names OpenCode Go, so the session rule is chosen by address and not by label.
  go.base_url = "https://opencode.ai/zen/go/v1";
  auto s = test::run(h.rt, send_chat_request(h.io, 2s, go, "k", simple_body(e.model), std::nullopt));
  EXPECT_EQ(s.error().message, "OpenCode Go session is unavailable.");
}

TEST_F(ChatWire, BusyRetriesFollowRetryAfter) {
  // Four replies cover the first attempt and three retries. The third argument is the Retry-After
  // value, in seconds and with a fraction.
  for (int i = 0; i < 4; ++i) peer.enqueue(FakeProvider::error(429, "slow down", "2.5"));
  auto e = openai_engine(peer);
  auto r = test::run(h.rt, send_with_retry(h.io, 5s, e, "sk", simple_body(e.model), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Custom gateway 429 Too Many Requests: slow down (retry after 2.5s)");
  EXPECT_EQ(peer.request_count(), 4u);
  // Three waits for four requests: there is none after the last failure. The fraction survives
  // here as 2500 ms, whereas the log lines checked below show whole seconds, "2s".
  EXPECT_EQ(h.recorded_waits(), (std::vector<std::chrono::nanoseconds>{2500ms, 2500ms, 2500ms}));
  auto log = log_text(dirs);
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(log.find(fmt::format("chat Custom gateway is busy (attempt {}/3); waiting 2s: Custom gateway 429", i)),
              std::string::npos);
}

// Separates a 429 that waiting can't cure from a 503 that it can. The quota message ends the call
// after one request and no wait, although the status is the same as in the busy test.
TEST_F(ChatWire, QuotaIsNotRetriedAndRecoveryReturnsTheReply) {
  peer.enqueue(FakeProvider::error(429, "insufficient_quota"));
  auto e = openai_engine(peer);
  auto r = test::run(h.rt, send_with_retry(h.io, 5s, e, "sk", simple_body(e.model), std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(peer.request_count(), 1u);
  EXPECT_TRUE(h.recorded_waits().empty());

  peer.enqueue(FakeProvider::error(503, "overloaded"));
  peer.enqueue(FakeProvider::chat_completion("back"));
  auto ok = test::run(h.rt, send_with_retry(h.io, 5s, e, "sk", simple_body(e.model), std::nullopt));
  ASSERT_TRUE(ok) << ok.error().message;
  // This reply names no delay, so the wait is the default five seconds. The list holds a single
  // entry because the quota call above added none.
  EXPECT_EQ(h.recorded_waits(), (std::vector<std::chrono::nanoseconds>{5s}));
}

// A written body goes on the wire as its text, the same bytes on every attempt of a retry.
TEST_F(ChatWire, AWrittenBodySendsItsTextOnEveryAttempt) {
  peer.enqueue(FakeProvider::error(503, "overloaded"));
  peer.enqueue(FakeProvider::chat_completion("back"));
  auto e = openai_engine(peer);
  WrittenBody body;
  body.json = simple_body(e.model);
  // Spaced, so only a text sent as given matches it.
  body.text = R"({"model": "gpt-test", "max_tokens": 64, "messages": [{"role": "user", "content": "hi"}]})";
  // Copied before the body is moved into the call; after the move the content of its string is
  // unspecified.
  const std::string sent = body.text;
  auto r = test::run(h.rt, send_with_retry(h.io, 5s, e, "sk", std::move(body), std::nullopt));
  ASSERT_TRUE(r) << r.error().message;
  const auto requests = peer.requests();
  // Without this check the loop below would pass on an empty list and prove nothing about the
  // retry.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) EXPECT_EQ(req.body, sent);
}

// A route that takes JSON gets the whole body: the shared messages and tools in place of
// their stand-ins; nothing goes to the wire.
TEST_F(ChatWire, AnAccountRouteGetsTheWrittenBodyWithItsStandInsFilled) {
  // Keeps the body it is given and answers "ok".
  struct KeptBodyRoute final : AccountRequests {
    // Holds a reference to the caller's variable, so that variable has to outlive the route. This
    // also lets the const request method store what it receives: constness of the object doesn't
    // extend to what a reference member refers to.
    explicit KeptBodyRoute(OrderedJson& routed) : routed(routed) {}
    Task<Result<OrderedJson>> request(std::string, OrderedJson body) const override {
      routed = std::move(body);
      co_return OrderedJson::parse(R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})");
    }
    // Needed to complete the interface; it offers no model list.
    Task<std::optional<std::vector<ModelEntry>>> models(std::string) const override { co_return std::nullopt; }
    OrderedJson& routed;
  };
  OrderedJson routed;
  KeptBodyRoute route(routed);
  // The harness gets a plain pointer and does not own the route, which is why the route is a local
  // that lives until after the run.
  h.io.accounts = &route;
  const ResolvedEngine e{"Cursor", "cursor", peer.base_url(), "provider-cursor", "m", std::nullopt, kDialectOpenAi};
  const OrderedJson message = OrderedJson{{"role", "user"}, {"content", "hi"}};
  auto tools = std::make_shared<RequestTools>();
  tools->json = OrderedJson::parse(R"([{"type":"function","function":{"name":"echo","parameters":{}}}])");
  tools->text = dump_json(tools->json);
  WrittenBody body;
  // The two nulls mark the places to be filled: one for the tools and one for the first message.
  // The second message is already complete.
  body.json = OrderedJson::parse(R"({"model":"m","tools":null,"messages":[null,{"role":"user","content":"more"}]})");
  // Runs parallel to the messages array. Entry 0 points to the text for the null at index 0, and
  // the null pointer at entry 1 leaves the body's own message alone. The pointer is borrowed, so
  // the message must live through the call.
  body.shared_messages = {&message, nullptr};
  body.tools = tools;
  // Deliberately not the JSON above: had the route been fed from this text, the comparison with
  // the expected body would fail.
  body.text = "written";
  auto r = test::run(h.rt, send_with_retry(h.io, 5s, e, "", std::move(body), std::nullopt));
  ASSERT_TRUE(r) << r.error().message;
  OrderedJson want = OrderedJson::parse(R"({"model":"m","tools":null,"messages":[null,{"role":"user","content":"more"}]})");
  // Assigning to a key that already exists keeps its position, so the expected text still runs
  // model, tools, messages, and the dumps can be compared as strings.
  want["tools"] = tools->json;
  want["messages"][0] = message;
  EXPECT_EQ(dump_json(routed), dump_json(want));
  EXPECT_EQ(peer.request_count(), 0u);
}

// Builds a reply that starts well and breaks off: the body is cut at byte 10 and only the first
// part is kept, so the client receives ten bytes and then loses the connection.
FakeReply dropped() {
  FakeReply r = FakeProvider::chat_completion("never finished");
  r.split_at({10});
  r.pieces.resize(1);
  r.drop_after_pieces = true;  // the connection breaks inside the body
  return r;
}

// One row of the retry table: what the peer is scripted to do and what the caller should see. A
// row with no replies that is still reachable means the timeout case, for which the loop supplies
// a slow reply of its own.
struct GenerationCase {
  std::string name;
  std::vector<FakeReply> replies;
  bool unreachable;                 // nothing listens at the address
  std::optional<std::string> text;  // the answer, or an error starting with `error`
  std::string error;
  // Requests the peer should have recorded. Not compared for the unreachable row, whose calls
  // don't go to the peer.
  std::size_t requests;
  // One entry per retry, in order; an empty list means the first failure was final.
  std::vector<std::chrono::nanoseconds> waits;
};

// Lost connections, refused connections and the provider's "empty response" error get two further
// attempts, after 700 ms and then twice that, 1400 ms. A timeout and an ordinary 500 get none. The
// two kinds of 500 differ only in their message, so the text decides.
TEST_F(ChatWire, GenerationFailuresRetryTwiceThenTheBusyCheckRuns) {
  const GenerationCase cases[] = {
      {"dropped twice, then answered", {dropped(), dropped(), FakeProvider::chat_completion("there")}, false, "there",
       "", 3, {700ms, 1400ms}},
      {"dropped every time", {dropped(), dropped(), dropped()}, false, std::nullopt, "Network error: ", 3,
       {700ms, 1400ms}},
      {"refused connection", {}, true, std::nullopt, "Network error: ", 0, {700ms, 1400ms}},
      {"provider's empty generation",
       {FakeProvider::error(500, "Provider returned an empty response"),
        FakeProvider::error(500, "Provider returned an empty response"), FakeProvider::chat_completion("late")},
       false, "late", "", 3, {700ms, 1400ms}},
      {"a timeout is not a passing fault", {}, false, std::nullopt, "Network error: ", 1, {}},
      {"a plain server error is final", {FakeProvider::error(500, "boom")}, false, std::nullopt,
       "Custom gateway 500 Internal Server Error: boom", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer and the recorded waits are shared by all rows, so both are cleared; otherwise the
    // second row would count the first row's three requests too.
    peer.clear_requests();
    h.clear_waits();
    for (const auto& reply : c.replies) peer.enqueue(reply);
    std::chrono::milliseconds limit = 5s;
    // The timeout row: the reply holds back its head for 2 s while the call may take 300 ms, so
    // the limit runs out first. The peer has still seen one request, and no retry follows.
    if (c.replies.empty() && !c.unreachable) {
      FakeReply slow = FakeProvider::chat_completion("too late");
      slow.stall_before_head = 2s;
      peer.enqueue(slow);
      limit = 300ms;
    }
    auto e = openai_engine(peer);
    if (c.unreachable) e.base_url = "http://127.0.0.1:1/v1";
    auto r = test::run(h.rt, send_with_retry(h.io, limit, e, "sk", simple_body(e.model), std::nullopt));
    // A row with text expects success and that exact answer. A row without it expects a failure,
    // of which only the beginning is compared, because the network layer's detail may vary.
    if (c.text) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(first_choice_message(true, *r), *c.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
    }
    if (!c.unreachable) {
      EXPECT_EQ(peer.request_count(), c.requests);
    }
    EXPECT_EQ(h.recorded_waits(), c.waits);
  }
  EXPECT_NE(log_text(dirs).find("chat retrying provider generation failure from Custom gateway"), std::string::npos);
}

// ---- Streaming --------------------------------------------------------------------------

class Stream : public ChatWire {
 protected:
  StopSignal stop;
  // Gives the streaming calls fixed ids, which reappear in the literal event payloads. The stop
  // signal is passed by address and belongs to the fixture, so it outlives the call.
  StreamRequest req() {
    StreamRequest s;
    s.request_id = "r1";
    s.thread_key = "c1:conversation";
    s.stop = &stop;
    return s;
  }
  // Joins the text of the chat-token events in the order they were emitted. It covers the whole
  // test so far, not just the latest call, so a second streaming call in the same test adds to the
  // result.
  std::string tokens() {
    std::string out;
    for (const auto& e : h.sink.named("chat-token")) out += e.payload["text"].get<std::string>();
    return out;
  }
};

TEST_F(Stream, OpenAiDeltasArriveAsTokensUnderHostileChunking) {
  // The four deltas include a two-byte letter and a check mark, so a reader that decodes each
  // network piece on its own would damage the text.
  auto reply = FakeProvider::chat_stream({"Ol", "á ", "mundo", " ✓"}, true);
  std::string whole = reply.body();
  // Cut inside "á" (two bytes), inside a "data:" line, and between CR and LF.
  auto a = whole.find("\xC3\xA1") + 1;
  // Starting at offset 10 passes over a "data:" at the very beginning of the body. Adding three
  // cuts the field name into "dat" and "a:".
  auto b = whole.find("data:", 10) + 3;
  // One past the start of the blank line is just after its first CR, so the matching LF opens the
  // next piece.
  auto c = whole.find("\r\n\r\n", b) + 1;
  reply.split_at({a, b, c});
  // The pause makes it likely that the pieces reach the reader in separate reads instead of being
  // merged on the way.
  reply.piece_delay = 2ms;
  peer.enqueue(reply);
  auto e = openai_engine(peer);
  auto r = test::run(h.rt, stream_provider_reply(h.io, e, "sk", simple_body(e.model), std::nullopt, req()));
  ASSERT_TRUE(r) << r.error().message;
  // The deltas are folded back into the shape of a plain reply, so the same reading code serves
  // streamed and whole answers.
  EXPECT_EQ(dump_json(*r), R"({"choices":[{"message":{"content":"Olá mundo ✓"}}]})");
  EXPECT_EQ(tokens(), "Olá mundo ✓");
  EXPECT_EQ(h.sink.named("chat-token").at(0).text, R"({"threadKey":"c1:conversation","requestId":"r1","text":"Ol"})");
  auto island = h.sink.named("live-assist-token");
  // Each delta is announced twice: as a chat token with its thread key, and to the island window
  // without one. Four deltas therefore give four island events.
  ASSERT_EQ(island.size(), 4u);
  EXPECT_EQ(island[0].window, "island");
  EXPECT_EQ(island[0].text, R"({"requestId":"r1","text":"Ol"})");
  auto sent = peer.requests().at(0);
  // The streaming flag is appended after the caller's own keys, which stay as they were.
  EXPECT_EQ(sent.body, R"({"model":"gpt-test","max_tokens":64,"messages":[{"role":"user","content":"hi"}],"stream":true})");
}

TEST_F(Stream, AnthropicStreamByteByByte) {
  auto reply = FakeProvider::anthropic_stream({"Hel", "lo"});
  // Seven-byte pieces fall at arbitrary places in field names and JSON, so the reader has to
  // buffer until a line is complete.
  reply.split_every(7);
  peer.enqueue(reply);
  auto e = anthropic_engine(peer);
  auto s = req();
  // Turns off the chat tokens only; the island still receives its two pieces, as checked at the
  // end.
  s.emit_chat_tokens = false;
  auto r = test::run(h.rt, stream_provider_reply(h.io, e, "ak", simple_body(e.model), std::nullopt, s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(dump_json(*r), R"({"content":[{"type":"text","text":"Hello"}]})");
  EXPECT_TRUE(h.sink.named("chat-token").empty());
  EXPECT_EQ(h.sink.named("live-assist-token").size(), 2u);
}

TEST_F(Stream, DropMidStreamIsAnInterruption) {
  auto reply = FakeProvider::chat_stream({"part one", "part two"});
  // The search from offset 5 finds the second "data:", so the first piece is exactly the first
  // event. Dropping the last piece removes everything after it.
  reply.split_at({reply.body().find("data:", 5)});
  reply.pieces.pop_back();
  reply.drop_after_pieces = true;
  peer.enqueue(reply);
  auto e = openai_engine(peer);
  auto r = test::run(h.rt, stream_provider_reply(h.io, e, "sk", simple_body(e.model), std::nullopt, req()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Stream interrupted: ", 0), 0u) << r.error().message;
  // Text that arrived before the break has already been emitted and isn't taken back, even though
  // the call as a whole fails.
  EXPECT_EQ(tokens(), "part one");
}

TEST_F(Stream, TheWholeCallIsBoundedBySilenceOrBySteadyPieces) {
  auto stalled = FakeProvider::chat_stream({"a"});
  // One delta and then three seconds of silence, against a total limit of 500 ms.
  stalled.stall_after_pieces = 3s;
  peer.enqueue(stalled);
  auto e = openai_engine(peer);
  auto s = req();
  s.total_limit = 500ms;
  auto r = test::run(h.rt, stream_provider_reply(h.io, e, "sk", simple_body(e.model), std::nullopt, s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Stream interrupted: ", 0), 0u) << r.error().message;

  // Steady pieces, each well inside the limit, still end when the whole call outlasts it.
  std::vector<std::string> deltas(40, "x");
  auto steady = FakeProvider::chat_stream(deltas);
  steady.split_every(40);
  steady.piece_delay = 60ms;
  // Guards the setup: the pieces must take more than twice the limit to send. At 60 ms each and a
  // limit of 500 ms, that means at least 17 pieces (1020 ms). With fewer, the stream might end by
  // itself and the test would show nothing.
  ASSERT_GT(steady.pieces.size() * 60ms, 2 * s.total_limit);
  peer.enqueue(steady);
  auto cut = test::run(h.rt, stream_provider_reply(h.io, e, "sk", simple_body(e.model), std::nullopt, s));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message.rfind("Stream interrupted: ", 0), 0u) << cut.error().message;

  // Within the limit the same stream is read whole.
  s.total_limit = 90s;
  std::vector<std::string> few(4, "y");
  auto quick = FakeProvider::chat_stream(few);
  quick.split_every(80);
  quick.piece_delay = 10ms;
  peer.enqueue(quick);
  auto ok = test::run(h.rt, stream_provider_reply(h.io, e, "sk", simple_body(e.model), std::nullopt, s));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(first_choice_message(true, *ok), std::string(4, 'y'));
}

TEST_F(Stream, StopFlagEndsTheStream) {
  auto reply = FakeProvider::chat_stream({"first", "second"});
  // Sends only the first event and then holds the connection open in silence, so the call can end
  // early only through the stop signal.
  reply.split_at({reply.body().find("data:", 5)});
  reply.stall_after_pieces = 3s;
  reply.pieces = {reply.pieces[0]};
  peer.enqueue(reply);
  auto e = openai_engine(peer);
  std::thread stopper([&] {
    // Waits for the first token before stopping, since an earlier stop could leave no text to
    // check. The wait is bounded at 2000 rounds of 5 ms, about ten seconds, after which the stop
    // is requested anyway.
    for (int i = 0; i < 2000 && h.sink.named("chat-token").empty(); ++i) std::this_thread::sleep_for(5ms);
    stop.request();
  });
  auto r = test::run(h.rt, stream_provider_reply(h.io, e, "sk", simple_body(e.model), std::nullopt, req()));
  // Must come before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Conversation stopped by the user.");
  EXPECT_EQ(tokens(), "first");
}

TEST_F(Stream, CapAndErrorEvents) {
  FakeReply big;
  // Six bytes of prefix plus 600,000 and 500,000 make 1,100,006 bytes without a single line end.
  // No event is ever completed, so the cap has to count raw text and not finished events.
  big.pieces = {"data: " + std::string(600'000, 'a'), std::string(500'000, 'b')};
  peer.enqueue(big);
  auto e = openai_engine(peer);
  auto r = test::run(h.rt, stream_provider_reply(h.io, e, "sk", simple_body(e.model), std::nullopt, req()));
  EXPECT_EQ(r.error().message, "The provider stream exceeded the response limit.");

  auto err = FakeProvider::sse({R"({"type":"error","error":{"message":"Overloaded"}})"});
  // Puts an event name ahead of the data line, giving the error event both its name and its
  // payload. The message is then passed on as it is, without the engine's label.
  err.pieces[0] = "event: error\n" + err.pieces[0];
  peer.enqueue(err);
  auto a = anthropic_engine(peer);
  auto r2 = test::run(h.rt, stream_provider_reply(h.io, a, "ak", simple_body(a.model), std::nullopt, req()));
  EXPECT_EQ(r2.error().message, "Overloaded");
}

TEST_F(Stream, RefusedStreamingFallsBackToOneRequest) {
  // A 400 whose text says that streaming isn't supported leads to a second request with the
  // streaming flag left out altogether. The whole answer is then emitted as token text, so
  // listeners need no special case.
  peer.enqueue(FakeProvider::error(400, "Streaming is not supported for this model"));
  peer.enqueue(FakeProvider::chat_completion("whole answer"));
  auto e = openai_engine(peer);
  auto r = test::run(h.rt, stream_provider_reply(h.io, e, "sk", simple_body(e.model), std::nullopt, req()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tokens(), "whole answer");
  auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find("\"stream\":true"), std::string::npos);
  EXPECT_EQ(sent[1].body.find("stream"), std::string::npos);

  // The same status with another message is final. The count of three is the two requests above
  // plus this one.
  peer.enqueue(FakeProvider::error(400, "bad model"));
  auto r2 = test::run(h.rt, stream_provider_reply(h.io, e, "sk", simple_body(e.model), std::nullopt, req()));
  EXPECT_EQ(r2.error().message, "Custom gateway 400 Bad Request: bad model");
  EXPECT_EQ(peer.request_count(), 3u);
}

TEST_F(Stream, NoStreamedTextRepeatsWithoutStreaming) {
  // A plain JSON reply to a streaming request yields no streamed text. Its "plain" is not used;
  // the question is asked again without streaming, and only that second answer is emitted.
  peer.enqueue(FakeProvider::json(200, R"({"choices":[{"message":{"content":"plain"}}]})"));
  peer.enqueue(FakeProvider::chat_completion("second try"));
  auto e = openai_engine(peer);
  auto r = test::run(h.rt, stream_provider_reply(h.io, e, "sk", simple_body(e.model), std::nullopt, req()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tokens(), "second try");

  // When the stream is empty and the repeated request is empty as well, the call gives up with an
  // error and does not ask a third time.
  peer.enqueue(FakeProvider::chat_stream({}));
  peer.enqueue(FakeProvider::chat_completion(""));
  auto r2 = test::run(h.rt, stream_provider_reply(h.io, e, "sk", simple_body(e.model), std::nullopt, req()));
  EXPECT_EQ(r2.error().message, "The selected model returned no response text.");
}

// A turn's round read from its stream is the answer a whole reply gives: its text, its tool
// calls with their inputs, its stop reason and its usage, in each dialect; its text reaches the
// island piece by piece, and chat completions are asked for the usage.
TEST_F(Stream, ARoundsStreamBuildsTheWholeAnswer) {
  // The second call has an empty input object, which covers a tool without arguments beside one
  // with them.
  const std::vector<FakeProvider::ToolCallSpec> calls = {{"c1", "web_fetch", R"({"url":"https://a.example/x"})"},
                                                          {"c2", "probe", "{}"}};
  struct Case {
    const char* name;
    bool anthropic;
    FakeReply whole;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"chat completions, text", false, FakeProvider::chat_completion("Olá, mundo!", "stop", std::pair{11, 5}),
       "Olá, mundo!"},
      {"chat completions, tools after text", false, FakeProvider::chat_tool_calls(calls, "Looking.", std::pair{7, 3}),
       "Looking."},
      {"messages, text", true, FakeProvider::anthropic_message("Say Friday.", "end_turn", std::pair{20, 4}),
       "Say Friday."},
      {"messages, tools after text", true, FakeProvider::anthropic_tool_use(calls, "Looking.", std::pair{9, 2}),
       "Looking."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.clear_requests();
    // The sink keeps events from the earlier rows, so the number already there marks where this
    // row's tokens begin.
    const std::size_t before = h.sink.named("live-assist-token").size();
    // The stream is made from the same reply that later serves as the expected value, so the two
    // can't drift apart.
    peer.enqueue(FakeProvider::streamed(c.whole, 3));
    const ResolvedEngine e = c.anthropic ? anthropic_engine(peer) : openai_engine(peer);
    const Dialect& dialect = dialect_of(e);
    auto s = req();
    s.emit_chat_tokens = false;
    s.whole_answer = true;
    auto r = test::run(h.rt, stream_provider_reply(h.io, e, "sk", simple_body(e.model), std::nullopt, s));
    ASSERT_TRUE(r) << r.error().message;
    const OrderedJson expected = parse_ordered_json_or_discarded(c.whole.body());

    const auto got = dialect.judge(*r), want = dialect.judge(expected);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.text, c.text);
    const auto got_calls = dialect.tool_calls(*dialect.answer_message(*r));
    const auto want_calls = dialect.tool_calls(*dialect.answer_message(expected));
    // Equal sizes are required before the loop, which indexes both lists together.
    ASSERT_EQ(got_calls.size(), want_calls.size()) << dump_json(*r);
    for (std::size_t i = 0; i < got_calls.size(); ++i) {
      EXPECT_EQ(got_calls[i].id, want_calls[i].id);
      EXPECT_EQ(got_calls[i].name, want_calls[i].name);
      EXPECT_EQ(got_calls[i].arguments, want_calls[i].arguments);
      EXPECT_FALSE(got_calls[i].argument_error);
    }
    // Starts from an empty usage record each time, so the two answers are counted independently,
    // by the same parser.
    const auto usage_of = [&](const OrderedJson& answer) {
      TokenUsage u;
      parse_usage(u, e, answer, false);
      return std::pair{u.input, u.output};
    };
    EXPECT_EQ(usage_of(*r), usage_of(expected));
    // Two zeros would also compare equal above; this makes sure that usage really was read from
    // the stream.
    EXPECT_NE(usage_of(*r).second, 0u);

    const auto tokens = h.sink.named("live-assist-token");
    // More than one new event is required, which a single token carrying the complete text would
    // not satisfy.
    ASSERT_GT(tokens.size(), before + 1) << "the text came in pieces";
    std::string said;
    for (std::size_t i = before; i < tokens.size(); ++i) said += tokens[i].payload["text"].get<std::string>();
    EXPECT_EQ(said, c.text);
    const auto sent = parse_ordered_json_or_discarded(peer.requests().at(0).body);
    EXPECT_EQ(sent["stream"], true);
    EXPECT_EQ(sent.contains("stream_options"), !c.anthropic) << sent.dump();
  }
  EXPECT_TRUE(h.sink.named("chat-token").empty());
}

TEST_F(Stream, BusyStreamRetriesOnTheSameCall) {
  // The overloaded status counts as busy for streams too, and its Retry-After of one second sets
  // the wait. Both requests belong to one call.
  peer.enqueue(FakeProvider::error(529, "Overloaded", "1"));
  peer.enqueue(FakeProvider::anthropic_stream({"ok"}));
  auto a = anthropic_engine(peer);
  auto r = test::run(h.rt, stream_provider_reply(h.io, a, "ak", simple_body(a.model), std::nullopt, req()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(h.recorded_waits(), (std::vector<std::chrono::nanoseconds>{1s}));
}

// ---- One-shot question ------------------------------------------------------------------

TEST_F(ChatWire, GenerateBuildsTheBodyAndCountsUsage) {
  // The key is looked up under the engine's credential name and has to be stored first; without it
  // the call ends in the missing-key error tested further down.
  ASSERT_TRUE(h.credentials.write("provider-anthropic", "ak"));
  peer.enqueue(FakeProvider::anthropic_message("Answer", "end_turn", std::make_pair(120, 9)));
  auto a = anthropic_engine(peer);
  // Clears the reasoning choice, so the literal body below needs just the model, limit, system
  // text and question.
  a.reasoning.reset();
  auto r = test::run(h.rt, model_generate(h.io, 5s, a, "sys", "question", "summary", 4096));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->reply_text, "Answer");
  EXPECT_EQ(r->input_token_count, 120u);
  EXPECT_EQ(r->output_token_count, 9u);
  EXPECT_EQ(peer.requests().at(0).body,
            R"({"model":"claude-opus-4-6","max_tokens":4096,"system":"sys","messages":[{"role":"user","content":"question"}]})");

  ASSERT_TRUE(h.credentials.write("provider-custom", "ck"));
  peer.enqueue(FakeProvider::chat_completion("Hi"));
  auto o = openai_engine(peer);
  auto r2 = test::run(h.rt, model_generate(h.io, 5s, o, "", "q", "summary", 100));
  ASSERT_TRUE(r2);
  // This reply carries no usage figures, and the count is then zero instead of an error.
  EXPECT_EQ(r2->input_token_count, 0u);
  EXPECT_EQ(peer.requests().at(1).body,
            R"({"model":"gpt-test","max_tokens":100,"messages":[{"role":"system","content":""},{"role":"user","content":"q"}]})");
}

TEST_F(ChatWire, GenerateEmptyAndTruncatedAnswers) {
  ASSERT_TRUE(h.credentials.write("provider-custom", "ck"));
  auto o = openai_engine(peer);
  // An empty answer that ended at the token limit is asked for once more with a larger budget:
  // 4096 becomes 16384, four times as much. If that is empty too, the error says that the budget
  // went on thinking.
  peer.enqueue(FakeProvider::chat_completion("", "length"));
  peer.enqueue(FakeProvider::chat_completion("", "length"));
  auto r = test::run(h.rt, model_generate(h.io, 5s, o, "s", "u", "summary", 4096));
  EXPECT_EQ(r.error().message, budget_spent_thinking_error(true));
  auto sent = peer.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].body.find("\"max_tokens\":16384"), std::string::npos);

  peer.enqueue(FakeProvider::chat_completion("", "length"));
  // The second answer ends normally but holds only a space, which counts as empty and gives the
  // other message.
  peer.enqueue(FakeProvider::chat_completion(" ", "stop"));
  auto r2 = test::run(h.rt, model_generate(h.io, 5s, o, "s", "u", "summary", 4096));
  EXPECT_EQ(r2.error().message, "The selected model returned an empty summary. Try another model.");

  peer.enqueue(FakeProvider::chat_completion("", "length"));
  // A budget of 20000 is already above 16384, so there is no second attempt. The total is two
  // requests, two more and this one: five.
  auto r3 = test::run(h.rt, model_generate(h.io, 5s, o, "s", "u", "summary", 20000));
  EXPECT_EQ(r3.error().message, budget_spent_thinking_error(true));
  EXPECT_EQ(peer.request_count(), 5u);
}

TEST_F(ChatWire, GenerateDeadlineAndMissingKey) {
  auto o = openai_engine(peer);
  auto missing = test::run(h.rt, model_generate(h.io, 5s, o, "s", "u", "summary", 10));
  EXPECT_EQ(missing.error().message, "No API key for Custom gateway. Open Settings to add one.");
  ASSERT_TRUE(h.credentials.write("provider-custom", "ck"));
  auto slow = FakeProvider::chat_completion("late");
  slow.stall_before_head = 2s;
  peer.enqueue(slow);
  // The limit of 200 ms ends long before the peer's two-second delay. The word passed for the kind
  // of request appears in the message.
  auto r = test::run(h.rt, model_generate(h.io, 200ms, o, "s", "u", "acknowledgment", 10));
  EXPECT_EQ(r.error().message, "The acknowledgment request timed out. Try again.");
}

TEST_F(ChatWire, GenerateThroughACodingAgent) {
  ResolvedEngine cli{"Claude Code", "claude-code", "", "", "", std::nullopt, kDialectAnthropic};
  // Starts at zero, so a runner that was not called would fail the last check.
  std::chrono::milliseconds seen{0};
  CliEngineRunner runner = [&](std::chrono::milliseconds limit, const ResolvedEngine&, std::string, std::string,
                               bool ack) -> Task<Result<std::string>> {
    seen = limit;
    EXPECT_TRUE(ack);
    co_return std::string("done");
  };
  auto r = test::run(h.rt, model_generate(h.io, 10s, cli, "s", "u", "acknowledgment", 10, runner));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reply_text, "done");
  // The caller asked for 10 s, yet the runner is given 30 s: the coding agent's limit is raised
  // above a short one.
  EXPECT_EQ(seen, 30s);
}

TEST_F(ChatWire, GenerateWithoutARunnerStartsTheCodingAgentsProgram) {
  test::TempAppDirs dirs;
  test::TempDir bin;
  // The search path holds only this empty folder, so a copy of the program installed on the
  // machine can't be found. The first call must therefore report it as not installed.
  test::ScopedEnv path("PATH", bin.path().string());
  ResolvedEngine cli{"Claude Code", "claude-code", "", "", "", std::nullopt, kDialectAnthropic};
  auto missing = test::run(h.rt, model_generate(h.io, 10s, cli, "s", "u", "title", 10));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Claude Code is not installed on this computer.");
  // A stand-in that answers as Claude Code does.
  std::ofstream(bin / "claude") << "#!/bin/sh\n/bin/cat > /dev/null; printf '%s' '{\"result\":\" A title \"}'\n";
  // The script's stream was a temporary and closed at the end of its statement, so the file is
  // complete before it is made executable. The script calls /bin/cat by full path because the
  // search path above doesn't contain it.
  std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
  auto answered = test::run(h.rt, model_generate(h.io, 10s, cli, "s", "u", "title", 10));
  ASSERT_TRUE(answered) << answered.error().message;
  // The script answers with a blank on either side; the caller gets the title trimmed.
  EXPECT_EQ(answered->reply_text, "A title");
}

}  // namespace
}  // namespace qv::providers
