// Server-sent events: cutting under hostile chunking, and reading single events.

#include <gtest/gtest.h>

#include "app/providers/chat.h"
#include "app/providers/dialect.h"

namespace qv::providers {
namespace {

std::vector<std::string> cut_all(const std::vector<std::string_view>& chunks) {
  SseBuffer buf;
  std::vector<std::string> events;
  auto on = [&](std::string_view e) {
    events.emplace_back(e);
    return true;
  };
  for (auto c : chunks) EXPECT_TRUE(buf.feed(c, on));
  buf.finish(on);
  return events;
}

TEST(SseBuffer, EveryTwoWaySplitGivesTheSameEvents) {
  const std::string stream = "data: {\"a\":\"é\"}\r\n\r\ndata: x\r\nmore\r\rtail\n\ndata: [DONE]\r\n\r\n";
  auto whole = cut_all({stream});
  ASSERT_EQ(whole, (std::vector<std::string>{"data: {\"a\":\"é\"}\n\n", "data: x\nmore\r\rtail\n\n", "data: [DONE]\n\n"}));
  for (std::size_t i = 1; i < stream.size(); ++i) {
    std::string_view s(stream);
    EXPECT_EQ(cut_all({s.substr(0, i), s.substr(i)}), whole) << "split at " << i;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
  EXPECT_EQ(cut_all(bytes), whole);
}

TEST(SseBuffer, CrLfSplitAcrossChunksIsCutOnce) {
  EXPECT_EQ(cut_all({"data: 1\r\n\r", "\ndata: 2\r", "\n\r\n"}), (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n"}));
}

TEST(SseBuffer, LeftoverBecomesTheLastEventAndCapHolds) {
  EXPECT_EQ(cut_all({"data: 1\n\ndata: 2"}), (std::vector<std::string>{"data: 1\n\n", "data: 2"}));
  EXPECT_EQ(cut_all({"data: 1\r"}), (std::vector<std::string>{"data: 1\r"}));
  SseBuffer small(10);
  auto ignore = [](std::string_view) { return true; };
  EXPECT_TRUE(small.feed("0123456789", ignore));
  EXPECT_FALSE(small.feed("x", ignore));
  SseBuffer drains(10);
  EXPECT_TRUE(drains.feed("data: 1\n\n", ignore));
  EXPECT_TRUE(drains.feed("data: 2\n\n", ignore));  // cut events free their room
  EXPECT_EQ(drains.buffered(), 0u);
}

TEST(SseEvent, DeltasPerDialect) {
  auto delta = [](const SseEventResult& r) { return std::get<SseDelta>(r).text; };
  EXPECT_EQ(delta(parse_sse_event("data: {\"choices\":[{\"delta\":{\"content\":\" hi\"}}]}\n\n", dialect_of(kDialectOpenAi))), " hi");
  EXPECT_EQ(delta(parse_sse_event("event: content_block_delta\ndata: {\"delta\":{\"text\":\"yo\"}}\n\n", dialect_of(kDialectAnthropic))), "yo");
  EXPECT_TRUE(std::holds_alternative<SseNothing>(parse_sse_event("data: {\"delta\":{\"thinking\":\"hm\"}}\n\n", dialect_of(kDialectAnthropic))));
  EXPECT_TRUE(std::holds_alternative<SseNothing>(parse_sse_event("data: [DONE]\n\n", dialect_of(kDialectOpenAi))));
  EXPECT_TRUE(std::holds_alternative<SseNothing>(parse_sse_event(": keep-alive\n\n", dialect_of(kDialectOpenAi))));
  EXPECT_TRUE(std::holds_alternative<SseNothing>(
      parse_sse_event("data: {\"choices\":[{\"delta\":{\"tool_calls\":[]}}]}\n\n", dialect_of(kDialectOpenAi))));
  EXPECT_EQ(delta(parse_sse_event("data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"x\"}}]}\n\n", dialect_of(kDialectOpenAi))), "x");
  // Any white space after "data:" goes, a no-break or ideographic space as a blank does;
  // what follows the data stays, so "[DONE]" with a blank behind it is no end mark.
  EXPECT_EQ(delta(parse_sse_event("data:\u00a0 {\"delta\":{\"text\":\"nb\"}}\n\n", dialect_of(kDialectAnthropic))), "nb");
  EXPECT_EQ(delta(parse_sse_event("data:\u3000{\"choices\":[{\"delta\":{\"content\":\"w\"}}]}\n\n", dialect_of(kDialectOpenAi))), "w");
  EXPECT_TRUE(std::holds_alternative<SseNothing>(parse_sse_event("data:\u00a0[DONE]\n\n", dialect_of(kDialectOpenAi))));
  EXPECT_TRUE(std::holds_alternative<SseError>(parse_sse_event("data: [DONE] \n\n", dialect_of(kDialectOpenAi))));
}

TEST(SseEvent, Errors) {
  auto error = [](const SseEventResult& r) { return std::get<SseError>(r).text; };
  EXPECT_EQ(error(parse_sse_event("data: {oops\n\n", dialect_of(kDialectOpenAi))), "The provider sent an invalid stream event.");
  EXPECT_EQ(error(parse_sse_event("event: error\ndata: {\"error\":{\"message\":\"Overloaded\"}}\n\n", dialect_of(kDialectAnthropic))), "Overloaded");
  EXPECT_EQ(error(parse_sse_event("event: error\ndata: {\"message\":\"m\"}\n\n", dialect_of(kDialectAnthropic))), "m");
  EXPECT_EQ(error(parse_sse_event("event: error\ndata: {\"message\":5}\n\n", dialect_of(kDialectAnthropic))), "The provider failed while streaming.");
  EXPECT_EQ(error(parse_sse_event("event: error\ndata: {}\n\n", dialect_of(kDialectAnthropic))), "The provider failed while streaming.");
  EXPECT_EQ(error(parse_sse_event("event: error\ndata: {\"message\":\"\"}\n\n", dialect_of(kDialectAnthropic))), "");
  EXPECT_EQ(error(parse_sse_event("data: {\"choices\":[{\"finish_reason\":\"error\"}]}\n\n", dialect_of(kDialectOpenAi))),
            "The model failed while generating a response. Try again or choose another model.");
}

TEST(SseEvent, TheQuickReadOfAChunkAgreesWithTheWholeReading) {
  const Dialect& openai = dialect_of(kDialectOpenAi);
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    std::string data;
    bool certain;  // read without building the value
  };
  const Case cases[] = {
      {R"({"choices":[{"index":0,"delta":{"content":"tok "}}]})", true},
      {R"({"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","system_fingerprint":null,)"
       R"("choices":[{"index":0,"delta":{"role":"assistant","content":"Olá \u00e9","refusal":null},)"
       R"("logprobs":{"content":[{"token":"x","bytes":[1,2]}]},"finish_reason":null}],"usage":{"a":[{}]}})",
       true},
      {R"({"choices":[{"delta":{"content":""}}]})", true},
      {R"({"choices":[{"delta":{"content":null}}]})", true},
      {R"({"choices":[{"delta":{"content":["x"]}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":1}"}}]}}]})", true},
      {R"({"choices":[],"usage":{"total_tokens":3}})", true},
      {R"({"choices":[7,{"delta":{"content":"second"}}]})", true},
      {R"({"choices":{"delta":{"content":"x"}}})", true},
      {R"({"error":null,"choices":[{"error":null,"finish_reason":"stop","delta":{"content":"end"}}]})", true},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", true},
      {R"([{"choices":[{"delta":{"content":"x"}}]}])", false},
      {R"({"error":{"message":"Rate limited"}})", false},
      {R"({"choices":[{"delta":{"content":"x"}}],"error":"late"})", false},
      {R"({"choices":[{"error":{"message":"bad"},"delta":{"content":"x"}}]})", false},
      {R"({"choices":[{"finish_reason":"error"}]})", false},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {R"({"choices":[{"delta":{"content":"a"}}],"choices":[]})", false},
      {R"({"choices":[{"delta":{"content":"a"}}]} trailing)", false},
      {R"({"choices":[{"delta":{"content":"a"}}],"x":)" + deep + "}", false},
      {"{oops", false},
      {R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\udc00"}}]})", false},
      {R"({"choices":[{"delta":{"content":"\u00e9\n\"q\""}}]})", true},
      {R"({"choices":[{"delta":{"content":"big"}}],"n":123456789012345678901234567890})", false},
      {R"({"choices":[{"delta":{"content":")" + std::string(70 * 1024, 'x') + R"("}}]})", false},
      {R"({"choices":[{"delta":{"content":"a"}}],"x":)" + std::string(40, '[') + std::string(40, ']') + "}", true},
      {R"({"\u0063hoices":[{"delta":{"cont\u0065nt":"k"}}]})", true},
      {"", false},
      {"  ", false},
      {R"({"choices":[{"delta":{"content":"a"}}]}{})", false},
  };
  const Dialect& anthropic = dialect_of(kDialectAnthropic);
  const Case anthropic_cases[] = {
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"yo"}})", true},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})", true},
      {R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\""}})", true},
      {R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})", true},
      {R"({"type":"message_start","message":{"id":"msg_1","content":[],"usage":{"input_tokens":3}}})", true},
      {R"({"choices":[{"delta":{"content":"not here"}}],"delta":{"text":"here"}})", true},
      {R"({"delta":{"text":"a","text":"b"}})", false},
      {R"({"delta":{"text":"a"},"delta":{}})", false},
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", false},
      {R"({"delta":{"text":"a"},"choices":[{"finish_reason":"error"}]})", false},
  };
  struct Run {
    const Dialect& dialect;
    std::vector<Case> cases;
  };
  const Run runs[] = {{openai, std::vector<Case>(std::begin(cases), std::end(cases))},
                      {anthropic, std::vector<Case>(std::begin(anthropic_cases), std::end(anthropic_cases))}};
  for (const auto& run : runs) {
    for (const auto& c : run.cases) {
      SCOPED_TRACE(std::string(run.dialect.name()) + " " + c.data);
      const Dialect& dialect = run.dialect;
      std::string quick;
      const bool certain = dialect.quick_stream_text(c.data, quick);
      EXPECT_EQ(certain, c.certain);
      const auto whole = parse_sse_event("data: " + c.data + "\n\n", dialect);
      if (!certain) continue;
      // Certain means exactly what the whole reading gives.
      const OrderedJson value = OrderedJson::parse(c.data);
      EXPECT_EQ(reply_error_text(value), std::nullopt);
      EXPECT_EQ(quick, dialect.stream_text(value).value_or(""));
      if (quick.empty()) {
        EXPECT_TRUE(std::holds_alternative<SseNothing>(whole));
      } else {
        ASSERT_TRUE(std::holds_alternative<SseDelta>(whole));
        EXPECT_EQ(std::get<SseDelta>(whole).text, quick);
      }
    }
  }
}

}  // namespace
}  // namespace qv::providers
