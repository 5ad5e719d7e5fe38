/*
 * Stores secrets that may be too long for one entry of the credential store, in two separate
 * layouts. Both put pieces under "{name}-{n}" and their number under "{name}-parts", and a reader
 * asks for that count first to choose between the pieces and the single entry `name`. The split
 * layout numbers from 1 and measures in UTF-16 units; the chunked one numbers from 0 and measures
 * in code points, so a value must be read and removed by the layout that wrote it. Both write the
 * count after the pieces.
 */
#include "app/settings/credentials.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "app/platform/credentials.h"

namespace qv::settings {

namespace {

// UTF-16 units of one code point starting with lead byte `c`.
std::size_t utf16_units(unsigned char c) { return c >= 0xF0 ? 2 : 1; }
// Judged from the lead byte alone: 0xE2 gives 3. A stray continuation byte such as 0xA0 gives 1,
// so walks over malformed text still move forward.
std::size_t utf8_len(unsigned char c) { return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1; }

std::vector<std::string_view> split_parts(std::string_view value) {
  std::vector<std::string_view> parts;
  std::size_t start = 0, units = 0, i = 0;
  while (i < value.size()) {
    auto c = static_cast<unsigned char>(value[i]);
    std::size_t add = utf16_units(c);
    // Tested before the character is added, so a part does not exceed the limit: with one unit
    // left, a four-byte character, which needs two, opens the next part and this one ends a unit
    // short.
    if (units + add > kSecretPartUnits) {
      parts.push_back(value.substr(start, i - start));
      start = i;
      units = 0;
    }
    units += add;
    i += std::min(utf8_len(c), value.size() - i);
  }
  parts.push_back(value.substr(start));
  return parts;
}

// Counts as split_parts does, so write_split_secret splits exactly when the value needs more than
// one part.
std::size_t total_units(std::string_view value) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < value.size();) {
    auto c = static_cast<unsigned char>(value[i]);
    units += utf16_units(c);
    i += utf8_len(c);
  }
  return units;
}

std::optional<std::size_t> parse_count(const std::string& text) {
  // Six digits at most, so the sum below cannot overflow; "12" becomes 1 * 10 + 2 = 12.
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

std::string part_name(std::string_view name, std::size_t n) { return fmt::format("{}-{}", name, n); }
std::string count_name(std::string_view name) { return fmt::format("{}-parts", name); }

// The part count recorded for `name`, 0 when there is none (or it cannot be read).
std::size_t recorded_parts(const Credentials& credentials, std::string_view name) {
  auto entry = credentials.entry(count_name(name));
  if (!entry) return 0;
  auto text = entry->read();
  if (!text || !text->has_value()) return 0;
  return parse_count(**text).value_or(0);
}

// Removes parts `from`..`through`, then any further ones up to the first that is absent, so
// a damaged set (a part missing in the middle) is still cleared.
void remove_parts(const Credentials& credentials, std::string_view name, std::size_t from, std::size_t through) {
  // With from = 4 and through = 5, parts 4 and 5 are removed unread, then 6 is read and the loop
  // ends if it is absent. With from past through, reading starts at once.
  for (std::size_t n = from;; ++n) {
    auto entry = credentials.entry(part_name(name, n));
    if (!entry) return;
    if (n > through) {
      auto there = entry->read();
      if (!there || !there->has_value()) return;
    }
    (void)entry->remove();
  }
}

}  // namespace

CredentialEntry::CredentialEntry(std::shared_ptr<platform::CredentialStore> store, std::string name)
    : store_(std::move(store)), name_(std::move(name)) {}

Result<std::optional<std::string>> CredentialEntry::read() const { return store_->read(name_); }
Result<void> CredentialEntry::write(std::string_view secret) const { return store_->write(name_, secret); }
Result<void> CredentialEntry::remove() const { return store_->remove(name_); }

std::string Credentials::place() const {
  return store_ ? std::string(store_->place()) : std::string(platform::kMemoryPlace);
}

