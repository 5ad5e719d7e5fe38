// What each wire dialect writes and reads: turn and direct-reply bodies with their keys in
// order, tool results and their images, tool calls of an answer, stream events and the
// answer a stream assembles, the hosted web search, and the parts of an answer the turn
// reads or rewrites.

#include <gtest/gtest.h>

#include "app/providers/chat.h"
#include "app/providers/dialect.h"

namespace qv::providers {
namespace {

// The braces fill ResolvedEngine by position, so a change in its field order breaks this helper.
// The second value follows the dialect: kDialectOpenAi gives "openai" and any other number gives
// "anthropic". The fixed "model-x" is the model the wanted bodies below carry.
ResolvedEngine engine(std::uint8_t dialect, std::string base_url) {
  return ResolvedEngine{"E", dialect == kDialectOpenAi ? "openai" : "anthropic", std::move(base_url), "provider-x",
                        "model-x", std::nullopt, dialect};
}

// Bodies are compared as dumped text, not as JSON values, so a key that moves fails the test even
// when the content is the same.
TEST(Dialects, TurnBodiesKeepTheirKeyOrder) {
  // The tools are given once, in a shape the messages dialect keeps as it is. The chat-completions
  // dialect wraps the same tool in a "function" object and renames input_schema to parameters.
  const OrderedJson tools = OrderedJson::parse(R"([{"name":"f","description":"d","input_schema":{"type":"object"}}])");
  // The rows share one set of parts, so differences in the wanted text come from the dialect, the
  // address and with_tools. "c1" appears as prompt_cache_key in the first row only, and "sys"
  // appears only in the messages body.
  struct Case {
    std::uint8_t dialect;
    std::string base_url;
    bool with_tools;
    std::string want;
  } cases[] = {
      {kDialectOpenAi, "https://api.openai.com/v1", true,
       R"({"model":"model-x","max_tokens":8192,"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"}}}],"messages":[{"role":"user","content":"hi"}],"prompt_cache_key":"c1","container":"box"})"},
      {kDialectOpenAi, "https://gw.example/v1", false,
       R"({"model":"model-x","max_tokens":8192,"messages":[{"role":"user","content":"hi"}],"container":"box"})"},
      {kDialectAnthropic, "https://gw.example", true,
       R"({"model":"model-x","max_tokens":8192,"system":[{"type":"text","text":"sys"}],"tools":[{"name":"f","description":"d","input_schema":{"type":"object"}}],"fallbacks":"default","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"container":"box"})"},
  };
  for (const auto& c : cases) {
    // The parts hold a pointer to this engine, so it has to be a named local that outlives the
    // turn_body call.
    const auto e = engine(c.dialect, c.base_url);
    const Dialect& d = dialect_of(e);
    TurnBodyParts parts;
    parts.engine = &e;
    // With 4096 asked for and a floor of 8192, the wanted bodies say 8192. A body that simply
    // wrote the requested cap would fail here.
    parts.max_tokens = 4096;
    parts.output_floor = 8192;  // outlasts the requested cap
    parts.system = "sys";
    // The dialect builds its own user message, since the shapes differ: chat completions takes
    // "hi" as a plain string, messages takes a list with one text part.
    parts.messages.push_back(d.user_text("hi"));
    // The definitions are filled in for the row without tools as well. Its wanted body has no
    // "tools" key, which shows that with_tools decides and not whether the list is empty.
    parts.tools = d.tool_definitions(tools);
    parts.with_tools = c.with_tools;
    parts.conversation_id = "c1";
    parts.container = "box";
    EXPECT_EQ(dump_json(d.turn_body(std::move(parts))), c.want) << d.name();
  }
}

// The system text is split where cache_break starts. "Stable part.\nContext: now" with the break
// "Context:" gives "Stable part.\n", marked for the cache, and "Context: now", unmarked. The
// newline stays with the first piece and the break text opens the second, so no character is lost.
TEST(Dialects, CachedSystemTextIsCutBeforeTheTurnContext) {
  const auto e = engine(kDialectAnthropic, "https://api.anthropic.com");
  TurnBodyParts parts;
  parts.engine = &e;
  parts.system = "Stable part.\nContext: now";
  parts.cache_system = true;
  parts.cache_break = "Context:";
  auto body = dialect_of(e).turn_body(std::move(parts));
  EXPECT_EQ(dump_json(body["system"]),
            R"([{"type":"text","text":"Stable part.\n","cache_control":{"type":"ephemeral"}},{"type":"text","text":"Context: now"}])");
}

TEST(Dialects, ToolResultsAndTheirImages) {
  // The last field marks a failed result. Both results carry the same image, so the missing image
  // in the second wanted output can only come from that flag.
  const std::vector<ToolResultParts> results = {
      {"t1", R"({"ok":true})", {{"image/png", "QUJD"}}, false},
      {"t2", R"({"error":"no"})", {{"image/png", "QUJD"}}, true},
  };
  // Chat completions: one tool message per result, stored at once; images only when it worked.
  const Dialect& openai = dialect_of(kDialectOpenAi);
  // The caller owns this array and passes it to tool_result for each result, then hands it to
  // close_tool_results. That order lets one calling sequence serve both dialects, whichever of the
  // two steps yields the messages.
  OrderedJson pending = OrderedJson::array();
  auto first = openai.tool_result(results[0], pending);
  auto second = openai.tool_result(results[1], pending);
  ASSERT_TRUE(first && second);
  // The result's JSON is sent as text, so its quotes are escaped. The image turns the content into
  // a list of parts, with the media type and the base64 data joined in one data URL.
  EXPECT_EQ(dump_json(*first),
            R"({"role":"tool","tool_call_id":"t1","content":[{"type":"text","text":"{\"ok\":true}"},{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}]})");
  // With its image left out, the failed result's content falls back to a plain string instead of a
  // list with one part.
  EXPECT_EQ(dump_json(*second), R"({"role":"tool","tool_call_id":"t2","content":"{\"error\":\"no\"}"})");
  EXPECT_FALSE(openai.close_tool_results(std::move(pending)));

  // Messages: every result joins one user message after the last.
  const Dialect& anthropic = dialect_of(kDialectAnthropic);
  OrderedJson joined = OrderedJson::array();
  // An empty return means there is nothing to store yet: the result has gone into the joined
  // array, and the message comes from close_tool_results.
  EXPECT_FALSE(anthropic.tool_result(results[0], joined));
  EXPECT_FALSE(anthropic.tool_result(results[1], joined));
  auto message = anthropic.close_tool_results(std::move(joined));
  ASSERT_TRUE(message);
  // The parts keep the order in which the results were added, t1 before t2. The failed result
  // stays a list with one text part here, and is_error is written out for both outcomes.
  EXPECT_EQ(dump_json(*message),
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"{\"ok\":true}"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}}],"is_error":false},{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"{\"error\":\"no\"}"}],"is_error":true}]})");
  // Without results there is no message at all, so a turn does not gain a user message with empty
  // content.
  EXPECT_FALSE(anthropic.close_tool_results(OrderedJson::array()));
}

