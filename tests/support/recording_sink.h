#pragma once
// An event sink that keeps what was emitted: `events` holds (name, payload) pairs, with
// "window:name" for events sent to one window. Payloads are kept as `Json`, so comparisons
// ignore key order; the wire tests check order on the real program.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/ipc/events.h"

namespace qv::test {

class RecordingSink : public ipc::EventSink {
 public:
  void emit_all(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(event), payload);
  }
  void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(std::string(window) + ":" + std::string(event), payload);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
};

}  // namespace qv::test
