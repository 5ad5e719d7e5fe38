#include "app/chat/thread_states.h"

#include <map>
#include <mutex>

namespace qv::chat {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, ThreadState, std::less<>> states;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void put_thread_state(std::string_view thread_key, ThreadState state) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.states.insert_or_assign(std::string(thread_key), std::move(state));
}

std::optional<ThreadState> thread_state(std::string_view thread_key) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.states.find(thread_key);
  if (it == r.states.end()) return std::nullopt;
  return it->second;
}

void remove_thread_state(std::string_view thread_key) {
  std::optional<ThreadState> removed;
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    auto it = r.states.find(thread_key);
    if (it == r.states.end()) return;
    removed = std::move(it->second);
    r.states.erase(it);
  }
}

}  // namespace qv::chat
