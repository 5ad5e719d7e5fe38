/*
 * Keeps three locked tables that turns and their leftover tasks share: runs going on, lines
 * already said, and the waits of held lines. A wait enters through `begin`, is flagged by
 * `want_line` and leaves through `end`; each changes the entry under the lock and raises the
 * signal only after releasing it, so a woken task can read the table at once. The serial from
 * `begin` ties a wait to one turn.
 */
#include "app/chat/first_line_registries.h"

#include "app/async/stop_signal.h"

namespace qv::chat {

void StartedRuns::add(std::string_view run_id) {
  qv::MutexLock lock(mu_);
  runs_.emplace(run_id);
}

void StartedRuns::remove(std::string_view run_id) {
  qv::MutexLock lock(mu_);
  if (auto it = runs_.find(run_id); it != runs_.end()) runs_.erase(it);
}

bool StartedRuns::contains(std::string_view run_id) const {
  qv::MutexLock lock(mu_);
  return runs_.find(run_id) != runs_.end();
}

std::optional<std::string> FirstLinesSent::find(std::string_view thread_key) const {
  qv::MutexLock lock(mu_);
  auto it = lines_.find(thread_key);
  if (it == lines_.end()) return std::nullopt;
  return it->second;
}

void FirstLinesSent::put(std::string_view thread_key, std::string line) {
  qv::MutexLock lock(mu_);
  lines_.insert_or_assign(std::string(thread_key), std::move(line));
}

// Check and insert share one lock, so when two tasks offer a line for the same thread, one gets
// true and the other false.
bool FirstLinesSent::put_new(std::string_view thread_key, std::string line) {
  qv::MutexLock lock(mu_);
  return lines_.try_emplace(std::string(thread_key), std::move(line)).second;
}

void FirstLinesSent::remove(std::string_view thread_key) {
  qv::MutexLock lock(mu_);
  if (auto it = lines_.find(thread_key); it != lines_.end()) lines_.erase(it);
}

ChannelFirstLineTicket ChannelFirstLineWaits::begin(std::string_view thread_key) {
  std::shared_ptr<StopSignal> replaced;
  ChannelFirstLineTicket ticket{0, std::make_shared<StopSignal>()};
  {
    qv::MutexLock lock(mu_);
    // One counter serves all threads and is raised before use, so the first serial is 1.
    ticket.serial = ++last_serial_;
    auto [it, inserted] = entries_.try_emplace(std::string(thread_key));
    // The older signal is moved out before the entry is overwritten, since afterwards nothing here
    // could reach it to wake the older task.
    if (!inserted) replaced = std::move(it->second.wake);
    it->second = Entry{ChannelFirstLineWait{ticket.serial, false}, ticket.wake};
  }
  if (replaced) replaced->request();
  return ticket;
}

bool ChannelFirstLineWaits::want_line(std::string_view thread_key) {
  std::shared_ptr<StopSignal> wake;
  {
    qv::MutexLock lock(mu_);
    auto it = entries_.find(thread_key);
    if (it == entries_.end()) return false;
    it->second.wait.line_wanted = true;
    wake = it->second.wake;
  }
  wake->request();
  return true;
}

void ChannelFirstLineWaits::end(std::string_view thread_key, std::uint64_t serial) {
  std::shared_ptr<StopSignal> wake;
  {
    qv::MutexLock lock(mu_);
    auto it = entries_.find(thread_key);
    // If turn 7 ends after turn 8 began on the same thread, the entry carries 8 and stays.
    if (it == entries_.end() || it->second.wait.serial != serial) return;
    wake = std::move(it->second.wake);
    entries_.erase(it);
  }
  wake->request();
}

std::optional<ChannelFirstLineWait> ChannelFirstLineWaits::find(std::string_view thread_key) const {
  qv::MutexLock lock(mu_);
  auto it = entries_.find(thread_key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.wait;
}

}  // namespace qv::chat
