// The account wire forms: stored grants, token answers, the Responses, Anthropic messages
// and Code Assist bodies, and the Responses and Code Assist streams.
#include <gtest/gtest.h>

#include "app/providers/accounts/accounts.h"
#include "app/providers/code_assist/code_assist.h"
#include "app/providers/responses/responses.h"
#include "tests/providers/helpers.h"

namespace qv::providers::accounts {
namespace {

Json plain(const OrderedJson& j) { return Json::parse(dump_json(j)); }

TEST(StoredGrant, ReadsOnlyWhatTheRecordAllows) {
  struct Case {
    std::string text;
    bool ok;
    std::string access = {};
    std::uint64_t expires = 0;
  };
  const std::vector<Case> cases = {
      {R"({"access":"a","refresh":"r","expires_at":5,"account_id":null,"project_id":null,"client_id":null,"id_token":null,"subject":null})", true, "a", 5},
      {R"({"expires_at":5,"refresh":"r","access":"a"})", true, "a", 5},
      {R"( { "access" : "a", "refresh":"r", "expires_at":5, "client_secret":"x" } )", true, "a", 5},
      {R"({"access":"a","refresh":"r","expires_at":18446744073709551615})", true, "a", 18446744073709551615ull},
      {R"(["a","r",0,null,null,null,null,null])", true, "a", 0},
      {R"(["a","r",0,null,null,null,null])", false},
      {R"(["a","r",0,null,null,null,null,null,null])", false},
      {R"({"access":"a","access":"b","refresh":"r","expires_at":5})", false},
      {R"({"access":"a","refresh":"r","expires_at":-1})", false},
      {R"({"access":"a","refresh":"r","expires_at":1.5})", false},
      {R"({"access":"a","refresh":"r","expires_at":"5"})", false},
      {R"({"access":"a","expires_at":5})", false},
      {R"({"access":"a","refresh":"r","expires_at":5,"subject":7})", false},
      {R"({"access":"a","refresh":"r","expires_at":5} x)", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto g = parse_grant(c.text);
    ASSERT_EQ(g.has_value(), c.ok) << c.text;
    if (!g) continue;
    EXPECT_EQ(g->access, c.access) << c.text;
    EXPECT_EQ(g->refresh, "r") << c.text;
    EXPECT_EQ(g->expires_at, c.expires) << c.text;
    EXPECT_FALSE(g->subject) << c.text;
  }
}

TEST(StoredGrant, WritesEveryKeyInOrder) {
  Grant g{"a", "r", kNeverExpires, std::nullopt, "proj", std::nullopt, std::nullopt, "sub-1"};
  EXPECT_EQ(grant_json(g),
            R"({"access":"a","refresh":"r","expires_at":18446744073709551615,"account_id":null,"project_id":"proj","client_id":null,"id_token":null,"subject":"sub-1"})");
  EXPECT_EQ(parse_grant(grant_json(g)), g);
}

TEST(StoredGrant, IsTheProvidersChunkedCredential) {
  auto store = std::make_shared<test::MemoryCredentials>();
  const settings::Credentials credentials(store);
  auto entry = [&](const std::string& name) { return store->read(name).value(); };
  Grant big{std::string(1500, 'A'), "r", 99, std::nullopt, std::nullopt, "client", std::nullopt, std::nullopt};
  ASSERT_TRUE(save_account_grant(credentials, "cursor", big).ok());
  EXPECT_EQ(entry("oauth-cursor-parts"), "2");
  const std::string first = entry("oauth-cursor-0").value_or("");
  EXPECT_EQ(first.size(), 1000u);
  EXPECT_EQ(first + entry("oauth-cursor-1").value_or(""), grant_json(big));
  EXPECT_NE(grant_json(big).find(R"("project_id":null)"), std::string::npos);
  EXPECT_EQ(load_oauth_grant(credentials, "cursor").value(), big);

  Grant small{"a", "", 5};
  ASSERT_TRUE(save_account_grant(credentials, "cursor", small).ok());
  EXPECT_EQ(entry("oauth-cursor-parts"), "1");
  EXPECT_EQ(entry("oauth-cursor-1"), std::nullopt);
  EXPECT_EQ(load_oauth_grant(credentials, "cursor").value(), small);

  auto refused = save_account_grant(credentials, "openai", small);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Unknown OAuth provider.");
  EXPECT_EQ(entry("oauth-openai-parts"), std::nullopt);
}

// A long sign-in that an earlier build split into parts counted from 1 is still the user's
// sign-in, and the next save writes it in the chunked layout.
TEST(StoredGrant, ALongSignInSplitByAnEarlierBuildIsStillRead) {
  auto store = std::make_shared<test::MemoryCredentials>();
  const settings::Credentials credentials(store);
  Grant old{"access", "refresh", 99, std::nullopt, std::nullopt, "client", std::string(3000, 'J'), std::nullopt};
  ASSERT_TRUE(settings::write_split_secret(credentials, "oauth-cursor", grant_json(old)).ok());
  ASSERT_EQ(store->read("oauth-cursor-parts").value(), "3");
  ASSERT_EQ(store->read("oauth-cursor-0").value(), std::nullopt);
  EXPECT_EQ(load_oauth_grant(credentials, "cursor").value(), old);

  Grant refreshed = old;
  refreshed.access = "access-2";
  ASSERT_TRUE(save_account_grant(credentials, "cursor", refreshed).ok());
  EXPECT_EQ(store->read("oauth-cursor-0").value().value_or("").size(), 1000u);
  EXPECT_EQ(load_oauth_grant(credentials, "cursor").value(), refreshed);
}

TEST(TokenAnswer, BecomesAGrant) {
  struct Case {
    std::string answer;
    std::string refresh;     // expected
    std::uint64_t lifetime;  // expected
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {R"({"access_token":"t"})", "r1", 3600},
      {R"({"access_token":"t","expires_in":7200,"refresh_token":"r2"})", "r2", 7200},
      {R"({"access_token":"t","expires_in":"60"})", "r1", 3600},
      {R"({"access_token":"t","expires_in":-5})", "r1", 3600},
      {R"({"access_token":5})", "", 0, "OAuth response has no access token."},
      {R"([1])", "", 0, "OAuth response has no access token."},
  };
  for (const auto& c : cases) {
    auto g = parse_token_response(parse_ordered_json_or_discarded(c.answer), "r1", "p", 1000);
    if (!c.error.empty()) {
      ASSERT_FALSE(g.ok()) << c.answer;
      EXPECT_EQ(g.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(g.ok()) << c.answer;
    EXPECT_EQ(g->refresh, c.refresh) << c.answer;
    EXPECT_EQ(g->expires_at, 1000 + c.lifetime) << c.answer;
    EXPECT_EQ(g->project_id, "p");
  }
  auto saturated = parse_token_response(parse_ordered_json_or_discarded(R"({"access_token":"t","expires_in":100})"), "",
                                        std::nullopt, kNeverExpires - 10);
  ASSERT_TRUE(saturated.ok());
  EXPECT_EQ(saturated->expires_at, kNeverExpires);
}

TEST(AccountRequest, PreparationCleansTheMessagesAndChecksTheModel) {
  OrderedJson body = parse_ordered_json_or_discarded(
      R"({"model":"m","messages":[{"role":"user","quonvelli_marker":1,"content":"hi","name":"n"},"odd"]})");
  auto cleaned = prepare_account_request(body);
  ASSERT_TRUE(cleaned.ok());
  EXPECT_EQ(dump_json(*cleaned), R"({"model":"m","messages":[{"role":"user","content":"hi","name":"n"},"odd"]})");
  EXPECT_TRUE(body["messages"][0].contains("quonvelli_marker"));

  struct Case {
    std::string body;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{R"({"model":"  ","messages":[]})", "Choose a model for this provider."},
                                         {R"({"model":"m"})", "The chat request has no messages."},
                                         {R"([])", "The chat request has no messages."},
                                         {R"({"messages":[]})", ""}}) {
    auto r = prepare_account_request(parse_ordered_json_or_discarded(c.body));
    EXPECT_EQ(r.ok() ? std::string() : r.error().message, c.error) << c.body;
  }
}

TEST(AccountRequest, KimiDeviceIdIsTheHostIdentitysHexDigits) {
  EXPECT_EQ(kimi_device_id("urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427"), "1b4e28ba2fa111d2883f0016d3cca427");
  EXPECT_EQ(kimi_device_id("AB-cd-xz"), "ABcd");
}

TEST(AnthropicMessagesBody, ConvertsEachRole) {
  OrderedJson body = parse_ordered_json_or_discarded(R"({
    "model":"claude-x","max_tokens":1.5,"stream":true,
    "messages":[
      {"role":"system","content":"s1"},{"role":"developer","content":[{"type":"text","text":"s2"}]},
      {"role":"user","content":[{"type":"text","text":"look"},
        {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},
        {"type":"image_url","image_url":{"url":"https://x/y.png"}},
        {"type":"image_url","image_url":{"url":"data:application/pdf;base64,BBBB"}}]},
      {"role":"assistant","content":"","tool_calls":[
        {"id":"c1","function":{"name":"f","arguments":"{\"a\":1}"}},
        {"id":"c2","function":{"name":"g","arguments":"not json"}}]},
      {"role":"tool","tool_call_id":"c1","content":"out"},
      {"role":"assistant","content":""}],
    "tools":[{"function":{"name":"f","description":"d","parameters":{"type":"object"}}},{"type":"x"}]})");
  EXPECT_EQ(plain(anthropic_messages_body(body)), Json::parse(R"({
    "model":"claude-x","max_tokens":4096,"system":"s1\n\ns2",
    "messages":[
      {"role":"user","content":[{"type":"text","text":"look"},
        {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}]},
      {"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"f","input":{"a":1}},
                                     {"type":"tool_use","id":"c2","name":"g","input":{}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"out"}]}],
    "tools":[{"name":"f","description":"d","input_schema":{"type":"object"}}]})"));
  auto bare = anthropic_messages_body(parse_ordered_json_or_discarded(R"({"max_tokens":-1,"tools":[{"x":1}]})"));
  EXPECT_EQ(dump_json(bare), R"({"model":null,"max_tokens":4096,"system":"","messages":[]})");
}

// The budget is kept whether the body was read from text (unsigned) or built as a number.
TEST(AnthropicMessagesBody, KeepsANonNegativeWholeBudgetHoweverItIsHeld) {
  struct Case {
    const char* name;
    OrderedJson max_tokens;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"read from text", parse_ordered_json_or_discarded("8192"), "8192"},
      {"built as a signed number", OrderedJson(8192), "8192"},
      {"zero built as a signed number", OrderedJson(0), "0"},
      {"negative", OrderedJson(-5), "4096"},
      {"fraction", OrderedJson(12.0), "4096"},
      {"text", OrderedJson("8192"), "4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedJson body = OrderedJson::object();
    body["model"] = "claude-x";
    body["max_tokens"] = c.max_tokens;
    EXPECT_EQ(dump_json(anthropic_messages_body(body)["max_tokens"]), c.sent);
  }
}

TEST(ResponsesBody, ConvertsMessagesToolsAndEffort) {
  struct Case {
    std::string request;
    std::string body;
  };
  const std::vector<Case> cases = {
      {R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":""}]})",
       R"({"model":"m","input":[],"stream":true,"store":false,"instructions":"be brief"})"},
      {R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}},{"id":"b","function":{"name":"g"}}]}]})",
       R"({"model":"m","input":[{"type":"function_call","call_id":"a","name":"f","arguments":"{}"},{"type":"function_call","call_id":"b","name":"g","arguments":null}],"stream":true,"store":false})"},
      {R"({"messages":[{"role":"user","content":[{"type":"audio"}]}]})",
       R"({"model":null,"input":[],"stream":true,"store":false})"},
      {R"({"model":"m","reasoning_effort":"high","tools":[{"function":{"name":"f"}},{"x":1}],"messages":[{"role":"user","content":[{"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"u"}}]},{"role":"tool","tool_call_id":"a","content":[{"type":"text","text":"r1"},{"type":"text","text":"r2"}]}]})",
       R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"t"},{"type":"input_image","image_url":"u"}]},{"type":"function_call_output","call_id":"a","output":"r1\nr2"}],"stream":true,"store":false,"tools":[{"type":"function","name":"f","description":null,"parameters":null}],"reasoning":{"effort":"high"}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dump_json(responses::responses_body(parse_ordered_json_or_discarded(c.request))), c.body) << c.request;
}