TEST(Dialects, ToolCallsOfAnAnswer) {
  const Dialect& openai = dialect_of(kDialectOpenAi);
  // The three calls cover the ways arguments can arrive as a string: valid JSON whose keys are not
  // in alphabetical order, text that does not parse, and an empty string.
  auto reply = OrderedJson::parse(
      R"({"choices":[{"message":{"role":"assistant","content":"Looking.","tool_calls":[
           {"id":"a","function":{"name":"f","arguments":"{\"q\":1,\"b\":{\"y\":2,\"x\":3},\"a\":4}"}},
           {"id":"b","function":{"name":"g","arguments":"{broken"}},
           {"id":"c","function":{"name":"h","arguments":""}}]},"finish_reason":"tool_calls"}]})");
  auto message = openai.answer_message(reply);
  ASSERT_TRUE(message);
  EXPECT_EQ(openai.message_text(*message), "Looking.");
  auto calls = openai.tool_calls(*message);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(dump_json(calls[0].arguments), R"({"q":1,"b":{"y":2,"x":3},"a":4})") << "the model's key order";
  // A call that cannot be parsed still counts among the three and carries its error, so the caller
  // can answer that call by its id instead of losing it.
  EXPECT_EQ(calls[1].argument_error, "Tool arguments are invalid JSON. No action was taken.");
  // Empty arguments read as null, not as an empty object, so code that uses them has to accept
  // null.
  EXPECT_TRUE(calls[2].arguments.is_null());
  // judge takes the whole reply, while message_text and tool_calls take the message that
  // answer_message pulled out of it.
  EXPECT_EQ(openai.judge(reply).kind, AnswerKind::kToolCalls);
  EXPECT_FALSE(openai.answer_message(OrderedJson::parse(R"({"choices":[]})")));

  const Dialect& anthropic = dialect_of(kDialectAnthropic);
  auto answer = OrderedJson::parse(
      R"({"content":[{"type":"text","text":"On "},{"type":"text","text":"it."},
           {"type":"tool_use","id":"u1","name":"f","input":{"q":2,"a":1}},{"type":"tool_use","id":"u2","name":"g"}],
          "stop_reason":"tool_use"})");
  auto said = anthropic.answer_message(answer);
  ASSERT_TRUE(said);
  // Text parts are joined here with nothing between them, "On " and "it." giving "On it.";
  // direct_reply and whole_reply_text put a newline between parts instead.
  EXPECT_EQ(anthropic.message_text(*said), "On it.");
  auto uses = anthropic.tool_calls(*said);
  ASSERT_EQ(uses.size(), 2u);
  EXPECT_EQ(dump_json(uses[0].arguments), R"({"q":2,"a":1})");
  // A tool_use part without an "input" still becomes a call, with null arguments, the same result
  // as the empty string gives in the other dialect.
  EXPECT_TRUE(uses[1].arguments.is_null());
  EXPECT_EQ(anthropic.judge(answer).kind, AnswerKind::kToolCalls);

  // A part whose type is not a text is no text and no call, and the rest is still read.
  auto odd = OrderedJson::parse(
      R"({"content":[{"type":5,"text":"x"},{"type":"text","text":"Fine."},{"type":["tool_use"],"id":"u3"}],"stop_reason":"end_turn"})");
  auto kept = anthropic.answer_message(odd);
  ASSERT_TRUE(kept);
  EXPECT_EQ(anthropic.message_text(*kept), "Fine.");
  EXPECT_TRUE(anthropic.tool_calls(*kept).empty());
  EXPECT_EQ(anthropic.judge(odd).text, "Fine.");
  auto streamed = dialect_of(kDialectAnthropic).streamed_answer();
  // The type is a number here, so the event matches no known kind; the assembled answer must stay
  // empty and the call must not throw.
  streamed->add(OrderedJson::parse(R"({"type":7})"));
  EXPECT_TRUE(streamed->empty());
}

