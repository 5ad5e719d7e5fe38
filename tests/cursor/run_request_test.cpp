// A chat request turned into a run start: the blobs in conversation order, the rules blob, the
// user turn or the resume, and the model; read back through the field readers and protoc.
#include <gtest/gtest.h>

#include "app/core/base64.h"
#include "app/cursor/protobuf.h"
#include "app/cursor/run_request.h"
#include "tests/cursor/wire_tools.h"

namespace qv::cursor {
namespace {

struct Start {
  std::vector<std::string> blobs;  // the blob texts in ConversationBlobs order
  std::optional<std::string> user_text;
  std::vector<std::string> images;  // media types
  std::string run_start;
};

Start read_start(const CursorRunRequest& r) {
  Start s;
  const std::string start(*pb_bytes_field(r.run_start, 1));
  for (auto id : pb_bytes_fields(*pb_bytes_field(start, 1), 1)) {
    auto it = r.blobs.find(std::string(id));
    s.blobs.push_back(it == r.blobs.end() ? "<missing>" : it->second);
  }
  const std::string action(*pb_bytes_field(start, 2));
  if (auto turn = pb_bytes_field(action, 1)) {
    s.user_text = pb_string_field(*turn, 1);
    if (auto images = pb_bytes_field(*turn, 3))
      for (auto image : pb_bytes_fields(*images, 1)) s.images.push_back(pb_string_field(image, 7));
  }
  s.run_start = start;
  return s;
}

OrderedJson msg(std::string role, OrderedJson content) {
  return OrderedJson{{"role", std::move(role)}, {"content", std::move(content)}};
}

TEST(CursorRunRequest, ConversationsBecomeBlobsAndATurn) {
  const CursorModelEntry entry = bare_cursor_model_entry("m");
  const std::string sys = R"({"role":"system","content":"S"})";
  const std::string rules = R"({"role":"user","content":"<rules>\nS\n</rules>"})";
  const std::string helpful = R"({"role":"system","content":"You are a helpful assistant."})";
  struct Case {
    const char* name;
    OrderedJson messages;
    std::vector<std::string> blobs;
    std::optional<std::string> user_text;  // none: resume
  };
  const std::vector<Case> cases = {
      {"system and one user message", {msg("system", "S"), msg("user", "hi")}, {sys}, "hi"},
      {"no system text, with history",
       {msg("user", "a"), msg("assistant", "b"), msg("user", "c")},
       {helpful, R"({"role":"user","content":[{"type":"text","text":"a"}]})",
        R"({"role":"assistant","content":[{"type":"text","text":"b"}]})"},
       "c"},
      {"system, history, turn",
       {msg("system", "S"), msg("user", "a"), msg("assistant", "b"), msg("user", "c")},
       {sys, rules, R"({"role":"user","content":[{"type":"text","text":"a"}]})",
        R"({"role":"assistant","content":[{"type":"text","text":"b"}]})"},
       "c"},
      {"a tool result last resumes",
       {msg("developer", "S"), msg("user", "a"),
        OrderedJson{{"role", "assistant"},
                    {"content", nullptr},
                    {"tool_calls", {{{"id", "c 1"}, {"function", {{"name", "read"}, {"arguments", R"({"p":1})"}}}}}}},
        OrderedJson{{"role", "tool"}, {"tool_call_id", "c 1"}, {"content", "out"}}},
       {sys, rules, R"({"role":"user","content":[{"type":"text","text":"a"}]})",
        R"({"role":"assistant","content":[{"type":"tool-call","toolCallId":"c_1","toolName":"read","args":{"p":1}}]})",
        R"({"role":"tool","content":[{"type":"tool-result","toolName":"read","toolCallId":"c_1","result":"out"}]})"},
       std::nullopt},
      {"two trailing user messages",
       {msg("user", "one"), msg("user", OrderedJson::array({{{"type", "text"}, {"text", "two"}}}))},
       {helpful},
       "one\n\ntwo"},
      {"a blank trailing user message resumes",
       {msg("user", "a"), msg("assistant", "b"), msg("user", "  ")},
       {helpful, R"({"role":"user","content":[{"type":"text","text":"a"}]})",
        R"({"role":"assistant","content":[{"type":"text","text":"b"}]})"},
       std::nullopt},
      {"a result without its call, bad arguments",
       {msg("user", "a"),
        OrderedJson{{"role", "assistant"},
                    {"content", ""},
                    {"tool_calls",
                     {{{"id", "x"}, {"function", {{"name", "f"}, {"arguments", "[1]"}}}},
                      {{"id", "y"}, {"function", {{"name", "g"}, {"arguments", "not json"}}}}}}},
        OrderedJson{{"role", "tool"}, {"tool_call_id", "zz"}, {"content", "lost"}}, msg("user", "next")},
       {helpful, R"({"role":"user","content":[{"type":"text","text":"a"}]})",
        R"({"role":"assistant","content":[{"type":"tool-call","toolCallId":"x","toolName":"f","args":{}},{"type":"tool-call","toolCallId":"y","toolName":"g","args":{}}]})",
        R"({"role":"assistant","content":[{"type":"text","text":"[Tool Result]\nlost"}]})"},
       "next"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = cursor_run_request(OrderedJson{{"messages", c.messages}}, entry, "m");
    ASSERT_TRUE(built) << built.error().message;
    const Start s = read_start(*built);
    EXPECT_EQ(s.blobs, c.blobs);
    EXPECT_EQ(s.user_text, c.user_text);
  }
}

TEST(CursorRunRequest, ImagesSystemTextsToolsAndTheModel) {
  const std::string png = base64_encode("\x89PNG....");
  const OrderedJson content = OrderedJson::array({
      {{"type", "image_url"}, {"image_url", {{"url", "data:;base64," + png}}}},
      {{"type", "image_url"}, {"image_url", "data:image/jpeg;base64," + png}},
      {{"type", "image_url"}, {"image_url", {{"url", "https://example.com/x.png"}}}},
      {{"type", "image_url"}, {"image_url", {{"url", "data:image/gif;base64,%%%"}}}},
  });
  CursorModelEntry entry;
  entry.id = "gpt-5-high";
  entry.base_model = "gpt-5";
  entry.display_name = "GPT-5 High";
  entry.params = {{"reasoning", "high"}, {"fast", "false"}};
  const OrderedJson request = {{"messages", {msg("system", "A"), msg("system", "  "), msg("user", content)}},
                               {"tools", {{{"type", "function"}, {"function", {{"name", "read"}}}}}}};
  auto built = cursor_run_request(request, entry, "gpt-5-high");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->system_texts, std::vector<std::string>{"A"});
  EXPECT_TRUE(built->current_user_texts.empty());
  ASSERT_TRUE(built->tools);
  const Start s = read_start(*built);
  EXPECT_EQ(s.user_text, "");  // written even when empty
  EXPECT_EQ(s.images, (std::vector<std::string>{"image/png", "image/jpeg"}));
  const std::string info(*pb_bytes_field(s.run_start, 3));
  EXPECT_EQ(pb_string_field(info, 1), "gpt-5-high");
  EXPECT_EQ(pb_string_field(info, 3), "gpt-5-high");
  EXPECT_EQ(pb_string_field(info, 4), "GPT-5 High");
  EXPECT_EQ(test::protoc_decode_raw(std::string(*pb_bytes_field(s.run_start, 9))),
            "1: \"gpt-5\"\n2: 0\n3 {\n  1: \"reasoning\"\n  2: \"high\"\n}\n3 {\n  1: \"fast\"\n  2: \"false\"\n}\n");
  EXPECT_EQ(pb_string_field(s.run_start, 5).size(), 36u);
  bool has_max = false;
  for (const auto& f : pb_parse_fields(info)) has_max = has_max || f.number == 7;
  EXPECT_FALSE(has_max);
  entry.max = true;
  auto maxed = cursor_run_request(request, entry, "gpt-5-high");
  const Start m = read_start(*maxed);
  EXPECT_EQ(pb_varint_field(*pb_bytes_field(m.run_start, 3), 7), 1u);
  EXPECT_EQ(pb_varint_field(*pb_bytes_field(m.run_start, 9), 2), 1u);
}

TEST(CursorRunRequest, BlobIdsAreTheDigestsOfTheCompactJson) {
  CursorBlobStore store;
  const std::string id = store_cursor_blob(store, OrderedJson{{"role", "system"}, {"content", "S"}});
  // sha256 of {"role":"system","content":"S"}
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(store.at(id), R"({"role":"system","content":"S"})");
  const std::string again = store_cursor_blob(store, OrderedJson::parse(R"({ "role" : "system", "content" : "S" })"));
  EXPECT_EQ(again, id);
  EXPECT_EQ(store.size(), 1u);
}

TEST(CursorRunRequest, ToolDefinitionsAndRefusals) {
  const OrderedJson tools = OrderedJson::parse(R"([
    {"type":"function","function":{"name":"read","description":"Reads.","parameters":{"type":"object","properties":{"p":{"type":"string"}}}}},
    {"name":"flat","parameters":"not an object"},
    {"function":{"description":"no name"}},
    7
  ])");
  auto specs = cursor_tool_definitions(tools);
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(pb_string_field(specs[0], 1), "read");
  EXPECT_EQ(pb_string_field(specs[0], 2), "Reads.");
  EXPECT_EQ(pb_value_to_json(*pb_bytes_field(specs[0], 3)).dump(), R"({"type":"object","properties":{"p":{"type":"string"}}})");
  EXPECT_EQ(pb_string_field(specs[1], 1), "flat");
  EXPECT_EQ(pb_bytes_field(specs[1], 2), "");
  EXPECT_EQ(pb_value_to_json(*pb_bytes_field(specs[1], 3)).dump(), R"({"type":"object","properties":{},"required":[]})");

  auto none = cursor_run_request(OrderedJson{{"model", "m"}}, bare_cursor_model_entry("m"), "m");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "The chat request has no messages.");
  EXPECT_EQ(chat_content_text(OrderedJson::parse(R"([{"text":"a"},{"type":"image_url"},{"type":5,"text":"b"},{"type":"text","text":"c"}])")),
            "a\nb\nc");
}

}  // namespace
}  // namespace qv::cursor
