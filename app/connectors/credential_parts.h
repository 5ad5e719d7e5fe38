#pragma once
// Secrets kept in numbered parts of the credential store: the chunked credentials of the
// settings area ("{name}-parts" holds the count, "{name}-0".. pieces of at most 1000
// characters; a bare "{name}" entry is an older single-entry form that is still read).
//
// Thread safety: no state of its own; callers serialise the writers of one name.

#include <cstddef>
#include <optional>
#include <string>

#include "app/core/result.h"
#include "app/settings/credentials.h"

namespace qv::connectors {

inline constexpr std::size_t kCredentialPartChars = settings::kChunkChars;
inline constexpr std::size_t kMaxCredentialParts = settings::kMaxChunks;

// The text an entry holds; none when it cannot be opened or read, or holds nothing.
std::optional<std::string> read_entry(const Result<settings::CredentialEntry>& entry);

using settings::delete_chunked_credential;
using settings::read_chunked_credential;
using settings::store_chunked_credential;

}  // namespace qv::connectors
