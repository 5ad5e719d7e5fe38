// Transcript translation against the loopback providers in both dialects: where pieces are
// cut, what each request carries, how replies are read, the retries on truncation, the
// request bound and the deadline; and the command through the real quonvelli.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/core/utf8.h"
#include "app/settings/settings.h"
#include "app/translation/translation.h"
#include "tests/support/fake_provider.h"
#include "tests/support/hosted_provider.h"
#include "tests/support/seeded_home.h"
#include "tests/support/keyring.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;
using test::FakeReply;
using translation::split_for_translation;

// Sends transcript text to a scripted local provider and checks both the requests that leave and
// the text or error that comes back. `Translating` joins a provider, a runtime and the settings of
// a run, and `run` blocks until the coroutine has finished. Handlers often answer by the length of
// the source text, so the number and size of the requests show how a piece was cut or retried. The
// cutter, the reply reader and the argument check are also called directly. The program tests seed
// the settings first, then store a key through the settings window and translate from the
// transcript window.
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  // Asio needs a default-constructible result, because it hands one over beside the exception when
  // a coroutine throws. The optional provides that for a `T` that has no default constructor.
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
  // Blocks the calling thread and rethrows what the coroutine threw, so it belongs on the test's
  // thread and not on one of the runtime's.
  return std::move(*asio::co_spawn(rt.io(), wrapped(std::move(task)), asio::use_future).get());
}

// `n` counts copies, not characters: four blanks repeated 600 times are 2,400 characters.
std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Counts characters, not bytes: a piece of 2,000 "é" is 4,000 bytes long but counts as 2,000.
std::vector<std::size_t> piece_chars(const std::vector<std::string>& pieces) {
  std::vector<std::size_t> out;
  for (const auto& p : pieces) out.push_back(utf8_length(p));
  return out;
}

TEST(TranslationCuts, PiecesEndAtTheBestCutOfEachWindow) {
  struct Case {
    std::string name, text;
    std::size_t max;
    std::vector<std::size_t> sizes;
  };
  // A cut counts only in the second half of the window, so a line feed at 900 of 2,000 is passed
  // over and the piece runs to the full 2,000. A paragraph break wins over a later line feed,
  // sentence end or space. The separator stays with the piece before it: 1,799 letters, a full
  // stop and a blank make 1,801. The ideographic full stop needs no space after it.
  const std::vector<Case> cases = {
      {"blank line after 1500", rep("a", 1500) + "\n\n" + rep("b", 1498), 2000, {1502, 1498}},
      {"no white space", rep("a", 3000), 2000, {2000, 1000}},
      {"two-byte characters", rep("é", 3000), 2000, {2000, 1000}},
      {"line feed before half is no cut", rep("a", 899) + "\n" + rep("a", 2100), 2000, {2000, 1000}},
      {"line feed after 1200", rep("a", 1199) + "\n" + rep("a", 1800), 2000, {1200, 1800}},
      {"sentence end beats a later space", rep("a", 1799) + ". " + rep("a", 148) + " " + rep("a", 1050), 2000, {1801, 1199}},
      {"paragraph beats both", rep("a", 1099) + "\n\n" + rep("a", 698) + ". " + rep("a", 148) + " " + rep("a", 1050), 2000,
       {1101, 1899}},
      {"CR LF CR LF is a paragraph", rep("a", 1100) + "\r\n\r\n" + rep("a", 600) + "\n" + rep("a", 1000), 2000, {1104, 1601}},
      {"ideographic full stop", rep("字", 1500) + "。" + rep("字", 1000), 2000, {1501, 1000}},
      {"space after question mark", rep("a", 1500) + "? " + rep("a", 300) + " " + rep("a", 600), 2000, {1502, 901}},
      {"short text stays whole", "hello world", 2000, {11}},
      {"half of 201", rep("a", 201), 100, {100, 100, 1}},
  };
  for (const auto& c : cases) {
    const auto pieces = split_for_translation(c.text, c.max);
    EXPECT_EQ(piece_chars(pieces), c.sizes) << c.name;
    std::string joined;
    for (const auto& p : pieces) {
      // A cut by bytes could split a two-byte or three-byte character, and the piece would then no
      // longer be valid UTF-8.
      EXPECT_TRUE(is_valid_utf8(p)) << c.name;
      joined += p;
    }
    // The pieces joined must give the text back exactly, so a cut may not drop the white space it
    // falls on.
    EXPECT_EQ(joined, c.text) << c.name;
  }
}

