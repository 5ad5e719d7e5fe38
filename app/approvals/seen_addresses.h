#pragma once
// The web addresses a run has met in the texts it read, so that once a run has read outside
// content a fetch of an address it was shown can be told from one it made up. What a run
// records is seen by its ancestors too (the lineage the caller passes, at most 8 keys).
//
// Caps bound a long-running program: 4,000 addresses a run, 512 runs, and a run whose set
// was not updated for 6 hours is gone. Expired runs are swept on every recording.
//
// Thread safety: every member may be called from any thread; one lock guards the map and
// is held for one recording or one lookup.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/mutex.h"

namespace qv::approvals {

inline constexpr std::size_t kSeenAddressesPerRun = 4'000;
inline constexpr std::size_t kSeenRuns = 512;
inline constexpr std::uint64_t kSeenAddressLifetimeMs = 21'600'000;
inline constexpr std::size_t kSeenLineageKeys = 8;

// The normal written form of an absolute http, https, ws or wss address with a host
// (scheme and host lower-cased, default port dropped, an empty path written "/"); none for
// anything else.
std::optional<std::string> normalized_web_address(std::string_view text);

// The http:// and https:// addresses written in `text` (exact lower-case scheme), left to
// right, each cut at white space or a character that cannot stand in an address and freed
// of trailing punctuation, in their normal form.
std::vector<std::string> web_addresses_in_text(std::string_view text);

class SeenAddresses {
 public:
  // Adds the addresses of `text` to the sets of the first 8 keys of `lineage` (the run,
  // then its ancestors). A text without an address changes nothing.
  void record(const std::vector<std::string>& lineage, std::string_view text, std::uint64_t now_ms);

  // Whether `address`, in its normal form, is in the set of one of the first 8 keys of
  // `lineage`. An address that does not parse is never seen.
  bool seen(const std::vector<std::string>& lineage, std::string_view address, std::uint64_t now_ms) const;

  std::size_t runs() const;

 private:
  struct Entry {
    std::set<std::string> addresses;
    std::uint64_t updated_ms = 0;
  };
  mutable qv::Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
};

}  // namespace qv::approvals
