#pragma once
// The live meeting state that the island publishes and everyone else copies.
//
// One snapshot behind one lock. The start-up sequence creates it from the settings loaded
// at start; later settings changes do not reach it until the island publishes.
//
// Thread safety: every member may be called from any thread; the lock is held only while
// the snapshot is replaced or copied.

#include <cstdint>
#include <functional>
#include <memory>

#include "app/core/json.h"
#include "app/core/mutex.h"

namespace qv::settings {
struct Settings;
}

namespace qv::meetings {

class TranscriptState {
 public:
  // The initial snapshot: idle, no meeting, seeded with the speech and meeting settings.
  explicit TranscriptState(const settings::Settings& settings);

  // A full copy of the stored snapshot (keys in the snapshot writer's order).
  OrderedJson snapshot() const EXCLUDES(mu_);

  // Stores `next` only when its `revision` (unsigned 64-bit) is greater than the stored one;
  // true when it replaced the stored snapshot.
  bool replace_if_newer(OrderedJson next) EXCLUDES(mu_);

  // `replace_if_newer`, and when it replaced, hands the stored record to `announce` while still
  // holding the lock, so two publications reach the windows in the order they were stored.
  // `announce` must only queue what it sends: it never waits on a socket.
  bool publish(OrderedJson next, const std::function<void(const OrderedJson& stored)>& announce) EXCLUDES(mu_);

  std::uint64_t revision() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  OrderedJson snapshot_ GUARDED_BY(mu_);
};

// The stored snapshot as the chat turn and the meeting features read it.
OrderedJson meeting_snapshot_locked(const TranscriptState& state);

// The first snapshot built from `settings`, as `TranscriptState` starts with it.
OrderedJson initial_listening_snapshot(const settings::Settings& settings);

}  // namespace qv::meetings
