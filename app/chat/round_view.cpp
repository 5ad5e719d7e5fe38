#include "app/chat/round_view.h"

#include <algorithm>

#include "app/chat/context.h"
#include "app/chat/loop_parts.h"
#include "app/providers/request_view.h"

namespace qv::chat {

void RoundView::share(const SizedMessages& from, std::size_t i) {
  Entry e;
  e.shared = &from[i];
  e.text = from.text(i);
  e.bytes = from.bytes(i);
  e.image = from.image(i);
  e.tooling = from.tooling(i);
  if (e.tooling) e.pairs = &from.pairs(i);
  entries_.push_back(std::move(e));
}

void RoundView::push_back(OrderedJson message, std::optional<std::size_t> bytes) {
  Entry e;
  e.own = std::move(message);
  e.bytes = bytes;
  entries_.push_back(std::move(e));
}

OrderedJson& RoundView::edit(std::size_t i) {
  Entry& e = entries_[i];
  if (e.shared != nullptr) e.own = *e.shared;
  e.shared = nullptr;
  e.text = nullptr;
  e.pairs = nullptr;
  e.bytes.reset();
  return e.own;
}

void RoundView::replace(std::size_t i, OrderedJson message) { edit(i) = std::move(message); }

bool RoundView::any_image() const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [](const Entry& e) { return e.shared != nullptr ? e.image : holds_image(e.own); });
}

bool RoundView::needs_pair_repair() const {
  // Only tool calls and results take part in the pairing; a shared message brings the ids
  // kept for it, one made or changed for the round is read now.
  std::size_t own = 0;
  for (const auto& e : entries_)
    if (e.shared == nullptr && providers::pairs_tooling(e.own)) ++own;
  std::vector<providers::PairIds> made;
  made.reserve(own);
  std::vector<const providers::PairIds*> tooling;
  for (const auto& e : entries_) {
    if (e.shared != nullptr) {
      if (e.tooling) tooling.push_back(e.pairs);
    } else if (providers::pairs_tooling(e.own)) {
      tooling.push_back(&made.emplace_back(providers::pair_ids(e.own)));
    }
  }
  return providers::pairs_need_repair(tooling);
}

std::vector<OrderedJson> RoundView::take_all() {
  std::vector<OrderedJson> out;
  out.reserve(entries_.size());
  for (auto& e : entries_) out.push_back(e.shared != nullptr ? *e.shared : std::move(e.own));
  entries_.clear();
  return out;
}

void RoundView::adopt(std::vector<OrderedJson> messages) {
  entries_.clear();
  entries_.reserve(messages.size());
  for (auto& m : messages) push_back(std::move(m));
}

std::size_t RoundView::list_bytes() const {
  std::size_t total = 2 + (entries_.empty() ? 0 : entries_.size() - 1);  // the brackets and the commas
  for (const auto& e : entries_) {
    const std::size_t bytes = e.bytes ? *e.bytes : static_cast<std::size_t>(json_text_len(e.own));
    // A message that cannot be written leaves the whole list unmeasurable.
    if (bytes == 0) return 0;
    total += bytes;
  }
  return total;
}

OrderedJson RoundView::body_messages(std::vector<const std::string*>& texts, std::vector<const OrderedJson*>& shared) {
  OrderedJson out = OrderedJson::array();
  out.get_ref<OrderedJson::array_t&>().reserve(entries_.size());
  texts.clear();
  shared.clear();
  texts.reserve(entries_.size());
  shared.reserve(entries_.size());
  for (auto& e : entries_) {
    if (e.shared != nullptr && e.text != nullptr) {
      out.push_back(nullptr);
      texts.push_back(e.text);
      shared.push_back(e.shared);
      continue;
    }
    out.push_back(e.shared != nullptr ? *e.shared : std::move(e.own));
    texts.push_back(nullptr);
    shared.push_back(nullptr);
  }
  entries_.clear();
  return out;
}

}  // namespace qv::chat
