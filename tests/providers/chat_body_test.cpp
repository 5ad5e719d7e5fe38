// Request bodies, reply readers, reply errors and the retry policy.

#include <gtest/gtest.h>

#include "app/providers/chat.h"
#include "app/providers/dialect.h"
#include "app/providers/request_view.h"
#include "app/providers/state.h"

namespace qv::providers {
namespace {

using namespace std::chrono_literals;

// Builds the engine a table row needs from the four values the cases vary; the name, id and
// provider strings are fixed fillers. In these tests dialect 1 goes with the chat-completions rows
// and 0 with the Anthropic ones. Leaving out the last argument gives an engine with no reasoning
// choice at all, which the o3, luna and stealth rows rely on.
ResolvedEngine engine(std::uint8_t dialect, std::string base, std::string model,
                      std::optional<ReasoningChoice> r = std::nullopt) {
  // The values are matched to fields by position, so a field added to or moved within
  // ResolvedEngine has to be mirrored here.
  return ResolvedEngine{"P", "p", std::move(base), "provider-p", std::move(model), std::move(r), dialect};
}

// Makes the smallest body that apply_reasoning_config can change. OrderedJson keeps insertion
// order, so model and max_tokens come first in each expected string and the reasoning fields
// follow.
OrderedJson body_with_max(int max) {
  OrderedJson b;
  // The body's model is a plain "m" in every row, so the rules that depend on a model name, such
  // as those for o3, must take it from the engine and not from the body.
  b["model"] = "m";
  b["max_tokens"] = max;
  return b;
}

// Pins the limit arithmetic as well as the field names. With a thinking budget the limit comes out
// as the budget plus 4096: 3000 gives 7096, 2048 gives 6144 and 1024 gives 5120. A budget of 0 on
// the chat-completions dialect falls back to the effort field, and the openrouter row sends its
// effort although a budget of 500 is set.
TEST(ReasoningConfig, BodiesPerDialectAndMode) {
  // The rows without a reasoning choice show defaults picked by model name. O3-mini, capitals
  // included, has 4096 raised to 8192 and gets effort "low", while a limit of 10000 is already
  // above that floor and stays. The same o3 name under dialect 0 leaves the body untouched, so the
  // rule needs both the model and the dialect.
  struct Case {
    const char* name;
    ResolvedEngine e;
    // The max_tokens the body starts with, before the reasoning step raises it or leaves it.
    int max;
    // The whole dumped body. It is compared as text, so a field in another position fails the row
    // even when the values agree.
    const char* want;
  } cases[] = {
      {"openai effort", engine(1, "https://api.openai.com/v1", "gpt-5.5", ReasoningChoice{"high", std::nullopt, ThinkingMode::effort}), 100,
       R"({"model":"m","max_tokens":100,"reasoning_effort":"high"})"},
      {"openai budget", engine(1, "https://x/v1", "g", ReasoningChoice{"high", 3000u, ThinkingMode::budget}), 100,
       R"({"model":"m","max_tokens":7096,"reasoning":{"max_tokens":3000}})"},
      {"openai zero budget", engine(1, "https://x/v1", "g", ReasoningChoice{"low", 0u, ThinkingMode::budget}), 100,
       R"({"model":"m","max_tokens":100,"reasoning_effort":"low"})"},
      {"openrouter", engine(1, "https://openrouter.ai/api/v1", "a/b", ReasoningChoice{"medium", 500u, ThinkingMode::budget}), 100,
       R"({"model":"m","max_tokens":100,"reasoning":{"effort":"medium"}})"},
      {"anthropic effort", engine(0, "https://api.anthropic.com", "c", ReasoningChoice{"high", std::nullopt, ThinkingMode::effort}), 100,
       R"({"model":"m","max_tokens":100})"},
      {"anthropic budget default", engine(0, "https://api.anthropic.com", "c", ReasoningChoice{"high", std::nullopt, ThinkingMode::budget}),
       4096, R"({"model":"m","max_tokens":6144,"thinking":{"type":"enabled","budget_tokens":2048}})"},
      {"anthropic budget effort", engine(0, "https://api.anthropic.com", "c", ReasoningChoice{"low", 1024u, ThinkingMode::anthropic_budget_effort}), 100,
       R"({"model":"m","max_tokens":5120,"thinking":{"type":"enabled","budget_tokens":1024},"output_config":{"effort":"low"}})"},
      {"anthropic adaptive", engine(0, "https://api.anthropic.com", "c", ReasoningChoice{"max", std::nullopt, ThinkingMode::anthropic_adaptive}), 100,
       R"({"model":"m","max_tokens":100,"thinking":{"type":"adaptive"},"output_config":{"effort":"max"}})"},
      {"o3 without reasoning", engine(1, "https://x/v1", "O3-mini"), 4096,
       R"({"model":"m","max_tokens":8192,"reasoning_effort":"low"})"},
      {"o3 large limit", engine(1, "https://x/v1", "o3"), 10000,
       R"({"model":"m","max_tokens":10000,"reasoning_effort":"low"})"},
      {"o3 keeps its effort", engine(1, "https://x/v1", "o3", ReasoningChoice{"high", std::nullopt, ThinkingMode::effort}), 9000,
       R"({"model":"m","max_tokens":9000,"reasoning_effort":"high"})"},
      {"luna", engine(1, "https://x/v1", "x-luna-2"), 100, R"({"model":"m","max_tokens":8192,"reasoning_effort":"low"})"},
      {"o3 on anthropic", engine(0, "https://x", "o3"), 100, R"({"model":"m","max_tokens":100})"},
      {"stealth", engine(1, "https://openrouter.ai/api/v1", "stealth/space-bunny-alpha-2"), 100,
       R"({"model":"m","max_tokens":16384,"reasoning":{"effort":"low"}})"},
  };
  // The loop takes a fresh body for each row because apply_reasoning_config edits its argument in
  // place; a shared one would carry fields from one row into the next.
  for (auto& c : cases) {
    auto b = body_with_max(c.max);
    apply_reasoning_config(c.e, b);
    EXPECT_EQ(dump_json(b), c.want) << c.name;
  }
}

// The first argument selects the reply shape: true reads choices with their message and
// finish_reason, false reads a top-level content list and stop_reason.
TEST(ReplyReaders, TextTruncationAndBudget) {
  // The content is only blanks, so it counts as missing and the reader moves on to
  // reasoning_content, which comes back trimmed: " thought " becomes "thought". A finish_reason of
  // "length" marks the reply as cut off.
  auto r = OrderedJson::parse(R"({"choices":[{"message":{"content":"  ","reasoning_content":" thought "},"finish_reason":"length"}]})");
  EXPECT_EQ(first_choice_message(true, r), "thought");
  EXPECT_TRUE(reply_truncated(true, r));
  // A reply without choices gives an empty string and does not throw.
  EXPECT_EQ(first_choice_message(true, OrderedJson::parse("{}")), "");
  // Here the fallback text sits one level down, in the summary of a reasoning object, and is
  // trimmed in the same way.
  auto reasoning = OrderedJson::parse(R"({"content":"","reasoning":{"summary":" s "}})");
  EXPECT_EQ(extract_reply_text(reasoning), "s");
  // A content list is not text to this reader, so the result is empty even though the part holds
  // "a". Joining parts is left to first_choice_message with false, as the next reply shows.
  auto parts = OrderedJson::parse(R"({"content":[{"type":"text","text":"a"}]})");
  EXPECT_EQ(extract_reply_text(parts), "");
  // The tool_use part between the two texts is skipped and adds no blank line, so the result is
  // "one\ntwo" with a single line break.
  auto a = OrderedJson::parse(
      R"({"content":[{"type":"text","text":"one"},{"type":"tool_use"},{"type":"text","text":"two"}],"stop_reason":"max_tokens"})");
  EXPECT_EQ(first_choice_message(false, a), "one\ntwo");
  EXPECT_TRUE(reply_truncated(false, a));
  // The same reply read with the other shape has no finish_reason, and its stop_reason is not
  // consulted, so it does not count as truncated.
  EXPECT_FALSE(reply_truncated(true, a));
  EXPECT_EQ(budget_spent_thinking_error(false), "No response text.");
}

// Covers errors that arrive inside a parsed reply. An error may sit at the top level, inside a
// choice, or only in a finish_reason of "error".
TEST(ReplyErrors, ErrorInsideReplies) {
  struct Case {
    const char* reply;
    // Empty optional means the reply carries no error, which differs from an empty message. A null
    // error member and a reply that is not an object both give that. A blank error text is still
    // an error and gets the generic sentence, while a usable message is passed on untrimmed, as "
    // busy " shows.
    std::optional<std::string> want;
  } cases[] = {
      {R"({"choices":[{"finish_reason":"error"}]})",
       "The model failed while generating a response. Try again or choose another model."},
      {R"({"error":"  "})", "The model failed while generating a response. Try again or choose another model."},
      {R"({"error":{"message":" busy "}})", " busy "},
      {R"({"error":null,"choices":[{"message":{"content":"ok"}}]})", std::nullopt},
      {R"({"choices":[{"error":{"message":"deep"}}]})", "deep"},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_error_text(OrderedJson::parse(c.reply)), c.want) << c.reply;

  // The suffix is made only from a plain number of seconds. Blanks around it are dropped and a
  // whole value loses its fraction, so "2.0" prints as 2s. The date form of the header gives no
  // suffix. BusyDelays below reads a hint in this same wording back out of an error text.
  EXPECT_EQ(retry_after_suffix(std::string("30")), " (retry after 30s)");
  EXPECT_EQ(retry_after_suffix(std::string(" 2.5 ")), " (retry after 2.5s)");
  EXPECT_EQ(retry_after_suffix(std::string("2.0")), " (retry after 2s)");
  EXPECT_EQ(retry_after_suffix(std::string("Wed, 21 Oct 2015 07:28:00 GMT")), "");
  EXPECT_EQ(retry_after_suffix(std::nullopt), "");
  // The keys are out of alphabetical order on purpose: the names must come back in the order of
  // the reply, which a sorting container would lose.
  auto obj = OrderedJson::parse(R"({"zeta":1,"alpha":2,"mid":3})");
  EXPECT_EQ(reply_field_names(&obj), "zeta, alpha, mid");
  // A value that is not an object has no field names, so the answer is an empty optional and not
  // an empty string.
  auto arr = OrderedJson::parse("[]");
  EXPECT_EQ(reply_field_names(&arr), std::nullopt);
}

// The decision is made from the error text alone. The same 429 status is busy when the text says
// to slow down, but not when it speaks of a quota, since waiting a few seconds does not restore
// one.
TEST(RetryPolicy, BusyAndGenerationErrors) {
  EXPECT_TRUE(is_busy_error("OpenAI 429 Too Many Requests: slow down"));
  EXPECT_FALSE(is_busy_error("OpenAI 429 Too Many Requests: You exceeded your current quota"));
  EXPECT_FALSE(is_busy_error("OpenAI 429 Too Many Requests: insufficient_quota"));
  EXPECT_TRUE(is_busy_error("Anthropic 529 Site Overloaded: Overloaded"));
  EXPECT_TRUE(is_busy_error("model is Throttled"));
  EXPECT_FALSE(is_busy_error("OpenAI 400 Bad Request: bad"));
  // A network error may be retried on a plain base URL, whereas the injected JSON error in the
  // next two lines is retryable only with the openrouter.ai base. That is why the function takes
  // the URL besides the text.
  EXPECT_TRUE(is_retryable_generation_error("https://x", "Network error: error sending request"));
  EXPECT_FALSE(is_retryable_generation_error("https://x", "JSON error injected into SSE stream"));
  EXPECT_TRUE(is_retryable_generation_error("https://openrouter.ai/api/v1", "JSON error injected into SSE stream"));
}

// A delay comes either from a hint in the error text or from a doubling wait of 5, 10 and 20
// seconds. A hint is capped at 60 s, so "2 minutes" gives 60 s and not 120. A number without a
// known unit counts as seconds: "7 months" gives 7 s, because the leading "m" must not be taken
// for minutes.
TEST(RetryPolicy, BusyDelays) {
  constexpr std::uint64_t kNoJitter = 5'000'000'000ull;  // sub-second part 0
  struct Case {
    std::string error;
    // Counts from zero, so attempt 2 is the third wait. In the unhinted rows attempt 3 gives no
    // delay.
    unsigned attempt;
    // Empty means do not retry, either because the attempts are used up or because the error is
    // not a busy one. A zero delay would instead mean retry at once.
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"P 429 Too Many Requests: x (retry after 2.5s)", 0, 2500ms},
      {"rate limit, retry after 1500 ms", 1, 1500ms},
      {"overloaded, try again in 2 minutes", 0, 60s},
      {"overloaded, try again in 7 months", 0, 7s},
      {"overloaded, Retry-After: 3", 2, 3s},
      // White space around the number is any white space, a no-break space too.
      {"overloaded, retry after\u00a04\u00a0ms", 0, 4ms},
      {"overloaded, try again in\u20035\u3000minutes", 0, 60s},
      {"overloaded", 0, 5s},
      {"overloaded", 1, 10s},
      {"overloaded", 2, 20s},
      {"overloaded", 3, std::nullopt},
      {"bad request", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(busy_retry_delay(c.error, c.attempt, kNoJitter), c.want) << c.error;
  // Unhinted waits get up to half their length again as jitter; hinted ones none.
  EXPECT_EQ(busy_retry_delay("overloaded", 2, 900), std::chrono::nanoseconds(29'000'000'000));
  // The clock is read in steps of 100 ns, so the third wait gets at most 9 s of jitter.
  EXPECT_EQ(busy_retry_delay("overloaded", 2, 999), std::chrono::nanoseconds(29'000'000'000));
  // The whole second is ignored and the remaining 150 ns count as one step of 100. For this 20 s
  // wait a step is worth 1 s, so the result is 21 s, just as nine steps gave 29 s above.
  EXPECT_EQ(busy_retry_delay("overloaded", 2, 1'000'000'150), std::chrono::nanoseconds(21'000'000'000));
  // The clock value 900 would add 9 s to an unhinted wait, yet the hint is returned exactly. The
  // missing unit makes it seconds.
  EXPECT_EQ(busy_retry_delay("overloaded retry after 2", 2, 900), 2s);
}

// A body written from its messages' kept texts is its own dump, byte for byte; a given text
// is what goes in its element's place, and a body that does not line up is dumped whole.
TEST(WrittenBody, KeptMessageTextsWriteTheBodysOwnDump) {
  // The content holds an accented letter, quotes and a line break, so the kept text has characters
  // that a dump must escape or encode consistently.
  const OrderedJson a = OrderedJson::parse(R"({"role":"user","content":"h\u00e9 \"quoted\" \n line"})");
  const OrderedJson b = OrderedJson::parse(R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1"}]})");
  // The cases hold pointers to these two strings, so they must outlive the table and stay
  // unchanged while it runs.
  const std::string a_text = a.dump(), b_text = b.dump();
  // Members stand both before and after messages, so the writer has to resume the normal dump
  // after the spliced list and put the commas right on both sides.
  auto body_of = [](OrderedJson messages) {
    OrderedJson body = OrderedJson::object();
    body["model"] = "m";
    body["max_tokens"] = 64;
    body["tools"] = OrderedJson::array({OrderedJson{{"type", "function"}}});
    body["messages"] = std::move(messages);
    body["temperature"] = 0.5;
    return body;
  };
  struct Case {
    const char* name;
    OrderedJson body;
    // One entry per message, in the same order. The pointers are borrowed, and a null one means
    // that this element has no kept text and is dumped from the body.
    std::vector<const std::string*> texts;
  } cases[] = {
      {"every text kept", body_of(OrderedJson::array({a, b})), {&a_text, &b_text}},
      {"one made for the round", body_of(OrderedJson::array({a, b})), {&a_text, nullptr}},
      {"none kept", body_of(OrderedJson::array({a, b})), {nullptr, nullptr}},
      {"no messages", body_of(OrderedJson::array()), {}},
      {"more texts than messages", body_of(OrderedJson::array({a})), {&a_text, &b_text}},
      {"messages not a list", body_of("none"), {&a_text}},
      {"no messages member", OrderedJson{{"model", "m"}}, {}},
      {"a message with invalid UTF-8", body_of(OrderedJson::array({OrderedJson{{"content", std::string("\xff")}}})),
       {nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text is dump_json of the same body, so the invalid UTF-8 row requires the
    // written body to treat the bad byte just as dump_json does.
    EXPECT_EQ(write_body_text(c.body, c.texts), dump_json(c.body));
    // The length a caller expects only sizes the room: too short or too long, the text is the same.
    for (std::size_t hint : {std::size_t{1}, std::size_t{1} << 20})
      EXPECT_EQ(write_body_text(c.body, c.texts, nullptr, hint), dump_json(c.body)) << hint;
  }
  // The kept text is taken as it is, not written again.
  const std::string spaced = R"({"role": "user", "content": "hi"})";
  // The extra blanks after the colons and commas are what make copying visible: a writer that
  // dumped the element again would lose them, and the rows above could not tell the difference.
  EXPECT_EQ(write_body_text(body_of(OrderedJson::array({a})), {&spaced}),
            R"({"model":"m","max_tokens":64,"tools":[{"type":"function"}],"messages":[{"role": "user", "content": "hi"}],"temperature":0.5})");
}

// A null "tools" given a text is written as that text, whether or not the messages line up;
// without a text, or when "tools" is not null, the body is its own dump.
TEST(WrittenBody, AToolsStandInIsWrittenAsItsText) {
  const OrderedJson tools = OrderedJson::parse(R"([{"type":"function","function":{"name":"echo","parameters":{}}}])");
  const std::string tools_text = tools.dump();
  const OrderedJson a = OrderedJson::parse(R"({"role":"user","content":"hi"})");
  const std::string a_text = a.dump();
  auto body_of = [](OrderedJson tools, OrderedJson messages) {
    OrderedJson body = OrderedJson::object();
    body["model"] = "m";
    body["tools"] = std::move(tools);
    body["messages"] = std::move(messages);
    return body;
  };
  struct Case {
    const char* name;
    OrderedJson body;
    std::vector<const std::string*> texts;
    const std::string* tools;
    OrderedJson want;  // dumped
  } cases[] = {
      {"stand-in with its text", body_of(nullptr, OrderedJson::array({a})), {&a_text}, &tools_text,
       body_of(tools, OrderedJson::array({a}))},
      {"messages that do not line up", body_of(nullptr, OrderedJson::array({a})), {}, &tools_text,
       body_of(tools, OrderedJson::array({a}))},
      {"tools given in full", body_of(tools, OrderedJson::array({a})), {&a_text}, &tools_text,
       body_of(tools, OrderedJson::array({a}))},
      {"no text for the stand-in", body_of(nullptr, OrderedJson::array({a})), {&a_text}, nullptr,
       body_of(nullptr, OrderedJson::array({a}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_body_text(c.body, c.texts, c.tools), dump_json(c.want));
  }
}

// A list equal to a kept one gets the kept form; a changed list, another dialect, or numbers
// of another kind get a form of their own, never a stale one.
TEST(RequestToolForms, GivesTheKeptFormOnlyForTheSameList) {
  const Dialect& chat = dialect_of(kDialectOpenAi);
  const Dialect& messages = dialect_of(kDialectAnthropic);
  // Takes minimum as JSON and not as an int, so that a row can pass 1 or 1.0. The two are equal as
  // numbers but dump differently, and a lookup by numeric value alone would hand back the wrong
  // text.
  auto list = [](std::string description, OrderedJson minimum) {
    OrderedJson schema = OrderedJson::object();
    schema["type"] = "object";
    schema["minimum"] = std::move(minimum);
    return OrderedJson::array({OrderedJson{{"name", "echo"}, {"description", description}, {"input_schema", schema}},
                               OrderedJson{{"name", "other"}, {"input_schema", OrderedJson::object()}}});
  };
  // One object serves all rows, so their order matters: each lookup sees the forms made by the
  // rows before it. Row 3 finds the form of row 0 after a changed list came in between, so more
  // than the latest form has to be kept.
  RequestToolForms forms;
  struct Case {
    const char* name;
    const Dialect* dialect;
    OrderedJson tools;
    int same_as;  // the earlier case whose kept form this one gets; -1: its own
  };
  const Case cases[] = {
      {"first", &chat, list("one", 1), -1},
      {"the same list again", &chat, list("one", 1), 0},
      {"a changed description", &chat, list("two", 1), -1},
      {"the first list after the change", &chat, list("one", 1), 0},
      {"another dialect", &messages, list("one", 1), -1},
      {"a float for an integer", &chat, list("one", 1.0), -1},
      {"the changed list again", &chat, list("two", 1), 2},
  };
  // Holding each result keeps it alive to the end of the test. Without that, a new form could be
  // given the address of a freed one and the pointer comparisons below would mislead.
  std::vector<std::shared_ptr<const RequestTools>> got;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row wraps its own copy of the list, so a match has to be found by comparing contents
    // and not by shared storage.
    auto form = forms.form(*c.dialect, SharedJsonList::of_array(c.tools));
    ASSERT_NE(form, nullptr);
    // Worked out straight from the dialect, without the kept forms, so a stale form shows up as a
    // difference in content as well as in identity.
    const OrderedJson want = c.dialect->tool_definitions(c.tools);
    EXPECT_EQ(dump_json(form->json), dump_json(want));
    EXPECT_EQ(form->text, dump_json(want));
    EXPECT_EQ(form->text_len, form->text.size());
    if (c.same_as >= 0) {
      // Comparing shared pointers checks that it is the very same object. An equal form built
      // again would pass the text checks but fail here.
      EXPECT_EQ(form, got[c.same_as]);
    } else {
      for (const auto& earlier : got) EXPECT_NE(form, earlier);
    }
    got.push_back(form);
  }
}

// A list that holds the kept definitions themselves gets the kept form, and so does one of
// equal copies; a list where one shared definition gave way to a changed one gets a form of
// its own, written from the changed definition.
TEST(RequestToolForms, SharedDefinitionsKeepTheFormUntilOneDiffers) {
  // Identity of the definitions can confirm a match but must not be required for one: lists of the
  // same handles and lists of newly built equal copies both lead to the same form.
  const Dialect& chat = dialect_of(kDialectOpenAi);
  auto tool = [](std::string name, std::string description) {
    return OrderedJson{{"name", std::move(name)}, {"description", std::move(description)},
                       {"input_schema", OrderedJson{{"type", "object"}}}};
  };
  const SharedJson echo = tool("echo", "one");
  const SharedJson other = tool("other", "two");
  const SharedJson changed = tool("echo", "changed");
  auto list = [](std::vector<SharedJson> items) { return SharedJsonList(std::move(items)); };
  RequestToolForms forms;
  // Made before the table runs; each row's result is compared with this pointer.
  const auto kept = forms.form(chat, list({echo, other}));
  struct Case {
    const char* name;
    SharedJsonList tools;
    // Whether the row must get that first form. Order and length count too, so the same two
    // definitions swapped, or one of them left out, give false.
    bool kept;
  };
  const Case cases[] = {
      {"the same shared definitions", list({echo, other}), true},
      {"one definition changed", list({changed, other}), false},
      {"equal copies of the shared definitions", list({tool("echo", "one"), tool("other", "two")}), true},
      {"the shared definitions after the copies", list({echo, other}), true},
      {"the changed one beside a copy", list({changed, tool("other", "two")}), false},
      {"the same definitions in another order", list({other, echo}), false},
      {"one left out", list({echo}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto form = forms.form(chat, c.tools);
    ASSERT_NE(form, nullptr);
    // One comparison covers both directions: a form wrongly reused fails as surely as one wrongly
    // rebuilt.
    EXPECT_EQ(form == kept, c.kept);
    EXPECT_EQ(form->text, dump_json(chat.tool_definitions(c.tools.to_json())));
  }
  // The word "changed" occurs only in the description of the replaced definition, so finding it
  // shows that the text was written from that definition and not from the first echo.
  EXPECT_NE(forms.form(chat, list({changed, other}))->text.find("changed"), std::string::npos);
}

// Unpaired tool entries go in both dialects; a list with nothing to drop stays as it was and
// says it did not change, and an empty tool call list is a change even with nothing dropped.
TEST(RepairPairs, DropsUnpairedEntriesAndSaysWhetherTheListChanged) {
  auto list = [](const char* text) {
    std::vector<OrderedJson> out;
    for (auto& m : OrderedJson::parse(text)) out.push_back(m);
    return out;
  };
  // Pairing goes by position as well as by id. When call_0 is used twice and each use is answered,
  // both pairs stay; if only the later use of "c" has a result, the earlier call goes. A result
  // ahead of its call answers nothing, so both are dropped. An id named twice within one message
  // is satisfied by a single result.
  struct Case {
    const char* name;
    const char* in;
    const char* want;
    // Counts dropped calls and results, not messages. A message emptied by losing its only part
    // disappears without adding to the count, while the numeric id row gives 2: the call with id 7
    // and the result naming "7".
    std::size_t removed;
    bool changed;
  } cases[] = {
      {"paired chat-completions calls",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"a"}]},{"role":"tool","tool_call_id":"a","content":"r"}])",
       R"([{"role":"assistant","content":null,"tool_calls":[{"id":"a"}]},{"role":"tool","tool_call_id":"a","content":"r"}])",
       0, false},
      {"paired parts",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"u"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"u"}]}])",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"u"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"u"}]}])",
       0, false},
      {"a call without its result",
       R"([{"role":"assistant","content":"x","tool_calls":[{"id":"a"},{"id":"b"}]},{"role":"tool","tool_call_id":"a","content":"r"}])",
       R"([{"role":"assistant","content":"x","tool_calls":[{"id":"a"}]},{"role":"tool","tool_call_id":"a","content":"r"}])",
       1, true},
      {"a result without its call and a repeated one",
       R"([{"role":"assistant","tool_calls":[{"id":"a"}]},{"role":"tool","tool_call_id":"a"},{"role":"tool","tool_call_id":"a"},{"role":"tool","tool_call_id":"z"}])",
       R"([{"role":"assistant","tool_calls":[{"id":"a"}]},{"role":"tool","tool_call_id":"a"}])", 2, true},
      {"an empty call list",
       R"([{"role":"user","content":"hi"},{"role":"assistant","content":"hello","tool_calls":[]}])",
       R"([{"role":"user","content":"hi"},{"role":"assistant","content":"hello"}])", 0, true},
      {"a part left alone empties its message",
       R"([{"role":"user","content":"q"},{"role":"user","content":[{"type":"tool_result","tool_use_id":"gone"}]}])",
       R"([{"role":"user","content":"q"}])", 1, true},
      {"plain messages", R"([{"role":"system","content":"s"},{"role":"user","content":"u"}])",
       R"([{"role":"system","content":"s"},{"role":"user","content":"u"}])", 0, false},
      {"many pairs answered out of order, one call named twice",
       R"([{"role":"assistant","tool_calls":[{"id":"c3"},{"id":"c1"},{"id":"c2"},{"id":"c1"}]},{"role":"tool","tool_call_id":"c2"},{"role":"tool","tool_call_id":"c1"},{"role":"tool","tool_call_id":"c3"}])",
       R"([{"role":"assistant","tool_calls":[{"id":"c3"},{"id":"c1"},{"id":"c2"},{"id":"c1"}]},{"role":"tool","tool_call_id":"c2"},{"role":"tool","tool_call_id":"c1"},{"role":"tool","tool_call_id":"c3"}])",
       0, false},
      {"the second tool message of a call far from the first",
       R"([{"role":"assistant","tool_calls":[{"id":"a"},{"id":"b"}]},{"role":"tool","tool_call_id":"a"},{"role":"tool","tool_call_id":"b"},{"role":"user","content":"u"},{"role":"tool","tool_call_id":"a"}])",
       R"([{"role":"assistant","tool_calls":[{"id":"a"},{"id":"b"}]},{"role":"tool","tool_call_id":"a"},{"role":"tool","tool_call_id":"b"},{"role":"user","content":"u"}])",
       1, true},
      {"a tool message with an empty id",
       R"([{"role":"user","content":"q"},{"role":"tool","tool_call_id":""}])", R"([{"role":"user","content":"q"}])", 1,
       true},
      {"a call id that is not text",
       R"([{"role":"assistant","content":"x","tool_calls":[{"id":7}]},{"role":"tool","tool_call_id":"7"}])",
       R"([{"role":"assistant","content":"x"}])", 2, true},
      {"an id a later reply numbers again, each call answered",
       R"([{"role":"assistant","tool_calls":[{"id":"call_0"}]},{"role":"tool","tool_call_id":"call_0","content":"1"},{"role":"user","content":"u"},{"role":"assistant","tool_calls":[{"id":"call_0"}]},{"role":"tool","tool_call_id":"call_0","content":"2"}])",
       R"([{"role":"assistant","tool_calls":[{"id":"call_0"}]},{"role":"tool","tool_call_id":"call_0","content":"1"},{"role":"user","content":"u"},{"role":"assistant","tool_calls":[{"id":"call_0"}]},{"role":"tool","tool_call_id":"call_0","content":"2"}])",
       0, false},
      {"an id numbered again whose later result was lost",
       R"([{"role":"assistant","tool_calls":[{"id":"call_0"}]},{"role":"tool","tool_call_id":"call_0","content":"1"},{"role":"assistant","content":"x","tool_calls":[{"id":"call_0"}]}])",
       R"([{"role":"assistant","tool_calls":[{"id":"call_0"}]},{"role":"tool","tool_call_id":"call_0","content":"1"},{"role":"assistant","content":"x"}])",
       1, true},
      {"an id numbered again whose earlier result was lost",
       R"([{"role":"assistant","content":"x","tool_calls":[{"id":"c"}]},{"role":"assistant","tool_calls":[{"id":"c"}]},{"role":"tool","tool_call_id":"c","content":"2"}])",
       R"([{"role":"assistant","content":"x"},{"role":"assistant","tool_calls":[{"id":"c"}]},{"role":"tool","tool_call_id":"c","content":"2"}])",
       1, true},
      {"parts with an id numbered again",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"t"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]},{"role":"assistant","content":[{"type":"text","text":"x"},{"type":"tool_use","id":"t"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"},{"type":"tool_result","tool_use_id":"t"}]}])",
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"t"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]},{"role":"assistant","content":[{"type":"text","text":"x"},{"type":"tool_use","id":"t"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]}])",
       1, true},
      {"a result before its call",
       R"([{"role":"user","content":"q"},{"role":"tool","tool_call_id":"a"},{"role":"assistant","content":"x","tool_calls":[{"id":"a"}]}])",
       R"([{"role":"user","content":"q"},{"role":"assistant","content":"x"}])", 2, true},
      {"a result part answers a call of the other form",
       R"([{"role":"assistant","tool_calls":[{"id":"m"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"m"}]}])",
       R"([{"role":"assistant","tool_calls":[{"id":"m"}]},{"role":"user","content":[{"type":"tool_result","tool_use_id":"m"}]}])",
       0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto messages = list(c.in);
    // Starts as the opposite of what is expected, so the function has to write the flag in both
    // outcomes; leaving it alone when nothing changed would fail the row.
    bool changed = !c.changed;
    EXPECT_EQ(repair_pairs(messages, &changed), c.removed);
    EXPECT_EQ(changed, c.changed);
    // The repair works in place on the vector, so the same variable that went in is compared with
    // the expected list.
    EXPECT_EQ(messages, list(c.want));
  }
}

}  // namespace
}  // namespace qv::providers
