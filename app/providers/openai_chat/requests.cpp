// Chat-completions requests: messages with a leading system message, tools wrapped as
// functions, tool results as "tool" messages, their images in a user message after them.

#include <fmt/format.h>

#include "app/core/json_members.h"
#include "app/core/utf8.h"
#include "app/providers/chat.h"
#include "app/providers/internal.h"
#include "app/providers/openai_chat/openai_chat.h"

namespace qv::providers {

namespace {

bool contains(std::string_view h, std::string_view n) { return h.find(n) != std::string_view::npos; }

// Mistral's family wants an assistant turn between tool results and the user message
// that carries their images.
bool wants_bridge(std::string_view model) {
  // Lower-casing lets "Mistral-Large" match, and the substring test also accepts a vendor prefix.
  // "ministral" and "magistral" don't contain "mistral", so they need their own entries.
  const std::string id = to_lower(model);
  return contains(id, "mistral") || contains(id, "magistral") || contains(id, "devstral") ||
         contains(id, "codestral") || contains(id, "pixtral") || contains(id, "ministral");
}

}  // namespace

std::string OpenAiChatDialect::endpoint_url(std::string_view base_url) const {
  return provider_endpoint_url(true, base_url);
}

std::optional<OrderedJson> OpenAiChatDialect::system_message(std::string_view system) const {
  return role_message("system", system);
}

void OpenAiChatDialect::put_system_text(std::vector<OrderedJson>& view, std::string_view system) const {
  // Replaces the text of a leading system message but never inserts one: a view that is empty or
  // starts with another role is left alone, as is content that is not a plain string.
  if (view.empty() || string_member_or_empty(view.front(), "role") != "system") return;
  if (view.front()["content"].is_string()) view.front()["content"] = system;
}

OrderedJson OpenAiChatDialect::user_text(std::string_view text) const { return role_message("user", text); }

OrderedJson OpenAiChatDialect::assistant_text(std::string_view text) const { return role_message("assistant", text); }

OrderedJson OpenAiChatDialect::tool_definitions(const OrderedJson& tools) const {
  OrderedJson out = OrderedJson::array();
  for (const auto& def : tools) {
    // Definitions already wrapped in `function`, and typed ones without an `input_schema`, go out
    // unchanged. The rest are converted: {"name":"read","input_schema":S} becomes
    // {"type":"function","function":{"name":"read","parameters":S}}. A missing schema turns into
    // an empty object, and a missing description is left out.
    if (def.contains("function") || (def.contains("type") && !def.contains("input_schema"))) {
      out.push_back(def);
      continue;
    }
    OrderedJson fn = OrderedJson::object();
    fn["name"] = string_member_or_empty(def, "name");
    if (const auto it = def.find("description"); it != def.end()) fn["description"] = *it;
    const auto schema = def.find("input_schema");
    fn["parameters"] = schema != def.end() ? *schema : OrderedJson::object();
    OrderedJson wrapped = OrderedJson::object();
    wrapped["type"] = "function";
    wrapped["function"] = std::move(fn);
    out.push_back(std::move(wrapped));
  }
  return out;
}

std::optional<OrderedJson> OpenAiChatDialect::hosted_web_search(const ResolvedEngine&) const { return std::nullopt; }

OrderedJson OpenAiChatDialect::turn_body(TurnBodyParts parts) const {
  const ResolvedEngine& eng = *parts.engine;
  OrderedJson body = body_head(eng.model, parts.max_tokens);
  // With no tools to offer, the `tools` key is left out rather than sent as an empty array.
  if (parts.with_tools && !parts.tools.empty()) body["tools"] = std::move(parts.tools);
  body["messages"] = std::move(parts.messages);
  if (eng.base_url.rfind("https://api.openai.com", 0) == 0 && !parts.conversation_id.empty())
    body["prompt_cache_key"] = parts.conversation_id;
  // By now the messages, and the tools if sent, have been moved out of `parts`, so this step must
  // find them in `body`.
  finish_turn_body(parts, body);
  return body;
}

OrderedJson OpenAiChatDialect::question_body(const ResolvedEngine& engine, std::uint32_t max_tokens,
                                             std::string_view system, std::string_view user) const {
  OrderedJson body = body_head(engine.model, max_tokens);
  body["messages"] = OrderedJson::array({role_message("system", system), role_message("user", user)});
  apply_reasoning_config(engine, body);
  return body;
}

OrderedJson OpenAiChatDialect::direct_body(DirectBodyParts parts) const {
  OrderedJson body = body_head(parts.engine->model, parts.max_tokens);
  OrderedJson messages = OrderedJson::array();
  // The dereference is sound because `system_message` in this dialect returns a value for every
  // text, even an empty one.
  messages.push_back(*system_message(parts.system));
  for (auto& m : parts.messages) messages.push_back(std::move(m));
  body["messages"] = std::move(messages);
  return body;
}

OrderedJson OpenAiChatDialect::image_part(const EncodedImage& image) const {
  OrderedJson url = OrderedJson::object();
  url["url"] = fmt::format("data:{};base64,{}", image.media_type, image.base64);
  OrderedJson img = OrderedJson::object();
  img["type"] = "image_url";
  img["image_url"] = std::move(url);
  return img;
}

// The results of one answer stay together after its calls, as the API asks: the images of
// the run of tool messages follow it, one user message per result that had any.
void OpenAiChatDialect::place_tool_result_images(std::vector<OrderedJson>& view, std::string_view model) const {
  std::vector<OrderedJson> out;
  // Counts every tool message in the view, with or without images, and is not reset between runs.
  // In [assistant, tool A, tool B with an image, user], the image lands in a new user message
  // labelled #2, between tool B and the old user message.
  std::size_t result_number = 0;
  const bool bridge = wants_bridge(model);
  std::vector<std::pair<std::size_t, OrderedJson>> pending;  // result number, its images
  // Ends a run of tool messages. It does nothing when the run had no images, so the bridging
  // assistant turn appears at most once per run and only ahead of image messages.
  auto flush = [&] {
    if (pending.empty()) return;
    if (bridge) out.push_back(assistant_text("I have processed the tool results."));
    for (auto& [number, images] : pending) {
      OrderedJson content = OrderedJson::array();
      content.push_back(text_part(fmt::format("Image(s) from tool result #{}:", number)));
      for (auto& img : images) content.push_back(std::move(img));
      out.push_back(role_message("user", std::move(content)));
    }
    pending.clear();
  };
  for (std::size_t i = 0; i < view.size(); ++i) {
    auto& m = view[i];
    if (string_member_or_empty(m, "role") != "tool") {
      flush();
      out.push_back(std::move(m));
      continue;
    }
    ++result_number;
    OrderedJson images = OrderedJson::array();
    // Splits a result's parts: images are copied out, and texts are joined with line breaks. Only
    // when there was an image does the content become a plain string, with a placeholder if no
    // text was found; parts of other kinds are then dropped. An array without images stays as it
    // is.
    if (auto c = m.find("content"); c != m.end() && c->is_array()) {
      std::string text;
      for (auto& p : *c) {
        if (p.is_object() && string_member_or_empty(p, "type") == "image_url")
          images.push_back(p);
        else if (p.is_object() && p.contains("text") && p["text"].is_string())
          text += (text.empty() ? "" : "\n") + p["text"].get<std::string>();
      }
      if (!images.empty()) *c = text.empty() ? std::string("(see attached image)") : text;
    }
    out.push_back(std::move(m));
    // The images wait here instead of going straight to `out`, since a user message now would
    // separate this result from the next one of the same answer.
    if (!images.empty()) pending.emplace_back(result_number, std::move(images));
  }
  // A view that ends in tool messages has no later message to trigger the flush, so without this
  // call the images of the last results would be lost.
  flush();
  view = std::move(out);
}

// A failed result, or one without images, is sent as a plain string. Otherwise the content is an
// array with the text first and the images after it, the form that `place_tool_result_images`
// takes apart.
std::optional<OrderedJson> OpenAiChatDialect::tool_result(const ToolResultParts& result, OrderedJson&) const {
  OrderedJson tool = OrderedJson::object();
  tool["role"] = "tool";
  tool["tool_call_id"] = result.call_id;
  if (result.images.empty() || result.failed) {
    tool["content"] = result.result;
    return tool;
  }
  OrderedJson content = OrderedJson::array();
  content.push_back(text_part(result.result));
  for (const auto& image : result.images) content.push_back(image_part(image));
  tool["content"] = std::move(content);
  return tool;
}

// Each result is already a complete message of its own, so there is no collected message to add at
// the end.
std::optional<OrderedJson> OpenAiChatDialect::close_tool_results(OrderedJson) const { return std::nullopt; }

}  // namespace qv::providers
