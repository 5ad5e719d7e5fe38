/*
 * Remembers, per run, the web addresses found in texts and answers whether a given address was
 * among them. record extracts the addresses from a text and stores them under the run and its
 * ancestors; seen looks an address up under the same kind of key list. Both bring addresses into
 * one form through normalized_web_address, so a plain string comparison is enough. Parsing is done
 * before the lock is taken, and the lock covers the map alone.
 */
#include "app/approvals/seen_addresses.h"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "app/approvals/text.h"

namespace qv::approvals {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// What a browser's parser would accept but the strict one refuses is percent-encoded first:
// bytes outside ASCII, a "%" that starts no escape, and brackets after the authority.
std::string escape_loose_characters(std::string_view text) {
  // Examples: "%zz" becomes "%25zz", while "%2F" stays as it is; the two bytes C3 A9 become
  // "%C3%A9". Brackets inside the authority are left alone because an IPv6 host is written with
  // them.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t authority_end = std::string_view::npos;
  if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos)
    authority_end = text.find_first_of("/?#", scheme_end + 3);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool stray_percent = c == '%' && !(i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]));
    const bool late_bracket = (c == '[' || c == ']') && authority_end != std::string_view::npos && i > authority_end;
    if (c >= 0x80 || stray_percent || late_bracket) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Round and square brackets are missing on purpose of the later steps: trim_trailing_punctuation
// weighs the round ones, and an IPv6 host needs the square ones.
bool stops_address(char c) {
  switch (c) {
    case '"': case '\'': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

// Repeats until nothing more comes off, since one removal can bare the next character. "/x)."
// loses the dot and then the unmatched bracket, leaving "/x"; "/f_(x)" keeps its bracket because
// the counts are equal.
void trim_trailing_punctuation(std::string_view& candidate) {
  for (bool changed = true; changed && !candidate.empty();) {
    changed = false;
    const char last = candidate.back();
    if (std::string_view(".,;:!?]").find(last) != std::string_view::npos) {
      candidate.remove_suffix(1);
      changed = true;
    } else if (last == ')' &&
               std::count(candidate.begin(), candidate.end(), ')') > std::count(candidate.begin(), candidate.end(), '(')) {
      candidate.remove_suffix(1);
      changed = true;
    }
  }
}

std::vector<std::string> first_keys(const std::vector<std::string>& lineage) {
  return {lineage.begin(), lineage.begin() + static_cast<std::ptrdiff_t>(std::min(lineage.size(), kSeenLineageKeys))};
}

// The first test stops the unsigned subtraction from wrapping when the clock has gone back; such
// an entry counts as fresh. An age of exactly 21,600,000 ms is already expired.
bool expired(std::uint64_t updated_ms, std::uint64_t now_ms) {
  return now_ms >= updated_ms && now_ms - updated_ms >= kSeenAddressLifetimeMs;
}

}  // namespace

std::optional<std::string> normalized_web_address(std::string_view text) {
  const std::string escaped = escape_loose_characters(text);
  auto parsed = boost::urls::parse_uri(escaped);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  u.normalize();
  const auto id = u.scheme_id();
  const bool secure = id == boost::urls::scheme::https || id == boost::urls::scheme::wss;
  if (!secure && id != boost::urls::scheme::http && id != boost::urls::scheme::ws) return std::nullopt;
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  // An empty port, a bare colon after the host, is dropped like the default one: 443 for https and
  // wss, 80 for http and ws. Any other port stays and makes a different address.
  if (u.has_port() && (u.port().empty() || u.port_number() == (secure ? 443 : 80))) u.remove_port();
  if (u.encoded_path().empty()) u.set_path_absolute(true);
  return std::string(u.buffer());
}

std::vector<std::string> web_addresses_in_text(std::string_view text) {
  std::vector<std::string> found;
  std::size_t pos = 0;
  while ((pos = text.find("http", pos)) != std::string_view::npos) {
    const std::string_view rest = text.substr(pos);
    if (!rest.starts_with("http://") && !rest.starts_with("https://")) {
      pos += 4;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && white_space_at(text, end) == 0 && !stops_address(text[end])) ++end;
    std::string_view candidate = text.substr(pos, end - pos);
    trim_trailing_punctuation(candidate);
    if (auto address = normalized_web_address(candidate)) found.push_back(std::move(*address));
    // Moves past the whole candidate, so an address written inside another one's query is not
    // reported separately.
    pos += std::max<std::size_t>(candidate.size(), 4);
  }
  return found;
}

void SeenAddresses::record(const std::vector<std::string>& lineage, std::string_view text, std::uint64_t now_ms) {
  const std::vector<std::string> found = web_addresses_in_text(text);
  if (found.empty()) return;
  const std::vector<std::string> keys = first_keys(lineage);
  qv::MutexLock lock(mu_);
  for (const std::string& key : keys) {
    std::set<std::string> addresses;
    // An expired set is not carried over: the run starts again with an empty one.
    if (auto it = entries_.find(key); it != entries_.end() && !expired(it->second.updated_ms, now_ms))
      addresses = it->second.addresses;
    for (const std::string& address : found) {
      // A full set takes no more addresses, yet the entry's time is still renewed below.
      if (addresses.size() >= kSeenAddressesPerRun) break;
      addresses.insert(address);
    }
    std::erase_if(entries_, [now_ms](const auto& e) { return expired(e.second.updated_ms, now_ms); });
    // Makes room before the insertion, so the map does not grow past 512 runs. The entry dropped
    // may be that of this very key; its addresses were copied above and go back in.
    if (entries_.size() >= kSeenRuns) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.updated_ms < b.second.updated_ms;
      });
      entries_.erase(oldest);
    }
    entries_.insert_or_assign(key, Entry{std::move(addresses), now_ms});
  }
}

// A lookup does not renew the entry's time, so a run that is asked about but records nothing still
// expires. Expired entries may remain in the map until the next recording, hence the check here.
bool SeenAddresses::seen(const std::vector<std::string>& lineage, std::string_view address,
                         std::uint64_t now_ms) const {
  const std::optional<std::string> normal = normalized_web_address(address);
  if (!normal) return false;
  const std::vector<std::string> keys = first_keys(lineage);
  qv::MutexLock lock(mu_);
  for (const std::string& key : keys) {
    auto it = entries_.find(key);
    if (it != entries_.end() && !expired(it->second.updated_ms, now_ms) && it->second.addresses.contains(*normal))
      return true;
  }
  return false;
}

// Counts expired runs too, as long as no recording has swept them.
std::size_t SeenAddresses::runs() const {
  qv::MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace qv::approvals
