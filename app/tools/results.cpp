// The result helpers, the registry and the claims shared by both dispatch stages.
#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/tools/dispatch.h"

namespace qv::tools {

ToolResult error_result(std::string_view message) {
  OrderedJson o = OrderedJson::object();
  o["error"] = message;
  return ToolResult{o.dump(), std::nullopt};
}

std::string not_available_text(std::string_view tool) {
  return fmt::format("The tool {} cannot run in this version of Quonvelli. No action was taken.", tool);
}

std::optional<std::string> ComputerClaims::claim(const std::string& key, const std::optional<std::string>& owner) {
  std::lock_guard lock(mutex_);
  auto it = held_.find(key);
  if (it != held_.end()) {
    if (owner && *owner == it->second) return std::nullopt;
    return it->second;
  }
  if (owner) held_.emplace(key, *owner);
  return std::nullopt;
}

void ComputerClaims::release_task(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(held_, [&](const auto& entry) { return entry.second == task_id; });
}

Result<void> ToolExecutorRegistry::add(std::string_view route, ToolExecutor executor) {
  if (!executor) return Error(fmt::format("The tool executor {} is empty.", route));
  if (!routes_.emplace(std::string(route), std::move(executor)).second)
    return Error(fmt::format("The tool executor {} is registered twice.", route));
  return {};
}

const ToolExecutor* ToolExecutorRegistry::find(std::string_view route) const {
  auto it = routes_.find(route);
  return it == routes_.end() ? nullptr : &it->second;
}

Task<std::optional<std::string>> ApprovalAsker::ask(const ApprovalAsk& request) const {
  if (!gate_) co_return std::string(kApprovalUnavailable);
  co_return co_await gate_(request);
}

OrderedJson json_or_error(const Result<OrderedJson>& value) {
  if (value) return *value;
  OrderedJson o = OrderedJson::object();
  o["error"] = value.error().message;
  return o;
}

std::string json_text_or_error(const Result<OrderedJson>& value) {
  return value ? value->dump() : value.error().message;
}

std::string text_or_error_json(const Result<std::string>& value) {
  return value ? *value : error_result(value.error().message).text;
}

std::optional<std::string> skill_name_from_result(std::optional<std::string> given, const OrderedJson& result) {
  if (given) return given;
  if (!result.is_object()) return std::nullopt;
  auto updated = result.find("updated");
  if (updated == result.end() || !updated->is_object()) return std::nullopt;
  auto name = updated->find("name");
  if (name == updated->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

std::string clean_display_text(std::string_view text, std::size_t limit) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < valid.size() && kept < limit;) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    std::uint32_t cp = lead;
    if (len == 2) cp = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(valid[i + 1]) & 0x3F);
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (!control) {
      out.append(valid, i, len);
      ++kept;
    }
    i += len;
  }
  return out;
}

Result<std::string> parse_request_method(const OrderedJson& arguments) {
  std::string method = "GET";
  if (arguments.is_object()) {
    if (auto it = arguments.find("method"); it != arguments.end()) {
      if (!it->is_string()) return Error("HTTP method must be a string.");
      method = it->get<std::string>();
      for (char& c : method)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  const bool read = method == "GET" || method == "HEAD";
  if (!read && method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE")
    return Error("Use GET, HEAD, POST, PUT, PATCH or DELETE.");
  const bool has_body = arguments.is_object() && arguments.contains("body");
  if (read && has_body) return Error("GET and HEAD do not accept a JSON body; encode query parameters in the URL.");
  if (!read && has_body && arguments["body"].dump().size() > 350000) return Error("The JSON request body is too large.");
  return method;
}

}  // namespace qv::tools