TEST(Dialects, DirectRepliesGiveTheTextAndTheMessageToKeep) {
  // The visible text is trimmed but the message to keep is not: "  hi  " shows as "hi" and is
  // stored with its spaces. For messages, " a" and "b " join as " a\nb " and trim to "a\nb", while
  // the stored content keeps its tool_use part. A refusal uses its explanation if it has one,
  // otherwise a fixed sentence.
  struct Case {
    std::uint8_t dialect;
    std::string reply;
    std::string text;       // the visible text, or the failure's sentence
    std::string assistant;  // empty: the reading fails
  } cases[] = {
      {kDialectOpenAi, R"({"choices":[{"message":{"role":"assistant","content":"  hi  "}}]})", "hi",
       R"({"role":"assistant","content":"  hi  "})"},
      // A blank content keeps the text read from the message's other fields.
      {kDialectOpenAi, R"({"choices":[{"message":{"content":" ","reasoning":"r"}}]})", "r", R"({"role":"assistant","content":"r"})"},
      {kDialectOpenAi, R"({"choices":[]})", "Unexpected API response.", ""},
      {kDialectOpenAi, R"([1])", "Unexpected API response.", ""},
      {kDialectAnthropic, R"({"content":[{"type":"text","text":" a"},{"type":"tool_use"},{"type":"text","text":"b "}]})", "a\nb",
       R"({"role":"assistant","content":[{"type":"text","text":" a"},{"type":"tool_use"},{"type":"text","text":"b "}]})"},
      {kDialectAnthropic, R"({"stop_reason":"refusal","stop_details":{"explanation":"Not this."},"content":[]})", "Not this.", ""},
      {kDialectAnthropic, R"({"stop_reason":"refusal"})", "The model declined this one.", ""},
      {kDialectAnthropic, R"({"content":"text"})", "Unexpected API response.", ""},
  };
  for (const auto& c : cases) {
    const Dialect& d = dialect_of(c.dialect);
    auto read = d.direct_reply(OrderedJson::parse(c.reply));
    // An empty assistant marks a row that must fail, and its text is then the error message. The
    // loop moves on here because a failed reading has no value to look into.
    if (c.assistant.empty()) {
      ASSERT_FALSE(read.ok()) << c.reply;
      EXPECT_EQ(read.error().message, c.text) << c.reply;
      continue;
    }
    ASSERT_TRUE(read.ok()) << c.reply << ": " << read.error().message;
    EXPECT_EQ(read->text, c.text) << c.reply;
    EXPECT_EQ(dump_json(read->assistant), c.assistant) << c.reply;
  }
}

