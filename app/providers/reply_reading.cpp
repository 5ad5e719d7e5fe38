// Reply reading for the turn loop, and the hosted web readers.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/core/json_members.h"
#include "app/core/text.h"
#include "app/providers/internal.h"
#include "app/providers/reply_reading.h"
#include "app/providers/state.h"
#include "app/core/mutex.h"

namespace qv::providers {

namespace {

std::uint64_t count(const OrderedJson& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

bool has_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

constexpr std::string_view kConversationalTools[] = {"send_message", "react_to_message", "send_gif", "update_plan",
                                                     "remember",     "skill_read",       "quonvelli_guide", "check_back"};

}  // namespace

void parse_usage(TokenUsage& u, const ResolvedEngine& engine, const OrderedJson& reply, bool substitute) {
  OrderedJson usage = reply.is_object() && reply.contains("usage") ? reply.at("usage") : OrderedJson();
  if (engine.dialect == kDialectOpenAi) {
    std::uint64_t cached = 0;
    auto ptr = OrderedJson::json_pointer("/prompt_tokens_details/cached_tokens");
    if (usage.is_object() && usage.contains(ptr)) {
      const auto& v = usage.at(ptr);
      if (v.is_number_unsigned()) cached = v.get<std::uint64_t>();
      else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) cached = static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    std::uint64_t total = std::max(count(usage, "prompt_tokens"), count(usage, "input_tokens"));
    u.cache_read += cached;
    u.input += total > cached ? total - cached : 0;
    u.output += std::max(count(usage, "completion_tokens"), count(usage, "output_tokens"));
  } else {
    u.input += count(usage, "input_tokens");
    u.cache_read += count(usage, "cache_read_input_tokens");
    u.cache_write += count(usage, "cache_creation_input_tokens");
    u.output += count(usage, "output_tokens");
  }
  u.rounds += 1;
  if (substitute) {
    u.fallback = true;
    u.provider = engine.provider;
    u.model = engine.model;
  }
}

Result<OrderedJson> parse_tool_arguments(const std::optional<std::string>& text) {
  if (!text) return fail("Tool arguments are missing. No action was taken.");
  OrderedJson v = parse_ordered_json_or_discarded(*text);
  if (v.is_discarded()) return fail("Tool arguments are invalid JSON. No action was taken.");
  if (!v.is_object()) return fail("Tool arguments must be a JSON object. No action was taken.");
  return v;
}

std::optional<ToolCall> parse_tool_call(const OrderedJson& part) {
  if (!part.is_object()) return std::nullopt;
  auto id = part.find("id"), name = part.find("name"), input = part.find("input");
  if (id == part.end() || name == part.end() || input == part.end() || !id->is_string() || !name->is_string())
    return std::nullopt;
  return ToolCall{id->get<std::string>(), name->get<std::string>(), *input};
}

std::string label_with_preview(std::string_view label, std::string_view text) {
  return fmt::format("{} {}", label, cut_chars(text, 200));
}

std::vector<std::string> tool_use_labels(const Json& content) {
  std::vector<std::string> out;
  if (!content.is_array()) return out;
  for (const auto& part : content) {
    if (string_member_or_empty(part, "type") != "tool_use") continue;
    std::string name = string_member_or_empty(part, "name");
    auto input = part.find("input");
    out.push_back(label_with_preview(name, input == part.end() ? "null" : dump_json(*input)));
  }
  return out;
}

Json non_text_parts(const Json& content) {
  Json out = Json::array();
  if (!content.is_array()) return out;
  for (const auto& part : content)
    if (string_member_or_empty(part, "type") != "text") out.push_back(part);
  return out;
}

std::vector<std::size_t> text_part_indices(const Json& content) {
  std::vector<std::size_t> out;
  if (!content.is_array()) return out;
  for (std::size_t i = 0; i < content.size(); ++i)
    if (content[i].is_object() && content[i].contains("type") && content[i]["type"] == "text") out.push_back(i);
  return out;
}

std::optional<bool> all_names_allowed(const std::vector<std::string>& names, const std::vector<std::string>& allowed) {
  std::vector<std::string> rest;
  for (const auto& n : names)
    if (std::find(std::begin(kConversationalTools), std::end(kConversationalTools), n) == std::end(kConversationalTools))
      rest.push_back(n);
  if (rest.empty()) return std::nullopt;
  for (const auto& n : rest) {
    if (std::find(allowed.begin(), allowed.end(), n) != allowed.end()) continue;
    if (n == "subagent" && !allowed.empty()) continue;
    return false;
  }
  return true;
}

bool is_background_subagent_call(std::string_view name, const Json& input) {
  if (name != "subagent" || !input.is_object()) return false;
  auto it = input.find("background");
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

Json not_executed_result(std::string_view reason) {
  Json obj = Json::object();
  obj["error"] = fmt::format("Not executed: {}", reason);
  Json result = Json::object();
  result["content"] = dump_json(obj);
  return result;
}

bool is_context_overflow_error(std::string_view error) {
  std::string e = ascii_lower(error);
  return has_any(e, {"context length", "context_length", "context window", "too many tokens", "maximum context",
                     "maximum number of tokens", "prompt is too long", "input is too long", "reduce the length",
                     "exceeds the model's maximum"});
}

bool is_max_tokens_error(std::string_view error) {
  std::string e = ascii_lower(error);
  return has_any(e, {"max_tokens", "max_completion_tokens", "max_output_tokens", "maximum output", "output tokens"}) &&
         !is_context_overflow_error(error);
}

bool is_tools_unsupported_error(std::string_view error) {
  std::string e = ascii_lower(error);
  return has_any(e, {"tools", "function calling", "tool use"}) &&
         has_any(e, {"unsupported", "not support", "no endpoints", "not allowed", "invalid", "unrecognized"});
}

void ToollessEngines::remember(const ResolvedEngine& engine) {
  qv::MutexLock lock(mu_);
  engines_.insert(fmt::format("{}|{}", engine.provider, engine.model));
}

bool ToollessEngines::refuses(const ResolvedEngine& engine) const {
  qv::MutexLock lock(mu_);
  return engines_.count(fmt::format("{}|{}", engine.provider, engine.model)) > 0;
}

void collect_web_search_sources(const Json& content, std::vector<WebSource>& sources) {
  if (!content.is_array()) return;
  for (const auto& part : content) {
    if (string_member_or_empty(part, "type") != "web_search_tool_result") continue;
    auto items = part.find("content");
    if (items == part.end() || !items->is_array()) continue;
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      auto url = item.find("url"), title = item.find("title");
      if (url == item.end() || title == item.end() || !url->is_string() || !title->is_string()) continue;
      if (sources.size() >= 8) continue;
      std::string u = url->get<std::string>();
      if (std::any_of(sources.begin(), sources.end(), [&](const WebSource& s) { return s.url == u; })) continue;
      sources.push_back(WebSource{title->get<std::string>(), u, ""});
    }
  }
}

HostedWebError http_error_message(std::uint16_t status, std::string_view body) {
  std::string message;
  Json v = parse_json_or_discarded(body);
  auto ptr = Json::json_pointer("/error/message");
  if (!v.is_discarded() && v.is_object() && v.contains(ptr) && v.at(ptr).is_string()) message = v.at(ptr).get<std::string>();
  else message = cut_chars(body, 200);
  int cls = status >= 400 && status <= 499 && status != 408 && status != 429 ? 2 : 0;
  return HostedWebError{fmt::format("HTTP {}: {}", status, message), cls};
}

void add_web_source(std::vector<WebSource>& sources, WebSource source) {
  std::string_view u = source.url;
  if (u.substr(0, 8) != "https://") return;
  std::string_view rest = u.substr(8);
  auto host_end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, host_end);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty() || host.front() == ':') return;
  for (auto& s : sources)
    if (s.url == source.url) {
      if (s.title.empty()) s.title = source.title;
      return;
    }
  if (sources.size() >= 8) return;
  sources.push_back(std::move(source));
}

