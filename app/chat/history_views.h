#pragma once
// A thread's history as the provider reads it, kept between the turns of that thread, so a
// turn converts and measures only the messages added since the one before. A kept view is
// taken over only as far as it still equals, message for message, what the stored history
// gives now: an edit or a deletion anywhere is seen by the next turn, with nothing to tell.
// A view kept with the walk point of the history it was made from is not compared again
// while that history has only had messages appended (`ThreadHistory`).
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
#include "app/chat/thread_history.h"
#include "app/core/json.h"
#include "app/core/mutex.h"

namespace qv::chat {

// A kept view and the walk point of the history it was made from: every message before
// `made_from.seen`, the internal ones left out (none when the point was never taken).
struct KeptView {
  SizedMessages view;
  WalkPoint made_from;
  // The first messages of `view` that lead the history (the turn's system message), kept
  // with it so the next turn's list is made without moving the history.
  std::size_t lead = 0;
};

// The kept views of the threads that ran turns lately, a few at most.
class HistoryViews {
 public:
  // The kept view of `thread_key` in `dialect`, moved out; empty when there is none.
  KeptView take(std::string_view thread_key, std::uint8_t dialect);
  // Keeps `kept` for the thread's next turn, in place of what was kept.
  void keep(std::string_view thread_key, std::uint8_t dialect, KeptView kept);

  static constexpr std::size_t kThreads = 8;

 private:
  struct Kept {
    std::uint8_t dialect = 0;
    KeptView kept;
    std::uint64_t used = 0;
  };
  qv::Mutex mu_;
  std::map<std::string, Kept, std::less<>> kept_ GUARDED_BY(mu_);
  std::uint64_t uses_ GUARDED_BY(mu_) = 0;
};

// The stored messages a view is made from, split where `kept` stops matching them: the
// count of `kept`'s leading messages that are still what the provider reads, and a copy of
// the provider form of every stored message after them. Cheap to run under the history lock.
// `made_from` > 0: `kept` is known to be made from the first `made_from` stored messages,
// unchanged since, which are then taken as they are; the walk starts after them.
struct HistoryMatch {
  std::size_t matched = 0;
  std::vector<OrderedJson> rest;
};
// The first `lead` messages of `kept` are not history and are left out of the match.
HistoryMatch match_history(const std::vector<OrderedJson>& stored, const SizedMessages& kept,
                           std::size_t made_from = 0, std::size_t lead = 0);

// The provider's view of the history (`convert_history_part` of `provider_messages_from`)
// from `kept` and its match. `keepable` is false when the dialect flattens the history,
// which is then made whole each time.
// With `lead`, the kept view's leading messages stay first in `messages` where the view is
// taken over (`ProviderHistory::lead` says how many).
struct ProviderHistory {
  SizedMessages messages;
  bool keepable = false;
  std::size_t lead = 0;
};
ProviderHistory provider_history(SizedMessages kept, HistoryMatch match, std::uint8_t dialect, std::size_t lead = 0);

}  // namespace qv::chat
