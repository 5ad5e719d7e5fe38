/*
 * Holds one pending sign-in request and carries its outcome back to the tool that opened it,
 * through a shared `SignInAnswer`. `open` fills the slot and shows the window; `begin_submission`
 * claims the request, then `finish` delivers an outcome and empties the slot, or `release_busy`
 * frees it for another try. Calls that carry an id change the slot only when the id matches, so a
 * late call cannot alter a newer request. Window and event calls run after the slot's lock is
 * released.
 */
#include "app/vault/secure_login.h"

#include "app/core/clock.h"
#include "app/ipc/events.h"
#include "app/platform/crypto.h"

namespace qv::vault {

namespace {

// Writes 16 random bytes as 32 hex digits, high half first: 0x3f becomes "3f".
std::string new_request_id() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : platform::secure_random_bytes(16)) {
    id += kDigits[b >> 4];
    id += kDigits[b & 15];
  }
  return id;
}

}  // namespace

Result<void> require_secure_login_window(std::string_view window) {
  if (window != "secure-login") return fail(std::string(kSignInWindowOnly));
  return {};
}

void SignInAnswer::deliver(std::string outcome) {
  MutexLock lock(mu_);
  // The first outcome stands: a later `deliver` or `close` changes nothing, so a closed answer
  // never gains a value.
  if (state_ != State::waiting) return;
  value_ = std::move(outcome);
  state_ = State::value;
}

void SignInAnswer::close() {
  MutexLock lock(mu_);
  if (state_ == State::waiting) state_ = State::closed;
}

SignInAnswer::State SignInAnswer::state() const {
  MutexLock lock(mu_);
  return state_;
}

// Empty until a value is delivered, so `state` tells whether there is one to read.
std::string SignInAnswer::value() const {
  MutexLock lock(mu_);
  return value_;
}

SecureLoginPending::SecureLoginPending() : SecureLoginPending(now_unix_ms, std::chrono::steady_clock::now) {}

SecureLoginPending::SecureLoginPending(WallClockMs wall, SteadyNow now) : wall_(std::move(wall)), now_(std::move(now)) {}

void SecureLoginPending::set_window(std::shared_ptr<SignInWindow> window) {
  MutexLock lock(mu_);
  window_ = std::move(window);
}

bool SecureLoginPending::window_exists() const {
  std::shared_ptr<SignInWindow> window;
  {
    MutexLock lock(mu_);
    // The copied pointer keeps the window alive through `exists()` outside the lock, even if
    // `set_window` replaces it meanwhile.
    window = window_;
  }
  return window != nullptr && window->exists();
}

std::optional<SecureLoginRequest> SecureLoginPending::current() const {
  MutexLock lock(mu_);
  if (!slot_) return std::nullopt;
  return slot_->request;
}

Result<std::shared_ptr<SignInAnswer>> SecureLoginPending::open(SecureLoginRequest request, std::chrono::seconds timeout,
                                                               ipc::EventSink* events) {
  request.id = new_request_id();
  // The wall-clock time goes out with the request, while the deadline below uses the steady clock,
  // which clock changes do not move. A timeout of 120 seconds adds 120000 ms here.
  request.expires_at = wall_() + static_cast<std::uint64_t>(timeout.count()) * 1000;
  // Read now because `request` is moved into the slot on the next line; `answer` is copied out for
  // the same reason.
  const bool slot_surface_desktop = request.surface == "desktop";
  Slot slot{std::move(request), now_() + timeout, std::make_shared<SignInAnswer>(), false};
  auto answer = slot.answer;
  std::shared_ptr<SignInWindow> window;
  {
    MutexLock lock(mu_);
    // Expiry clears nothing by itself: a request past its deadline can stay in the slot until the
    // next `open` replaces it.
    if (slot_ && now_() < slot_->deadline) return fail(std::string(kAnotherSignInOpen));
    // The replaced request's tool learns that its form closed without an answer.
    if (slot_) slot_->answer->close();
    slot_ = std::move(slot);
    window = window_;
  }
  if (window != nullptr) window->show(400, slot_surface_desktop ? 700 : 500);
  if (events != nullptr) events->emit_to("secure-login", "secure-login-open", OrderedJson());
  return answer;
}

