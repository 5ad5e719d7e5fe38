#include "app/approvals/redaction.h"

#include <array>

#include "app/approvals/text.h"
#include "app/core/text.h"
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

// The next place at or after `from` where `word` is written in any case.
std::size_t find_folded(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t at = from; at + word.size() <= text.size(); ++at)
    if (ascii_iequals(text.substr(at, word.size()), word)) return at;
  return std::string::npos;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::size_t skip_white_space(std::string_view text, std::size_t pos) {
  while (std::size_t n = white_space_at(text, pos)) pos += n;
  return pos;
}

bool secret_key(std::string_view key);

void redact_flags(std::string& text) {
  // A flag written in capitals carries the same secret.
  static constexpr std::array<std::string_view, 6> kFlags = {"--password", "--token",  "--api-key",
                                                             "--apikey",   "--secret", "--authorization"};
  for (std::string_view flag : kFlags) {
    std::size_t from = 0;
    while ((from = find_folded(text, flag, from)) != std::string::npos) {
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
  // In any case, after any run of white space.
  constexpr std::string_view kBearer = "bearer";
  std::size_t from = 0;
  while ((from = find_folded(text, kBearer, from)) != std::string::npos) {
    const std::size_t after = from + kBearer.size();
    if (white_space_at(text, after) == 0) {
      from = after;
      continue;
    }
    const std::size_t start = skip_white_space(text, after);
    from = std::max(mask_value(text, start, "\"',;"), start);
  }
}

// The end of a header's value: the quote that opened the header, else the line's end.
std::size_t header_value_end(std::string_view text, std::size_t start, char opened) {
  const std::size_t end = opened != 0 ? text.find(opened, start) : text.find_first_of("\r\n", start);
  return end == std::string::npos ? text.size() : end;
}

// "X-Api-Key: value", "Authorization: Basic value", "password: value" and their JSON form
// ("token": "value"): a secret-named field's value, after its scheme word.
void redact_secret_fields(std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!word_char(text[i]) || (i > 0 && word_char(text[i - 1]))) continue;
    std::size_t end = i;
    while (end < text.size() && word_char(text[end])) ++end;
    const std::string_view name = std::string_view(text).substr(i, end - i);
    const char before = i > 0 ? text[i - 1] : '\0';
    const bool quoted = (before == '"' || before == '\'') && end < text.size() && text[end] == before;
    std::size_t colon = quoted ? end + 1 : end;
    if (colon >= text.size() || text[colon] != ':' || text.compare(colon, 3, "://") == 0 || !secret_key(name)) {
      i = end - 1;
      continue;
    }
    std::size_t start = skip_white_space(text, colon + 1);
    if (quoted) {
      i = std::max(mask_value(text, start, "\"',;}]"), start) - 1;
      continue;
    }
    // The scheme of an authorization stays readable.
    std::size_t word_end = start;
    while (word_end < text.size() && word_char(text[word_end])) ++word_end;
    for (std::string_view scheme : {"basic", "bearer", "token", "digest", "negotiate", "apikey"})
      if (ascii_iequals(std::string_view(text).substr(start, word_end - start), scheme) &&
          white_space_at(text, word_end) > 0) {
        start = skip_white_space(text, word_end);
        break;
      }
    const char opened = before == '"' || before == '\'' ? before : '\0';
    std::size_t value_end = header_value_end(text, start, opened);
    while (value_end > start && white_space_at(text, value_end - 1) > 0) --value_end;
    if (value_end <= start) {
      i = end - 1;
      continue;
    }
    text.replace(start, value_end - start, kRedacted);
    i = start + kRedacted.size() - 1;
  }
}

// "PASSWORD=x API_KEY=y cmd", "export TOKEN=x", "?access_token=x&": a secret-named
// variable's or parameter's value.
void redact_assignments(std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool starts = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!starts || (i > 0 && !(white_space_at(text, i - 1) > 0 || std::string_view(";&|(`?\"'").find(text[i - 1]) !=
                                                                        std::string_view::npos)))
      continue;
    std::size_t end = i;
    while (end < text.size() && (word_char(text[end]) && text[end] != '-')) ++end;
    if (end >= text.size() || text[end] != '=' || !secret_key(std::string_view(text).substr(i, end - i))) {
      i = end > i ? end - 1 : i;
      continue;
    }
    const std::size_t start = end + 1;
    i = std::max(mask_value(text, start, "\"',;&"), start + 1) - 1;
  }
}

// "https://bob:secret@host": the password of a web address's user info.
void redact_address_passwords(std::string& text) {
  std::size_t from = 0;
  while ((from = text.find("://", from)) != std::string::npos) {
    const std::size_t start = from + 3;
    std::size_t end = start;
    while (end < text.size() && white_space_at(text, end) == 0 && std::string_view("\"'<>").find(text[end]) == std::string_view::npos)
      ++end;
    const std::size_t at = std::string_view(text).substr(start, end - start).rfind('@');
    const std::size_t colon = at == std::string_view::npos ? at : text.find(':', start);
    if (at == std::string_view::npos || colon >= start + at || colon + 1 == start + at) {
      from = start;
      continue;
    }
    text.replace(colon + 1, start + at - colon - 1, kRedacted);
    from = colon + 1 + kRedacted.size();
  }
}

// "curl -u bob:secret", "--user=bob:secret", "mysql -psecret", "sshpass -p secret": the
// passwords of the flags that take one beside the user.
void redact_user_flags(std::string& text) {
  bool mysql = false, sshpass = false;
  for (const auto& word : split_on_white_space(text))
    for (const auto& name : program_names(word)) {
      mysql = mysql || name.starts_with("mysql") || name.starts_with("mariadb");
      sshpass = sshpass || name == "sshpass";
    }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '-' || (i > 0 && white_space_at(text, i - 1) == 0 && text[i - 1] != '"' && text[i - 1] != '\''))
      continue;
    std::size_t end = i;
    while (end < text.size() && white_space_at(text, end) == 0 && text[end] != '=') ++end;
    const std::string_view flag = std::string_view(text).substr(i, end - i);
    std::size_t value = end;
    if (value < text.size() && text[value] == '=') ++value;
    else value = skip_white_space(text, value);
    if (flag == "-u" || flag == "--user" || flag == "--proxy-user" || flag == "-U" ||
        (flag.starts_with("-u") && flag.size() > 2 && flag[2] != '-')) {
      const std::size_t user = flag.size() > 2 && flag[1] == 'u' ? i + 2 : value;
      std::size_t stop = user;
      while (stop < text.size() && white_space_at(text, stop) == 0 && std::string_view("\"',;").find(text[stop]) == std::string_view::npos)
        ++stop;
      const std::size_t colon = text.find(':', user);
      if (colon != std::string::npos && colon + 1 < stop) {
        text.replace(colon + 1, stop - colon - 1, kRedacted);
        i = colon + kRedacted.size();
      }
      continue;
    }
    if (mysql && flag.starts_with("-p") && flag.size() > 2 && flag[2] != '-') {
      mask_value(text, i + 2, "\"',;");
      i += 2 + kRedacted.size() - 1;
      continue;
    }
    if (sshpass && flag == "-p") {
      i = std::max(mask_value(text, value, "\"',;"), value) - 1;
      continue;
    }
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
  redact_secret_fields(out);
  redact_bearer(out);
  redact_assignments(out);
  redact_address_passwords(out);
  redact_user_flags(out);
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