TEST(ResponsesStream, ReadsTheFinalResponse) {
  struct Case {
    std::string name;
    std::string stream;
    std::string reply;  // the chat reply, or
    std::string error = {};
  };
  const std::string item0 = R"(data: {"type":"response.output_item.done","output_index":0,"item":{"type":"message","content":[{"text":"Hel"},{"text":"lo"}]}})";
  const std::string item2 = R"(data: {"type":"response.output_item.done","output_index":2,"item":{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}})";
  const std::vector<Case> cases = {
      {"items by index with a gap", item2 + "\r\n" + item0 + "\ndata: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\",\"output\":[]}}\ndata: [DONE]\n",
       R"({"choices":[{"message":{"role":"assistant","content":"Hello","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"}]})"},
      {"incomplete", item0 + "\ndata: not json\nevent: x\ndata:{\"type\":\"response.incomplete\",\"response\":{\"status\":\"incomplete\"}}\n",
       R"({"choices":[{"message":{"role":"assistant","content":"Hello"},"finish_reason":"length"}]})"},
      {"failed event", item0 + "\ndata: {\"type\":\"response.failed\",\"response\":{\"error\":{\"message\":\"quota\"}}}\n", "", "quota"},
      {"failed without message", "data: {\"type\":\"response.failed\"}\n", "", "The provider failed to complete the response."},
      {"only done", "data: [DONE]\n", "", "The provider stream ended without a completed response."},
      // Values of the wrong type are read as absent, never as a failure of the program.
      {"typed wrongly", "data: {\"type\":7}\n" + item0 +
           "\ndata: {\"type\":\"response.output_item.done\",\"output_index\":1,\"item\":{\"type\":[1]}}\n"
           "data: {\"type\":\"response.completed\",\"response\":{\"status\":5}}\n",
       R"({"choices":[{"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}]})"},
      {"a no-break space after the colon",
       "data:\u00a0{\"type\":\"response.completed\",\"response\":{\"status\":\"completed\",\"output\":[{\"type\":\"message\",\"content\":[{\"text\":\"nb\"}]}]}}\n",
       R"({"choices":[{"message":{"role":"assistant","content":"nb"},"finish_reason":"stop"}]})"},
      {"cancelled", "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"cancelled\"}}\n", "", "The provider cancelled the response."},
      {"failed status", "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"failed\",\"error\":{\"message\":\"bad\"}}}\n", "", "bad"},
  };
  for (const auto& c : cases) {
    auto r = responses::read_responses_stream(c.stream);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(dump_json(responses::chat_reply_of(*r)), c.reply) << c.name;
  }
}

