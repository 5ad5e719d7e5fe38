/*
 * Keeps the state of a live turn from put() to remove(), with side maps for withheld abilities and
 * pending reply routes that live independently of it. Readers get copies, so they hold no lock and
 * see no later change. Quick lines are handed out of the map under the lock and stopped outside
 * it, whether the turn ends or cancel_quick_line_tasks() is called while it runs.
 */
#include "app/chat/thread_states.h"

#include <utility>

#include "app/async/stop_signal.h"

namespace qv::chat {

void ThreadStates::put(std::string_view thread_key, ThreadState state) {
  qv::MutexLock lock(states_mu_);
  states_.insert_or_assign(std::string(thread_key), std::move(state));
}

std::optional<ThreadState> ThreadStates::find(std::string_view thread_key) const {
  qv::MutexLock lock(states_mu_);
  auto it = states_.find(thread_key);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

namespace {

// The flag is set before the cancel request, so a line woken by the cancellation can already see
// that it must not be shown. Either pointer may be null.
void stop_quick_lines(const std::vector<QuickLineGuard>& guards) {
  for (const auto& g : guards) {
    if (g.stop) g.stop->store(true, std::memory_order_release);
    if (g.cancel) g.cancel->request();
  }
}

}  // namespace

void ThreadStates::remove(std::string_view thread_key) {
  std::optional<ThreadState> removed;
  {
    qv::MutexLock lock(states_mu_);
    auto it = states_.find(thread_key);
    if (it == states_.end()) return;
    // Moved out so that the state outlives its map entry and its quick lines can be stopped once
    // the lock is released.
    removed = std::move(it->second);
    states_.erase(it);
  }
  stop_quick_lines(removed->quick_lines);
}

bool ThreadStates::add_quick_line(std::string_view thread_key, QuickLineGuard guard) {
  qv::MutexLock lock(states_mu_);
  auto it = states_.find(thread_key);
  // On false the guard has been neither kept nor stopped.
  if (it == states_.end()) return false;
  it->second.quick_lines.push_back(std::move(guard));
  return true;
}

std::vector<QuickLineGuard> ThreadStates::take_quick_lines(std::string_view thread_key) {
  qv::MutexLock lock(states_mu_);
  auto it = states_.find(thread_key);
  if (it == states_.end()) return {};
  return std::exchange(it->second.quick_lines, {});
}

void ThreadStates::set_first_line(std::string_view thread_key, std::string line) {
  qv::MutexLock lock(states_mu_);
  if (auto it = states_.find(thread_key); it != states_.end()) it->second.first_line = std::move(line);
}

void ThreadStates::set_first_line_for_run(std::string_view thread_key, std::string_view run_id, std::string line) {
  qv::MutexLock lock(states_mu_);
  auto it = states_.find(thread_key);
  // The id check keeps a late line of an earlier run from landing in the state of a newer run on
  // the same thread.
  if (it != states_.end() && it->second.run_id == run_id) it->second.first_line = std::move(line);
}

bool ThreadStates::note_line_sent(std::string_view thread_key) {
  qv::MutexLock lock(states_mu_);
  auto it = states_.find(thread_key);
  if (it == states_.end()) return false;
  // Read before line_sent is set. With a first line present, the first call answers true and the
  // next false; if the first call comes before any first line, later calls answer false too.
  const bool replaces = it->second.first_line.has_value() && !it->second.line_sent;
  it->second.line_sent = true;
  return replaces;
}

void cancel_quick_line_tasks(ThreadStates& states, std::string_view thread_key) {
  // Stopped after the lock is let go.
  stop_quick_lines(states.take_quick_lines(thread_key));
}

void ThreadStates::set_withheld_tools(std::string_view thread_key, std::vector<extension::ToolAbility> kinds) {
  qv::MutexLock lock(withheld_mu_);
  // Replaces the earlier list; nothing is merged.
  withheld_.insert_or_assign(std::string(thread_key), std::move(kinds));
}

void ThreadStates::clear_withheld_tools(std::string_view thread_key) {
  qv::MutexLock lock(withheld_mu_);
  auto it = withheld_.find(thread_key);
  if (it != withheld_.end()) withheld_.erase(it);
}

std::optional<std::vector<extension::ToolAbility>> ThreadStates::withheld_tools(std::string_view thread_key) const {
  qv::MutexLock lock(withheld_mu_);
  auto it = withheld_.find(thread_key);
  if (it == withheld_.end()) return std::nullopt;
  return it->second;
}

void ThreadStates::set_route(std::string_view thread_key, ReplyRoute mode) {
  // `none` is never stored, so it can stand for absence in take_route(). This branch comes before
  // the lock because take_route() locks routes_mu_ itself.
  if (mode == ReplyRoute::none) {
    (void)take_route(thread_key);
    return;
  }
  qv::MutexLock lock(routes_mu_);
  routes_.insert_or_assign(std::string(thread_key), mode);
}

ReplyRoute ThreadStates::take_route(std::string_view thread_key) {
  qv::MutexLock lock(routes_mu_);
  auto it = routes_.find(thread_key);
  if (it == routes_.end()) return ReplyRoute::none;
  // Copied first, as erasing the entry invalidates the iterator. A route is thus handed out once.
  const ReplyRoute mode = it->second;
  routes_.erase(it);
  return mode;
}

std::optional<std::string> thread_note_lookup(const ThreadStates& states, std::string_view thread_key) {
  auto state = states.find(thread_key);
  if (!state) return std::nullopt;
  // `state` is this function's own copy, so moving the id out leaves the stored state intact.
  return std::move(state->run_id);
}

}  // namespace qv::chat
