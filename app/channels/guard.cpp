/*
 * Converts the guard between its struct and JSON and keeps it as one row of the channels store.
 * Reading goes from stored text through a parse that notices repeated keys to guard_from_json,
 * which lays each given part over a default Guard. Writing produces the object form with each
 * switch named. Loading turns a failure into the default guard, while saving hands the failure
 * back to its caller.
 */
#include "app/channels/guard.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/channels/store.h"
#include "app/core/json_repeats.h"

namespace qv::channels {

namespace {

// The order is also the array form's: position 0 is the owner set, 1 the guest set, 2 the flag.
constexpr std::array<std::string_view, 3> kGuardKeys{"owner", "guest", "sharedChatsAsGuest"};

// An array may be short: [true, false, true] turns on memory and notes and leaves the rest off. In
// an object only known keys are looked up, so a misspelt one is ignored, not refused.
Result<Abilities> abilities_from(const Json& value, std::string_view what) {
  Abilities out;  // every switch off unless present
  if (value.is_array()) {
    // Bounds the index into out.on below, which has kAbilityCount slots.
    if (value.size() > kAbilityCount) return fail(fmt::format("{} has more than fourteen switches", what));
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_boolean()) return fail(fmt::format("{} switches must be true or false", what));
      out.on[i] = value[i].get<bool>();
    }
    return out;
  }
  if (!value.is_object()) return fail(fmt::format("{} must be an object", what));
  for (std::size_t i = 0; i < kAbilityCount; ++i) {
    auto it = value.find(kAbilityKeys[i]);
    if (it == value.end()) continue;
    if (!it->is_boolean()) return fail(fmt::format("{}.{} must be true or false", what, kAbilityKeys[i]));
    out.on[i] = it->get<bool>();
  }
  return out;
}

}  // namespace

// Because fill covers the whole array, a newly added ability starts on for the owner; for guests
// it starts off until named below.
Abilities owner_default_abilities() {
  Abilities a;
  a.on.fill(true);
  a[Ability::always_ask] = false;
  return a;
}

Abilities guest_default_abilities() {
  Abilities a;
  a[Ability::skills] = true;
  a[Ability::web] = true;
  a[Ability::always_ask] = true;
  return a;
}

// Switches that are off are written too, in enum order.
OrderedJson guard_to_json(const Guard& guard) {
  auto set = [](const Abilities& a) {
    OrderedJson out = OrderedJson::object();
    for (std::size_t i = 0; i < kAbilityCount; ++i) out[std::string(kAbilityKeys[i])] = a.on[i];
    return out;
  };
  return OrderedJson{
      {"owner", set(guard.owner)}, {"guest", set(guard.guest)}, {"sharedChatsAsGuest", guard.shared_chats_as_guest}};
}

Result<Guard> guard_from_json(const Json& value) {
  Guard out;
  // Null means the part was not given and keeps its default. A part given as JSON null is not null
  // here, and fails its type check.
  std::array<const Json*, 3> parts{};
  if (value.is_array()) {
    if (value.size() > parts.size()) return fail("the guard has more than three parts");
    for (std::size_t i = 0; i < value.size(); ++i) parts[i] = &value[i];
  } else if (value.is_object()) {
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (auto it = value.find(kGuardKeys[i]); it != value.end()) parts[i] = &*it;
  } else {
    return fail("the guard must be an object");
  }
  if (parts[0]) {
    auto owner = abilities_from(*parts[0], "owner");
    if (!owner) return std::move(owner).error();
    out.owner = *owner;
  }
  if (parts[1]) {
    auto guest = abilities_from(*parts[1], "guest");
    if (!guest) return std::move(guest).error();
    out.guest = *guest;
  }
  if (parts[2]) {
    if (!parts[2]->is_boolean()) return fail("sharedChatsAsGuest must be true or false");
    out.shared_chats_as_guest = parts[2]->get<bool>();
  }
  return out;
}

Result<Guard> guard_from_text(std::string_view text) {
  // The stored form must not repeat a key.
  auto parsed = parse_json_noting_repeats(text, "guard");
  if (!parsed) return std::move(parsed).error();
  if (parsed->repeated_member) return fail("the guard repeats a key");
  return guard_from_json(parsed->value);
}

Guard load_guard(const ChannelsStore& store) {
  auto db = store.open();
  if (!db) return {};
  auto st = db->prepare("SELECT value FROM channel_prefs WHERE key='guard'");
  if (!st) return {};
  auto row = st->step();
  if (!row || !*row) return {};
  auto guard = guard_from_text(st->text(0));
  return guard ? *guard : Guard{};
}

Result<void> save_guard(const ChannelsStore& store, const Guard& guard) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  // The upsert needs a unique key column in channel_prefs; a second save then replaces the first
  // row's value.
  return db->run(
      "INSERT INTO channel_prefs (key, value) VALUES ('guard', ?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
      guard_to_json(guard).dump());
}

}  // namespace qv::channels