TEST(CodeAssistBody, NamesTheProjectAndConvertsTheConversation) {
  OrderedJson request = parse_ordered_json_or_discarded(R"({"model":"gemini-3","messages":[
      {"role":"system","content":"sys"},
      {"role":"user","content":[{"type":"text","text":"hi"},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QQ"}},
                                {"type":"image_url","image_url":{"url":"https://x"}}]},
      {"role":"assistant","content":"","tool_calls":[{"id":"c1","function":{"name":"f","arguments":"bad"}}]},
      {"role":"tool","tool_call_id":"c1","content":"done"},
      {"role":"tool","tool_call_id":"zz","content":"other"}],
    "tools":[{"function":{"name":"f","description":"d","parameters":{}}},{"nofunction":1}]})");
  auto body = code_assist::build_code_assist_body("google-gemini-cli", std::string("proj-1"), request, 1000);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(plain(*body), Json::parse(R"({"model":"gemini-3","project":"proj-1","request":{
      "contents":[
        {"role":"user","parts":[{"text":"hi"},{"inlineData":{"mimeType":"image/jpeg","data":"QQ"}}]},
        {"role":"model","parts":[{"functionCall":{"name":"f","args":{}}}]},
        {"role":"user","parts":[{"functionResponse":{"name":"f","response":{"output":"done"}}}]},
        {"role":"user","parts":[{"functionResponse":{"name":"tool","response":{"output":"other"}}}]}],
      "systemInstruction":{"parts":[{"text":"sys"}]},
      "tools":[{"functionDeclarations":[{"name":"f","description":"d","parameters":{}}]}]}})"));

  auto missing = code_assist::build_code_assist_body("google-gemini-cli", std::nullopt, request, 1000);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Google project missing. Reconnect this provider in Settings.");
}

