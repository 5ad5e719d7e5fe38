// Mending a request view before it is sent, and the body keys both dialects end with.

#include "app/providers/request_view.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "app/providers/chat.h"
#include "app/providers/dialect.h"
#include "app/providers/internal.h"

namespace qv::providers {

namespace {

bool text_member_is(const OrderedJson& o, const char* key, std::string_view want) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

const std::string* text_member(const OrderedJson& o, const char* key) {
  const auto it = o.find(key);
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Ids gathered in a flat list and sorted once: a round checks a long thread's tool entries
// without a tree node per id.
class IdList {
 public:
  void add(const std::string& id) { ids_.push_back(id); }
  void seal() { std::sort(ids_.begin(), ids_.end()); }
  bool has(std::string_view id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
  bool repeats() const { return std::adjacent_find(ids_.begin(), ids_.end()) != ids_.end(); }

 private:
  std::vector<std::string_view> ids_;
};

// The tool call ids and the ids results answer, over the messages in order.
void collect_pairs(const std::vector<const OrderedJson*>& messages, IdList& uses, IdList& results) {
  for (const OrderedJson* mp : messages) {
    const OrderedJson& m = *mp;
    if (!m.is_object()) continue;
    if (const auto c = m.find("content"); c != m.end() && c->is_array())
      for (const auto& p : *c) {
        if (!p.is_object()) continue;
        if (text_member_is(p, "type", "tool_use"))
          if (const std::string* id = text_member(p, "id")) uses.add(*id);
        if (text_member_is(p, "type", "tool_result"))
          if (const std::string* id = text_member(p, "tool_use_id")) results.add(*id);
      }
    if (const auto tc = m.find("tool_calls"); tc != m.end() && tc->is_array())
      for (const auto& call : *tc)
        if (call.is_object())
          if (const std::string* id = text_member(call, "id")) uses.add(*id);
    if (text_member_is(m, "role", "tool"))
      if (const std::string* id = text_member(m, "tool_call_id")) results.add(*id);
  }
  uses.seal();
  results.seal();
}

// Whether the rebuild below would change anything: an entry to drop, a tool message
// repeated, or a tool call list that is or would be left empty.
bool needs_repair(const std::vector<const OrderedJson*>& messages, const IdList& uses, const IdList& results) {
  IdList tool_messages;
  for (const OrderedJson* mp : messages) {
    const OrderedJson& m = *mp;
    if (!m.is_object()) continue;
    if (text_member_is(m, "role", "tool")) {
      const std::string* id = text_member(m, "tool_call_id");
      if (id == nullptr || id->empty() || !uses.has(*id)) return true;
      tool_messages.add(*id);
    }
    if (const auto c = m.find("content"); c != m.end() && c->is_array())
      for (const auto& p : *c) {
        if (!p.is_object()) continue;
        if (text_member_is(p, "type", "tool_use")) {
          const std::string* id = text_member(p, "id");
          if (id == nullptr || !results.has(*id)) return true;
        } else if (text_member_is(p, "type", "tool_result")) {
          const std::string* id = text_member(p, "tool_use_id");
          if (id == nullptr || !uses.has(*id)) return true;
        }
      }
    if (const auto tc = m.find("tool_calls"); tc != m.end() && tc->is_array()) {
      if (tc->empty()) return true;
      for (const auto& call : *tc) {
        const std::string* id = call.is_object() ? text_member(call, "id") : nullptr;
        if (id == nullptr || !results.has(*id)) return true;
      }
    }
  }
  // A second tool message for one call is dropped.
  tool_messages.seal();
  return tool_messages.repeats();
}

}  // namespace

bool pairs_tooling(const OrderedJson& m) {
  if (!m.is_object()) return false;
  if (m.contains("tool_calls") || text_member_is(m, "role", "tool")) return true;
  const auto c = m.find("content");
  if (c == m.end() || !c->is_array()) return false;
  return std::any_of(c->begin(), c->end(), [](const OrderedJson& p) {
    return p.is_object() && (text_member_is(p, "type", "tool_use") || text_member_is(p, "type", "tool_result"));
  });
}

bool pairs_need_repair(const std::vector<const OrderedJson*>& messages) {
  IdList uses, results;
  collect_pairs(messages, uses, results);
  return needs_repair(messages, uses, results);
}

std::size_t repair_pairs(std::vector<OrderedJson>& messages, bool* changed) {
  if (changed != nullptr) *changed = false;
  {
    std::vector<const OrderedJson*> all;
    all.reserve(messages.size());
    for (const auto& m : messages) all.push_back(&m);
    if (!pairs_need_repair(all)) return 0;
  }
  std::set<std::string> uses, results;
  for (const auto& m : messages) {
    if (const auto c = m.find("content"); c != m.end() && c->is_array())
      for (const auto& p : *c) {
        if (!p.is_object()) continue;
        const auto type = p.value("type", std::string());
        if (type == "tool_use" && p.contains("id") && p["id"].is_string()) uses.insert(p["id"].get<std::string>());
        if (type == "tool_result" && p.contains("tool_use_id") && p["tool_use_id"].is_string())
          results.insert(p["tool_use_id"].get<std::string>());
      }
    if (const auto tc = m.find("tool_calls"); tc != m.end() && tc->is_array())
      for (const auto& call : *tc)
        if (call.is_object() && call.contains("id") && call["id"].is_string()) uses.insert(call["id"].get<std::string>());
    if (m.value("role", std::string()) == "tool" && m.contains("tool_call_id") && m["tool_call_id"].is_string())
      results.insert(m["tool_call_id"].get<std::string>());
  }
  if (changed != nullptr) *changed = true;
  std::size_t removed = 0;
  std::set<std::string> kept_tool_messages;
  std::vector<OrderedJson> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    const bool is_tool = m.value("role", std::string()) == "tool";
    if (is_tool) {
      const auto id = m.contains("tool_call_id") && m["tool_call_id"].is_string() ? m["tool_call_id"].get<std::string>()
                                                                                  : std::string();
      if (id.empty() || uses.count(id) == 0 || !kept_tool_messages.insert(id).second) {
        ++removed;
        continue;
      }
    }
    if (auto c = m.find("content"); c != m.end() && c->is_array()) {
      OrderedJson kept = OrderedJson::array();
      bool changed = false;
      for (auto& p : *c) {
        const auto type = p.is_object() ? p.value("type", std::string()) : std::string();
        bool keep = true;
        if (type == "tool_use")
          keep = p.contains("id") && p["id"].is_string() && results.count(p["id"].get<std::string>()) != 0;
        if (type == "tool_result")
          keep = p.contains("tool_use_id") && p["tool_use_id"].is_string() &&
                 uses.count(p["tool_use_id"].get<std::string>()) != 0;
        if (keep) {
          kept.push_back(std::move(p));
        } else {
          ++removed;
          changed = true;
        }
      }
      if (changed && kept.empty()) continue;
      *c = std::move(kept);
    }
    if (auto tc = m.find("tool_calls"); tc != m.end() && tc->is_array()) {
      OrderedJson kept = OrderedJson::array();
      for (auto& call : *tc) {
        if (call.is_object() && call.contains("id") && call["id"].is_string() &&
            results.count(call["id"].get<std::string>()) != 0)
          kept.push_back(std::move(call));
        else
          ++removed;
      }
      if (kept.empty())
        m.erase("tool_calls");
      else
        *tc = std::move(kept);
    }
    out.push_back(std::move(m));
  }
  messages = std::move(out);
  return removed;
}

void add_cache_marker(OrderedJson& message) {
  auto c = message.find("content");
  if (c == message.end()) return;
  OrderedJson marker = OrderedJson::object();
  marker["type"] = "ephemeral";
  if (c->is_string()) {
    if (c->get_ref<const std::string&>().empty()) return;
    OrderedJson part = OrderedJson::object();
    part["type"] = "text";
    part["text"] = *c;
    part["cache_control"] = marker;
    *c = OrderedJson::array({part});
    return;
  }
  if (!c->is_array() || c->empty()) return;
  for (auto it = c->rbegin(); it != c->rend(); ++it) {
    const auto type = it->is_object() && (*it).contains("type") && (*it)["type"].is_string()
                          ? (*it)["type"].get<std::string>()
                          : std::string();
    if (type == "thinking" || type == "redacted_thinking") continue;
    if (it->is_object()) (*it)["cache_control"] = marker;
    return;
  }
}

OrderedJson text_part(std::string_view text) {
  OrderedJson t = OrderedJson::object();
  t["type"] = "text";
  t["text"] = text;
  return t;
}

OrderedJson role_message(std::string_view role, OrderedJson content) {
  OrderedJson m = OrderedJson::object();
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

OrderedJson body_head(std::string_view model, std::uint64_t max_tokens) {
  OrderedJson body = OrderedJson::object();
  body["model"] = model;
  body["max_tokens"] = max_tokens;
  return body;
}

void finish_turn_body(const TurnBodyParts& parts, OrderedJson& body) {
  const ResolvedEngine& eng = *parts.engine;
  apply_reasoning_config(eng, body);
  if (eng.council && eng.council->speaker_temperature) body["temperature"] = *eng.council->speaker_temperature;
  // The reasoning settings may have set their own limit; a raised floor still holds.
  if (parts.output_floor > 4'096) {
    const auto it = body.find("max_tokens");
    const std::uint64_t set = it != body.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 4'096;
    body["max_tokens"] = std::max<std::uint64_t>(set, parts.output_floor);
  }
  if (parts.container) body["container"] = *parts.container;
}

}  // namespace qv::providers
