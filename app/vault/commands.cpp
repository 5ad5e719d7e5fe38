/*
 * Binds the front end's vault commands to the managed `Vault` and turns its results into JSON.
 * Commands that open a prompt or work on the vault password's text are coroutines that hand a step
 * to the blocking pool through one helper; the others are plain functions, and their registration
 * decides where they run. Except for the status, each command checks the calling window before it
 * touches the vault, so a refused window changes nothing. Unlocking and password changes answer
 * with the status read afterwards.
 */
#include "app/vault/commands.h"

#include <exception>

#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/companions/store.h"
#include "app/ipc/commands.h"
#include "app/platform/crypto.h"
#include "app/settings/settings.h"
#include "app/vault/service.h"

namespace qv::vault {

namespace {

// A blocking step that throws answers with the command's own sentence, not a crash.
template <class F>
Task<Result<void>> on_blocking_pool(const ipc::Caller& caller, F step, std::string_view broken) {
  // The job keeps `broken` as a view, so a caller must pass text that outlives the run; the three
  // callers here pass literals. It is `mutable` because a step may change what it captured, as the
  // password steps do when they wipe their text.
  auto job = [step = std::move(step), broken]() mutable -> Result<void> {
    try {
      return step();
    } catch (const std::exception&) {
      // The exception's own text is dropped, so the front end sees only the fixed sentence.
      return fail(std::string(broken));
    }
  };
  Result<void> done = co_await caller.runtime().run_blocking(std::move(job));
  co_return done;
}

Result<OrderedJson> vault_status(Vault& vault) { return vault.status(); }

Result<void> vault_lock(const ipc::Caller& caller, Vault& vault) {
  if (auto ok = require_vault_window(caller.label()); !ok) return ok;
  vault.unlock().lock();
  return {};
}

Task<Result<OrderedJson>> vault_unlock(const ipc::Caller& caller, Vault& vault, std::optional<std::string> reason) {
  if (auto ok = require_vault_window(caller.label()); !ok) co_return std::move(ok).error();
  // The step borrows the vault by reference, which holds because the command waits for the step
  // and the vault is managed state. The reason moves into the step, and an absent one makes
  // `AccountUnlock` use its default text.
  auto step = [&vault, reason = std::move(reason)]() -> Result<void> {
    auto verified = vault.account().unlock(reason);
    // Only an error is passed on. A cancelled prompt gives false, which is not a failure, so the
    // command then answers with the vault's status just as it does after a success.
    if (!verified) return std::move(verified).error();
    return {};
  };
  Result<void> done = co_await on_blocking_pool(caller, std::move(step), "The unlock prompt could not run.");
  if (!done) co_return std::move(done).error();
  co_return vault.status();
}

Task<Result<OrderedJson>> vault_unlock_password(const ipc::Caller& caller, Vault& vault, std::string password) {
  if (auto ok = require_vault_window(caller.label()); !ok) co_return std::move(ok).error();
  // The password moves into the step, so the step can overwrite its own copy in place once the
  // check has answered. The result is held in a variable so that the wipe comes before the return,
  // for a match and a refusal alike.
  auto step = [&vault, password = std::move(password)]() mutable -> Result<void> {
    auto checked = vault.password().check(password);
    platform::cleanse(password);
    return checked;
  };
  Result<void> done = co_await on_blocking_pool(caller, std::move(step), "The vault could not check the password.");
  if (!done) co_return std::move(done).error();
  co_return vault.status();
}

// Follows the same path as `vault_unlock_password`, with the step storing the password instead of
// checking it. The status is read only after the store has succeeded; a failed store returns its
// own error.
Task<Result<OrderedJson>> vault_set_password(const ipc::Caller& caller, Vault& vault, std::string password) {
  if (auto ok = require_vault_window(caller.label()); !ok) co_return std::move(ok).error();
  auto step = [&vault, password = std::move(password)]() mutable -> Result<void> {
    auto stored = vault.password().store(password);
    platform::cleanse(password);
    return stored;
  };
  Result<void> done = co_await on_blocking_pool(caller, std::move(step), "The vault password could not be saved.");
  if (!done) co_return std::move(done).error();
  co_return vault.status();
}

Result<OrderedJson> vault_remove_password(const ipc::Caller& caller, Vault& vault) {
  if (auto ok = require_vault_window(caller.label()); !ok) return std::move(ok).error();
  if (auto removed = vault.password().remove(); !removed) return std::move(removed).error();
  return vault.status();
}

Result<OrderedJson> vault_list(const ipc::Caller& caller, Vault& vault) {
  if (auto ok = require_vault_window(caller.label()); !ok) return std::move(ok).error();
  auto list = vault.list();
  if (!list) return std::move(list).error();
  OrderedJson out = OrderedJson::array();
  for (const auto& summary : *list) out.push_back(vault_item_summary_json(summary));
  return out;
}

// Answers with the form view, in which secret values are blank and only their names are listed;
// `vault_reveal` hands out one value at a time.
Result<OrderedJson> vault_get(const ipc::Caller& caller, Vault& vault, std::string id) {
  if (auto ok = require_vault_window(caller.label()); !ok) return std::move(ok).error();
  auto view = vault.view(id);
  if (!view) return std::move(view).error();
  return vault_item_view_json(*view);
}

Result<OrderedJson> vault_reveal(const ipc::Caller& caller, Vault& vault, std::string id, std::string field) {
  if (auto ok = require_vault_window(caller.label()); !ok) return std::move(ok).error();
  auto value = vault.reveal(id, field);
  if (!value) return std::move(value).error();
  // The reply is a bare JSON string, not an object with a member for the value.
  return OrderedJson(std::move(*value));
}

// The binding refuses a key the item gives twice; its fields are a record of their own.
Result<OrderedJson> vault_save(const ipc::Caller& caller, Vault& vault, ipc::UniqueKeyOrderedObject item) {
  // The path leads to the nested `fields` object of the raw request, since a parsed object holds
  // one value per name. A request that gives `username` twice there fails with "duplicate field
  // `username`" instead of losing one of the values.
  if (auto repeated = ipc::repeated_key_at(item.request, {"args", "item", "fields"}))
    return fail(ipc::invalid_argument_error("vault_save", "item", "duplicate field `" + *repeated + "`"));
  // Tests the shape only, and the parser's general sentence is replaced by an argument error that
  // names the expected members.
  auto parsed = vault_item_from_json(Json(item.value));
  if (!parsed)
    return fail(ipc::invalid_argument_error("vault_save", "item", "expected a vault item with id, kind, title, "
                                                                  "notes, fields and revision"));
  // The window is checked after the argument here, so a malformed item gets the argument error
  // from any window. The vault is still untouched at this point, and the check must stay ahead of
  // `save`.
  if (auto ok = require_vault_window(caller.label()); !ok) return std::move(ok).error();
  auto view = vault.save(std::move(*parsed));
  if (!view) return std::move(view).error();
  return vault_item_view_json(*view);
}

Result<void> vault_remove(const ipc::Caller& caller, Vault& vault, std::string id) {
  if (auto ok = require_vault_window(caller.label()); !ok) return ok;
  return vault.remove(id);
}

Result<OrderedJson> vault_prepare_chat(const ipc::Caller& caller, Vault& vault, settings::Shared& shared,
                                       companions::CompanionsStore& store, std::string item_id,
                                       std::string companion_id, bool include_secrets) {
  if (auto ok = require_vault_window(caller.label()); !ok) return std::move(ok).error();
  // The provider comes from the stored companion, not from the caller, and the grant is bound to
  // it. If the companion's provider changes between sharing and sending, the token no longer
  // matches and `ChatGrants::take` refuses it.
  auto companion = companions::load_companion(store, companion_id, companions::companion_settings(shared.load()));
  if (!companion) return std::move(companion).error();
  auto token = vault.prepare_chat(item_id, companion->id, companion->provider, include_secrets);
  if (!token) return std::move(token).error();
  return OrderedJson(std::move(*token));
}

}  // namespace

// The item commands and the status read the vault file or the credential store, so they
// keep their synchronous form but answer from the blocking pool.
void register_commands(ipc::CommandRegistry& r) {
  r.sync_blocking<&vault_status>("vault_status", {});
  // The one command registered with plain `sync`: it only locks the unlock state and waits for no
  // prompt or password work.
  r.sync<&vault_lock>("vault_lock", {});
  r.async<&vault_unlock>("vault_unlock", {"reason"});
  r.async<&vault_unlock_password>("vault_unlock_password", {"password"});
  r.async<&vault_set_password>("vault_set_password", {"password"});
  r.sync_blocking<&vault_remove_password>("vault_remove_password", {});
  r.sync_blocking<&vault_list>("vault_list", {});
  r.sync_blocking<&vault_get>("vault_get", {"id"});
  r.sync_blocking<&vault_reveal>("vault_reveal", {"id", "field"});
  r.sync_blocking<&vault_save>("vault_save", {"item"});
  r.sync_blocking<&vault_remove>("vault_remove", {"id"});
  // The names are the front end's argument keys, in the order of the handler's last parameters:
  // `itemId` fills `item_id`, and the caller, vault, settings and store before it have no key.
  r.sync_blocking<&vault_prepare_chat>("vault_prepare_chat", {"itemId", "companionId", "includeSecrets"});
}

}  // namespace qv::vault
