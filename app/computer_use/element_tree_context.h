#pragma once
// What the element jobs keep on the accessibility worker: the service, the refs handed out
// for element keys (kept for the worker's life) and the targets of the latest snapshot.
// Touched only by jobs, on the worker thread.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "app/computer_use/worker.h"
#include "app/platform/accessibility.h"

namespace qv::computer_use {

struct ElementTarget {
  std::string label;
  std::shared_ptr<platform::AccessibleElement> element;
  WindowHandle window = 0;
  bool is_window = false;
};

struct ElementContext final : WorkerContext {
  explicit ElementContext(std::unique_ptr<platform::Accessibility> service) : accessibility(std::move(service)) {}
  std::unique_ptr<platform::Accessibility> accessibility;
  std::unordered_map<std::string, std::uint32_t> element_keys;
  std::unordered_map<std::uint32_t, ElementTarget> targets;
  std::uint32_t next_ref = 1;
};

// "e{} is not on the latest capture: capture again and use a ref from it."
std::string ref_not_on_capture(std::uint32_t ref);

}  // namespace qv::computer_use