providers::ResolvedEngine engine(const FakeProvider& peer, bool openai, std::string provider = "custom") {
  providers::ResolvedEngine e;
  // The label opens the error messages, which is why the texts expected below begin with
  // "Gateway".
  e.label = provider == "openrouter" ? "OpenRouter" : "Gateway";
  e.provider = provider;
  // The base URL already ends in /v1. The OpenAI dialect adds /chat/completions to it and the
  // Anthropic one /v1/messages, hence the path /v1/v1/messages below.
  e.base_url = peer.base_url() + "/v1";
  e.key_name = "provider-" + provider;
  e.model = "scripted-model";
  e.dialect = openai ? providers::kDialectOpenAi : providers::kDialectAnthropic;
  return e;
}

// The source text of a recorded request, in either dialect.
std::string source_of(const test::RecordedRequest& r) {
  const Json body = Json::parse(r.body);
  // The Anthropic body has the prompt in a top-level `system` and the user's text in a content
  // block; the OpenAI body has the prompt as message 0 and the user as message 1. The user's text
  // is itself JSON in a string, so it is parsed a second time.
  const Json& user = body.contains("system") ? body["messages"][0]["content"][0]["text"] : body["messages"][1]["content"];
  return Json::parse(user.get<std::string>())["source_text"];
}

struct Translating {
  FakeProvider peer;
  AsyncRuntime rt{2, 2};
  translation::TranslationRun base;
  explicit Translating(bool openai, std::string provider = "custom") {
    base.engine = engine(peer, openai, std::move(provider));
    base.key = "sk-test";
    // Reasoning is switched on for OpenRouter alone; the retry test checks that the other runs
    // send no such field.
    base.reasoning = base.engine.provider == "openrouter";
    base.options.proxy = platform::SystemProxy{};
  }
  // Returns when the whole run is over, so the peer needs its replies queued or its handler set
  // before this call.
  Result<OrderedJson> translate(std::vector<translation::TranslationSegment> segments, std::string target = "German") {
    return run(rt, translation::run_translation(base, std::move(segments), std::move(target)));
  }
};

// The same reply in either dialect. A cut-off one is marked by the finish reason "length" for
// OpenAI and by the stop reason "max_tokens" for Anthropic.
FakeReply translated(bool openai, std::string text, bool truncated = false) {
  if (openai) return FakeProvider::chat_completion(std::move(text), truncated ? "length" : "stop");
  return FakeProvider::anthropic_message(std::move(text), truncated ? "max_tokens" : "end_turn");
}