Result<CredentialEntry> Credentials::entry(std::string_view name) const {
  if (!store_) return fail("The credential store is not available.");
  return CredentialEntry(store_, std::string(name));
}

// ---- split secrets ----

Result<void> write_split_secret(const Credentials& credentials, std::string_view name, std::string_view value) {
  auto whole = credentials.entry(name);
  if (!whole) return std::move(whole).error();
  auto count = credentials.entry(count_name(name));
  if (!count) return std::move(count).error();
  // Read before the count is overwritten, since it tells which old parts to clear afterwards.
  const std::size_t old_parts = recorded_parts(credentials, name);
  if (total_units(value) <= kSecretPartUnits) {
    // read_split_secret uses this entry only when there is no count, so the value is written first
    // and the count removed after it.
    if (auto w = whole->write(value); !w) return w;
    (void)count->remove();
    remove_parts(credentials, name, 1, old_parts);
    return ok();
  }
  auto parts = split_parts(value);
  for (std::size_t n = 0; n < parts.size(); ++n) {
    auto part = credentials.entry(part_name(name, n + 1));
    if (!part) return std::move(part).error();
    if (auto w = part->write(parts[n]); !w) return w;
  }
  // The count entry makes the new parts the value; what follows only tidies up.
  if (auto w = count->write(std::to_string(parts.size())); !w) return w;
  (void)whole->remove();
  // Going from 5 parts to 3 clears 4 and 5; going from 3 to 5 starts at 6 and stops there if it is
  // absent.
  remove_parts(credentials, name, parts.size() + 1, old_parts);
  return ok();
}

Result<std::optional<std::string>> read_split_secret(const Credentials& credentials, std::string_view name) {
  auto count_entry = credentials.entry(count_name(name));
  if (!count_entry) return std::move(count_entry).error();
  auto count_text = count_entry->read();
  if (!count_text) return std::move(count_text).error();
  if (!count_text->has_value()) {
    auto whole = credentials.entry(name);
    if (!whole) return std::move(whole).error();
    return whole->read();
  }
  auto count = parse_count(**count_text);
  // A count that exists but does not parse is an error here, whereas recorded_parts takes it as 0
  // so that removing can still go on.
  if (!count || *count == 0) return fail(fmt::format("The stored secret {} is damaged.", name));
  std::string value;
  for (std::size_t n = 1; n <= *count; ++n) {
    auto part = credentials.entry(part_name(name, n));
    if (!part) return std::move(part).error();
    auto text = part->read();
    if (!text) return std::move(text).error();
    if (!text->has_value()) return fail(fmt::format("The stored secret {} is damaged.", name));
    value += **text;
  }
  return std::optional<std::string>(std::move(value));
}

Result<void> remove_split_secret(const Credentials& credentials, std::string_view name) {
  auto count = credentials.entry(count_name(name));
  if (!count) return std::move(count).error();
  const std::size_t old_parts = recorded_parts(credentials, name);
  // Removed first, and a failure here returns before any part goes, so no count stays behind
  // naming parts this call deleted.
  if (auto r = count->remove(); !r) return r;
  remove_parts(credentials, name, 1, old_parts);
  auto whole = credentials.entry(name);
  if (!whole) return std::move(whole).error();
  return whole->remove();
}

// ---- chunked credentials ----

namespace {

// Pieces of at most kChunkChars code points, never cut inside one.
std::vector<std::string_view> chunk_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, chars = 0, i = 0;
  while (i < text.size()) {
    // A piece is closed only when a further character arrives, so text of exactly kChunkChars
    // characters gives one piece and no empty second.
    if (chars == kChunkChars) {
      pieces.push_back(text.substr(start, i - start));
      start = i;
      chars = 0;
    }
    i += std::min(utf8_len(static_cast<unsigned char>(text[i])), text.size() - i);
    ++chars;
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

// An optional "+" and then only digits, within 64 bits.
std::optional<std::uint64_t> parse_chunk_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before multiplying: after 1844674407370955161, a 5 still fits and gives
    // the largest 64-bit value, while a 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::optional<std::string> read_text(const Credentials& credentials, const std::string& name) {
  auto entry = credentials.entry(name);
  if (!entry) return std::nullopt;
  auto text = entry->read();
  if (!text || !text->has_value()) return std::nullopt;
  return std::move(**text);
}

// An entry a chunked write changed, with what it held before.
struct Replaced {
  CredentialEntry entry;
  std::optional<std::string> before;
};

// Best effort: a store that refused one write may refuse these too.
void put_back(const std::vector<Replaced>& replaced) {
  // Newest first, the opposite order to the writes. An entry that did not exist before is removed,
  // not written empty.
  for (auto it = replaced.rbegin(); it != replaced.rend(); ++it)
    (void)(it->before ? it->entry.write(*it->before) : it->entry.remove());
}

}  // namespace

