#pragma once
// The guard: the owner's one setting for what a companion may do in channel chats, one set
// of abilities for chats with the owner and one for guest chats, and whether an owner's
// chat that others share counts as a guest chat. Stored as the "guard" row of
// `channel_prefs`; missing or damaged, the default guard applies.
//
// Thread safety: every function may be called from any thread; each opens its own store
// connection.

#include <array>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels {

class ChannelsStore;  // store.h

// The fourteen switches, in their JSON key order.
enum class Ability {
  memory, learn, notes, skills, skill_edit, web, computer, coding, connectors, bot_computer, background,
  approval_rules, commands, always_ask
};
inline constexpr std::size_t kAbilityCount = 14;
inline constexpr std::array<std::string_view, kAbilityCount> kAbilityKeys{
    "memory",     "learn",       "notes",      "skills",        "skillEdit", "web",       "computer",
    "coding",     "connectors",  "botComputer", "background",  "approvalRules", "commands", "alwaysAsk"};

struct Abilities {
  std::array<bool, kAbilityCount> on{};
  bool operator[](Ability a) const { return on[static_cast<std::size_t>(a)]; }
  bool& operator[](Ability a) { return on[static_cast<std::size_t>(a)]; }
  bool operator==(const Abilities&) const = default;
};

// Everything but `alwaysAsk`; for guests only `skills`, `web` and `alwaysAsk`.
Abilities owner_default_abilities();
Abilities guest_default_abilities();

struct Guard {
  Abilities owner = owner_default_abilities();
  Abilities guest = guest_default_abilities();
  bool shared_chats_as_guest = true;
  bool operator==(const Guard&) const = default;
};

OrderedJson guard_to_json(const Guard& guard);
// Reads a guard value: unknown keys skipped, missing sets take their defaults, missing
// switches inside a present set are off, arrays read by position. A value of another type
// fails with a short complaint.
Result<Guard> guard_from_json(const Json& value);
// The same from stored text: only white space may follow, and a repeated key fails.
Result<Guard> guard_from_text(std::string_view text);

// The stored guard, or the default one on any failure.
Guard load_guard(const ChannelsStore& store);
// Stores the guard as compact JSON; the store's failure otherwise.
Result<void> save_guard(const ChannelsStore& store, const Guard& guard);

}  // namespace qv::channels
