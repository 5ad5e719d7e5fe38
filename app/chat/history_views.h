#pragma once
// A thread's history as the provider reads it, kept between the turns of that thread, so a
// turn converts and measures only the messages added since the one before. A kept view is
// taken over only as far as it still equals, message for message, what the stored history
// gives now: an edit or a deletion anywhere is seen by the next turn, with nothing to tell.
//
// Thread safety: `HistoryViews` keeps its lock inside and holds nothing else under it;
// `provider_history` is pure.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/context.h"
#include "app/core/json.h"
#include "app/core/mutex.h"

namespace qv::chat {

// The kept views of the threads that ran turns lately, a few at most.
class HistoryViews {
 public:
  // The kept view of `thread_key` in `dialect`, moved out; empty when there is none.
  SizedMessages take(std::string_view thread_key, std::uint8_t dialect);
  // Keeps `view` for the thread's next turn, in place of what was kept.
  void keep(std::string_view thread_key, std::uint8_t dialect, SizedMessages view);

  static constexpr std::size_t kThreads = 8;

 private:
  struct Kept {
    std::uint8_t dialect = 0;
    SizedMessages view;
    std::uint64_t used = 0;
  };
  qv::Mutex mu_;
  std::map<std::string, Kept, std::less<>> kept_ GUARDED_BY(mu_);
  std::uint64_t uses_ GUARDED_BY(mu_) = 0;
};

// The stored messages a view is made from, split where `kept` stops matching them: the
// count of `kept`'s leading messages that are still what the provider reads, and a copy of
// the provider form of every stored message after them. Cheap to run under the history lock.
struct HistoryMatch {
  std::size_t matched = 0;
  std::vector<OrderedJson> rest;
};
HistoryMatch match_history(const std::vector<OrderedJson>& stored, const SizedMessages& kept);

// The provider's view of the history (`convert_history_part` of `provider_messages_from`)
// from `kept` and its match. `keepable` is false when the dialect flattens the history,
// which is then made whole each time.
struct ProviderHistory {
  SizedMessages messages;
  bool keepable = false;
};
ProviderHistory provider_history(SizedMessages kept, HistoryMatch match, std::uint8_t dialect);

}  // namespace qv::chat