TEST(TranslationRequests, BodiesAndHeadersFollowTheDialect) {
  for (bool openai : {true, false}) {
    Translating t(openai);
    // The blanks around the reply are the model's and are dropped; the two blanks and the line
    // feed around "Hello" are taken off before sending and put back around the translation.
    t.peer.enqueue(translated(openai, " Hallo "));
    auto out = t.translate({{"s1", "  Hello\n"}}, "German");
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->dump(), R"([{"id":"s1","text":"  Hallo\n"}])") << "the piece's own white space stays";
    const auto sent = t.peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    // Parsed in order, so that the keys can be compared in the order in which they were sent.
    const OrderedJson body = OrderedJson::parse(sent[0].body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(body["max_tokens"], 8192);
    EXPECT_EQ(source_of(sent[0]), "Hello");
    if (openai) {
      EXPECT_EQ(sent[0].path(), "/v1/chat/completions");
      EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "messages"}));
      EXPECT_EQ(body["messages"][0]["role"], "system");
      // Compared as a string, so the order of the two fields and the absence of blanks count too.
      EXPECT_EQ(body["messages"][1]["content"], R"({"source_text":"Hello","target_language":"German"})");
      EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-test");
      EXPECT_FALSE(sent[0].header("x-api-key"));
    } else {
      EXPECT_EQ(sent[0].path(), "/v1/v1/messages");
      EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "system", "messages"}));
      EXPECT_EQ(body["messages"][0]["content"][0]["type"], "text");
      EXPECT_EQ(sent[0].header("x-api-key"), "sk-test");
      EXPECT_EQ(sent[0].header("anthropic-version"), "2023-06-01");
      EXPECT_FALSE(sent[0].header("authorization"));
    }
    const std::string prompt = openai ? body["messages"][0]["content"].get<std::string>() : body["system"].get<std::string>();
    // The prompt has the same length and opening in both dialects. Any change to its wording must
    // change this number as well.
    EXPECT_EQ(utf8_length(prompt), 616u);
    EXPECT_TRUE(prompt.starts_with("You are a translation engine. The user message is a JSON data object"));
  }
  Translating keyless(true);
  keyless.base.key.reset();
  keyless.peer.enqueue(translated(true, "Hallo"));
  ASSERT_TRUE(keyless.translate({{"s", "Hello"}}));
  EXPECT_FALSE(keyless.peer.requests()[0].header("authorization")) << "no key, no authorisation";
}

TEST(TranslationRequests, RepliesAreReadByDialect) {
  struct Case {
    bool openai;
    std::string reply;
    std::string outcome;  // "text:..", "truncated" or the error
  };
  // An error or a nonblank refusal wins over content that came with it, while a blank refusal is
  // ignored. OpenAI text parts are joined directly, "Ho" and "la" to "Hola"; Anthropic text blocks
  // are joined with a line feed and the image between them is skipped. A missing finish reason
  // counts as a finished reply.
  const std::vector<Case> cases = {
      {true, R"({"choices":[{"message":{"content":"Hola"},"finish_reason":"length"}]})", "truncated"},
      {false, R"({"stop_reason":"end_turn","content":[{"type":"text","text":"Hola"},{"type":"image"},{"type":"text","text":"mundo"}]})",
       "text:Hola\nmundo"},
      {false, R"({"stop_reason":"max_tokens","content":[{"type":"text","text":"Hola"}]})", "truncated"},
      {false, R"({"stop_reason":"refusal","stop_details":{"explanation":"No."}})", "Gateway translation: No."},
      {false, R"({"stop_reason":"refusal"})", "Gateway translation: The model declined to translate this text."},
      {false, R"({"stop_reason":"tool_use","content":[]})", "Gateway translation: The model requested a tool instead of returning a translation."},
      {false, R"({"stop_reason":"end_turn","content":"Hola"})", "Gateway translation: The provider response did not contain translation content."},
      {true, R"({"choices":[{"message":{"content":[{"type":"text","text":"Ho"},{"type":"text","text":"la"}]}}]})", "text:Hola"},
      {true, R"({"choices":[{"message":{"refusal":"   ","content":"Hola"}}]})", "text:Hola"},
      {true, R"({"choices":[{"message":{"refusal":"policy","content":"Hola"}}]})", "Gateway translation: The model declined to translate: policy"},
      {true, R"({"choices":[]})", "Gateway translation: The provider response did not contain a translation choice."},
      {true, R"({"choices":["x"]})", "Gateway translation: The provider response did not contain a translation message."},
      {true, R"({"choices":[{"finish_reason":"stop"}]})", "Gateway translation: The provider response did not contain a translation message."},
      {true, R"({"choices":[{"error":{"message":"upstream"},"message":{"content":"x"}}]})", "Gateway translation: upstream"},
      {true, R"({"choices":[{"message":{"content":"x"},"finish_reason":"error"}]})", "Gateway translation: The provider failed before completing the translation."},
      {true, R"({"choices":[{"message":{"content":"x"},"finish_reason":"function_call"}]})", "Gateway translation: The model requested a tool instead of returning a translation."},
      {true, R"({"choices":[{"message":{"content":"x"},"finish_reason":"content_filter"}]})", "Gateway translation: The model declined to translate this text because of its content policy."},
      {true, R"({"choices":[{"message":{"content":"  "}}]})", "Gateway translation: The model returned no translated text."},
      {true, R"({"error":"overloaded"})", "Gateway translation error: overloaded"},
      {false, R"({"error":{"message":"bad"},"content":[{"type":"text","text":"Hola"}]})", "Gateway translation error: bad"},
  };
  // This peer supplies a base URL for the engine and gets no request; the replies are handed
  // straight to the reader.
  FakeProvider peer;
  for (const auto& c : cases) {
    const auto got = translation::read_translation_reply(engine(peer, c.openai), Json::parse(c.reply));
    // For a kind other than truncated or text, the outcome's `text` holds the whole error message.
    std::string seen = got.kind == translation::PieceOutcome::Kind::truncated ? "truncated"
                       : got.kind == translation::PieceOutcome::Kind::text    ? "text:" + got.text
                                                                               : got.text;
    EXPECT_EQ(seen, c.outcome) << c.reply;
  }
}