TEST(Dialects, DirectReplyBodiesKeepTheirKeyOrder) {
  const std::string system = "Stable.\nContext: now";
  // The system text goes to different places: chat completions puts it first in the messages with
  // the role "system", the messages dialect uses a top-level "system" key. The last two rows
  // differ only in cache_system.
  struct Case {
    std::uint8_t dialect;
    bool cache_system;
    std::string want;
  } cases[] = {
      {kDialectOpenAi, false,
       R"({"model":"model-x","max_tokens":4096,"messages":[{"role":"system","content":"Stable.\nContext: now"},{"role":"user","content":"hi"}]})"},
      // Unmarked, the messages provider takes the system text as a plain string.
      {kDialectAnthropic, false,
       R"({"model":"model-x","max_tokens":4096,"system":"Stable.\nContext: now","fallbacks":"default","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
      {kDialectAnthropic, true,
       R"({"model":"model-x","max_tokens":4096,"system":[{"type":"text","text":"Stable.\n","cache_control":{"type":"ephemeral"}},{"type":"text","text":"Context: now"}],"fallbacks":"default","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
  };
  for (const auto& c : cases) {
    const auto e = engine(c.dialect, "https://gw.example");
    const Dialect& d = dialect_of(e);
    DirectBodyParts parts;
    parts.engine = &e;
    // There is no output floor in these parts, so the 4096 asked for reaches the body unchanged,
    // unlike in the turn bodies.
    parts.max_tokens = 4096;
    parts.system = system;
    parts.messages.push_back(d.user_text("hi"));
    parts.cache_system = c.cache_system;
    // The break is set for all rows, yet only the row with cache_system on is cut. The break alone
    // must not change the system text.
    parts.cache_break = "Context:";
    EXPECT_EQ(dump_json(d.direct_body(std::move(parts))), c.want) << d.name();
  }
  EXPECT_EQ(dump_json(dialect_of(kDialectOpenAi).image_part({"image/png", "QUJD"})),
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}})");
  EXPECT_EQ(dump_json(dialect_of(kDialectAnthropic).image_part({"image/png", "QUJD"})),
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}})");
}

// Each dialect's stream events, read by both dialects: only the text delta of its own wire
// adds text; tool-call deltas, usage and stop reasons add none.
TEST(Dialects, StreamEventsAddOnlyTheirOwnTextDeltas) {
  // An empty delta is wanted as nullopt and not as an empty string, so a reader can take a present
  // value to mean that there is text to show.
  struct Case {
    std::uint8_t dialect;
    std::string what;
    std::string event;
    std::optional<std::string> text;  // what the event's own dialect reads
  } cases[] = {
      {kDialectOpenAi, "text delta", R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})", "Hel"},
      {kDialectOpenAi, "empty text delta", R"({"choices":[{"delta":{"content":""}}]})", std::nullopt},
      {kDialectOpenAi, "tool-call delta",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{\"q\""}}]}}]})",
       std::nullopt},
      {kDialectOpenAi, "stop reason", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", std::nullopt},
      {kDialectOpenAi, "usage", R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3}})", std::nullopt},
      {kDialectAnthropic, "text delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})", "Hel"},
      {kDialectAnthropic, "empty text delta", R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})",
       std::nullopt},
      {kDialectAnthropic, "tool-call delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\""}})",
       std::nullopt},
      {kDialectAnthropic, "stop reason and usage",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":3}})",
       std::nullopt},
      {kDialectAnthropic, "usage at the start",
       R"({"type":"message_start","message":{"content":[],"usage":{"input_tokens":9}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    const Dialect& own = dialect_of(c.dialect);
    const Dialect& other = dialect_of(c.dialect == kDialectOpenAi ? kDialectAnthropic : kDialectOpenAi);
    const auto event = OrderedJson::parse(c.event);
    EXPECT_EQ(own.stream_text(event), c.text) << own.name() << ": " << c.what;
    EXPECT_EQ(other.stream_text(event), std::nullopt) << other.name() << " read " << own.name() << "'s " << c.what;
    // The event is wrapped as a server-sent event, a "data: " line closed by a blank line, to
    // check that the frame parser gives the same reading as stream_text.
    auto parsed = parse_sse_event("data: " + c.event + "\n\n", own);
    // std::get throws if the parser returned another alternative, so a text event read as nothing
    // fails the test as well.
    if (c.text)
      EXPECT_EQ(std::get<SseDelta>(parsed).text, *c.text) << own.name() << ": " << c.what;
    else
      EXPECT_TRUE(std::holds_alternative<SseNothing>(parsed)) << own.name() << ": " << c.what;
  }
}

