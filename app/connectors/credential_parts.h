#pragma once
// Secrets kept in numbered parts of the credential store: "{name}-parts" holds the count,
// "{name}-0".. hold pieces of at most 1000 characters. The bare "{name}" entry is an older
// single-entry form that is still read.
//
// Thread safety: no state of its own; callers serialise the writers of one name.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"
#include "app/settings/credentials.h"

namespace qv::connectors {

inline constexpr std::size_t kCredentialPartChars = 1000;
inline constexpr std::size_t kMaxCredentialParts = 64;

Result<settings::CredentialEntry> parts_count_entry(const settings::Credentials& store, std::string_view name);
Result<settings::CredentialEntry> part_entry(const settings::Credentials& store, std::string_view name,
                                             std::size_t number);

// Writes `text` as parts (an empty text deletes the credential instead); more than 64
// pieces fail with "The credential is too large to store.", a store failure with its text.
Result<void> store_chunked_credential(const settings::Credentials& store, std::string_view name,
                                      std::string_view text);

// Removes the count, every part 0-63 and the bare entry; never fails.
void delete_chunked_credential(const settings::Credentials& store, std::string_view name);

// The text in either form; nothing when absent, incomplete or unreadable.
std::optional<std::string> read_chunked_credential(const settings::Credentials& store, std::string_view name);

}  // namespace qv::connectors
