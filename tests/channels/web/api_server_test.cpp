// The API server over real HTTP: the key check before anything, the routes, the refusals of
// malformed completions, and completions whole and streamed from the companion's turn.
#include <gtest/gtest.h>

#include <thread>

#include "tests/channels/web/web_fixture.h"
#include "tests/support/loopback_client.h"

namespace qv::channels::test_support {
namespace {

// Stored as the connection's secret and sent by both api() and the raw requests further down. It
// needs its lower-case letters: the key test sends it in upper case and expects a 401, which shows
// that the comparison minds case.
constexpr std::string_view kKey = "sk-quonvelli-0123456789";

class ApiServer : public WebFixture {
 protected:
  // The connection and its key are in place before start(), whose return value becomes `base`.
  ApiServer() {
    connection("api-server");
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "api_key", std::string(kKey)).ok());
    base = start();
  }
  // An empty `auth` leaves the Authorization header out altogether, which is how a test sends a
  // request with no key; an empty `body` likewise leaves out Content-Type. The path is appended to
  // endpoint(), which does not end in /v1, so callers write /v1 themselves.
  Answer api(std::string method, std::string path, std::string body = "", std::string auth = "Bearer " + std::string(kKey)) {
    std::vector<http::HttpHeader> headers;
    if (!auth.empty()) headers.push_back({"Authorization", auth});
    if (!body.empty()) headers.push_back({"Content-Type", "application/json"});
    return call(std::move(method), endpoint() + path, std::move(body), std::move(headers));
  }
  std::string base;
};

TEST_F(ApiServer, ListensOnTheLoopbackAddressWithV1) {
  EXPECT_EQ(base, endpoint() + "/v1");
  EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  EXPECT_NE(log_text().find("API server channel listening"), std::string::npos);
}

TEST_F(ApiServer, TheKeyIsCheckedFirstThenTheRoute) {
  const std::string kModel = R"({"id":"quonvelli","object":"model","created":0,"owned_by":"quonvelli"})";
  const std::string kUnauthorized =
      R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error","param":null,"code":"invalid_api_key"})"
      "}";
  const std::string kNotAllowed =
      R"({"error":{"message":"Method not allowed.","type":"invalid_request_error","param":null,"code":null}})";
  const std::string kUnknown =
      R"({"error":{"message":"Unknown endpoint. Use /v1/models or /v1/chat/completions.","type":"invalid_request_error","param":null,"code":null}})";
  struct Case {
    std::string method, path, auth;
    int status;
    std::string body;
  };
  const std::string good = "Bearer " + std::string(kKey);
  // /v2 appears twice on purpose: 401 without a key and 404 with one, so a caller without the key
  // cannot learn which routes exist. The key must match whole (one more character is refused),
  // while the scheme's case and the spaces around the key do not matter. A known path with the
  // wrong method is 405, but a model other than the one listed is 404 like any unknown path.
  const std::vector<Case> cases{
      {"GET", "/v1/models", "", 401, kUnauthorized},
      {"GET", "/v1/models", "Bearer " + std::string(kKey) + "x", 401, kUnauthorized},
      {"GET", "/v1/models", "Bearer SK-QUONVELLI-0123456789", 401, kUnauthorized},
      {"GET", "/v1/models", "Basic " + std::string(kKey), 401, kUnauthorized},
      {"GET", "/v2", "", 401, kUnauthorized},
      {"GET", "/v1/models", good, 200, R"({"object":"list","data":[)" + kModel + "]}"},
      {"GET", "/v1/models", "bEaReR   " + std::string(kKey) + "  ", 200, R"({"object":"list","data":[)" + kModel + "]}"},
      {"GET", "/v1/models/", good, 200, R"({"object":"list","data":[)" + kModel + "]}"},
      {"GET", "/v1/models/quonvelli", good, 200, kModel},
      {"GET", "/v1/models/other", good, 404, kUnknown},
      {"POST", "/v1/models", good, 405, kNotAllowed},
      {"GET", "/v1/chat/completions", good, 405, kNotAllowed},
      {"DELETE", "/v1/chat/completions", good, 405, kNotAllowed},
      {"GET", "/v2", good, 404, kUnknown},
  };
  for (const auto& c : cases) {
    auto a = api(c.method, c.path, "", c.auth);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.auth;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.path << " " << c.auth;
    EXPECT_EQ(a.content_type, "application/json") << c.path;
  }
  // Listing models answers without the companion, so even the 200 cases leave no turn behind.
  EXPECT_TRUE(turns_seen().empty());
}

