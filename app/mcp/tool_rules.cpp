/*
 * Turns the names, definitions and hints that an MCP server lists into what is offered and how it
 * is guarded. Names are split into code points, which feed both the name sanitizer and the word
 * splitter behind the risk class. Offered names join sanitized parts with a hash of the raw names,
 * and a tool list that is too large gives way to a search and a call definition. The hints that
 * tool_hint reads have the form that the risk class and the default policy take. No function keeps
 * state between calls.
 */
#include "app/mcp/tool_rules.h"

#include <openssl/sha.h>
#include <unicode/uchar.h>

#include <array>

#include <fmt/format.h>

#include "app/core/utf8.h"

namespace qv::mcp {
namespace {

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The code points of UTF-8 text; a broken sequence reads as U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    // The high bits of the first byte give the sequence length; 0 marks a byte that cannot start
    // one. For C3 A9, n is 2, the mask 0x7F >> 2 keeps 3 of C3, and (3 << 6) | 0x29 makes 233,
    // which is U+00E9.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    out.push_back(ok ? cp : 0xFFFD);
    // A broken sequence moves on by one byte only, so a valid character right after the bad lead
    // is still read.
    i += ok ? n : 1;
  }
  return out;
}

bool is_numeric(char32_t c) {
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_letter(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }
bool is_upper(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }
bool is_lower(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }

// Splits at characters that are neither letters nor numbers, and before an upper-case letter that
// follows a lower-case one or a number. "getUser2Name" gives get, user2 and name; a run of
// capitals does not split, so "HTTPServer" is the one word httpserver.
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words(1);
  bool after_lower = false;
  for (char32_t c : code_points(name)) {
    bool letter = is_letter(c), numeric = is_numeric(c);
    if (!letter && !numeric) {
      words.emplace_back();
      after_lower = false;
      continue;
    }
    if (is_upper(c) && after_lower) words.emplace_back();
    std::string one;
    append_utf8(one, c);
    words.back() += to_lower(one);
    after_lower = is_lower(c) || numeric;
  }
  // Doubled, leading or trailing separators leave empty words behind, and an empty name leaves the
  // one the list starts with.
  std::erase_if(words, [](const std::string& w) { return w.empty(); });
  return words;
}

}  // namespace

std::string sanitize_name_part(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t taken = 0;
  for (char32_t c : code_points(text)) {
    // The limit counts code points, not bytes, and each one gives a single ASCII byte: "é-1"
    // becomes "__1".
    if (taken++ == limit) break;
    out += ascii_alnum(c) ? static_cast<char>(c) : '_';
  }
  return out;
}

std::uint32_t server_tool_hash(std::string_view server, std::string_view tool) {
  std::uint32_t h = 2166136261u;
  auto add = [&](unsigned char b) {
    h ^= b;
    h *= 16777619u;
  };
  for (unsigned char b : server) add(b);
  // The zero byte marks where the server's name ends; without it "ab" with "c" and "a" with "bc"
  // would hash alike.
  add(0);
  for (unsigned char b : tool) add(b);
  return h;
}

// The hash covers the raw names, so the tools "a-b" and "a.b" of one server, both sanitized to
// "a_b", still get different names. The longest result is 4 + 20 + 1 + 20 + 1 + 8 = 54 characters.
std::string offered_tool_name(std::string_view server, std::string_view tool) {
  return fmt::format("mcp_{}_{}_{:08x}", sanitize_name_part(server, 20), sanitize_name_part(tool, 20),
                     server_tool_hash(server, tool));
}

// The prefix goes in unchanged and the 12 hex digits depend on the tool's name alone, so equally
// named tools of two servers differ only by their prefix.
std::string mcp_tool_name(std::string_view prefix, std::string_view tool) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(tool.data()), tool.size(), digest);
  std::string hex;
  for (int i = 0; i < 6; ++i) hex += fmt::format("{:02x}", digest[i]);
  return fmt::format("mcp_{}_{}", prefix, hex);
}