TEST(TranslationRequests, StatusAndBodyFailuresNameTheProvider) {
  Translating t(true);
  t.peer.enqueue(FakeProvider::error(401, "bad key"));
  EXPECT_EQ(t.translate({{"s", "Hello"}}).error().message, "Gateway translation 401 Unauthorized: bad key");
  // The page is 313 characters long, and the message quotes the first 200 of them.
  const std::string html = "<html>" + rep("x", 300) + "</html>";
  t.peer.enqueue(FakeProvider::json(502, html, {{"Content-Type", "text/html"}}));
  EXPECT_EQ(t.translate({{"s", "Hello"}}).error().message, "Gateway translation 502 Bad Gateway: " + html.substr(0, 200));
  t.peer.enqueue(FakeProvider::json(200, "not json"));
  const std::string invalid = t.translate({{"s", "Hello"}}).error().message;
  // Just the start is compared, because the rest is the parser's own description of the fault.
  EXPECT_TRUE(invalid.starts_with("Gateway returned an invalid translation response: ")) << invalid;
  t.peer.enqueue(FakeProvider::json(200, R"({"error":"quota"})"));
  EXPECT_EQ(t.translate({{"s", "Hello"}}).error().message, "Gateway translation error: quota");
  // The key belongs in a header; this checks that it did not slip into the body of one of the
  // requests.
  for (const auto& r : t.peer.requests()) EXPECT_EQ(r.body.find("sk-test"), std::string::npos);
}

// A reply whose head arrived but whose body broke off is named as a failed read of the reply;
// a provider that never answers is a network error.
TEST(TranslationRequests, ABodyCutOffIsAFailedReadNotANetworkError) {
  // The head promises 500 bytes, but 12 follow before the connection is dropped. The status was
  // 200 by then, so the failure lies in reading the body.
  test::RawHttpServer peer([](const test::RawRequest&) {
    return test::RawReply{}.send(test::raw_head(200, {{"Content-Type", "application/json"}, {"Content-Length", "500"}}) +
                                 R"({"choices":[)").drop();
  });
  AsyncRuntime rt{2, 2};
  // Filled in by hand, because `engine` takes its base URL from a `FakeProvider` and this peer is
  // a raw server.
  translation::TranslationRun base;
  base.engine.label = "Gateway";
  base.engine.provider = "custom";
  base.engine.base_url = peer.url("/v1");
  base.engine.key_name = "provider-custom";
  base.engine.model = "scripted-model";
  base.engine.dialect = providers::kDialectOpenAi;
  base.key = "sk-test";
  base.options.proxy = platform::SystemProxy{};
  const std::string cut = run(rt, translation::run_translation(base, {{"s", "Hello"}}, "German")).error().message;
  EXPECT_TRUE(cut.starts_with("Could not read the Gateway translation response: ")) << cut;

  base.engine.base_url = "http://127.0.0.1:1/v1";  // nothing listens on port 1
  const std::string gone = run(rt, translation::run_translation(base, {{"s", "Hello"}}, "German")).error().message;
  EXPECT_TRUE(gone.starts_with("Gateway translation network error: ")) << gone;
}