TEST(CodeAssistBody, AntigravityAddsItsSessionAndSteps) {
  auto request = [](std::string model) {
    return parse_ordered_json_or_discarded(
        R"({"model":")" + model +
        R"(","messages":[{"role":"user","content":"same start"},{"role":"assistant","content":"a"},{"role":"assistant","content":"b"},{"role":"assistant","content":"c"}]})");
  };
  auto a = code_assist::build_code_assist_body("google-antigravity", std::string("p"), request("claude-sonnet"), 1234);
  auto b = code_assist::build_code_assist_body("google-antigravity", std::string("p"), request("gemini"), 1234);
  ASSERT_TRUE(a.ok() && b.ok());
  Json ja = plain(*a), jb = plain(*b);
  EXPECT_EQ(ja["request"]["sessionId"], jb["request"]["sessionId"]);
  EXPECT_EQ(ja["request"]["labels"]["last_step_index"], "4");
  EXPECT_EQ(ja["request"]["labels"]["used_claude"], "true");
  EXPECT_EQ(ja["request"]["labels"]["used_claude_conservative"], "true");
  EXPECT_EQ(jb["request"]["labels"]["used_claude"], "false");
  const std::string id = ja["requestId"];
  EXPECT_TRUE(id.starts_with("agent/")) << id;
  EXPECT_TRUE(id.ends_with("/1234000/" + ja["request"]["labels"]["trajectory_id"].get<std::string>() + "/5")) << id;
  EXPECT_EQ(ja["userAgent"], "antigravity");
  EXPECT_EQ(ja["requestType"], "agent");
  auto gemini = code_assist::build_code_assist_body("google-gemini-cli", std::string("p"), request("claude"), 1);
  for (const char* key : {"requestId", "userAgent", "requestType"}) { EXPECT_FALSE(plain(*gemini).contains(key)) << key; }
  EXPECT_FALSE(plain(*gemini)["request"].contains("sessionId"));
}