TEST_F(ApiServer, MalformedCompletionsAreRefusedWithTheirSentence) {
  // Each row stops at a different check. `[1]` is valid JSON but no object, so it fails on
  // messages rather than on parsing. The role "User" does not count as "user", since the match
  // minds case. A user message that exists but gives only blanks, an image part or a number gets
  // the other sentence, even when the image part carries a `text` field.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"not json", "The body must be JSON."},
      {R"([1])", "messages is required."},
      {R"({"messages":"hi"})", "messages is required."},
      {R"({"messages":[]})", "messages has no user message."},
      {R"({"messages":[{"role":"User","content":"hi"},{"role":"assistant","content":"x"}]})",
       "messages has no user message."},
      {R"({"messages":[{"role":"user","content":"   "}]})", "The last user message has no text."},
      {R"({"messages":[{"role":"user","content":[{"type":"image_url","text":"x"}]}]})",
       "The last user message has no text."},
      {R"({"messages":[{"role":"user","content":7}]})", "The last user message has no text."},
  };
  for (const auto& [body, message] : cases) {
    auto a = api("POST", "/v1/chat/completions", body);
    EXPECT_EQ(a.status, 400) << body;
    // Doubled braces are fmt's escape for one brace, so the four at the end come out as two. The
    // sentence goes in without JSON escaping, so a new case's sentence must hold no quote or
    // backslash.
    EXPECT_EQ(a.body, fmt::format(R"({{"error":{{"message":"{}","type":"invalid_request_error","param":null,"code":null}}}})",
                                  message))
        << body;
  }
  EXPECT_TRUE(turns_seen().empty());
}

