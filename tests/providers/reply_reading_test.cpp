// Reply reading for the turn loop, hosted web readers and secret redaction.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/providers/redact.h"
#include "app/providers/reply_reading.h"
#include "app/providers/state.h"

namespace qv::providers {
namespace {

TEST(ParseUsage, BothDialects) {
  ResolvedEngine openai{"O", "openai", "", "provider-openai", "gpt", std::nullopt, kDialectOpenAi};
  ResolvedEngine anthropic{"A", "anthropic", "", "provider-anthropic", "claude", std::nullopt, kDialectAnthropic};
  TokenUsage u;
  parse_usage(u, openai,
              OrderedJson::parse(R"({"usage":{"prompt_tokens":100,"input_tokens":120,"prompt_tokens_details":{"cached_tokens":150},"completion_tokens":5,"output_tokens":9}})"),
              false);
  EXPECT_EQ(u.input, 0u);
  EXPECT_EQ(u.cache_read, 150u);
  EXPECT_EQ(u.output, 9u);
  parse_usage(u, openai, OrderedJson::parse(R"({"choices":[]})"), false);
  EXPECT_EQ(u.rounds, 2u);
  parse_usage(u, anthropic,
              OrderedJson::parse(R"({"usage":{"input_tokens":10,"cache_read_input_tokens":3,"cache_creation_input_tokens":4,"output_tokens":-2}})"),
              true);
  EXPECT_EQ(u.input, 10u);
  EXPECT_EQ(u.cache_read, 153u);
  EXPECT_EQ(u.cache_write, 4u);
  EXPECT_EQ(u.output, 9u);
  EXPECT_TRUE(u.fallback);
  EXPECT_EQ(u.provider, "anthropic");
  EXPECT_EQ(u.model, "claude");
}

TEST(ErrorClasses, Table) {
  struct Case {
    const char* text;
    bool overflow, max_tokens, tools;
  } cases[] = {
      {"max_tokens is too large and prompt is too long", true, false, false},
      {"max_tokens: 99999 > 8192", false, true, false},
      {"This model's maximum context length is 8192", true, false, false},
      {"TOOLS ARE NOT SUPPORTED BY THIS MODEL", false, false, true},
      {"No endpoints found that support tool use", false, false, true},
      {"function calling is unsupported", false, false, true},
      {"invalid request", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_context_overflow_error(c.text), c.overflow) << c.text;
    EXPECT_EQ(is_max_tokens_error(c.text), c.max_tokens) << c.text;
    EXPECT_EQ(is_tools_unsupported_error(c.text), c.tools) << c.text;
  }
  ResolvedEngine e{"O", "openai", "", "", "gpt-x", std::nullopt, kDialectOpenAi};
  ResolvedEngine other_model{"O", "openai", "", "", "gpt-y", std::nullopt, kDialectOpenAi};
  ToollessEngines toolless;
  EXPECT_FALSE(toolless.refuses(e));
  toolless.remember(e);
  EXPECT_TRUE(toolless.refuses(e));
  EXPECT_FALSE(toolless.refuses(other_model));
}

TEST(ToolCalls, ArgumentsCallsAndLabels) {
  EXPECT_EQ(parse_tool_arguments(std::nullopt).error().message, "Tool arguments are missing. No action was taken.");
  EXPECT_EQ(parse_tool_arguments(std::string("")).error().message, "Tool arguments are invalid JSON. No action was taken.");
  EXPECT_EQ(parse_tool_arguments(std::string("[1]")).error().message,
            "Tool arguments must be a JSON object. No action was taken.");
  // The model's key order stays, so a card and a check read the arguments as it wrote them.
  EXPECT_EQ(dump_json(*parse_tool_arguments(std::string(R"({"url":"u","method":"POST","body":{"z":1,"a":2}})"))),
            R"({"url":"u","method":"POST","body":{"z":1,"a":2}})");

  auto call = parse_tool_call(
      OrderedJson::parse(R"({"type":"tool_use","id":"t1","name":"web_search","input":{"query":"q","count":3}})"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "web_search");
  EXPECT_EQ(dump_json(call->input), R"({"query":"q","count":3})");
  EXPECT_FALSE(parse_tool_call(OrderedJson::parse(R"({"id":"t1","name":"x"})")));
  EXPECT_FALSE(parse_tool_call(OrderedJson::parse(R"({"id":1,"name":"x","input":{}})")));

  Json content = Json::parse(R"([{"type":"text","text":"hi"},{"type":"tool_use","name":"f","input":{"q":"x"}},
                                 {"type":"tool_use","name":3},"odd"])");
  EXPECT_EQ(tool_use_labels(content), (std::vector<std::string>{R"(f {"q":"x"})", " null"}));
  EXPECT_EQ(non_text_parts(content).size(), 3u);
  EXPECT_EQ(text_part_indices(content), (std::vector<std::size_t>{0}));
  EXPECT_EQ(label_with_preview("l", std::string(300, 'x')), "l " + std::string(200, 'x'));
  EXPECT_EQ(not_executed_result("denied"), Json::parse(R"({"content":"{\"error\":\"Not executed: denied\"}"})"));
  EXPECT_TRUE(is_background_subagent_call("subagent", Json::parse(R"({"background":true})")));
  EXPECT_FALSE(is_background_subagent_call("subagent", Json::parse(R"({"background":"true"})")));
}

TEST(ToolCalls, AllNamesAllowed) {
  EXPECT_EQ(all_names_allowed({"send_message"}, {"x"}), std::nullopt);
  EXPECT_EQ(all_names_allowed({"subagent"}, {"other"}), true);
  EXPECT_EQ(all_names_allowed({"subagent"}, {}), false);
  EXPECT_EQ(all_names_allowed({"web_search", "remember"}, {"web_search"}), true);
  EXPECT_EQ(all_names_allowed({"Web_search"}, {"web_search"}), false);
}

TEST(WebSources, CollectedAtMostEightWithoutRepeats) {
  Json items = Json::array();
  for (int i = 0; i < 10; ++i) items.push_back({{"url", fmt::format("https://s/{}", i)}, {"title", "t"}});
  items.insert(items.begin() + 1, Json{{"url", "https://s/0"}, {"title", "other"}});
  items.insert(items.begin(), Json{{"url", "https://no-title"}});
  Json content = Json::array({Json{{"type", "web_search_tool_result"}, {"content", items}}});
  std::vector<WebSource> sources;
  collect_web_search_sources(content, sources);
  ASSERT_EQ(sources.size(), 8u);
  EXPECT_EQ(sources[0], (WebSource{"t", "https://s/0", ""}));
  EXPECT_EQ(sources[1].url, "https://s/1");
}

TEST(HostedWeb, ErrorRecords) {
  auto r = http_error_message(429, R"({"error":{"message":"Slow down."}})");
  EXPECT_EQ(r.text, "HTTP 429: Slow down.");
  EXPECT_EQ(r.failure_class, 0);
  std::string html = "<html>" + std::string(300, 'h');
  auto h = http_error_message(400, html);
  EXPECT_EQ(h.text, "HTTP 400: " + html.substr(0, 200));
  EXPECT_EQ(h.failure_class, 2);
  EXPECT_EQ(http_error_message(408, "").failure_class, 0);
  EXPECT_EQ(http_error_message(500, "").failure_class, 0);
}

TEST(HostedWeb, GroundedAnswers) {
  std::string stream;
  for (const char* t : {"One ", "two ", "three"})
    stream += fmt::format("data: {{\"response\":{{\"candidates\":[{{\"content\":{{\"parts\":[{{\"text\":\"{}\"}}]}}}}]}}}}\r\n\r\n", t);
  EXPECT_EQ(parse_google_grounded_answer(stream).text, "One two three");
  // Any white space after "data:" goes, a no-break space too.
  EXPECT_EQ(parse_google_grounded_answer(
                "data:\u00a0{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"nb\"}]}}]}\n")
                .text,
            "nb");

  Json chunks = Json::array();
  Json grounding = Json::array();
  grounding.push_back({{"web", {{"title", "no uri"}}}});
  for (int i = 0; i < 9; ++i) grounding.push_back({{"web", {{"uri", fmt::format("https://g{}.example/", i)}, {"title", "g"}}}});
  grounding.push_back({{"web", {{"uri", "http://plain.example/"}, {"title", "p"}}}});
  chunks.push_back({{"candidates", {{{"content", {{"parts", {{{"text", "A"}}}}}}, {"groundingMetadata", {{"groundingChunks", grounding}}}}}}});
  auto a = parse_google_grounded_answer(chunks.dump());
  EXPECT_EQ(a.text, "A");
  ASSERT_EQ(a.sources.size(), 8u);
  EXPECT_EQ(a.sources[0].url, "https://g0.example/");
  EXPECT_TRUE(parse_google_grounded_answer("<html>").text.empty());
}

TEST(Redaction, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"key -----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY----- after",
       "key [redacted private key] after"},
      {"a -----BEGIN X-----1-----END X----- b -----BEGIN Y-----2-----END Y----- c",
       "a [redacted private key] b [redacted private key] c"},
      {"-----BEGIN open only", "-----BEGIN open only"},
      {"mail (Ann@Example.com), ok", "mail ([redacted]), ok"},
      {"@handle stays", "@handle stays"},
      {"tok eyJa.b.c end", "tok [redacted] end"},
      {"tok eyJa.b.c.d end", "tok eyJa.b.c.d end"},
      {"use sk-abc123 now", "use [redacted] now"},
      {"\"ghp_x\"", "\"[redacted]\""},
      {"POSTGRES://u:p@h/db and redis://h/0", "[redacted] and redis://h/0"},
      {"call 555-123-4567 or 5551234567 or 12-34", "call [redacted] or 5551234567 or 12-34"},
      {"tab\tsk-1\nline", "tab\t[redacted]\nline"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv::providers
