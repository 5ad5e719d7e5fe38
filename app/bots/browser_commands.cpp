/*
 * Takes the person's requests for one companion's browser and phone through a fixed order: the
 * calling window's label, the companion id, for a phone the SDK, and then the work. Browser steps
 * hold the companion's browser lock from before the session is asked for until the request has
 * answered; phone steps hold the phone's lock while they test its state and run. File, credential
 * and phone tool calls go to the caller's runtime as blocking work that the handler awaits. A
 * changed connection is saved first, and only a successful save closes the browser.
 */
#include "app/bots/browser_commands.h"

#include <system_error>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/bots/browser_bots.h"
#include "app/bots/phone.h"
#include "app/bots/phone_sessions.h"
#include "app/core/files.h"
#include "app/core/json_members.h"
#include "app/core/mutex.h"
#include "app/settings/credentials.h"

namespace qv::bots {

namespace {

constexpr std::string_view kWorkspaceOnly = "Only the workspace can drive a bot's browser or phone.";
constexpr std::string_view kConnectionWindows = "Only the workspace and Settings can change a bot's browser connection.";

// The error is the very sentence the window gets, as the handlers pass it on unchanged.
Result<void> require_workspace(const ipc::Caller& caller) {
  if (caller.label() == "workspace") return ok();
  return fail(std::string(kWorkspaceOnly));
}

// Wider than `require_workspace`: the Settings window may change the proxy, yet it cannot view or
// drive the browser.
Result<void> require_connection_window(const ipc::Caller& caller) {
  if (caller.label() == "workspace" || caller.label() == "settings") return ok();
  return fail(std::string(kConnectionWindows));
}

// Runs before the id picks a lock, a connection file or a credential entry. Each command handler
// below reaches it, directly or through `phone_gate`.
Result<void> check_companion(std::string_view id) {
  if (!valid_browser_key(id)) return fail("That companion does not exist.");
  return ok();
}

// One operation on the companion's browser for the person, under its browser lock.
Task<Result<OrderedJson>> person_request(BrowserBots& bots, std::string companion_id, std::string operation,
                                         OrderedJson args) {
  // `guard` lives until this coroutine returns, so the lock covers both the start of the browser
  // and the request. A `run_browser_tool` step on the same companion takes the same lock and waits
  // meanwhile. `lock` is declared first and so outlives its guard.
  auto lock = bots.browser_lock(companion_id);
  auto guard = co_await lock->lock();
  auto session = co_await bots.start_browser_runtime(companion_id);
  if (!session) co_return std::move(session).error();
  // "main" is also the tab `run_browser_tool` uses when no tabId is given, so the person and the
  // bot act on the same page.
  co_return co_await (*session)->request("main", std::move(operation), std::move(args));
}

// "http://host:port", "https://...", "socks5://..." (a user name may come before the host)
// or empty (no proxy). The password lives in the credential store, never in the address.
Result<std::string> check_proxy_address(std::string_view address) {
  // An empty address is a valid choice and comes back as an empty string, which the save later
  // reads as "no proxy".
  if (address.empty()) return std::string();
  auto parsed = boost::urls::parse_absolute_uri(boost::core::string_view(address.data(), address.size()));
  const std::string refusal = "Give the proxy as http://host:port, https://host:port or socks5://host:port.";
  if (parsed && parsed->has_password())
    return fail("Give the proxy's password in its own field, not in the address.");
  if (!parsed || !parsed->has_port() || parsed->encoded_host().empty() || (parsed->has_userinfo() && parsed->user().empty()))
    return fail(refusal);
  const std::string scheme(parsed->scheme());
  if (scheme != "http" && scheme != "https" && scheme != "socks5") return fail(refusal);
  return std::string(address);
}

// Having no file is the normal state of a companion without a proxy and reads as an empty address.
// With the `error_code` form a failed look does not throw and counts as no file too. A file that
// is there but cannot be read or parsed is an error.
Result<OrderedJson> read_connection(std::string_view companion_id) {
  const auto file = browser_connection_file(companion_id);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return OrderedJson{{"address", ""}};
  auto text = read_file(file, Links::refuse);
  if (!text) return std::move(text).error();
  auto parsed = parse_ordered_json(*text, "the browser connection file");
  if (!parsed) return std::move(parsed).error();
  // The caller looks up "address" by name, which needs an object; a list or a bare string would be
  // valid JSON and still unusable.
  if (!parsed->is_object()) return fail("The browser connection file is not a JSON object.");
  return std::move(*parsed);
}

// The workspace, a companion and an SDK, or the sentence of the first that is missing.
Result<std::filesystem::path> phone_gate(const ipc::Caller& caller, std::string_view companion_id) {
  // The cheap tests come before the search for the SDK, so a refused window or id never starts
  // that search. Starting a phone and running a step use the returned path; status and configure
  // only need it to exist.
  if (auto r = require_workspace(caller); !r) return std::move(r).error();
  if (auto r = check_companion(companion_id); !r) return std::move(r).error();
  return find_android_sdk();
}

// "enabled" is the stored switch and "state" the session's, so a phone can be switched on and
// still asleep. Both references stay valid because each handler awaits this call while its own
// frame holds the id.
Task<OrderedJson> phone_status_of(const ipc::Caller& caller, const std::string& companion_id) {
  auto read = [&companion_id] { return phone_enabled(companion_id); };
  const bool enabled = co_await run_blocking_on(&caller.runtime(), std::move(read));
  co_return OrderedJson{{"companionId", companion_id},
                        {"enabled", enabled},
                        {"state", phone_state_name(phone_session_state(companion_id))}};
}

// One step of the phone tool by the person, under the phone's lock.
Task<Result<OrderedJson>> person_phone_step(const ipc::Caller& caller, const std::string& companion_id,
                                            std::filesystem::path sdk, OrderedJson input) {
  // Held until the step has answered, so two steps, or a step and a start from
  // `bot_phone_lifecycle`, cannot overlap on one phone.
  auto lock = phone_lock(companion_id);
  auto guard = co_await lock->lock();
  // Read only once the lock is held: a start that was under way while this step waited has ended
  // by then, and its outcome is what counts.
  switch (phone_session_state(companion_id)) {
    case PhoneState::starting:
      co_return fail("This bot's phone is still starting. Wait a few seconds and try again.");
    case PhoneState::asleep:
      co_return fail("This bot's phone is asleep. Start it first.");
    case PhoneState::running:
      break;
  }
  // The state and the registry are asked separately, so a running phone without a serial is still
  // possible here and is answered like a sleeping one.
  auto serial = phone_registry_get(companion_id);
  if (!serial) co_return fail("This bot's phone is asleep. Start it first.");
  touch_phone_session(companion_id);
  // The lambda holds references to locals of this coroutine. They stay valid because the coroutine
  // is suspended, with its frame intact, until the blocking call is over.
  auto step = [&serial, &sdk, &input] { return run_phone_tool(*serial, sdk, input); };
  co_return co_await run_blocking_on(&caller.runtime(), std::move(step));
}

Task<Result<OrderedJson>> bot_phone_status(const ipc::Caller& caller, std::string companion_id) {
  auto sdk = phone_gate(caller, companion_id);
  if (!sdk) co_return std::move(sdk).error();
  co_return co_await phone_status_of(caller, companion_id);
}

// Switching on only stores the choice; the emulator starts through `bot_phone_lifecycle`.
// Switching off stores first and then stops the emulator, so a failed store leaves a running phone
// alone.
Task<Result<OrderedJson>> bot_phone_configure(const ipc::Caller& caller, std::string companion_id, bool enabled) {
  auto sdk = phone_gate(caller, companion_id);
  if (!sdk) co_return std::move(sdk).error();
  auto store = [&companion_id, enabled] { return store_phone_enabled(companion_id, enabled); };
  auto stored = co_await run_blocking_on(&caller.runtime(), std::move(store));
  if (!stored) co_return std::move(stored).error();
  if (!enabled) co_await kill_emulator_via_console(&caller.runtime(), companion_id);
  co_return co_await phone_status_of(caller, companion_id);
}

// Starting needs the stored switch to be on, while stopping does not ask for it. Both answer with
// the status read afterwards, not with an assumed one.
Task<Result<OrderedJson>> bot_phone_lifecycle(const ipc::Caller& caller, std::string companion_id, std::string action) {
  auto sdk = phone_gate(caller, companion_id);
  if (!sdk) co_return std::move(sdk).error();
  if (action == "start") {
    auto read = [&companion_id] { return phone_enabled(companion_id); };
    if (!co_await run_blocking_on(&caller.runtime(), std::move(read))) co_return fail("Turn this bot's phone on first.");
    // The guard belongs to this branch, so the lock is free again before the status is read below.
    auto lock = phone_lock(companion_id);
    auto guard = co_await lock->lock();
    auto started = co_await start_phone(caller.runtime(), companion_id, *sdk);
    if (!started) co_return std::move(started).error();
  } else if (action == "stop") {
    co_await kill_emulator_via_console(&caller.runtime(), companion_id);
  } else {
    co_return fail("Choose start or stop.");
  }
  co_return co_await phone_status_of(caller, companion_id);
}

// The unnamed last parameter is the command's "token", accepted but not used here.
Task<Result<OrderedJson>> bot_phone_action(const ipc::Caller& caller, std::string companion_id, Json input,
                                           std::optional<std::string>) {
  auto sdk = phone_gate(caller, companion_id);
  if (!sdk) co_return std::move(sdk).error();
  // Only the shape is tested here; which action it names is left to `run_phone_tool`.
  if (!input.is_object()) co_return fail("Choose a phone action.");
  co_return co_await person_phone_step(caller, companion_id, std::move(*sdk), OrderedJson(input));
}

// An install is an ordinary phone step, {"action": "install", "path": ...}, so it meets the same
// lock and state tests and is refused while the phone is asleep or starting.
Task<Result<OrderedJson>> bot_phone_install(const ipc::Caller& caller, std::string companion_id, std::string path) {
  auto sdk = phone_gate(caller, companion_id);
  if (!sdk) co_return std::move(sdk).error();
  OrderedJson step = OrderedJson::object();
  step["action"] = "install";
  step["path"] = std::move(path);
  co_return co_await person_phone_step(caller, companion_id, std::move(*sdk), std::move(step));
}

}  // namespace

Task<Result<OrderedJson>> bot_browser_view(const ipc::Caller& caller, BrowserBots& bots, std::string companion_id) {
  if (auto r = require_workspace(caller); !r) co_return std::move(r).error();
  if (auto r = check_companion(companion_id); !r) co_return std::move(r).error();
  std::string view = "view";
  co_return co_await person_request(bots, std::move(companion_id), std::move(view), OrderedJson::object());
}

Task<Result<OrderedJson>> bot_browser_action(const ipc::Caller& caller, BrowserBots& bots, std::string companion_id,
                                             std::string action, std::optional<Json> input, std::optional<std::string>) {
  if (auto r = require_workspace(caller); !r) co_return std::move(r).error();
  if (auto r = check_companion(companion_id); !r) co_return std::move(r).error();
  // A missing input, or one that is not an object, counts as an empty object, so actions without
  // arguments need not send one.
  OrderedJson given = input && input->is_object() ? OrderedJson(*input) : OrderedJson::object();
  // `browser_request_args` may put an operation into the request; `action` itself is used only
  // when it has not. The member is then erased because the operation travels as a separate
  // argument of the runtime request.
  OrderedJson request = browser_request_args(given, action);
  std::string operation = string_member_or(request, "operation", action);
  request.erase("operation");
  // An address the person types is theirs to open, local or not.
  if (operation == "navigate")
    if (auto origin = address_origin(string_member_or_empty(request, "url")))
      request["allowPrivate"] = OrderedJson::array({*origin});
  co_return co_await person_request(bots, std::move(companion_id), std::move(operation), std::move(request));
}

// Tells whether a password is saved, never the password itself, so the window can show that state
// without holding the secret.
Task<Result<OrderedJson>> bot_browser_connection(const ipc::Caller& caller, settings::Credentials& credentials,
                                                 std::string companion_id) {
  if (auto r = require_connection_window(caller); !r) co_return std::move(r).error();
  if (auto r = check_companion(companion_id); !r) co_return std::move(r).error();
  // The connection file and the Secret Service, read on the blocking pool.
  auto read = [&credentials, &companion_id]() -> Result<OrderedJson> {
    // A broken connection file fails the whole answer, whereas a credential store that cannot be
    // read only leaves "hasPassword" false.
    auto connection = read_connection(companion_id);
    if (!connection) return std::move(connection).error();
    auto entry = credentials.entry(browser_proxy_password_entry(companion_id));
    bool has_password = false;
    if (entry)
      if (auto saved = entry->read(); saved && *saved) has_password = true;
    return OrderedJson{{"address", connection->value("address", std::string())}, {"hasPassword", has_password}};
  };
  co_return co_await run_blocking_on(&caller.runtime(), std::move(read));
}

Task<Result<OrderedJson>> bot_browser_connection_set(const ipc::Caller& caller, BrowserBots& bots,
                                                     settings::Credentials& credentials,
                                                     std::string companion_id, std::string address,
                                                     std::optional<std::string> password) {
  if (auto r = require_connection_window(caller); !r) co_return std::move(r).error();
  if (auto r = check_companion(companion_id); !r) co_return std::move(r).error();
  // Checked before anything is written: a refused address leaves the file, the saved password and
  // the running browser as they were.
  auto checked = check_proxy_address(address);
  if (!checked) co_return std::move(checked).error();
  // The Secret Service and the connection file, written and read on the blocking pool.
  auto save = [&credentials, &companion_id, &password, &checked]() -> Result<OrderedJson> {
    // The password first: a connection file never names a proxy whose password was lost.
    auto entry = credentials.entry(browser_proxy_password_entry(companion_id));
    if (!entry) return std::move(entry).error();
    // A given password replaces the saved one. With no password, or an empty one, an empty address
    // removes the saved one, while a set address keeps it, so changing only the port does not mean
    // typing the password again.
    if (password && !password->empty()) {
      if (auto w = entry->write(*password); !w) return std::move(w).error();
    } else if (checked->empty()) {
      if (auto rm = entry->remove(); !rm) return std::move(rm).error();
    }
    const auto file = browser_connection_file(companion_id);
    if (auto made = create_private_dirs(file.parent_path()); !made) return std::move(made).error();
    if (auto w = write_file_atomic(file, dump_json(OrderedJson{{"address", *checked}}), 0600); !w) return std::move(w).error();
    // Read back instead of derived from the arguments, because when no password was given only the
    // store knows whether an earlier one is there.
    auto saved = entry->read();
    return OrderedJson{{"address", *checked}, {"hasPassword", saved && saved->has_value()}};
  };
  auto saved = co_await run_blocking_on(&caller.runtime(), std::move(save));
  // The browser takes its connection when it starts.
  if (saved) bots.close_browser(companion_id, "The browser's connection changed.");
  // A failed save is returned as it is and leaves the browser open.
  co_return saved;
}

// Passes the store's errors on, unlike the lookup below, which turns them into "no password".
Result<void> delete_browser_proxy_password(const settings::Credentials& credentials, std::string_view companion_id) {
  auto entry = credentials.entry(browser_proxy_password_entry(companion_id));
  if (!entry) return std::move(entry).error();
  return entry->remove();
}

// An entry that cannot be made, a failed read and a missing password all give `nullopt`; a caller
// cannot tell them apart.
std::optional<std::string> saved_browser_proxy_password(const settings::Credentials& credentials,
                                                        std::string_view companion_id) {
  auto entry = credentials.entry(browser_proxy_password_entry(companion_id));
  if (!entry) return std::nullopt;
  auto saved = entry->read();
  if (!saved || !*saved) return std::nullopt;
  // The first star opens the result, the second the optional inside it; the test above has covered
  // both.
  return std::move(**saved);
}

// The names follow the order of the handlers' parameters, leaving out the caller, the browser
// registry and the credentials. For `bot_browser_action` the four names stand for the id, the
// action, the input and the unused token, so a reordered parameter needs its list reordered too.
void register_commands(ipc::CommandRegistry& r) {
  r.async<&bot_phone_status>("bot_phone_status", {"companionId"});
  r.async<&bot_phone_configure>("bot_phone_configure", {"companionId", "enabled"});
  r.async<&bot_phone_lifecycle>("bot_phone_lifecycle", {"companionId", "action"});
  r.async<&bot_phone_action>("bot_phone_action", {"companionId", "input", "token"});
  r.async<&bot_phone_install>("bot_phone_install", {"companionId", "path"});
  r.async<&bot_browser_view>("bot_browser_view", {"companionId"});
  r.async<&bot_browser_action>("bot_browser_action", {"companionId", "action", "input", "token"});
  r.async<&bot_browser_connection>("bot_browser_connection", {"companionId"});
  r.async<&bot_browser_connection_set>("bot_browser_connection_set", {"companionId", "address", "password"});
}

}  // namespace qv::bots
