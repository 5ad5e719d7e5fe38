// Mending a request view before it is sent, and the body keys both dialects end with.

#include "app/providers/request_view.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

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

namespace {

// How the tool entries of a list pair up. A result answers the latest earlier message that
// calls its id and has no answer for that id yet, so an id a provider hands out again in a
// later reply ("call_0" of each response) pairs with its own call, not with the first one.
// A message naming one id twice makes one call of it.
struct Pairing {
  std::vector<std::vector<std::string_view>> answered;  // per message: its call ids that got a result
  std::vector<std::vector<bool>> kept;                  // per message: whether each of its results answers a call
  bool complete = true;                                 // nothing broken, every call answered, every result kept
};

Pairing pair_up(const std::vector<const PairIds*>& messages) {
  Pairing out;
  out.answered.resize(messages.size());
  out.kept.resize(messages.size());
  // Per id, the messages that call it, oldest first; answered ones are taken out.
  std::unordered_map<std::string_view, std::vector<std::size_t>> open;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const PairIds& m = *messages[i];
    if (m.broken) out.complete = false;
    for (const std::string_view id : m.uses) {
      auto& callers = open[id];
      if (callers.empty() || callers.back() != i) callers.push_back(i);
    }
    out.kept[i].reserve(m.results.size());
    for (const std::string_view id : m.results) {
      const auto it = open.find(id);
      const bool found = it != open.end() && !it->second.empty();
      out.kept[i].push_back(found);
      if (!found) {
        out.complete = false;
        continue;
      }
      out.answered[it->second.back()].push_back(id);
      it->second.pop_back();
    }
  }
  for (const auto& [id, callers] : open)
    if (!callers.empty()) out.complete = false;
  return out;
}

bool answered(const std::vector<std::string>& ids, const OrderedJson& entry, const char* key) {
  const std::string* id = text_member(entry, key);
  return id != nullptr && std::find(ids.begin(), ids.end(), *id) != ids.end();
}

}  // namespace

bool pairs_need_repair(const std::vector<const PairIds*>& messages) { return !pair_up(messages).complete; }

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
  // The pairing is copied out of the messages' own strings before any of them changes.
  std::vector<std::vector<std::string>> answered_ids(messages.size());
  std::vector<std::vector<bool>> kept_results;
  {
    std::vector<PairIds> ids;
    ids.reserve(messages.size());
    std::vector<const PairIds*> all;
    all.reserve(messages.size());
    for (const auto& m : messages) all.push_back(&ids.emplace_back(pair_ids(m)));
    Pairing pairing = pair_up(all);
    if (pairing.complete) return 0;
    for (std::size_t i = 0; i < messages.size(); ++i)
      answered_ids[i].assign(pairing.answered[i].begin(), pairing.answered[i].end());
    kept_results = std::move(pairing.kept);
  }
  if (changed != nullptr) *changed = true;
  std::size_t removed = 0;
  std::vector<OrderedJson> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    OrderedJson& m = messages[i];
    const std::vector<std::string>& calls = answered_ids[i];
    const std::vector<bool>& results = kept_results[i];
    // `pair_ids` lists a message's result parts first and a tool message's own result last.
    if (text_member_is(m, "role", "tool")) {
      const std::string* id = text_member(m, "tool_call_id");
      if (id == nullptr || id->empty() || results.empty() || !results.back()) {
        ++removed;
        continue;
      }
    }
    if (auto c = m.find("content"); c != m.end() && c->is_array()) {
      OrderedJson kept = OrderedJson::array();
      bool dropped = false;
      std::size_t result = 0;
      for (auto& p : *c) {
        bool keep = true;
        if (p.is_object() && text_member_is(p, "type", "tool_use")) keep = answered(calls, p, "id");
        if (p.is_object() && text_member_is(p, "type", "tool_result")) {
          const bool has_id = text_member(p, "tool_use_id") != nullptr;
          keep = has_id && result < results.size() && results[result];
          if (has_id) ++result;
        }
        if (keep) {
          kept.push_back(std::move(p));
        } else {
          ++removed;
          dropped = true;
        }
      }
      if (dropped && kept.empty()) continue;
      *c = std::move(kept);
    }
    if (auto tc = m.find("tool_calls"); tc != m.end() && tc->is_array()) {
      OrderedJson kept = OrderedJson::array();
      for (auto& call : *tc) {
        if (call.is_object() && answered(calls, call, "id"))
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
