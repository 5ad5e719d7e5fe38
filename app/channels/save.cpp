/*
 * Turns a JSON draft into a stored, running channel connection, in stages that `channel_save`
 * awaits one after another. `prepare_save` refuses a bad draft and gathers the settings to probe,
 * or none when neither the config nor a secret changed. The probe comes next, so its refusal
 * arrives before the row or a typed secret is written. `write_connection` then writes the row
 * under `state.save_writes`, and `finish_save` stores the typed secrets under the row's id before
 * it starts the channel.
 */
#include "app/channels/save.h"

#include <fmt/format.h>

#include <mutex>

#include "app/async/runtime.h"
#include "app/channels/commands.h"
#include "app/channels/lifecycle.h"
#include "app/channels/secrets.h"
#include "app/channels/settings_check.h"
#include "app/channels/store.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/settings/settings.h"

namespace qv::channels {

namespace {

// The text comes back untrimmed and an empty one passes, because this judges only presence and
// type. A blank name is refused later, in `validate_channel_draft`.
Result<std::string> text_key(const OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return fail(fmt::format("`{}` must be a string", key));
  return it->get<std::string>();
}

bool blank(std::string_view text) { return trim(text).empty(); }

std::string missing_field(const ChannelField& field) { return fmt::format("Enter the {}.", field.label); }

// The typed secrets that count: not blank, trimmed.
std::map<std::string, std::string> typed_secrets(const ChannelDraft& draft) {
  std::map<std::string, std::string> out;
  // A blank value is dropped, not kept as empty, so a secret left blank on an edit does not
  // overwrite the stored one. With " abc " under one key and spaces under another, the result
  // holds just "abc" under the first.
  for (const auto& [key, value] : draft.secrets)
    if (!blank(value)) out.emplace(key, trim(value));
  return out;
}

// Whatever passes here can be read by `config_number` later: " +42 " passes as 42, while -1 and
// the fraction 1.5 fail.
bool number_field_passes(const Json& value) {
  // Tested before the signed case because the JSON library counts an unsigned number as an integer
  // too, and reading one above the signed 64-bit maximum as `int64_t` would make it negative.
  if (value.is_number_unsigned()) return true;
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 0;
  if (!value.is_string()) return false;
  std::string text = trim(value.get<std::string>());
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  // The length is taken after the sign is gone, so a lone "+" fails here and "+" with 20 digits
  // can still pass. Two texts of 20 digits compare as text in the same order as their numbers, so
  // 18446744073709551616 fails on its last digit.
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // 20 digits fit only up to 18446744073709551615.
  return text.size() < 20 || text <= "18446744073709551615";
}

// The first required field without a value is refused with "Enter the {label}.".
Result<void> check_required_fields(const ChannelsState& state, const ChannelProvider& provider,
                                   const ChannelDraft& draft) {
  const Json config(draft.config);
  for (const auto& field : provider.fields) {
    if (!field.required) continue;
    bool passes = true;
    auto it = config.find(field.key);
    switch (field.kind) {
      case ChannelFieldKind::text:
        passes = it != config.end() && it->is_string() && !blank(it->get<std::string>());
        break;
      case ChannelFieldKind::secret: {
        auto typed = draft.secrets.find(std::string(field.key));
        passes = typed != draft.secrets.end() && !blank(typed->second);
        // On an edit the field may stay blank if the connection already has this secret stored. A
        // store that cannot be read counts as having none, so the user is asked to enter it.
        if (!passes && draft.id) passes = read_channel_secret(state.credentials(), *draft.id, field.key).has_value();
        break;
      }
      case ChannelFieldKind::number:
        passes = it != config.end() && number_field_passes(*it);
        break;
      // A missing toggle passes, since `config_flag` answers with its caller's fallback for an
      // absent key.
      case ChannelFieldKind::toggle:
        break;
    }
    if (!passes) return fail(missing_field(field));
  }
  return ok();
}

// Looks for each typed secret under the same key in the other connections of the same provider.
// The same text under another key or another provider is no clash.
Result<void> check_credential_reuse(const ChannelsState& state, const ChannelProvider& provider,
                                    const ChannelDraft& draft) {
  auto listed = list_channel_connections(state);
  if (!listed) return std::move(listed).error();
  const auto secret_keys = collect_secret_field_keys(provider);
  for (const auto& [key, value] : typed_secrets(draft)) {
    if (std::find(secret_keys.begin(), secret_keys.end(), key) == secret_keys.end()) continue;
    for (const auto& other : *listed) {
      // An edited connection is not compared with itself, so typing its current token again is
      // accepted.
      if (other.provider != draft.provider || (draft.id && other.id == *draft.id)) continue;
      auto stored = read_channel_secret(state.credentials(), other.id, key);
      if (stored && *stored == value)
        return fail(fmt::format("This credential is already used by another Quonvelli {} connection.", provider.label));
    }
  }
  return ok();
}

// Steps before the settings check: what it should check, or none when it is skipped.
Result<std::optional<ChannelSettings>> prepare_save(const ChannelsState& state, const ChannelDraft& draft) {
  // Has to come first: the two checks after it dereference the provider, which is not null once
  // validation succeeds.
  auto provider = validate_channel_draft(draft);
  if (!provider) return std::move(provider).error();
  if (auto r = check_required_fields(state, **provider, draft); !r) return std::move(r).error();
  if (auto r = check_credential_reuse(state, **provider, draft); !r) return std::move(r).error();
  std::optional<ChannelConnection> stored;
  if (draft.id) {
    auto found = find_channel_connection(state, *draft.id);
    if (!found) return std::move(found).error();
    stored = std::move(*found);
  }
  // A new name, another companion or a flipped `enabled` alone ends here, and no probe runs. A
  // draft whose id has no row leaves `stored` empty, which counts as changed.
  if (!draft_changes_settings(stored, draft) && !draft_has_new_secret(draft)) return std::optional<ChannelSettings>();
  ChannelSettings checked;
  if (draft.id) {
    // An edit's draft carries just the secrets that were typed, so the stored ones are loaded
    // beside the draft's config to give the probe a full set.
    checked = load_channel_secrets(state.credentials(), *draft.id, draft.provider, draft.config);
  } else {
    checked.provider = draft.provider;
    checked.config = draft.config;
  }
  // Must follow the loading so that typed values win. With "old" stored and "new" typed for one
  // key, "new" is checked, while a second secret left blank keeps its stored value.
  for (auto& [key, value] : typed_secrets(draft)) checked.secrets[key] = value;
  return std::optional<ChannelSettings>(std::move(checked));
}

// The writing steps; the saved row's id.
Result<std::string> write_connection(ChannelsState& state, const settings::Settings& live,
                                     const ChannelDraft& draft) {
  // Held until the function returns, so the provider lookup, the upsert and the read back of one
  // save do not interleave with another's. A `co_await` must not be added under it, because a
  // mutex has to be unlocked by the thread that locked it.
  std::lock_guard lock(state.save_writes);
  if (auto provider = validate_channel_draft(draft); !provider) return std::move(provider).error();
  // Looked up before the upsert, so a companion that cannot be loaded ends the save with no row
  // changed.
  if (auto companion = companions::load_companion(*state.services.companions, draft.companion_id, companions::companion_settings(live));
      !companion)
    return std::move(companion).error();
  auto db = state.store.open();
  if (!db) return std::move(db).error();
  // 16 random bytes in hexadecimal give the 32 digits `is_connection_id` asks for. An id supplied
  // by the draft goes through the same test before the row is written.
  const std::string id = draft.id ? *draft.id : random_hex(16);
  if (!is_connection_id(id)) return fail(std::string(kInvalidConnectionId));
  auto stored_provider = check_provider_unchanged(*db, id);
  if (!stored_provider) return std::move(stored_provider).error();
  // The upsert leaves the provider column of an existing row alone, so without this refusal the
  // old provider would end up beside a config meant for another. A new id has no stored provider
  // and passes.
  if (*stored_provider && **stored_provider != draft.provider) return fail(std::string(kProviderChange));
  // One statement serves both cases: an unknown id inserts a row, a known one has its name,
  // companion, enabled flag and config replaced. The name is trimmed only here.
  if (auto r = db->run("INSERT INTO channel_connections (id, provider, name, companion_id, enabled, config) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET name=excluded.name, "
                       "companion_id=excluded.companion_id, enabled=excluded.enabled, config=excluded.config",
                       id, draft.provider, trim(draft.name), draft.companion_id, draft.enabled ? 1 : 0,
                       draft.config.dump());
      !r)
    return std::move(r).error();
  auto found = find_channel_connection(state, id);
  if (!found) return std::move(found).error();
  if (!*found) return fail(std::string(kNotSaved));
  return id;
}

// After the write: the secrets, the restart and the listed entry.
Result<OrderedJson> finish_save(ChannelsState& state, const ChannelDraft& draft, const std::string& id) {
  // When the store refuses a secret, a connection created by this save is deleted again, and the
  // result of that deletion is dropped so the caller gets the store's error. An edited connection
  // keeps its updated row.
  for (const auto& [key, value] : typed_secrets(draft)) {
    if (auto r = store_channel_secret(state.credentials(), id, key, value); !r) {
      if (!draft.id) (void)delete_channel_connection(state, id);
      return std::move(r).error();
    }
  }
  // Comes after the loop so that the typed secrets are already in the store when the channel
  // starts.
  start_channel(state, id);
  auto listed = list_channel_connections(state);
  if (!listed) return std::move(listed).error();
  auto entry = take_connection_by_id(*listed, id);
  if (!entry) return fail(std::string(kNotSaved));
  return connection_to_json(*entry);
}

// Hands blocking database and credential work to `run_blocking`, or runs it in place when there is
// no runtime. The lambdas passed in capture by reference, which holds because `channel_save`
// awaits each call while its own frame keeps the draft, the settings and the id alive.
template <class F>
Task<std::invoke_result_t<F>> off_the_runtime(ChannelsState& state, F work) {
  if (state.runtime() == nullptr) co_return work();
  auto out = co_await state.runtime()->run_blocking(std::move(work));
  co_return out;
}

}  // namespace

// Fields are read in a fixed order and the first fault ends the reading: with both `name` and
// `enabled` missing, the answer speaks of `name`.
Result<ChannelDraft> parse_channel_draft(const OrderedJson& value) {
  if (!value.is_object()) return fail("expected a record");
  ChannelDraft draft;
  // An absent id and a null one mean the same, a connection still to be created.
  if (auto it = value.find("id"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return fail("`id` must be a string or null");
    draft.id = it->get<std::string>();
  }
  auto provider = text_key(value, "provider");
  if (!provider) return std::move(provider).error();
  draft.provider = std::move(*provider);
  auto name = text_key(value, "name");
  if (!name) return std::move(name).error();
  draft.name = std::move(*name);
  auto companion = text_key(value, "companionId");
  if (!companion) return std::move(companion).error();
  draft.companion_id = std::move(*companion);
  auto enabled = value.find("enabled");
  if (enabled == value.end()) return fail("missing field `enabled`");
  if (!enabled->is_boolean()) return fail("`enabled` must be true or false");
  draft.enabled = enabled->get<bool>();
  // A missing `config` leaves the draft's empty object in place, but an explicit null is refused
  // because it is not an object. `secrets` follows the same rule.
  if (auto it = value.find("config"); it != value.end()) {
    if (!it->is_object()) return fail("`config` must be an object");
    draft.config = *it;
  }
  if (auto it = value.find("secrets"); it != value.end()) {
    if (!it->is_object()) return fail("`secrets` must be an object of strings");
    for (auto s = it->begin(); s != it->end(); ++s) {
      if (!s->is_string()) return fail("`secrets` must be an object of strings");
      draft.secrets.emplace(s.key(), s->get<std::string>());
    }
  }
  return draft;
}

Result<const ChannelProvider*> validate_channel_draft(const ChannelDraft& draft) {
  const ChannelProvider* provider = find_channel_provider(draft.provider);
  if (provider == nullptr) return fail(std::string(kUnknownProvider));
  if (!provider->available) return fail(fmt::format("{} is not connected by Quonvelli yet.", provider->label));
  // The length is counted before trimming, so 80 letters followed by a space are refused.
  if (blank(draft.name) || utf8_length(draft.name) > kChannelNameChars) return fail(std::string(kChannelNameRefusal));
  return provider;
}

bool draft_changes_settings(const std::optional<ChannelConnection>& stored, const ChannelDraft& draft) {
  if (!stored) return true;
  if (stored->provider != draft.provider) return true;
  // `Json` sorts object keys, so the same pairs in another order count as unchanged and cause no
  // probe.
  return Json(stored->config) != Json(draft.config);
}

bool draft_has_new_secret(const ChannelDraft& draft) { return !typed_secrets(draft).empty(); }

// Only reads the provider; the comparison is left to `write_connection`, which passes in the
// database it is about to write to.
Result<std::optional<std::string>> check_provider_unchanged(Db& db, std::string_view id) {
  auto st = db.prepare("SELECT provider FROM channel_connections WHERE id=?1");
  if (!st) return std::move(st).error();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

Task<Result<OrderedJson>> channel_save(std::string window, ChannelsState& state,
                                       std::function<settings::Settings()> settings, ChannelDraft draft) {
  if (!is_settings_or_workspace_window(window)) co_return fail(std::string(kOnlySettings));
  auto prepared = co_await off_the_runtime(state, [&state, &draft] { return prepare_save(state, draft); });
  if (!prepared) co_return std::move(prepared).error();
  if (*prepared) {
    ChannelSettings checked = std::move(**prepared);
    auto outcome = co_await check_channel_settings(state.probes, std::move(checked));
    if (!outcome) co_return std::move(outcome).error();
  }
  // The settings are fetched here, after the probe, so the companion is looked up in those current
  // at the write and not in those from the start of the save.
  auto written = co_await off_the_runtime(state, [&state, &draft, &settings] {
    const settings::Settings live = settings ? settings() : settings::default_settings();
    return write_connection(state, live, draft);
  });
  if (!written) co_return std::move(written).error();
  const std::string id = std::move(*written);
  auto answer = co_await off_the_runtime(state, [&state, &draft, &id] { return finish_save(state, draft, id); });
  co_return answer;
}

}  // namespace qv::channels
