#pragma once
// Event emission to the windows: kebab-case names, JSON payloads, to every window or to
// one window by label. Payloads keep the key order they were built in; a `Json` argument
// converts implicitly (its keys then come sorted). The shell implements it; areas take an `EventSink&` so their tests
// can record what was emitted.
//
// Thread safety: implementations may be called from any thread.

#include <string_view>

#include "app/core/json.h"

namespace qv::ipc {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit_all(std::string_view event, const OrderedJson& payload) = 0;
  virtual void emit_to(std::string_view window_label, std::string_view event, const OrderedJson& payload) = 0;
};

}  // namespace qv::ipc
