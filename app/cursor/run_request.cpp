#include "app/cursor/run_request.h"

#include <fmt/format.h>

#include "app/core/hex.h"
#include "app/core/utf8.h"
#include "app/cursor/connect.h"
#include "app/cursor/protobuf.h"
#include "app/cursor/run_messages.h"
#include "app/platform/sha256.h"

namespace qv::cursor {

namespace {

bool blank(std::string_view text) { return trim(text).empty(); }

const OrderedJson& member_or_null(const OrderedJson& object, std::string_view key) {
  static const OrderedJson null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::string text_at(const OrderedJson& object, const char* pointer) {
  const auto ptr = OrderedJson::json_pointer(pointer);
  if (object.is_object() && object.contains(ptr) && object.at(ptr).is_string()) return object.at(ptr).get<std::string>();
  return {};
}

OrderedJson text_part(std::string text) { return OrderedJson{{"type", "text"}, {"text", std::move(text)}}; }

std::string field(std::uint32_t number, std::string_view bytes) {
  std::string out;
  pb_write_bytes(out, number, bytes);
  return out;
}

std::string encode_user_turn(const std::vector<std::string>& texts, const std::vector<OrderedJson>& contents) {
  std::string turn;
  pb_write_bytes(turn, 1, fmt::format("{}", fmt::join(texts, "\n\n")));
  pb_write_bytes(turn, 2, random_uuid());
  std::string images;
  for (const auto& content : contents)
    for (const auto& [media, data] : chat_image_parts(content)) {
      auto bytes = strict_base64_decode(trim(data));
      if (!bytes) continue;
      std::string image;
      pb_write_bytes(image, 2, random_uuid());
      pb_write_bytes(image, 7, media);
      pb_write_bytes(image, 8, *bytes);
      pb_write_bytes(images, 1, image);
    }
  if (!images.empty()) pb_write_bytes(turn, 3, images);
  return turn;
}

void store_history(CursorBlobStore& store, std::vector<std::string>& ids, const std::vector<const OrderedJson*>& history) {
  std::map<std::string, std::string> names;  // call id to tool name
  for (const OrderedJson* m : history) {
    const std::string role = chat_message_role(*m);
    const OrderedJson& content = member_or_null(*m, "content");
    if (role == "assistant") {
      OrderedJson parts = OrderedJson::array();
      if (std::string text = chat_content_text(content); !blank(text)) parts.push_back(text_part(std::move(text)));
      const OrderedJson& calls = member_or_null(*m, "tool_calls");
      if (calls.is_array())
        for (const auto& call : calls) {
          const OrderedJson& id_value = member_or_null(call, "id");
          std::string id = sanitize_call_id(id_value.is_string() ? id_value.get<std::string>() : std::string());
          std::string name = text_at(call, "/function/name");
          OrderedJson args = parse_ordered_json_or_discarded(text_at(call, "/function/arguments"));
          if (!args.is_object()) args = OrderedJson::object();
          names[id] = name;
          parts.push_back(OrderedJson{{"type", "tool-call"}, {"toolCallId", id}, {"toolName", name}, {"args", std::move(args)}});
        }
      if (!parts.empty())
        ids.push_back(store_cursor_blob(store, OrderedJson{{"role", "assistant"}, {"content", std::move(parts)}}));
    } else if (role == "user") {
      OrderedJson parts = chat_content_parts(content);
      if (!parts.empty()) ids.push_back(store_cursor_blob(store, OrderedJson{{"role", "user"}, {"content", std::move(parts)}}));
    } else if (role == "tool") {
      const OrderedJson& id_value = member_or_null(*m, "tool_call_id");
      std::string id = sanitize_call_id(id_value.is_string() ? id_value.get<std::string>() : std::string());
      std::string text = chat_content_text(content);
      OrderedJson blob;
      if (auto known = names.find(id); known != names.end()) {
        OrderedJson part{{"type", "tool-result"}, {"toolName", known->second}, {"toolCallId", id}, {"result", std::move(text)}};
        blob = OrderedJson{{"role", "tool"}, {"content", OrderedJson::array({std::move(part)})}};
      } else {
        blob = OrderedJson{{"role", "assistant"},
                           {"content", OrderedJson::array({text_part(fmt::format("[Tool Result]\n{}", text))})}};
      }
      ids.push_back(store_cursor_blob(store, blob));
    }
  }
}

}  // namespace

std::string chat_message_role(const OrderedJson& message) {
  if (message.is_object())
    if (auto it = message.find("role"); it != message.end() && it->is_string()) return it->get<std::string>();
  return {};
}

std::string chat_content_text(const OrderedJson& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::vector<std::string> texts;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    const bool text_type = type == part.end() || !type->is_string() || type->get_ref<const std::string&>() == "text";
    auto text = part.find("text");
    if (text_type && text != part.end() && text->is_string()) texts.push_back(text->get<std::string>());
  }
  return fmt::format("{}", fmt::join(texts, "\n"));
}

std::vector<std::pair<std::string, std::string>> chat_image_parts(const OrderedJson& content) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!content.is_array()) return out;
  for (const auto& part : content) {
    if (!part.is_object() || member_or_null(part, "type") != "image_url") continue;
    std::string url = text_at(part, "/image_url/url");
    if (url.empty())
      if (const auto& direct = member_or_null(part, "image_url"); direct.is_string()) url = direct.get<std::string>();
    if (!url.starts_with("data:")) continue;
    const std::string_view rest = std::string_view(url).substr(5);
    const auto comma = rest.find(',');
    if (comma == std::string_view::npos || comma < 7 || rest.substr(comma - 7, 7) != ";base64") continue;
    std::string media(rest.substr(0, comma - 7));
    if (media.empty()) media = "image/png";
    out.emplace_back(std::move(media), std::string(rest.substr(comma + 1)));
  }
  return out;
}