TEST(CodeAssistReply, ReadsTheServerSentCandidates) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string text;
    std::size_t calls;
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {"wrapped and bare", 200,
       "data: {\"response\":{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}}\n"
       "data:{\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"b\"}]}}]}\ndata: [DONE]\n",
       "ab", 0},
      {"only calls", 200,
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"functionCall\":{\"name\":\"f\",\"args\":{\"x\":1}}},{\"functionCall\":{\"name\":\"g\"}}]}}]}\n",
       "", 2},
      {"plain JSON", 200, R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})", "", 0,
       "Google Cloud Code Assist returned no content."},
      {"busy", 429, std::string(400, 'x'), "", 0, "google-gemini-cli 429: " + std::string(300, 'x')},
  };
  for (const auto& c : cases) {
    auto r = code_assist::read_code_assist_reply("google-gemini-cli", {c.status, c.body});
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    Json reply = plain(*r);
    EXPECT_EQ(reply["choices"][0]["message"]["content"], c.text) << c.name;
    if (c.calls == 0) {
      EXPECT_FALSE(reply["choices"][0]["message"].contains("tool_calls")) << c.name;
      continue;
    }
    const Json& calls = reply["choices"][0]["message"]["tool_calls"];
    ASSERT_EQ(calls.size(), c.calls) << c.name;
    EXPECT_EQ(calls[0]["function"]["arguments"], R"({"x":1})");
    EXPECT_EQ(calls[1]["function"]["arguments"], "{}");
    EXPECT_EQ(calls[0]["id"].get<std::string>().size(), 21u);
    EXPECT_NE(calls[0]["id"], calls[1]["id"]);
  }
}

}  // namespace
}  // namespace qv::providers::accounts
