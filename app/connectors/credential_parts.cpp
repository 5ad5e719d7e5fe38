#include "app/connectors/credential_parts.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace qv::connectors {
namespace {

std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Pieces of at most kCredentialPartChars code points, never cut inside one.
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, chars = 0, i = 0;
  while (i < text.size()) {
    if (chars == kCredentialPartChars) {
      pieces.push_back(text.substr(start, i - start));
      start = i;
      chars = 0;
    }
    i += std::min(utf8_sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
    ++chars;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

// An optional "+" and then only digits, within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::string> read_entry(const Result<settings::CredentialEntry>& entry) {
  if (!entry) return std::nullopt;
  auto text = entry->read();
  if (!text || !text->has_value()) return std::nullopt;
  return std::move(**text);
}

}  // namespace

Result<settings::CredentialEntry> parts_count_entry(const settings::Credentials& store, std::string_view name) {
  return store.entry(fmt::format("{}-parts", name));
}

Result<settings::CredentialEntry> part_entry(const settings::Credentials& store, std::string_view name,
                                             std::size_t number) {
  return store.entry(fmt::format("{}-{}", name, number));
}

Result<void> store_chunked_credential(const settings::Credentials& store, std::string_view name,
                                      std::string_view text) {
  if (text.empty()) {
    delete_chunked_credential(store, name);
    return ok();
  }
  const auto pieces = split_pieces(text);
  if (pieces.size() > kMaxCredentialParts) return fail("The credential is too large to store.");
  for (std::size_t n = 0; n < pieces.size(); ++n) {
    auto part = part_entry(store, name, n);
    if (!part) return std::move(part).error();
    if (auto written = part->write(pieces[n]); !written) return written;
  }
  auto count = parts_count_entry(store, name);
  if (!count) return std::move(count).error();
  if (auto written = count->write(std::to_string(pieces.size())); !written) return written;
  // The count now names the new parts; older pieces past them and the single-entry form go.
  for (std::size_t n = pieces.size(); n < kMaxCredentialParts; ++n)
    if (auto part = part_entry(store, name, n)) (void)part->remove();
  if (auto whole = store.entry(name)) (void)whole->remove();
  return ok();
}

void delete_chunked_credential(const settings::Credentials& store, std::string_view name) {
  if (auto count = parts_count_entry(store, name)) (void)count->remove();
  for (std::size_t n = 0; n < kMaxCredentialParts; ++n)
    if (auto part = part_entry(store, name, n)) (void)part->remove();
  if (auto whole = store.entry(name)) (void)whole->remove();
}

std::optional<std::string> read_chunked_credential(const settings::Credentials& store, std::string_view name) {
  const auto count_text = read_entry(parts_count_entry(store, name));
  const auto count = count_text ? parse_count(*count_text) : std::nullopt;
  if (!count) return read_entry(store.entry(name));
  if (*count > kMaxCredentialParts) return std::nullopt;
  std::string text;
  for (std::uint64_t n = 0; n < *count; ++n) {
    auto piece = read_entry(part_entry(store, name, static_cast<std::size_t>(n)));
    if (!piece) return std::nullopt;
    text += *piece;
  }
  return text;
}

}  // namespace qv::connectors
