#pragma once
// Readings of callers' requests (IPC frames, bodies posted to the inbound channel server).
// However large or hostile a request, it must not hold the program's stop: once
// `stop_reading_requests` was called, a request's reading, under way or new, ends at its
// next value. The program's own files and stores, and peers' replies, are read with the
// helpers of app/core/json.h and always whole, so nothing the stop still reads or writes
// meets a half-read record.
//
// Thread safety: `stop_reading_requests` may be called from any thread, a signal watcher's
// included; the readings are pure functions otherwise.

#include <atomic>
#include <string_view>

#include "app/core/json.h"

namespace qv {

// Called when the program begins to stop; a second call changes nothing.
void stop_reading_requests();
inline std::atomic<bool>& request_readings_stopped() {
  static std::atomic<bool> stopped{false};
  return stopped;
}

// Passes every event on to `inner` until the stop; the first value after it ends the parse.
template <class J, class Inner>
class StoppableSax : public SaxRelay<J, Inner, StoppableSax<J, Inner>> {
 public:
  using SaxRelay<J, Inner, StoppableSax>::SaxRelay;
  bool ended() const { return ended_; }

 private:
  friend SaxRelay<J, Inner, StoppableSax>;
  bool on_value() { return go(); }
  bool on_key(const typename J::string_t&) { return go(); }
  bool on_open(bool) { return go(); }
  bool go() {
    if (request_readings_stopped().load(std::memory_order_relaxed)) ended_ = true;
    return !ended_;
  }

  bool ended_ = false;
};

// How a request's reading went: as `sax_parse_limited` tells, or `ended` by the stop.
enum class RequestOutcome { parsed, stopped, too_deep, ended };

// `sax_parse_limited` for a request.
template <class J, class Inner>
RequestOutcome sax_parse_request(std::string_view text, Inner& inner) {
  StoppableSax<J, Inner> stoppable(inner);
  const SaxOutcome outcome = sax_parse_limited<J>(text, stoppable);
  if (outcome == SaxOutcome::too_deep) return RequestOutcome::too_deep;
  if (stoppable.ended()) return RequestOutcome::ended;
  return outcome == SaxOutcome::parsed ? RequestOutcome::parsed : RequestOutcome::stopped;
}

// `parse_json` for a request; one that the stop ended fails with "The {what} was not read:
// Quonvelli is stopping."
Result<Json> parse_request_json(std::string_view text, std::string_view what);
Result<Json> parse_request_json(std::string_view text, std::string_view what, const Json::parser_callback_t& watch);

// A request read with its key order kept, and how the reading went: `value` is null unless
// `outcome` is `parsed`.
struct OrderedRequest {
  OrderedJson value;
  RequestOutcome outcome = RequestOutcome::stopped;
};
OrderedRequest read_ordered_request(std::string_view text);

}  // namespace qv
