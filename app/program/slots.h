#pragma once
// Process-wide slots that the setup step fills for readers in other areas. Each starts empty,
// keeps the first value stored (a later store drops its value) and is read without a lock
// once set. A reader that finds its slot empty does nothing, except the private-address
// approval, which then refuses the address.
//
// Thread safety: every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/async/runtime.h"
#include "app/core/result.h"

namespace qv {
class MainLoop;
}  // namespace qv

namespace qv::ipc {
class StateRegistry;
class EventSink;
}  // namespace qv::ipc

namespace qv::program {

// What a closure needs to reach the running program: the managed state, the event sink,
// the async runtime and the main event loop. All four live until the process ends.
struct AppHandle {
  ipc::StateRegistry* state = nullptr;
  ipc::EventSink* events = nullptr;
  AsyncRuntime* runtime = nullptr;
  MainLoop* loop = nullptr;
};

template <class T>
class SetOnce {
 public:
  // Stores `value` unless the slot already holds one; true when this call stored it.
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  // The stored value, or null while the slot is empty.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::mutex mu_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;  // written once under mu_, before ready_
};

// Given an address origin, asks the user whether a bot browser may open it; success when
// allowed, else the refusal text.
using PrivateAddressApprover = std::function<Task<Result<void>>(std::string origin)>;
// Given texts and a time limit, one vector per text, or nullopt when they cannot be had.
using TextEmbedder = std::function<Task<std::optional<std::vector<std::vector<float>>>>(
    std::vector<std::string> texts, std::chrono::milliseconds limit)>;
// Sets the check mark of the tray's pause-all entry.
using PauseAllMenuItem = std::function<void(bool checked)>;

SetOnce<PrivateAddressApprover>& private_address_approver_slot();  // PRIVATE_ADDRESS_APPROVER
SetOnce<std::filesystem::path>& browser_resource_dir_slot();       // BROWSER_RESOURCE_DIR
SetOnce<AppHandle>& goal_app_handle_slot();                        // GOAL_APP_HANDLE
SetOnce<AppHandle>& global_app_handle_slot();                      // GLOBAL_APP_HANDLE
SetOnce<TextEmbedder>& decision_embedder_slot();                   // DECISION_EMBEDDER
SetOnce<PauseAllMenuItem>& pause_all_menu_item_slot();             // PAUSE_ALL_MENU_ITEM

// The refusal when no approval hook has been registered yet.
std::string private_address_unapproved(std::string_view origin);

// What a bot browser awaits before it opens a private address: the registered hook's answer,
// or, with the slot still empty, a refusal (an address is never let through unasked).
Task<Result<void>> approve_private_address_through_slot(std::string origin);

}  // namespace qv::program
