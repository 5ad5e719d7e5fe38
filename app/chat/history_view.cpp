#include "app/chat/history_view.h"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "app/chat/attachments.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/core/utf8.h"

namespace qv::chat {

namespace {

const std::string* text_of(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

const OrderedJson* value_of(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() ? &*it : nullptr;
}

bool has_tool_result_part(const OrderedJson& message) {
  const OrderedJson* content = value_of(message, "content");
  if (!content || !content->is_array()) return false;
  for (const auto& part : *content)
    if (const auto* type = text_of(part, "type"); type && *type == "tool_result") return true;
  return false;
}

std::string position_id(std::string_view conversation_id, std::size_t index) {
  return fmt::format("{}:{}", conversation_id, index);
}

std::string own_id(const OrderedJson& message, std::string_view conversation_id, std::size_t index) {
  if (const auto* id = text_of(message, "quonvelli_message_id")) return *id;
  return position_id(conversation_id, index);
}

std::vector<std::string> turn_ids(std::string_view conversation_id, const std::vector<StoredMessage>& messages) {
  std::vector<std::string> ids;
  std::string current;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (const auto* request = text_of(m, "quonvelli_request_id")) {
      current = *request;
    } else if (const auto* role = text_of(m, "role"); role && *role == "user" && !meta_flag(m, "quonvelli_goal_internal") &&
                                                       !has_tool_result_part(m)) {
      current = own_id(m, conversation_id, i);
    }
    if (current.empty()) current = position_id(conversation_id, i);
    ids.push_back(current);
  }
  return ids;
}

std::optional<std::int64_t> signed_int(const OrderedJson* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

std::optional<std::string> attachment_name(const OrderedJson& m, const std::string& role) {
  if (const auto* name = text_of(m, "quonvelli_attachment_name")) return *name;
  const OrderedJson* content = value_of(m, "content");
  if (role != "user" || !content || !content->is_array() || content->size() < 2) return std::nullopt;
  for (std::size_t i = 0; i + 1 < content->size(); ++i) {
    const auto* text = text_of((*content)[i], "text");
    if (!text || !text->starts_with("File: ")) continue;
    std::string rest = text->substr(6);
    if (rest.find('\n') != std::string::npos || utf8_length(rest) > 255) continue;
    return rest;
  }
  return std::nullopt;
}

std::optional<OrderedJson> message_gif(const OrderedJson& m) {
  const OrderedJson* gif = value_of(m, "quonvelli_gif");
  if (!gif || !gif->is_object()) return std::nullopt;
  const auto* url = text_of(*gif, "url");
  if (!url || !gif_message_url(*url)) return std::nullopt;
  return write_gif_json(gif_record_of(Json::parse(gif->dump())));
}

std::string last_part_text(const OrderedJson* content) {
  if (!content || !content->is_array() || content->empty()) return {};
  const auto* text = text_of(content->back(), "text");
  return text ? *text : std::string();
}

void remove_all(std::string& text, std::string_view marker) {
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker)) text.erase(at, marker.size());
}

std::string display_text(const OrderedJson& m, const std::string& role, bool has_gif, bool has_attachment) {
  const OrderedJson* content = value_of(m, "content");
  std::string text;
  if (role == "user" && has_gif) {
    if (content && content->is_array() && content->size() >= 2) text = last_part_text(content);
  } else if (!has_attachment) {
    if (content && content->is_string()) text = content->get<std::string>();
    else if (content && content->is_array()) text = blocks_text(*content);
  } else {
    text = last_part_text(content);
  }
  remove_all(text, "[[GOAL_CONTINUE]]");
  remove_all(text, "[[GOAL_COMPLETE]]");
  remove_all(text, "[[GOAL_PAUSE]]");
  return trim(text);
}

OrderedJson optional_text(const OrderedJson& object, std::string_view key) {
  const auto* text = text_of(object, key);
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

std::optional<OrderedJson> exchange_of(const OrderedJson& m, std::string& content) {
  const OrderedJson* ex = value_of(m, "quonvelli_exchange");
  if (!ex || !ex->is_object() || !text_of(*ex, "id")) return std::nullopt;
  OrderedJson out;
  out["id"] = *text_of(*ex, "id");
  const auto step = signed_int(value_of(*ex, "step"));
  out["step"] = step && *step >= 0 ? static_cast<std::uint64_t>(*step) : 0u;
  if (const auto* speaker = text_of(*ex, "speakerId")) {
    out["speakerId"] = *speaker;
    const auto* name = text_of(*ex, "speakerName");
    out["speakerName"] = name ? *name : *speaker;
    const auto* status = text_of(*ex, "status");
    out["status"] = status ? *status : "done";
    out["replyTo"] = optional_text(*ex, "replyTo");
    const auto* kind = text_of(*ex, "kind");
    out["kind"] = kind ? *kind : "answer";
    out["evidence"] = optional_text(*ex, "evidence");
    out["unblock"] = optional_text(*ex, "unblock");
    return out;
  }
  // Older exchanges wrote the speaker into the text as "**Name:** words".
  if (!content.starts_with("**")) return std::nullopt;
  const auto end = content.find(":**", 2);
  if (end == std::string::npos) return std::nullopt;
  const std::string name = content.substr(2, end - 2);
  out["speakerId"] = name;
  out["speakerName"] = name;
  out["status"] = "done";
  out["replyTo"] = nullptr;
  out["kind"] = "answer";
  out["evidence"] = nullptr;
  out["unblock"] = nullptr;
  content = trim(content.substr(end + 3));
  return out;
}

struct ViewContext {
  std::string_view conversation_id;
  std::vector<std::string> turns;
  std::map<std::string, OrderedJson> council;
  std::map<std::string, std::size_t> last_assistant;
};

std::optional<OrderedJson> entry_of(const ViewContext& view, std::size_t index, const OrderedJson& m) {
  const auto* role_text = text_of(m, "role");
  if (!role_text || meta_flag(m, "quonvelli_goal_internal")) return std::nullopt;
  const std::string role = *role_text;
  if (role == "tool" || role == "function" || role == "system") return std::nullopt;
  auto attachment = attachment_name(m, role);
  const auto* path = text_of(m, "quonvelli_attachment_path");
  if (has_tool_result_part(m)) return std::nullopt;
  auto gif = message_gif(m);
  std::string content = display_text(m, role, gif.has_value(), attachment.has_value());
  const std::string id = own_id(m, view.conversation_id, index);
  const auto at = signed_int(value_of(m, "quonvelli_at"));

  OrderedJson entry;
  const OrderedJson* compaction = value_of(m, "quonvelli_compaction");
  const OrderedJson* peer = value_of(m, "quonvelli_peer");
  const bool is_peer = !compaction && peer && text_of(*peer, "peerId");
  if (compaction || is_peer) {
    entry["privateResponse"] = false;
    entry["messageId"] = id;
    entry["requestId"] = view.turns[index];
    entry["reaction"] = nullptr;
    entry["replyTo"] = nullptr;
    entry["role"] = compaction ? "system" : "peer";
    entry["content"] = compaction ? std::string() : content;
    entry["attachmentName"] = nullptr;
    entry["sources"] = OrderedJson::array();
    if (compaction)
      if (const auto* run = text_of(m, "quonvelli_run_id")) entry["runId"] = *run;
    if (at) entry["at"] = *at;
    if (compaction) entry["compaction"] = *compaction;
    else entry["peer"] = *peer;
    return entry;
  }

  OrderedJson cards = OrderedJson::array();
  if (role == "assistant")
    if (const auto* apps = value_of(m, "quonvelli_mcp_apps"); apps && apps->is_array())
      for (const auto& card : *apps)
        if (auto read = read_mcp_app_card(card)) cards.push_back(std::move(*read));
  if (content.empty() && !gif && !attachment && cards.empty()) return std::nullopt;

  const auto* private_flag = value_of(m, "quonvelli_private");
  entry["privateResponse"] = private_flag && private_flag->is_boolean() && private_flag->get<bool>();
  entry["messageId"] = id;
  entry["requestId"] = view.turns[index];
  entry["reaction"] = optional_text(m, "quonvelli_reaction");
  if (const auto* agent = text_of(m, "quonvelli_agent_reaction")) entry["agentReaction"] = *agent;
  if (gif) entry["gif"] = std::move(*gif);
  if (!cards.empty()) entry["mcpApps"] = std::move(cards);
  const auto* reply_to = value_of(m, "quonvelli_reply_to");
  entry["replyTo"] = reply_to ? *reply_to : OrderedJson(nullptr);
  entry["role"] = role;
  auto exchange = exchange_of(m, content);
  entry["content"] = content;
  entry["attachmentName"] = attachment ? OrderedJson(*attachment) : OrderedJson(nullptr);
  if (path) entry["attachmentPath"] = *path;
  OrderedJson sources = OrderedJson::array();
  if (const auto* stored = value_of(m, "quonvelli_sources"))
    if (auto read = message_sources(*stored))
      for (const auto& s : *read) sources.push_back(source_json(s));
  entry["sources"] = std::move(sources);
  const auto* run = text_of(m, "quonvelli_run_id");
  if (run) entry["runId"] = *run;
  if (at) entry["at"] = *at;
  if (exchange) entry["exchange"] = std::move(*exchange);
  OrderedJson steps = OrderedJson::array();
  if (const auto* stored = value_of(m, "quonvelli_worker_steps"); stored && stored->is_array())
    for (const auto& step : *stored)
      if (text_of(step, "id")) steps.push_back(step);
  if (!steps.empty()) entry["steps"] = std::move(steps);
  if (role == "assistant" && run) {
    auto last = view.last_assistant.find(*run);
    auto record = view.council.find(*run);
    if (last != view.last_assistant.end() && last->second == index && record != view.council.end())
      entry["moa"] = record->second;
  }
  if (const auto* op = value_of(m, "quonvelli_operator"); op && op->is_boolean() && op->get<bool>())
    entry["operator"] = true;
  return entry;
}

bool thread_peer(const OrderedJson& entry) {
  const OrderedJson* peer = value_of(entry, "peer");
  const auto* kind = peer ? text_of(*peer, "kind") : nullptr;
  return kind && *kind == "thread";
}

std::uint64_t peer_count(const OrderedJson& peer) {
  const auto count = signed_int(value_of(peer, "count"));
  return count && *count >= 0 ? static_cast<std::uint64_t>(*count) : 2u;
}

}  // namespace

std::optional<OrderedJson> read_mcp_app_card(const OrderedJson& v) {
  if (!v.is_object()) return std::nullopt;
  OrderedJson card;
  for (const char* key : {"id", "companionId", "connector", "serverName", "toolName", "resourceUri", "documentSha256"}) {
    const auto* text = text_of(v, key);
    if (!text) return std::nullopt;
    card[key] = *text;
  }
  const OrderedJson* csp = value_of(v, "csp");
  if (!csp || !csp->is_object()) return std::nullopt;
  OrderedJson csp_out;
  for (const char* key : {"connectDomains", "resourceDomains", "frameDomains", "baseUriDomains"}) {
    const OrderedJson* list = value_of(*csp, key);
    if (!list || !list->is_array()) return std::nullopt;
    for (const auto& item : *list)
      if (!item.is_string()) return std::nullopt;
    csp_out[key] = *list;
  }
  card["csp"] = std::move(csp_out);
  const OrderedJson* permissions = value_of(v, "permissions");
  if (!permissions || !permissions->is_object()) return std::nullopt;
  OrderedJson permissions_out;
  for (const char* key : {"camera", "microphone", "geolocation", "clipboardWrite"}) {
    const OrderedJson* flag = value_of(*permissions, key);
    if (!flag || !flag->is_boolean()) return std::nullopt;
    permissions_out[key] = *flag;
  }
  card["permissions"] = std::move(permissions_out);
  const OrderedJson* border = value_of(v, "prefersBorder");
  if (!border || !border->is_boolean()) return std::nullopt;
  card["prefersBorder"] = *border;
  const OrderedJson* input = value_of(v, "toolInput");
  const OrderedJson* result = value_of(v, "toolResult");
  card["toolInput"] = input ? *input : OrderedJson(nullptr);
  card["toolResult"] = result ? *result : OrderedJson(nullptr);
  const auto at = signed_int(value_of(v, "at"));
  if (!at) return std::nullopt;
  card["at"] = *at;
  return card;
}

std::vector<OrderedJson> build_history_view(std::string_view conversation_id,
                                            const std::vector<StoredMessage>& messages) {
  ViewContext view{conversation_id, turn_ids(conversation_id, messages), {}, {}};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto* run = text_of(messages[i], "quonvelli_run_id");
    if (!run) continue;
    if (const auto* record = value_of(messages[i], "quonvelli_moa")) view.council[*run] = *record;
    if (const auto* role = text_of(messages[i], "role"); role && *role == "assistant") view.last_assistant[*run] = i;
  }
  std::vector<OrderedJson> entries;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto entry = entry_of(view, i, messages[i]);
    if (!entry) continue;
    // Consecutive notes of one peer thread show as one line with their summed count.
    if (!entries.empty() && thread_peer(*entry) && thread_peer(entries.back()) &&
        (*entry)["peer"]["peerId"] == entries.back()["peer"]["peerId"]) {
      auto& last = entries.back();
      last["peer"]["count"] = peer_count(last["peer"]) + peer_count((*entry)["peer"]);
      if (entry->contains("at")) last["at"] = (*entry)["at"];
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

Result<OrderedJson> thread_history_json(Chat& chat, std::string_view thread_key) {
  if (!chat.store.is_open()) return fail(std::string(kChatStorageUnavailable));
  auto conversation = current_conversation_id(chat, thread_key);
  if (!conversation) return std::move(conversation).error();
  const std::string id = conversation->value_or(std::string(thread_key));
  OrderedJson out = OrderedJson::array();
  for (auto& entry : build_history_view(id, cached_thread_messages(chat, thread_key))) out.push_back(std::move(entry));
  return out;
}

}  // namespace qv::chat