GroundedAnswer parse_google_grounded_answer(std::string_view body) {
  std::vector<Json> chunks;
  Json whole = parse_json_or_discarded(body);
  if (!whole.is_discarded()) {
    if (whole.is_array()) chunks.assign(whole.begin(), whole.end());
    else chunks.push_back(std::move(whole));
  } else {
    std::size_t i = 0;
    while (i < body.size()) {
      auto nl = body.find('\n', i);
      std::string_view line = body.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.substr(0, 5) == "data:") {
        std::string_view rest = sse_data_payload(line.substr(5));
        Json v = parse_json_or_discarded(rest);
        if (!v.is_discarded()) chunks.push_back(std::move(v));
      }
      if (nl == std::string_view::npos) break;
      i = nl + 1;
    }
  }
  GroundedAnswer out;
  for (const auto& chunk : chunks) {
    if (!chunk.is_object()) continue;
    const Json& holder = chunk.contains("response") ? chunk["response"] : chunk;
    auto ptr = Json::json_pointer("/candidates/0");
    if (!holder.is_object() || !holder.contains(ptr)) continue;
    const Json& cand = holder.at(ptr);
    auto parts_ptr = Json::json_pointer("/content/parts");
    if (cand.is_object() && cand.contains(parts_ptr) && cand.at(parts_ptr).is_array())
      for (const auto& p : cand.at(parts_ptr)) out.text += string_member_or_empty(p, "text");
    auto gptr = Json::json_pointer("/groundingMetadata/groundingChunks");
    if (cand.is_object() && cand.contains(gptr) && cand.at(gptr).is_array())
      for (const auto& g : cand.at(gptr)) {
        Json web = g.is_object() && g.contains("web") ? g["web"] : Json();
        add_web_source(out.sources, WebSource{string_member_or_empty(web, "title"), string_member_or_empty(web, "uri"), ""});
      }
  }
  return out;
}

}  // namespace qv::providers