TEST(TranslationRuns, TruncatedPiecesAreRetriedOrCutAsTheModeSays) {
  // OpenRouter: the piece is sent again once with the larger budget, then cut in halves.
  Translating r(true, "openrouter");
  const std::string text = rep("a", 201);
  // Answers a source of more than 100 characters as truncated, so 201 characters fail until they
  // have been cut.
  r.peer.set_handler([](const test::RecordedRequest& q) { return translated(true, "T", utf8_length(source_of(q)) > 100); });
  auto out = r.translate({{"s", text}});
  ASSERT_TRUE(out) << out.error().message;
  // Three pieces give three letters: the partial "T" in each of the two truncated replies was
  // thrown away.
  EXPECT_EQ((*out)[0]["text"], "TTT");
  auto sent = r.peer.requests();
  ASSERT_EQ(sent.size(), 5u);
  std::vector<int> budgets;
  for (const auto& q : sent) budgets.push_back(Json::parse(q.body)["max_tokens"]);
  // 201 characters are sent with 16,384 tokens and again with 32,768. Then half of 201, which is
  // 100, becomes the limit and gives pieces of 100, 100 and 1. They start with the larger budget,
  // so another truncation would cut them without a second try.
  EXPECT_EQ(budgets, (std::vector<int>{16384, 32768, 32768, 32768, 32768})) << "cut pieces keep the retried flag";
  EXPECT_EQ(Json::parse(sent[0].body)["reasoning"], (Json{{"effort", "low"}}));
  EXPECT_EQ(piece_chars({source_of(sent[2]), source_of(sent[3]), source_of(sent[4])}), (std::vector<std::size_t>{100, 100, 1}));

  // Elsewhere a truncated piece is cut at once; one of 200 characters fails the command.
  for (bool openai : {true, false}) {
    Translating t(openai);
    t.peer.set_handler([openai](const test::RecordedRequest& q) { return translated(openai, "T", utf8_length(source_of(q)) > 100); });
    auto cut = t.translate({{"s", text}});
    ASSERT_TRUE(cut) << cut.error().message;
    // One truncated request and the three pieces of 100, 100 and 1: there is no retry with a
    // larger budget here.
    EXPECT_EQ(t.peer.request_count(), 4u);
    EXPECT_FALSE(Json::parse(t.peer.requests()[0].body).contains("reasoning"));
    // Cleared so that the count below covers the second run alone.
    t.peer.clear_requests();
    t.peer.set_handler([openai](const test::RecordedRequest&) { return translated(openai, "T", true); });
    // 200 characters is the size at which a truncated piece is given up, while the 201 above were
    // still cut. One request is therefore enough to fail.
    EXPECT_EQ(t.translate({{"s", rep("a", 200)}}).error().message,
              "Gateway (scripted-model) repeatedly truncated the translation even for a small segment. No partial "
              "translation was returned.");
    EXPECT_EQ(t.peer.request_count(), 1u);
  }
}