OrderedJson connector_search_definition() {
  OrderedJson properties = {{"query", {{"type", "string"}, {"maxLength", 500}}},
                            {"offset", {{"type", "integer"}, {"minimum", 0}}}};
  return {{"name", "connector_search"},
          {"description",
           "Search this companion's admitted connector operations by words, connection name or exact tool "
           "identifier. Returns bounded pages with input schemas. Read the schema before connector_call. An empty "
           "query lists operations."},
          {"input_schema",
           {{"type", "object"},
            {"properties", properties},
            {"required", OrderedJson::array({"query"})},
            {"additionalProperties", false}}}};
}

OrderedJson connector_call_definition() {
  OrderedJson properties = {{"tool", {{"type", "string"}}}, {"arguments", {{"type", "object"}}}};
  return {{"name", "connector_call"},
          {"description",
           "Execute an operation returned by connector_search. Use its exact tool identifier and arguments matching "
           "its returned input schema. Grants and policies are rechecked; this cannot access unselected or blocked "
           "operations."},
          {"input_schema",
           {{"type", "object"},
            {"properties", properties},
            {"required", OrderedJson::array({"tool", "arguments"})},
            {"additionalProperties", false}}}};
}

void connector_tool_definitions(std::vector<OrderedJson>& offered, std::vector<OrderedJson>& catalog) {
  catalog = std::move(offered);
  offered.clear();
  // With no tools nothing is offered, not even the search and call pair.
  if (catalog.empty()) return;
  bool direct = catalog.size() <= kMaxDirectTools;
  if (direct) {
    std::size_t bytes = 0;
    // Replacing broken UTF-8 keeps dump from throwing on a server's text. The count is tested
    // first, so 33 tools are never serialized here; 32 tools of 2,048 bytes each sum to exactly
    // 65,536 and stay direct.
    for (const auto& d : catalog) bytes += d.dump(-1, ' ', false, OrderedJson::error_handler_t::replace).size();
    direct = bytes <= kMaxDirectToolBytes;
  }
  if (direct) offered = catalog;
  else offered = {connector_search_definition(), connector_call_definition()};
}

// Only a true hint decides, destructive before read-only; a false or missing one leaves the class
// to the name.
std::string mcp_tool_risk_class(std::optional<bool> read_only, std::optional<bool> destructive, std::string_view name) {
  if (destructive == true) return "destructive";
  if (read_only == true) return "read";
  static constexpr std::array<std::string_view, 11> kDestructive = {
      "delete", "remove", "destroy", "revoke", "send", "mail", "email", "post_message", "create_payment", "charge",
      "transfer"};
  std::string lower = to_lower(name);
  // Fragments match anywhere in the name and are tried before the read words, so "list_senders" is
  // destructive.
  for (auto fragment : kDestructive)
    if (lower.find(fragment) != std::string::npos) return "destructive";
  static constexpr std::array<std::string_view, 11> kRead = {"get",   "list",  "read",   "find",   "show",    "view",
                                                             "fetch", "query", "search", "lookup", "describe"};
  // Read words must match a whole word: "getUser" is read, while "budget_update" holds "get" only
  // inside a word and is write.
  for (const auto& word : name_words(name))
    if (std::find(kRead.begin(), kRead.end(), word) != kRead.end()) return "read";
  return "write";
}

std::string default_mcp_tool_policy(std::optional<bool> read_only, std::optional<bool> destructive) {
  // The name plays no part here: get_user without hints has the risk class read but the policy
  // ask.
  return read_only == true && destructive != true ? "allow" : "ask";
}

std::string mcp_tool_policy(const std::map<std::string, std::string>& policies, std::string_view tool) {
  auto it = policies.find(std::string(tool));
  return it == policies.end() ? "ask" : it->second;
}

std::optional<bool> tool_hint(const OrderedJson& tool, std::string_view hint) {
  if (!tool.is_object()) return std::nullopt;
  auto annotations = tool.find("annotations");
  if (annotations == tool.end() || !annotations->is_object()) return std::nullopt;
  auto value = annotations->find(std::string(hint));
  // A value of another type, such as the string "true", counts as no hint, which stays distinct
  // from an explicit false.
  if (value == annotations->end() || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

}  // namespace qv::mcp
