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

PairIds pair_ids(const OrderedJson& m) {
  PairIds out;
  if (!m.is_object()) return out;
  if (const auto c = m.find("content"); c != m.end() && c->is_array())
    for (const auto& p : *c) {
      if (!p.is_object()) continue;
      if (text_member_is(p, "type", "tool_use")) {
        if (const std::string* id = text_member(p, "id"))
          out.uses.push_back(*id);
        else
          out.broken = true;
      } else if (text_member_is(p, "type", "tool_result")) {
        if (const std::string* id = text_member(p, "tool_use_id"))
          out.results.push_back(*id);
        else
          out.broken = true;
      }
    }
  if (const auto tc = m.find("tool_calls"); tc != m.end() && tc->is_array()) {
    if (tc->empty()) out.broken = true;
    for (const auto& call : *tc) {
      const std::string* id = call.is_object() ? text_member(call, "id") : nullptr;
      if (id != nullptr)
        out.uses.push_back(*id);
      else
        out.broken = true;
    }
  }
  if (text_member_is(m, "role", "tool")) {
    const std::string* id = text_member(m, "tool_call_id");
    if (id == nullptr || id->empty()) {
      out.broken = true;
    } else {
      out.results.push_back(*id);
      out.tool_message = true;
    }
  }
  return out;
}

bool pairs_need_repair(const std::vector<const PairIds*>& messages) {
  // Nothing is dropped exactly when no entry is broken, every call has a result and every
  // result a call (the two id sets are equal), and no call has two tool messages.
  std::vector<std::string_view> uses, results, tool_messages;
  for (const PairIds* m : messages) {
    if (m->broken) return true;
    uses.insert(uses.end(), m->uses.begin(), m->uses.end());
    results.insert(results.end(), m->results.begin(), m->results.end());
    if (m->tool_message) tool_messages.push_back(m->results.back());
  }
  auto as_set = [](std::vector<std::string_view>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  };
  std::sort(tool_messages.begin(), tool_messages.end());
  if (std::adjacent_find(tool_messages.begin(), tool_messages.end()) != tool_messages.end()) return true;
  as_set(uses);
  as_set(results);
  return uses != results;
}

bool pairs_need_repair(const std::vector<const OrderedJson*>& messages) {
  std::vector<PairIds> ids;
  ids.reserve(messages.size());
  std::vector<const PairIds*> all;
  all.reserve(messages.size());
  for (const OrderedJson* m : messages) all.push_back(&ids.emplace_back(pair_ids(*m)));
  return pairs_need_repair(all);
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