TEST(TranslationRuns, SegmentsAreCutReassembledAndBounded) {
  Translating t(true);
  // Answers with the length of the source it was sent, so the result shows where the cuts fell and
  // which white space was kept back.
  t.peer.set_handler([](const test::RecordedRequest& q) { return translated(true, "<" + std::to_string(utf8_length(source_of(q))) + ">"); });
  // 16,000 characters in pieces of 2,000; a blank stretch between pieces comes back as it was.
  const std::string first = rep("a", 1999) + " " + rep("b", 999);
  const std::string second = rep("c", 1000) + "\n\n\n\n" + rep("    ", 600) + rep("d", 9597);
  ASSERT_EQ(utf8_length(first) + utf8_length(second), 16'000u);
  auto out = t.translate({{"a", first}, {" a", second}});
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ((*out)[0]["text"], "<1999> <999>");
  const std::string got = (*out)[1]["text"];
  EXPECT_TRUE(got.starts_with("<1000>\n\n\n\n" + rep("    ", 600) + "<1600>")) << got.substr(0, 60);
  // The second: 1,004, then 2,000 blanks without a request, then 400 blanks and 1,600, then
  // four more pieces.
  const auto sent = t.peer.requests();
  // The first segment takes two requests. In the second, 9,597 less the 1,600 already sent leaves
  // 7,997, which makes pieces of 2,000, 2,000, 2,000 and 1,997; with the two before them that is
  // six.
  EXPECT_EQ(sent.size(), 2u + 6u);
  for (const auto& q : sent) EXPECT_LE(utf8_length(source_of(q)), 2000u);

  // The 65th request of one segment fails the command, after the first segment was done.
  Translating bound(false);
  bound.peer.set_handler([](const test::RecordedRequest& q) { return translated(false, "T", utf8_length(source_of(q)) > 200); });
  EXPECT_EQ(bound.translate({{"done", "Hello"}, {"long", rep("a", 12'800)}}).error().message,
            "Gateway could not complete the translation within the bounded request limit. No partial translation was returned.");
  // The limit is counted for each segment, so the request for "done" comes on top of the 64. The
  // 65th is refused before it is sent.
  EXPECT_EQ(bound.peer.request_count(), 1u + 64u);
}

TEST(TranslationRuns, TheRunStopsAtItsDeadline) {
  Translating t(true);
  t.base.run_limit = 400ms;
  FakeReply slow = translated(true, "late");
  // The stall is far longer than the 400 ms limit, and the 3 second bound below shows that the run
  // did not wait it out.
  slow.stall_before_head = 5s;
  t.peer.enqueue(std::move(slow));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(t.translate({{"s", "Hello"}}).error().message,
            "Gateway translation timed out before the entire transcript was translated.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(TranslationInput, ArgumentsAreCheckedInOrder) {
  using Segs = std::vector<translation::TranslationSegment>;
  const std::string too_long = "The transcript is too long to translate (maximum 16000 characters).";
  // "a" and " a" are two different IDs, but an ID of blanks alone counts as empty. The length
  // limit is summed over all segments in characters: 8,000 "é" and 8,000 "b" are 24,000 bytes and
  // still fit, and one more "b" does not. The target is trimmed before it is measured, so 80
  // letters between two blanks pass.
  const std::vector<std::tuple<Segs, std::string, std::string>> cases = {
      {{}, "German", "There is no transcript text to translate yet."},
      {{{"a", "x"}, {" a", "y"}}, "German", ""},
      {{{"a", "x"}, {"a", "y"}}, "German", "Each transcript segment must have a nonempty, unique ID."},
      {{{"  ", "x"}}, "German", "Each transcript segment must have a nonempty, unique ID."},
      {{{"a", "   "}}, "German", "There is no transcript text to translate in one of the selected segments."},
      {{{"a", rep("é", 8000)}, {"b", rep("b", 8000)}}, "German", ""},
      {{{"a", rep("é", 8000)}, {"b", rep("b", 8001)}}, "German", too_long},
      {{{"a", "x"}}, "   ", "Choose a target language before translating."},
      {{{"a", "x"}}, " " + rep("l", 80) + " ", ""},
      {{{"a", "x"}}, rep("l", 81), "The target language name is too long (maximum 80 characters)."},
  };
  for (const auto& [segments, target, error] : cases) {
    auto checked = translation::check_translation_input(segments, target);
    EXPECT_EQ(checked ? std::string() : checked.error().message, error) << target;
  }
}

TEST(TranslationProgram, TheTranscriptWindowTranslatesThroughTheChatProvider) {
  QV_REQUIRE_TEST_KEYRING();
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& q) { return translated(true, "[" + source_of(q) + "]"); });
  test::ProgramHome home;
  {
    // Points this process at the program's home while the settings are written. The block ends
    // before the program starts, so the test's own environment is restored by then.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    // Loads first and changes four fields, so the other settings are written back as they were
    // loaded.
    settings::Settings s = settings::load_settings();
    s.chat_provider = "custom";
    s.custom_base_url = peer.base_url() + "/v1";
    s.custom_model = "scripted-model";
    s.custom_dialect = settings::Dialect::openai;
    ASSERT_TRUE(settings::write_settings(s));
  }
  const Json segments = Json::array({{{"id", "1"}, {"text", "Bom dia"}}, {{"id", "2"}, {"text", "  Até logo\n"}}});
  test::RunningProgram again(home);
  ASSERT_TRUE(again.started());
  auto transcript2 = again.connect("transcript");
  ASSERT_TRUE(transcript2);
  // Without a stored key the command must fail before it reaches the provider; the count of two
  // requests further down includes none from this call.
  EXPECT_EQ(transcript2->call("translate_segments", {{"targetLanguage", "English"}, {"segments", segments}})["error"],
            "No API key for Custom gateway. Open Settings to add one.");
  auto settings2 = again.connect("settings");
  ASSERT_TRUE(settings2 && test::store_gateway_key(*settings2));
  // The ordered call keeps the fields as the program sent them, so the dump can be compared with a
  // fixed string.
  const OrderedJson done =
      transcript2->call_ordered("translate_segments", {{"targetLanguage", " English "}, {"segments", segments}}, 30s);
  EXPECT_EQ(done["ok"].dump(), R"([{"id":"1","text":"[Bom dia]"},{"id":"2","text":"  [Até logo]\n"}])") << done.dump();
  ASSERT_EQ(peer.request_count(), 2u);
  EXPECT_EQ(peer.requests()[0].header("authorization"), "Bearer sk-loopback");
  // The second request carries the second segment without its blanks and line feed, and the target
  // " English " without the blanks around it.
  EXPECT_EQ(Json::parse(peer.requests()[1].body)["messages"][1]["content"], R"({"source_text":"Até logo","target_language":"English"})");
  EXPECT_EQ(again.stop(), 0);
}

// OpenCode Zen on its own gateway translates through the gateway's Responses road, as its
// chat does, never through a plain chat-completions request.
TEST(TranslationProgram, OpenCodeZenOnItsGatewayTakesTheGatewayRoad) {
  if (auto why = test::PrivateNetwork::unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::HostedProviderProgram run(
      "opencode.ai",
      [](const test::RecordedRequest& r) {
        // A request on another path, such as plain chat completions, is answered with 404, so a
        // translation that took the wrong road could not succeed.
        if (r.method != "POST" || r.path() != "/inference/openai/v1/responses") return FakeProvider::error(404, "not here");
        // The text comes in a finished output item, and the completed event after it carries none,
        // so the translation has to be taken from the item.
        return FakeProvider::sse(
            {R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message","content":[{"text":"Good morning"}]}})",
             R"({"type":"response.completed","response":{"status":"completed"}})"});
      },
      [](const test::ProgramHome& home) { test::seed_chat_provider(home, "opencode-zen", "crouton-alpha-free"); });
  auto settings = run.connect("settings");
  auto transcript = run.connect("transcript");
  ASSERT_TRUE(settings && transcript);
  // The key must be stored before the translation starts; the bearer header checked below has to
  // carry this same value.
  ASSERT_TRUE(settings->call("secret_set", {{"key", "provider-opencode-zen"}, {"value", "sk-zen"}}).contains("ok"));

  const Json segments = Json::array({{{"id", "1"}, {"text", "Bom dia"}}});
  const Json done = transcript->call("translate_segments", {{"targetLanguage", "English"}, {"segments", segments}}, 30s);
  ASSERT_TRUE(done.contains("ok")) << done.dump() << run.log();
  EXPECT_EQ(done["ok"], Json::parse(R"([{"id":"1","text":"Good morning"}])"));
  const auto sent = run.provider().requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path(), "/inference/openai/v1/responses");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-zen");
  // Parsing without exceptions gives a discarded value for a bad body, so the assertion below can
  // fail and print the body.
  const Json body = Json::parse(sent[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << sent[0].body;
  EXPECT_EQ(body["model"], "crouton-alpha-free");
  // The source is JSON inside a JSON string, so its quotes are escaped in the raw body, and the
  // search text has to contain the backslashes.
  EXPECT_NE(sent[0].body.find(R"(source_text\":\"Bom dia)"), std::string::npos) << sent[0].body;
  EXPECT_EQ(run.program().stop(), 0);
}

}  // namespace
}  // namespace qv
