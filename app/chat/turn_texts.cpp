/*
 * Turns tool results, provider names and web addresses into short normal forms, and decides which
 * tool calls are light. The functions keep no state and stand alone, except that tool_result_note
 * builds on value_plain_text.
 */
#include "app/chat/turn_texts.h"

#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/providers/providers.h"

namespace qv::chat {

std::string value_plain_text(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : value) {
    if (!part.is_object()) continue;
    auto type = part.find("type");
    if (type != part.end() && !(type->is_string() && type->get_ref<const std::string&>() == "text")) continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    // A flag instead of out.empty(), because a separator is due even after an empty first text:
    // the parts "" and "a" give a newline and then "a".
    if (!first) out += '\n';
    out += text->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

std::string tool_result_note(const OrderedJson& content) {
  return fmt::format("[tool result: {}]", trim(cut_chars(lossy_utf8(value_plain_text(content)), 700)));
}

std::string provider_model_label(std::string_view provider_id, std::string_view model) {
  auto [name, colour] = providers::provider_names(provider_id);
  if (trim(model).empty()) return name;
  return fmt::format("{} \u00b7 {}", name, model);
}

bool is_light_tool_call(extension::Prefetch prefetch, const Json& arguments) {
  const bool object = arguments.is_object();
  switch (prefetch) {
    case extension::Prefetch::never: return false;
    case extension::Prefetch::always: return true;
    case extension::Prefetch::when_reading: {
      if (!object) return true;
      // A call without a text method counts as reading. "GET" is light in any letter case, "POST"
      // is not.
      auto method = arguments.find("method");
      if (method == arguments.end() || !method->is_string()) return true;
      return to_lower(method->get_ref<const std::string&>()) == "get";
    }
    case extension::Prefetch::when_fresh_in_turn: {
      if (!object) return true;
      auto background = arguments.find("background");
      if (background != arguments.end() && background->is_boolean() && background->get<bool>()) return false;
      auto session = arguments.find("session_id");
      // A null session_id counts as absent; any other value names a session, and the call is not
      // light.
      return session == arguments.end() || session->is_null();
    }
  }
  return false;
}

std::optional<std::string> parse_web_url(std::string_view text) {
  const std::string trimmed = trim(text);
  // Text without a scheme gives none here, since parse_uri does not accept relative forms.
  auto parsed = boost::urls::parse_uri(boost::core::string_view(trimmed.data(), trimmed.size()));
  if (!parsed) return std::nullopt;
  // An owned copy, because the parsed result only views the bytes of trimmed and cannot be edited.
  boost::urls::url u(*parsed);
  const std::string scheme = to_lower(std::string_view(u.scheme().data(), u.scheme().size()));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  u.remove_fragment();
  // The scheme's default port goes, both before and after the switch to https.
  if (u.has_port() && ((scheme == "http" && u.port() == "80") || u.port() == "443")) u.remove_port();
  // The port test above had to use the address's own scheme: port 80 goes for http, but an https
  // address on port 80 keeps it.
  u.set_scheme("https");
  const std::string host = to_lower(std::string_view(u.encoded_host().data(), u.encoded_host().size()));
  u.set_encoded_host(host);
  std::string out(u.buffer());
  if (u.encoded_path().empty()) {
    const auto authority = u.encoded_authority();
    out = "https://" + std::string(authority.data(), authority.size()) + "/" + out.substr(8 + authority.size());
  }
  return out;
}

}  // namespace qv::chat