TEST_F(ApiServer, ACompletionRunsOneTurnOnTheLastUserMessage) {
  struct Case {
    std::string body;
    std::string text;       // what the turn was given
    std::string chat;       // the chat key in the thread
    std::string model;      // echoed
    // Whether the answer should come streamed, not what the body asks: the case with
    // "stream":"true" as a string expects false, because only the JSON boolean turns streaming on.
    bool stream;
  };
  // Six characters past what is echoed: the last case expects the first 64 back.
  const std::string long_model(70, 'm');
  // Text is gathered from a typed text part, an object without a type and a bare string, then
  // joined with newlines into "one\ntwo\nthree". The image part is passed over although it has a
  // `text` field.
  const std::string parts =
      R"([{"role":"user","content":[{"type":"image_url","text":"no"},{"type":"input_text","text":"one"},{"text":"two"},"three"]}])";
  // The user becomes the chat key after cleaning: "Alice Smith!" loses its space and exclamation
  // mark and gives AliceSmith, "  #  " has nothing left and falls back to api, and so does the
  // number 7. The third case ends with an assistant message, yet the turn still gets the last user
  // message, "first".
  const std::vector<Case> cases{
      // A request that names no user, whatever its conversation, runs in the one chat "api".
      {R"({"messages":[{"role":"user","content":"Hi there"}]})", "Hi there", "api", "quonvelli", false},
      {R"({"user":7,"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi"}]})", "Hi",
       "api", "quonvelli", false},
      {R"({"model":"gpt-x","user":"Alice Smith!","messages":[{"role":"user","content":"first"},{"role":"assistant","content":"a"}]})",
       "first", "AliceSmith", "gpt-x", false},
      {R"({"user":"  #  ","stream":"true","messages":)" + parts + "}", "one\ntwo\nthree", "api", "quonvelli",
       false},
      {R"({"model":")" + long_model + R"(","stream":true,"messages":[{"role":"user","content":"Stream it"}]})",
       "Stream it", "api", std::string(64, 'm'), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto a = api("POST", "/v1/chat/completions", c.body);
    ASSERT_EQ(a.status, 200) << c.body << a.body;
    auto turns = turns_seen();
    // The list of turns grows across the cases, so i + 1 means this request ran exactly one turn.
    ASSERT_EQ(turns.size(), i + 1);
    EXPECT_EQ(turns.back().text, c.text);
    EXPECT_TRUE(turns.back().thread_key.ends_with(":channel:" + std::string(kConn) + ":" + c.chat))
        << turns.back().thread_key;
    OrderedJson answer;
    if (c.stream) {
      EXPECT_EQ(a.content_type, "text/event-stream; charset=utf-8");
      ASSERT_TRUE(a.body.starts_with("data: ")) << a.body;
      ASSERT_TRUE(a.body.ends_with("\n\ndata: [DONE]\n\n")) << a.body;
      // Cuts the 6 characters of "data: " from the front and the closing [DONE] event from the
      // back. The two assertions before it must stop the test on a mismatch, or the lengths here
      // would cut the wrong text. No newline in what is left means the whole reply came as a
      // single event.
      const std::string chunk = a.body.substr(6, a.body.size() - 6 - std::string("\n\ndata: [DONE]\n\n").size());
      EXPECT_EQ(chunk.find('\n'), std::string::npos);
      answer = OrderedJson::parse(chunk);
    } else {
      EXPECT_EQ(a.content_type, "application/json");
      answer = a.ordered();
    }
    // Keys are collected in the order they are met, so the comparison covers the order of the
    // fields as well as their names.
    std::vector<std::string> keys;
    for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> expected{"id", "object", "created", "model", "choices"};
    if (!c.stream) expected.push_back("usage");
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(answer["object"], c.stream ? "chat.completion.chunk" : "chat.completion");
    EXPECT_EQ(answer["created"], 1'800'000'000);
    EXPECT_EQ(answer["model"], c.model);
    const std::string id = answer["id"];
    // 9 characters of "chatcmpl-" and 24 of the id itself, 33 in all.
    EXPECT_EQ(id.size(), 9u + 24u);
    EXPECT_TRUE(id.starts_with("chatcmpl-"));
    const OrderedJson message = OrderedJson({{"role", "assistant"}, {"content", "Hello from Quon."}});
    // Both forms carry the complete message and finish_reason "stop"; only the name of the field
    // differs, "delta" when streamed and "message" when whole.
    EXPECT_EQ(answer["choices"].dump(),
              OrderedJson::array({OrderedJson({{"index", 0}, {c.stream ? "delta" : "message", message},
                                               {"finish_reason", "stop"}})})
                  .dump());
    if (!c.stream) {
      EXPECT_EQ(answer["usage"].dump(), R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0})");
    }
  }
}

// A turn that could not start and one whose model failed both answer 500, never the text a
// chat would be sent.
TEST_F(ApiServer, AFailedTurnAnswers500AndShowsTheFailure) {
  for (const bool start_fails : {true, false}) {
    SCOPED_TRACE(start_fails ? "start fails" : "model fails");
    turn_starts_fail = start_fails;
    {
      std::lock_guard lock(mu);
      // A turn that cannot start needs no result of its own, so the run stays empty there. The
      // model's failure has a text, which the body expected below does not contain.
      next_turn = start_fails ? ChannelTurnRun{} : ChannelTurnRun{.failure = "The provider answered HTTP 500."};
    }
    auto a = api("POST", "/v1/chat/completions", R"({"messages":[{"role":"user","content":"Hi"}]})");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body,
              R"({"error":{"message":"The companion could not complete that request.","type":"server_error","param":null,"code":null}})");
    EXPECT_EQ(state.status.get(kConn), "A message failed; see log");
    EXPECT_NE(log_text().find("API server turn failed: "), std::string::npos);
  }
}

// Bodies are read under the program's nesting limit.
TEST_F(ApiServer, ABodyNestedPastTheLimitIsNotJson) {
  // The brackets balance and the messages are valid, so depth is the only reason left to refuse:
  // 600 arrays inside the outer object.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  auto a = api("POST", "/v1/chat/completions",
               R"({"messages":[{"role":"user","content":"Hi"}],"metadata":)" + deep + "}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":{"message":"The body must be JSON.","type":"invalid_request_error","param":null,"code":null}})");
  EXPECT_TRUE(turns_seen().empty());
}

