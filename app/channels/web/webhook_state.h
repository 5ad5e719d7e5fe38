#pragma once
// What the signed webhook remembers between requests, for every webhook connection of the
// program: the signatures already accepted and the deliveries by key. Held by
// `ChannelsState`; nothing here is saved.
//
// Thread safety: each table has its own lock, held for one lookup or change.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/core/json.h"
#include "app/core/mutex.h"

namespace qv::channels::web {

// Timestamped signatures are kept by count; those without a timestamp, by their digest, only
// while they could still be replayed (whatever delivery id came with them: the id is not
// signed).
class WebhookSeenSignatures {
 public:
  // False when the signature was seen (and, for an untimed one, is still in its window).
  bool admit(const std::string& signature, std::optional<std::int64_t> untimed_now);
  // A failed turn's untimed signature may be sent again by the sender's retry.
  void forget_untimed(const std::string& signature);

 private:
  qv::Mutex mu_;
  std::deque<std::string> timed_ GUARDED_BY(mu_);
  std::deque<std::pair<std::string, std::int64_t>> untimed_ GUARDED_BY(mu_);
};

// Deliveries by key: pending while the turn runs, then its 200 answer.
class WebhookDeliveries {
 public:
  // The stored state of the key: none when unknown, else its answer or none while pending.
  std::optional<std::optional<OrderedJson>> find(const std::string& key);
  // The stored state of the key, entering it as pending when new.
  std::optional<std::optional<OrderedJson>> find_or_enter(const std::string& key);
  void answer(const std::string& key, OrderedJson answer);

 private:
  qv::Mutex mu_;
  std::deque<std::pair<std::string, std::optional<OrderedJson>>> entries_ GUARDED_BY(mu_);
};

struct WebhookState {
  WebhookSeenSignatures seen;
  WebhookDeliveries deliveries;
};

}  // namespace qv::channels::web
