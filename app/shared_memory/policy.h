#pragma once
// The consent policy: its compact JSON, the checks a new policy passes before it is saved,
// and the one operation that changes consent on the person's behalf, switching every
// harness on or off.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/result.h"
#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {

class Runtime;
struct SharedMemorySnapshot;

inline constexpr std::string_view kStaleRevision = "Shared memory preferences changed; refresh Settings before saving.";
inline constexpr std::string_view kEncodeError = "Could not encode shared memory consent.";

// The policy document: compact JSON, keys in their fixed order, harnesses by id. Fails only
// when the text cannot be produced (a text that is not UTF-8).
Result<std::string> write_shared_memory_settings(const Preferences& preferences);

// Encodes the policy and upserts its row; the consent revision is left alone.
Result<void> write_policy_document(Db& db, const Preferences& preferences);

// 1 to 128 bytes of ASCII letters, digits, "-", "_", "." and ":".
bool valid_identifier(std::string_view id);

// The canonical text of an existing directory. A whole file system root or the home folder
// is refused: a grant of either would hand over everything under it.
Result<std::string> canonical_authorized_dir(std::string_view folder);

// Whether `candidate` grants anything `stored` does not.
bool consent_widened(const Preferences& candidate, const Preferences& stored);

// Gives the harness a permission (with no roots when it is new) and turns its seven
// switches on.
void grant_all(std::map<std::string, HarnessPermission>& harnesses, const std::string& id);

// Checks and normalises a candidate against the stored policy: bounds, identifiers, roots
// on disk (each again when the consent widens), project grants and the companion project.
Result<void> validate_preferences(Preferences& candidate, const Preferences& stored);

// Switches every harness on or off, checks the revision the window showed, saves the new
// policy with the next revision, resets what it invalidates, and answers the new snapshot.
// The store is changed on a copy, swapped in only after the commit.
Result<SharedMemorySnapshot> switch_all_harnesses(Runtime& runtime, bool enabled, std::uint64_t expected_revision);

// While `enabled` and `allHarnesses` are on, gives every enabled harness but the program's
// own whose grant has no folders the standard transcript folders that exist and pass the
// directory check, with an audit row, in one transaction; the store's preferences change
// only after the commit, the consent revision not at all. True when the policy changed.
Result<bool> adopt_standard_transcript_folders(Runtime& runtime);

}  // namespace qv::shared_memory
