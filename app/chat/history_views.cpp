/*
 * Reuses a thread's converted messages from one turn to the next. `take` moves out the view a turn
 * may reuse, `match_history` counts how much of it the stored messages still bear out and copies
 * the provider form of the remainder, and `provider_history` joins the two into one list. A list
 * it marks keepable can go back in through `keep`. The map of kept views is the shared state,
 * under one mutex; matching and joining work on their arguments alone.
 */
#include "app/chat/history_views.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "app/chat/messages.h"
#include "app/chat/system_text.h"
#include "app/core/json_alike.h"

namespace qv::chat {
namespace {

bool is_own_key(std::string_view key) { return key.starts_with(kMetadataPrefix); }

// Whether `provided` is the provider form of `stored`: the stored message without the
// program's own keys, in its order.
bool provider_form_is(const OrderedJson& stored, const OrderedJson& provided) {
  if (!stored.is_object()) return written_alike(stored, provided);
  if (!provided.is_object()) return false;
  // Own keys advance only `x`, so {role, own key, content} equals {role, content}; the same keys
  // in another order do not match, nor does a key left over in `provided`.
  auto y = provided.begin();
  for (auto x = stored.begin(); x != stored.end(); ++x) {
    if (is_own_key(x.key())) continue;
    if (y == provided.end() || x.key() != y.key() || !written_alike(*x, *y)) return false;
    ++y;
  }
  return y == provided.end();
}

OrderedJson provider_form(const OrderedJson& stored) {
  if (!stored.is_object()) return stored;
  OrderedJson kept = OrderedJson::object();
  for (auto it = stored.begin(); it != stored.end(); ++it)
    if (!is_own_key(it.key())) kept[it.key()] = *it;
  return kept;
}

}  // namespace

KeptView HistoryViews::take(std::string_view thread_key, std::uint8_t dialect) {
  qv::MutexLock lock(mu_);
  auto it = kept_.find(thread_key);
  if (it == kept_.end()) return {};
  KeptView kept;
  if (it->second.dialect == dialect) kept = std::move(it->second.kept);
  // The entry goes even when its dialect differs, in which case the caller gets an empty view.
  kept_.erase(it);
  return kept;
}

void HistoryViews::keep(std::string_view thread_key, std::uint8_t dialect, KeptView kept) {
  qv::MutexLock lock(mu_);
  auto it = kept_.find(thread_key);
  if (it == kept_.end()) {
    // Only a thread not yet in the map pushes one out: with eight held, the one with the lowest
    // `used` leaves before the insert.
    if (kept_.size() >= kThreads)
      kept_.erase(std::min_element(kept_.begin(), kept_.end(),
                                   [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
    it = kept_.emplace(std::string(thread_key), Kept{}).first;
  }
  it->second.dialect = dialect;
  it->second.kept = std::move(kept);
  it->second.used = ++uses_;
}

HistoryMatch match_history(const std::vector<OrderedJson>& stored, const SizedMessages& kept,
                           std::size_t made_from, std::size_t lead) {
  HistoryMatch out;
  const std::size_t history = kept.size() > lead ? kept.size() - lead : 0;
  std::size_t i = 0;
  // A `made_from` beyond the end of `stored` cannot be right for this history, so everything is
  // compared from the start.
  if (made_from > 0 && made_from <= stored.size()) {
    out.matched = history;
    i = made_from;
  }
  for (; i < stored.size() && out.matched < history; ++i) {
    if (is_internal_message(stored[i])) continue;
    // `i` stays on the message that failed, which becomes the first of `rest`: stored A, X, C
    // against kept A, B, C gives `matched` 1 and `rest` X, C.
    if (!provider_form_is(stored[i], kept[lead + out.matched])) break;
    ++out.matched;
  }
  for (; i < stored.size(); ++i)
    if (!is_internal_message(stored[i])) out.rest.push_back(provider_form(stored[i]));
  return out;
}

ProviderHistory provider_history(SizedMessages kept, HistoryMatch match, std::uint8_t dialect, std::size_t lead) {
  ProviderHistory out;
  lead = std::min(lead, kept.size());
  kept.truncate(lead + match.matched);
  // A kept view never needs flattening; one new message that does makes the whole list
  // go through the conversion, as it does without a kept view.
  const bool flatten = std::any_of(match.rest.begin(), match.rest.end(),
                                   [&](const OrderedJson& m) { return message_needs_flattening(m, dialect); });
  if (flatten) {
    // The leading messages are left behind here, so `lead` stays 0 in this result.
    std::vector<OrderedJson> all(kept.list().begin() + static_cast<std::ptrdiff_t>(lead), kept.list().end());
    all.insert(all.end(), std::make_move_iterator(match.rest.begin()), std::make_move_iterator(match.rest.end()));
    for (auto& m : convert_history_part(std::move(all), dialect)) {
      strip_metadata(m);
      out.messages.push_back(std::move(m));
    }
    return out;
  }
  for (auto& m : match.rest) kept.push_back(std::move(m));
  out.messages = std::move(kept);
  out.keepable = true;
  out.lead = lead;
  return out;
}

}  // namespace qv::chat
