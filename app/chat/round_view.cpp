/*
 * Holds a round's messages as an ordered list of entries whose counts add up to `size_`, and maps
 * a message position to its entry through `locate`. Reading reaches through to the turn's
 * messages, while `edit` cuts one message out of its run and makes it the round's own. `take_all`
 * and `body_messages` move the round's own messages out and leave the view empty, so its size,
 * images and tool pairs have to be asked for before them.
 */
#include "app/chat/round_view.h"

#include <algorithm>

#include "app/chat/context.h"
#include "app/chat/loop_parts.h"
#include "app/providers/request_view.h"

namespace qv::chat {

// `i` must be below `size_`. With entries of 5, 1 and 4 messages, position 2 is found from the
// front as {0, 0}; position 7 is in the back half, where 10 - 4 = 6 is already at or below it,
// giving {2, 6}.
std::pair<std::size_t, std::size_t> RoundView::locate(std::size_t i) const {
  // The steps ask of the first and the last messages: the nearer end is walked from.
  if (i < size_ / 2) {
    std::size_t at = 0;
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      if (i < at + entries_[e].count) return {e, at};
      at += entries_[e].count;
    }
  }
  std::size_t at = size_;
  for (std::size_t e = entries_.size(); e > 0; --e) {
    at -= entries_[e - 1].count;
    if (i >= at) return {e - 1, at};
  }
  return {0, 0};
}

const OrderedJson& RoundView::operator[](std::size_t i) const {
  const auto [e, at] = locate(i);
  const Entry& entry = entries_[e];
  // Turns a view position into one of `from`: in a run with `first` 20 that starts at view
  // position 5, message 7 is number 22 there.
  return entry.from != nullptr ? (*entry.from)[entry.first + (i - at)] : entry.own;
}

void RoundView::share(const SizedMessages& from, std::size_t first, std::size_t last) {
  if (first >= last) return;
  size_ += last - first;
  if (!entries_.empty()) {
    Entry& tail = entries_.back();
    // Only a range that directly continues the last run of the same object is merged: [0, 3) then
    // [3, 5) becomes one run of 5, while [0, 3) then [4, 6) stays two.
    if (tail.from == &from && tail.first + tail.count == first) {
      tail.count += last - first;
      return;
    }
  }
  Entry e;
  e.from = &from;
  e.first = first;
  e.count = last - first;
  entries_.push_back(std::move(e));
}

void RoundView::push_back(OrderedJson message, std::optional<std::size_t> bytes) {
  Entry e;
  e.own = std::move(message);
  e.bytes = bytes;
  entries_.push_back(std::move(e));
  ++size_;
}

OrderedJson& RoundView::edit(std::size_t i) {
  const auto [e, at] = locate(i);
  if (entries_[e].from == nullptr) {
    // The caller may change the message through the returned reference, so a size noted earlier no
    // longer holds and is measured anew by `list_bytes`.
    entries_[e].bytes.reset();
    return entries_[e].own;
  }
  // The run is cut around the message, which becomes the round's own.
  const Entry run = entries_[e];
  // Index of the message in `from`. For a run of 5 with `first` 10 at view position 3, editing
  // message 5 gives k = 12 and the pieces [10, 12), the own copy and [13, 15). At either edge of
  // the run the empty piece is left out.
  const std::size_t k = run.first + (i - at);
  std::vector<Entry> pieces;
  if (k > run.first) pieces.push_back(Entry{run.from, run.first, k - run.first, {}, std::nullopt});
  const std::size_t own = pieces.size();
  pieces.push_back(Entry{nullptr, 0, 1, (*run.from)[k], std::nullopt});
  if (k + 1 < run.first + run.count)
    pieces.push_back(Entry{run.from, k + 1, run.first + run.count - k - 1, {}, std::nullopt});
  // `run` is a copy, so its bounds survive this erase. The pieces cover as many messages as the
  // run did, so `size_` stays as it is.
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(e));
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(e), std::make_move_iterator(pieces.begin()),
                  std::make_move_iterator(pieces.end()));
  // `own` is 0 when the message led its run, else 1. The reference holds until entries are next
  // added, cut or cleared.
  return entries_[e + own].own;
}

void RoundView::replace(std::size_t i, OrderedJson message) { edit(i) = std::move(message); }

