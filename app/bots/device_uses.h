#pragma once
// The turns that use a companion's own computer, phone and browser right now. A companion
// turn takes one use of each when it starts and gives it back through its guards on every
// way it ends, so the idle checks never close a device a running turn may drive, and the
// idle clocks start again when the last turn ends. The program owns one `DeviceUses` and
// hands it to the chat turns; two of them share no count.
//
// Thread safety: any thread may use a `DeviceUses`. Each count map has its own lock, held
// for one change or lookup; no lock is held while another is taken.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/bots/ports.h"
#include "app/core/mutex.h"

namespace qv::bots {

inline constexpr std::uint32_t kBrowserIdleSecs = 120;
inline constexpr std::uint32_t kBrowserIdleInUseSecs = 1'200;
inline constexpr std::uint32_t kPhoneIdleSecs = 120;
inline constexpr std::uint32_t kPhoneIdleInUseSecs = 1'200;

// How many running turns use each companion's device of one kind.
class UseCounts {
 public:
  void take(const std::string& companion);
  // Lowers the count, not below 0, and forgets the companion at the last use.
  void give_back(std::string_view companion);
  std::uint32_t count(std::string_view companion) const;
  // Told after each give-back, outside the lock (the computer's idle clock restarts when a
  // turn ends); null: nobody is. Set before the first turn; read-only afterwards.
  void set_given_back(const DeviceUseEnds* ends) { given_back_ = ends; }

 private:
  const DeviceUseEnds* given_back_ = nullptr;
  mutable qv::Mutex mu_;
  std::map<std::string, std::uint32_t, std::less<>> counts_ GUARDED_BY(mu_);
};

class DeviceUses {
 public:
  // How many running turns use the companion's computer and phone, or its browser.
  std::uint32_t device_use_count(std::string_view companion_id) const { return devices_.count(companion_id); }
  std::uint32_t browser_use_count(std::string_view companion_id) const { return browsers_.count(companion_id); }

  // The idle checks: a bot computer or phone in use is not put to sleep, and a browser in
  // use waits 1,200 seconds instead of 120 before it closes.
  bool bot_device_in_use(std::string_view companion_id) const;
  std::uint32_t browser_idle_limit_secs(std::string_view companion_id) const;
  // A phone in use sleeps after 1,200 idle seconds instead of 120.
  std::uint32_t phone_idle_limit_secs(std::string_view companion_id) const;

  // For the guards.
  UseCounts& devices() { return devices_; }
  UseCounts& browsers() { return browsers_; }

 private:
  UseCounts devices_;
  UseCounts browsers_;
};

// Gives back one use of one turn when dropped; empty: the turn took none.
class UseGuard {
 public:
  UseGuard() = default;
  UseGuard(UseCounts& counts, std::string companion_id);  // takes the use
  UseGuard(UseGuard&& other) noexcept : counts_(other.counts_), companion_(std::move(other.companion_)) {
    other.companion_.reset();
  }
  UseGuard(const UseGuard&) = delete;
  UseGuard& operator=(const UseGuard&) = delete;
  UseGuard& operator=(UseGuard&&) = delete;
  ~UseGuard();

 private:
  UseCounts* counts_ = nullptr;
  std::optional<std::string> companion_;
};

// The computer and phone use of one turn.
class DeviceUseGuard : public UseGuard {
 public:
  DeviceUseGuard() = default;
  DeviceUseGuard(DeviceUses& uses, std::string companion_id) : UseGuard(uses.devices(), std::move(companion_id)) {}
};

// The browser use of one turn.
class BrowserUseGuard : public UseGuard {
 public:
  BrowserUseGuard() = default;
  BrowserUseGuard(DeviceUses& uses, std::string companion_id) : UseGuard(uses.browsers(), std::move(companion_id)) {}
};

}  // namespace qv::bots