void SecureLoginPending::finish(std::string_view id, std::string outcome, ipc::EventSink* events) {
  std::shared_ptr<SignInAnswer> answer;
  {
    MutexLock lock(mu_);
    // A second `finish` for the same id stops here, so it does not close the window on a newer
    // request.
    if (!slot_ || slot_->request.id != id) return;
    answer = slot_->answer;
    slot_.reset();
  }
  answer->deliver(std::move(outcome));
  close_window(events);
}

bool SecureLoginPending::abandon(std::string_view id, ipc::EventSink* events) {
  {
    MutexLock lock(mu_);
    // Tested before the id, so a running submission keeps the window open even when the call names
    // another request.
    if (slot_ && slot_->busy) return false;
    if (slot_ && slot_->request.id == id) {
      slot_->answer->close();
      slot_.reset();
    }
  }
  close_window(events);
  return true;
}

std::optional<bool> SecureLoginPending::begin_submission(std::string_view id, SecureLoginRequest* copy) {
  MutexLock lock(mu_);
  if (!slot_ || slot_->request.id != id) return std::nullopt;
  if (slot_->busy) return false;
  slot_->busy = true;
  // The submission works from this copy without holding the lock; it is filled only when the claim
  // succeeds.
  if (copy != nullptr) *copy = slot_->request;
  return true;
}

void SecureLoginPending::release_busy(std::string_view id) {
  MutexLock lock(mu_);
  // A submission that outlived its request must not free the one that took its place.
  if (slot_ && slot_->request.id == id) slot_->busy = false;
}

// Takes no id: the update goes to whichever request is pending, and the returned copy already
// carries it.
std::optional<SecureLoginRequest> SecureLoginPending::refresh_saved(bool locked, std::vector<SavedLogin> saved) {
  MutexLock lock(mu_);
  if (!slot_) return std::nullopt;
  slot_->request.locked = locked;
  slot_->request.saved = std::move(saved);
  return slot_->request;
}

bool SecureLoginPending::before_deadline(std::string_view id) const {
  MutexLock lock(mu_);
  // False at the deadline itself, matching `open`, which lets a new request in from that moment.
  return slot_ && slot_->request.id == id && now_() < slot_->deadline;
}

void SecureLoginPending::close_window(ipc::EventSink* events) {
  std::shared_ptr<SignInWindow> window;
  {
    MutexLock lock(mu_);
    window = window_;
  }
  if (events != nullptr) events->emit_to("secure-login", "secure-login-close", OrderedJson());
  if (window != nullptr && window->exists()) window->hide_to_rest();
}

// `companion_id` and `fill_target` are left out because they must not reach the window. A missing
// provider or preview is sent as null, so the set of keys stays the same.
OrderedJson secure_login_request_json(const SecureLoginRequest& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["language"] = r.language;
  o["companion"] = r.companion;
  o["surface"] = r.surface;
  o["origin"] = r.origin;
  o["site"] = r.site;
  o["inside"] = r.inside;
  o["submitsTo"] = r.submits_to;
  o["cloud"] = r.cloud;
  o["provider"] = r.provider ? OrderedJson(*r.provider) : OrderedJson(nullptr);
  o["preview"] = r.preview ? OrderedJson(*r.preview) : OrderedJson(nullptr);
  o["locked"] = r.locked;
  OrderedJson saved = OrderedJson::array();
  for (const auto& s : r.saved) {
    OrderedJson item = OrderedJson::object();
    item["id"] = s.id;
    item["title"] = s.title;
    item["username"] = s.username;
    saved.push_back(std::move(item));
  }
  o["saved"] = std::move(saved);
  o["expiresAt"] = r.expires_at;
  return o;
}

}  // namespace qv::vault