// Requests of one caller run their turns one after the other, in arrival order; another
// caller's turn runs beside them.
TEST_F(ApiServer, TurnsOfOneCallerTakeTheirTurn) {
  auto release = std::make_shared<StopSignal>();
  std::mutex order_mu;
  std::vector<std::string> started;
  // Stands in for the companion: it notes each turn as it starts, and only "first" is then held
  // until `release`. The lock's block closes before the wait, since started_now() needs the same
  // mutex while that turn is suspended.
  chat_port.run = [&, release](ChannelTurnInput input) -> Task<Result<ChannelTurnRun>> {
    {
      std::lock_guard lock(order_mu);
      started.push_back(input.text);
    }
    if (input.text == "first") co_await release->wait();
    co_return ChannelTurnRun{.reply = "Done: " + input.text};
  };
  auto started_now = [&] {
    std::lock_guard lock(order_mu);
    return started;
  };
  // api() returns only with the answer, so each caller needs its own thread to have several
  // requests open at once.
  auto ask = [&](std::string user, std::string text) {
    return std::thread([this, user, text] {
      auto a = api("POST", "/v1/chat/completions",
                   OrderedJson({{"user", user}, {"messages", {{{"role", "user"}, {"content", text}}}}}).dump());
      EXPECT_EQ(a.status, 200) << text;
    });
  };
  std::thread first = ask("ana", "first");
  // Waiting here fixes the arrival order; without it "second" could reach the server before
  // "first" and take the chat.
  ASSERT_TRUE(test::eventually([&] { return started_now().size() == 1; }));
  std::thread second = ask("ana", "second");
  std::thread other = ask("bob", "other");
  ASSERT_TRUE(test::eventually([&] { return started_now().size() == 2; }));
  other.join();
  // The other caller's turn ran while the first still holds its chat; the second waits.
  EXPECT_EQ(started_now(), (std::vector<std::string>{"first", "other"}));
  // Must come before the joins: "first" gets no answer until it is released, and "second" waits
  // behind it.
  release->request();
  first.join();
  second.join();
  EXPECT_EQ(started_now(), (std::vector<std::string>{"first", "other", "second"}));
}

// A caller that leaves stops its turn, and the caller after it in that chat gets its own.
TEST_F(ApiServer, ACallerThatLeavesStopsItsTurn) {
  std::mutex turns_mu;
  std::vector<std::pair<std::string, std::shared_ptr<StopSignal>>> turns_run;
  // Each turn records its stop signal and then runs until that signal is requested, so a turn here
  // ends only by being stopped.
  chat_port.run = [&](ChannelTurnInput input) -> Task<Result<ChannelTurnRun>> {
    {
      std::lock_guard lock(turns_mu);
      turns_run.emplace_back(input.text, input.stop);
    }
    co_await input.stop->wait();
    co_return ChannelTurnRun{.reply = "Stopped by the user."};
  };
  // Null until the turn with this text has begun, so the waits below also use it to see that a
  // turn started.
  auto stop_of = [&](std::string_view text) -> std::shared_ptr<StopSignal> {
    std::lock_guard lock(turns_mu);
    for (const auto& [t, stop] : turns_run)
      if (t == text) return stop;
    return nullptr;
  };
  const auto listening = state.ingress.listening();
  ASSERT_TRUE(listening);
  // Writes the request by hand and does not read an answer, so the test can drop the connection in
  // the middle of a turn. The request line needs only the path, hence the cut of endpoint() at
  // "/hooks/".
  auto client = [&](std::string text) {
    const std::string body =
        OrderedJson({{"user", "ana"}, {"messages", {{{"role", "user"}, {"content", text}}}}}).dump();
    auto c = std::make_unique<test::LoopbackClient>(listening->first);
    c->write(fmt::format("POST {}/v1/chat/completions HTTP/1.1\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
                         endpoint().substr(endpoint().find("/hooks/")), kKey, body.size(), body));
    return c;
  };
  auto running = client("Work on it");
  ASSERT_TRUE(test::eventually([&] { return stop_of("Work on it") != nullptr; }));
  auto waiting = client("Never mind");
  // The second caller has to be in the chat's queue before it leaves, or the test would not cover
  // leaving while waiting.
  ASSERT_TRUE(test::eventually([&] { return state.busy_chats.chat_lock(kConn, "ana")->queued() == 1; }));
  // The waiting caller goes first, while the running turn still holds the chat; the other way
  // round it could be given the chat before it left.
  waiting.reset();
  running.reset();
  ASSERT_TRUE(test::eventually([&] { return stop_of("Work on it")->requested(); }));
  auto next = client("Next");
  ASSERT_TRUE(test::eventually([&] { return stop_of("Next") != nullptr; }));
  // The stop belongs to one request: those of the callers that left do not carry over to the next
  // turn in the same chat.
  EXPECT_FALSE(stop_of("Next")->requested());
  // Had the caller that left while it waited got a turn, that turn was stopped at once.
  if (auto left = stop_of("Never mind")) {
    EXPECT_TRUE(left->requested());
  }
  // This turn also ends only on its stop, so its caller leaves too and the test waits for the
  // signal before the locals the turn function refers to go away.
  next.reset();
  ASSERT_TRUE(test::eventually([&] { return stop_of("Next")->requested(); }));
}

}  // namespace
}  // namespace qv::channels::test_support