bool RoundView::any_image() const {
  for (const auto& e : entries_) {
    if (e.from == nullptr) {
      if (holds_image(e.own)) return true;
      continue;
    }
    // Just the messages marked notable are visited, and `*k` counts in `from`, not in the view.
    const auto [first, last] = e.from->notable(e.first, e.first + e.count);
    for (const std::size_t* k = first; k != last; ++k)
      if (e.from->image(*k)) return true;
  }
  return false;
}

bool RoundView::needs_pair_repair() const {
  // Only tool calls and results take part in the pairing; a shared message brings the ids
  // kept for it, one made or changed for the round is read now.
  std::size_t own = 0;
  for (const auto& e : entries_)
    if (e.from == nullptr && providers::pairs_tooling(e.own)) ++own;
  std::vector<providers::PairIds> made;
  // `tooling` keeps pointers into `made`, so the vector must never grow past this reservation, or
  // they would dangle. The count above and the loop below must use the same test for that reason.
  made.reserve(own);
  std::vector<const providers::PairIds*> tooling;
  for (const auto& e : entries_) {
    if (e.from == nullptr) {
      if (providers::pairs_tooling(e.own)) tooling.push_back(&made.emplace_back(providers::pair_ids(e.own)));
      continue;
    }
    const auto [first, last] = e.from->notable(e.first, e.first + e.count);
    for (const std::size_t* k = first; k != last; ++k)
      if (e.from->tooling(*k)) tooling.push_back(&e.from->pairs(*k));
  }
  return providers::pairs_need_repair(tooling);
}

std::vector<OrderedJson> RoundView::take_all() {
  std::vector<OrderedJson> out;
  out.reserve(size_);
  for (auto& e : entries_) {
    if (e.from == nullptr) {
      out.push_back(std::move(e.own));
      continue;
    }
    // Shared messages are copied, since the turn still owns them; only the round's own are moved.
    for (std::size_t k = e.first; k < e.first + e.count; ++k) out.push_back((*e.from)[k]);
  }
  entries_.clear();
  size_ = 0;
  return out;
}

void RoundView::adopt(std::vector<OrderedJson> messages) {
  entries_.clear();
  size_ = 0;
  entries_.reserve(messages.size());
  for (auto& m : messages) push_back(std::move(m));
}

std::size_t RoundView::list_bytes() const {
  // Three messages of 10, 20 and 30 bytes give 2 + 2 + 60 = 64; an empty view gives 2, for "[]".
  // The commas inside a run are counted here already, so `range_bytes` has to stand for the
  // messages alone.
  std::size_t total = 2 + (size_ == 0 ? 0 : size_ - 1);  // the brackets and the commas
  for (const auto& e : entries_) {
    if (e.from != nullptr) {
      // A message that cannot be written leaves the whole list unmeasurable.
      const auto [first, last] = e.from->notable(e.first, e.first + e.count);
      for (const std::size_t* k = first; k != last; ++k)
        if (e.from->text(*k) == nullptr) return 0;
      total += e.from->range_bytes(e.first, e.first + e.count);
      continue;
    }
    const std::size_t bytes = e.bytes ? *e.bytes : static_cast<std::size_t>(json_text_len(e.own));
    // Zero means the message could not be measured, also when it was passed to `push_back` as the
    // known size.
    if (bytes == 0) return 0;
    total += bytes;
  }
  return total;
}

// The array and both lists grow by one element per message, so the same index means the same
// message in all three. An own message, a shared one with text and a shared one without give [own,
// null, copy], with `texts` and `shared` set at index 1 only.
OrderedJson RoundView::body_messages(std::vector<const std::string*>& texts, std::vector<const OrderedJson*>& shared) {
  OrderedJson out = OrderedJson::array();
  auto& list = out.get_ref<OrderedJson::array_t&>();
  list.reserve(size_);
  texts.clear();
  shared.clear();
  texts.reserve(size_);
  shared.reserve(size_);
  for (auto& e : entries_) {
    if (e.from == nullptr) {
      list.push_back(std::move(e.own));
      texts.push_back(nullptr);
      shared.push_back(nullptr);
      continue;
    }
    for (std::size_t k = e.first; k < e.first + e.count; ++k) {
      const std::string* text = e.from->text(k);
      if (text != nullptr) {
        list.emplace_back(nullptr);
        shared.push_back(&(*e.from)[k]);
      } else {
        list.push_back((*e.from)[k]);
        shared.push_back(nullptr);
      }
      texts.push_back(text);
    }
  }
  entries_.clear();
  size_ = 0;
  return out;
}

}  // namespace qv::chat
