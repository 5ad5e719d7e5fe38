/*
 * Splits a written key combination into lower-cased names and maps alternate modifier names onto
 * one, as plain string work without state. Parsing leaves aliases as written, so a caller that
 * compares names passes each parsed one through the alias lookup.
 */
#include "app/computer_use/keys.h"

#include <utility>

#include "app/core/utf8.h"

namespace qv::computer_use {

namespace {

constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"command", "cmd"}, {"control", "ctrl"}, {"alt", "option"}, {"windows", "win"}, {"super", "win"}, {"meta", "win"}};

}  // namespace

std::vector<std::string> parse_key_combo(std::string_view text) {
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return {};
  if (utf8_length(trimmed) == 1) return {to_lower(trimmed)};
  const char separator = trimmed.find('+') != std::string::npos ? '+' : '-';
  std::vector<std::string> pieces;
  for (std::size_t begin = 0;;) {
    const std::size_t end = trimmed.find(separator, begin);
    pieces.push_back(to_lower(trim(std::string_view(trimmed).substr(begin, end - begin))));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  // "ctrl++" splits into "ctrl", "" and "", and the two empty pieces at the end become one "+".
  // "ctrl+" leaves a single empty piece, dropped below.
  const bool separator_key = pieces.size() >= 2 && pieces.back().empty() && pieces[pieces.size() - 2].empty();
  if (separator_key) {
    pieces.resize(pieces.size() - 2);
    pieces.emplace_back(1, separator);
  }
  std::vector<std::string> keys;
  for (auto& piece : pieces)
    if (!piece.empty()) keys.push_back(std::move(piece));
  return keys;
}

// The result views the constant table or the caller's own characters, so what `name` points to
// must outlive it.
std::string_view key_alias(std::string_view name) {
  for (const auto& [alias, canonical] : kAliases)
    if (name == alias) return canonical;
  return name;
}

}  // namespace qv::computer_use