// The answer a stream assembles reads back, through its own dialect only, as a final answer.
TEST(Dialects, StreamedAnswersReadBackAsFinal) {
  struct Case {
    std::uint8_t dialect;
    std::string want;
  } cases[] = {
      {kDialectOpenAi, R"({"choices":[{"message":{"content":"Hello there"}}]})"},
      {kDialectAnthropic, R"({"content":[{"type":"text","text":"Hello there"}]})"},
  };
  for (const auto& c : cases) {
    const Dialect& own = dialect_of(c.dialect);
    const Dialect& other = dialect_of(c.dialect == kDialectOpenAi ? kDialectAnthropic : kDialectOpenAi);
    // The reply is built from the text alone, with no role and no stop reason, and judge must
    // still call it final.
    const OrderedJson reply = own.streamed_reply("Hello there");
    EXPECT_EQ(dump_json(reply), c.want) << own.name();
    const auto judged = own.judge(reply);
    EXPECT_EQ(judged.kind, AnswerKind::kFinal) << own.name();
    EXPECT_EQ(judged.text, "Hello there") << own.name();
    EXPECT_EQ(own.whole_reply_text(reply), "Hello there") << own.name();
    // A reply in the other wire's shape reads as an empty text, not as an error, so a caller
    // cannot tell it from an answer that has no text.
    EXPECT_EQ(other.whole_reply_text(reply), "") << other.name();
  }
  // A whole answer announces its parts' texts on their own lines, or a chat message's plain content.
  EXPECT_EQ(dialect_of(kDialectAnthropic)
                .whole_reply_text(OrderedJson::parse(R"({"content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}]})")),
            "a\nb");
  EXPECT_EQ(dialect_of(kDialectOpenAi)
                .whole_reply_text(OrderedJson::parse(R"({"choices":[{"message":{"content":[{"type":"text","text":"a"}]}}]})")),
            "");
}

TEST(Dialects, OnlyAnthropicsOwnEndpointHostsItsWebSearch) {
  // The address ends in a slash, so the check for the provider's own endpoint must not depend on
  // an exact match without one.
  auto own = engine(kDialectAnthropic, "https://api.anthropic.com/");
  own.model = "claude-opus-4-6";
  auto hosted = dialect_of(own).hosted_web_search(own);
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->dump(), R"({"type":"web_search_20260209","name":"web_search","max_uses":8})");
  // Only the model changes between the two calls, so the version of the search tool is chosen by
  // the model name.
  own.model = "claude-older";
  EXPECT_EQ((*dialect_of(own).hosted_web_search(own))["type"], "web_search_20250305");
  // The last two checks each break one condition: the right dialect at another address, then the
  // right address with the other dialect. Neither may offer the hosted search.
  EXPECT_FALSE(dialect_of(kDialectAnthropic).hosted_web_search(engine(kDialectAnthropic, "https://gw.example")));
  EXPECT_FALSE(dialect_of(kDialectOpenAi).hosted_web_search(engine(kDialectOpenAi, "https://api.anthropic.com")));
}