OrderedJson chat_content_parts(const OrderedJson& content) {
  OrderedJson parts = OrderedJson::array();
  if (std::string text = chat_content_text(content); !blank(text)) parts.push_back(text_part(std::move(text)));
  for (auto& [media, data] : chat_image_parts(content))
    parts.push_back(OrderedJson{{"type", "image"}, {"image", fmt::format("data:{};base64,{}", media, data)}, {"mediaType", media}});
  return parts;
}

std::string store_cursor_blob(CursorBlobStore& store, const OrderedJson& blob) {
  std::string data = dump_json(blob);
  std::string id = from_hex(platform::sha256_hex(data)).value_or(std::string());
  store[id] = std::move(data);
  return id;
}

std::vector<std::string> cursor_tool_definitions(const OrderedJson& tools) {
  std::vector<std::string> specs;
  if (!tools.is_array()) return specs;
  for (const auto& tool : tools) {
    if (!tool.is_object()) continue;
    const OrderedJson& fn = tool.contains("function") ? tool["function"] : tool;
    const OrderedJson& name = member_or_null(fn, "name");
    if (!name.is_string()) continue;
    const OrderedJson& description = member_or_null(fn, "description");
    const OrderedJson& parameters = member_or_null(fn, "parameters");
    std::string schema;
    if (parameters.is_object()) {
      json_to_pb_value(parameters, schema);
    } else {
      json_to_pb_value(OrderedJson{{"type", "object"}, {"properties", OrderedJson::object()}, {"required", OrderedJson::array()}},
                       schema);
    }
    specs.push_back(encode_tool_spec(name.get<std::string>(),
                                     description.is_string() ? description.get<std::string>() : std::string(), schema));
  }
  return specs;
}

Result<CursorRunRequest> cursor_run_request(const OrderedJson& request, const CursorModelEntry& entry,
                                            const std::string& model_id) {
  const OrderedJson& messages = member_or_null(request, "messages");
  if (!messages.is_array()) return fail("The chat request has no messages.");
  CursorRunRequest out;
  std::vector<const OrderedJson*> conversation;
  for (const auto& m : messages) {
    const std::string role = chat_message_role(m);
    if (role == "system" || role == "developer") {
      if (std::string text = chat_content_text(member_or_null(m, "content")); !blank(text))
        out.system_texts.push_back(std::move(text));
    } else {
      conversation.push_back(&m);
    }
  }

  std::size_t trailing = conversation.size();
  while (trailing > 0 && chat_message_role(*conversation[trailing - 1]) == "user") --trailing;
  std::vector<OrderedJson> current;
  for (std::size_t i = trailing; i < conversation.size(); ++i) {
    const OrderedJson& content = member_or_null(*conversation[i], "content");
    if (!chat_content_parts(content).empty()) current.push_back(content);
  }
  const std::vector<const OrderedJson*> history(conversation.begin(),
                                                conversation.begin() + (current.empty() ? conversation.size() : trailing));
  for (const auto& content : current)
    if (std::string text = chat_content_text(content); !blank(text)) out.current_user_texts.push_back(std::move(text));

  std::vector<std::string> ids;
  for (const auto& text : out.system_texts)
    ids.push_back(store_cursor_blob(out.blobs, OrderedJson{{"role", "system"}, {"content", text}}));
  if (out.system_texts.empty())
    ids.push_back(store_cursor_blob(out.blobs, OrderedJson{{"role", "system"}, {"content", "You are a helpful assistant."}}));
  std::vector<std::string> history_ids;
  store_history(out.blobs, history_ids, history);
  if (!out.system_texts.empty() && !history_ids.empty()) {
    const std::string rules = fmt::format("<rules>\n{}\n</rules>", fmt::join(out.system_texts, "\n\n"));
    ids.push_back(store_cursor_blob(out.blobs, OrderedJson{{"role", "user"}, {"content", rules}}));
  }
  ids.insert(ids.end(), history_ids.begin(), history_ids.end());

  std::string blobs;
  for (const auto& id : ids) pb_write_bytes(blobs, 1, id);
  const std::string action =
      current.empty() ? field(2, "") : field(1, encode_user_turn(out.current_user_texts, current));
  std::string model_info;
  pb_write_bytes(model_info, 1, model_id);
  pb_write_bytes(model_info, 3, model_id);
  pb_write_bytes(model_info, 4, entry.display_name);
  if (entry.max) pb_write_varint_field(model_info, 7, 1);
  std::string choice;
  pb_write_bytes(choice, 1, entry.base_model);
  pb_write_varint_field(choice, 2, entry.max ? 1 : 0);
  for (const auto& [key, value] : entry.params) {
    std::string param;
    pb_write_bytes(param, 1, key);
    pb_write_bytes(param, 2, value);
    pb_write_bytes(choice, 3, param);
  }
  std::string run_start;
  pb_write_bytes(run_start, 1, blobs);
  pb_write_bytes(run_start, 2, action);
  pb_write_bytes(run_start, 3, model_info);
  pb_write_bytes(run_start, 5, random_uuid());
  pb_write_bytes(run_start, 9, choice);
  out.run_start = field(1, run_start);
  if (const OrderedJson& tools = member_or_null(request, "tools"); tools.is_array()) out.tools = tools;
  return out;
}

}  // namespace qv::cursor