Result<void> store_chunked_credential(const Credentials& credentials, std::string_view name, std::string_view value) {
  if (value.empty()) {
    delete_chunked_credential(credentials, name);
    return ok();
  }
  const auto pieces = chunk_pieces(value);
  if (pieces.size() > kMaxChunks) return fail("The credential is too large to store.");
  std::vector<std::pair<std::string, std::string_view>> writes;
  for (std::size_t n = 0; n < pieces.size(); ++n) writes.emplace_back(part_name(name, n), pieces[n]);
  const std::string count_text = std::to_string(pieces.size());
  // Last in the list, so the count is written once all pieces are in: three pieces give 0, 1, 2,
  // then the count 3.
  writes.emplace_back(count_name(name), count_text);

  std::vector<Replaced> replaced;
  for (const auto& [entry_name, text] : writes) {
    auto entry = credentials.entry(entry_name);
    if (!entry) {
      put_back(replaced);
      return std::move(entry).error();
    }
    auto before = entry->read();
    if (!before) {
      put_back(replaced);
      return std::move(before).error();
    }
    // Noted before the write, so an entry whose write fails is put back as well.
    replaced.push_back({*entry, std::move(*before)});
    if (auto written = entry->write(text); !written) {
      put_back(replaced);
      return written;
    }
  }
  // The count now names the new pieces; what lies past them only waits to be tidied.
  for (std::size_t n = pieces.size(); n < kMaxChunks; ++n)
    if (auto part = credentials.entry(part_name(name, n))) (void)part->remove();
  if (auto whole = credentials.entry(name)) (void)whole->remove();
  return ok();
}

void delete_chunked_credential(const Credentials& credentials, std::string_view name) {
  auto remove = [&](const std::string& entry_name) {
    if (auto entry = credentials.entry(entry_name)) (void)entry->remove();
  };
  const auto count_text = read_text(credentials, count_name(name));
  const auto count = count_text ? parse_chunk_count(*count_text) : std::nullopt;
  // Limited to kMaxChunks, so the two loops below together try each number from 0 to kMaxChunks -
  // 1 once, even when the count is absent or too large.
  const std::size_t counted = count ? static_cast<std::size_t>(std::min<std::uint64_t>(*count, kMaxChunks)) : 0;
  for (std::size_t n = 0; n < counted; ++n) remove(part_name(name, n));
  remove(count_name(name));
  for (std::size_t n = counted; n < kMaxChunks; ++n) remove(part_name(name, n));
  remove(std::string(name));
}

std::optional<std::string> read_chunked_credential(const Credentials& credentials, std::string_view name) {
  const auto count_text = read_text(credentials, count_name(name));
  const auto count = count_text ? parse_chunk_count(*count_text) : std::nullopt;
  // An absent or unreadable count falls back to the single entry. A count of 0 passes on and gives
  // empty text.
  if (!count) return read_text(credentials, std::string(name));
  if (*count > kMaxChunks) return std::nullopt;
  std::string text;
  for (std::uint64_t n = 0; n < *count; ++n) {
    auto piece = read_text(credentials, part_name(name, static_cast<std::size_t>(n)));
    // One missing piece voids the whole value; a shortened secret is not returned.
    if (!piece) return std::nullopt;
    text += *piece;
  }
  return text;
}

}  // namespace qv::settings