// The text a turn may rewrite is the one plain text of an answer without calls or citations;
// the hosted search's parts are the whole content of a messages answer; a chat-completions
// message drops a text its call says again, where a messages answer keeps its parts whole.
TEST(Dialects, TheTextAReplyMayRewriteAndTheHostedSearchParts) {
  // The edges lie close together: an empty or null tool_calls counts as no calls, but a
  // "citations" key blocks the rewrite even when its list is empty. A thinking part beside a
  // single text is allowed, a second text part is not. A messages answer whose content is a plain
  // string, or a message that is no object, gives null.
  struct Case {
    std::uint8_t dialect;
    std::string message;
    std::optional<std::string> rewritable;
  } cases[] = {
      {kDialectOpenAi, R"({"role":"assistant","content":"Hi."})", "Hi."},
      {kDialectOpenAi, R"({"role":"assistant","content":"Hi.","tool_calls":[]})", "Hi."},
      {kDialectOpenAi, R"({"role":"assistant","content":"Hi.","tool_calls":null})", "Hi."},
      {kDialectOpenAi, R"({"role":"assistant","content":"Hi.","tool_calls":[{"id":"c"}]})", std::nullopt},
      {kDialectOpenAi, R"({"role":"assistant","content":"  "})", std::nullopt},
      {kDialectOpenAi, R"({"role":"assistant"})", std::nullopt},
      {kDialectAnthropic, R"({"role":"assistant","content":[{"type":"text","text":"Hi."}]})", "Hi."},
      {kDialectAnthropic, R"({"role":"assistant","content":[{"type":"text","text":"Hi.","citations":[]}]})", std::nullopt},
      {kDialectAnthropic, R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})",
       std::nullopt},
      {kDialectAnthropic, R"({"role":"assistant","content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"Hi."}]})",
       "Hi."},
      {kDialectAnthropic, R"({"role":"assistant","content":[{"type":"text","text":"Hi."},{"type":"tool_use","id":"t"}]})",
       std::nullopt},
      {kDialectAnthropic, R"({"role":"assistant","content":[{"type":"tool_use","id":"t"}]})", std::nullopt},
      {kDialectAnthropic, R"({"role":"assistant","content":"Hi."})", std::nullopt},
      {kDialectAnthropic, R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    OrderedJson message = OrderedJson::parse(c.message);
    // The result points into message, so message has to be a mutable local that stays alive while
    // the pointer is used.
    OrderedJson* text = dialect_of(c.dialect).plain_reply_text(message);
    ASSERT_EQ(text != nullptr, c.rewritable.has_value());
    if (!text) continue;
    EXPECT_EQ(text->get<std::string>(), *c.rewritable);
    *text = "Rewritten.";
    // Finding the new words in the dumped message proves that the pointer led to the message's own
    // text and not to a copy.
    EXPECT_NE(dump_json(message).find("Rewritten."), std::string::npos);
  }

  const Dialect& openai = dialect_of(kDialectOpenAi);
  const Dialect& anthropic = dialect_of(kDialectAnthropic);
  const auto searched = OrderedJson::parse(R"({"content":[{"type":"server_tool_use","id":"s1"}]})");
  ASSERT_NE(anthropic.hosted_search_content(searched), nullptr);
  // The content comes back whole, with its server_tool_use part; the null results below cover
  // content that is no list and the dialect without a hosted search.
  EXPECT_EQ(*anthropic.hosted_search_content(searched), searched["content"]);
  EXPECT_EQ(anthropic.hosted_search_content(OrderedJson::parse(R"({"content":"x"})")), nullptr);
  EXPECT_EQ(openai.hosted_search_content(searched), nullptr);

  auto said = OrderedJson::parse(R"({"role":"assistant","content":"On it.","tool_calls":[{"id":"c"}]})");
  // The message is changed in place. Its text goes, so the content reads as null afterwards.
  openai.drop_said_text(said);
  EXPECT_TRUE(said["content"].is_null());
  auto parts = OrderedJson::parse(R"({"role":"assistant","content":[{"type":"text","text":"On it."}]})");
  anthropic.drop_said_text(parts);
  EXPECT_EQ(parts["content"][0]["text"], "On it.");
}

}  // namespace
}  // namespace qv::providers
