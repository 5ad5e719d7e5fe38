#include "app/approvals/redaction.h"

#include <array>

#include "app/approvals/text.h"
#include "app/core/utf8.h"

namespace qv::approvals {
namespace {

bool stops_value(std::string_view text, std::size_t pos, std::string_view stops) {
  return white_space_at(text, pos) > 0 || stops.find(text[pos]) != std::string_view::npos;
}

// Masks the value that starts at `start`; returns where scanning goes on. A quoted value
// runs to its closing quote (or the end), and the quotes stay.
std::size_t mask_value(std::string& text, std::size_t start, std::string_view stops) {
  if (start >= text.size()) return start;
  const char first = text[start];
  if (first == '"' || first == '\'') {
    std::size_t close = text.find(first, start + 1);
    if (close == std::string::npos) close = text.size();
    if (close == start + 1) return close + 1;
    text.replace(start + 1, close - start - 1, kRedacted);
    return start + 1 + kRedacted.size() + 1;
  }
  std::size_t end = start;
  while (end < text.size() && !stops_value(text, end, stops)) ++end;
  if (end == start) return start;
  text.replace(start, end - start, kRedacted);
  return start + kRedacted.size();
}

void redact_flags(std::string& text) {
  static constexpr std::array<std::string_view, 6> kFlags = {"--password", "--token",  "--api-key",
                                                             "--apikey",   "--secret", "--authorization"};
  for (std::string_view flag : kFlags) {
    std::size_t from = 0;
    while ((from = text.find(flag, from)) != std::string::npos) {
      std::size_t pos = from + flag.size();
      if (pos < text.size() && text[pos] == '=') {
        ++pos;
      } else {
        while (std::size_t n = white_space_at(text, pos)) pos += n;
      }
      from = std::max(mask_value(text, pos, "\"',;"), from + flag.size());
    }
  }
}

void redact_token_shapes(std::string& text) {
  // Provider API keys, GitHub classic and fine-grained tokens, Slack bot and user tokens,
  // AWS access key ids.
  static constexpr std::array<std::string_view, 6> kPrefixes = {"sk-", "ghp_", "github_pat_", "xoxb-", "xoxp-", "AKIA"};
  for (std::string_view prefix : kPrefixes) {
    std::size_t from = 0;
    for (int replaced = 0; replaced < 32; ++replaced) {
      from = text.find(prefix, from);
      if (from == std::string::npos) break;
      std::size_t end = from + prefix.size();
      while (end < text.size() && !stops_value(text, end, "\"'),;]")) ++end;
      if (end == from + prefix.size()) break;
      text.replace(from, end - from, kRedacted);
      from += kRedacted.size();
    }
  }
}

void redact_bearer(std::string& text) {
  constexpr std::string_view kBearer = "Bearer ";
  std::size_t from = 0;
  while ((from = text.find(kBearer, from)) != std::string::npos) {
    const std::size_t start = from + kBearer.size();
    from = std::max(mask_value(text, start, "\"',;"), start);
  }
}

bool secret_key(std::string_view key) {
  std::string folded;
  for (char c : to_lower(key))
    if (c != '-' && c != '_') folded.push_back(c);
  for (std::string_view word : {"token", "apikey", "authorization", "password", "secret", "clientsecret", "cookie",
                                "credential", "privatekey", "session"})
    if (folded.find(word) != std::string::npos) return true;
  return false;
}

OrderedJson redact_at(const OrderedJson& value, int depth) {
  if (depth > kRedactionDepth) return OrderedJson(std::string(kRedacted));
  if (value.is_string()) return redact_command_secrets(value.get_ref<const std::string&>());
  if (value.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const auto& element : value) out.push_back(redact_at(element, depth + 1));
    return out;
  }
  if (value.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = secret_key(it.key()) ? OrderedJson(std::string(kRedacted)) : redact_at(it.value(), depth + 1);
    return out;
  }
  return value;
}

}  // namespace

std::string redact_command_secrets(std::string_view text) {
  std::string out(text);
  redact_flags(out);
  redact_token_shapes(out);
  redact_bearer(out);
  return out;
}

OrderedJson redact_secret_values(const OrderedJson& value) { return redact_at(value, 0); }

bool is_destructive_command(std::string_view text) {
  // White space runs become one space, so "rm\t-rf" reads like "rm -rf".
  std::string folded;
  const std::string lower = to_lower(text);
  for (std::size_t i = 0; i < lower.size();) {
    if (std::size_t n = white_space_at(lower, i)) {
      if (!folded.ends_with(' ')) folded.push_back(' ');
      i += n;
      continue;
    }
    folded.push_back(lower[i++]);
  }
  for (std::string_view marker :
       {"rm ", "rmdir", "del ", "format ", "mkfs", "shutdown", "reboot", "drop table", "truncate "})
    if (folded.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace qv::approvals
