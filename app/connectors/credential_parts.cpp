/*
 * Reads one credential entry and folds an unopened entry, a failed read and an absent value into
 * nullopt.
 */
#include "app/connectors/credential_parts.h"

namespace qv::connectors {

std::optional<std::string> read_entry(const Result<settings::CredentialEntry>& entry) {
  if (!entry) return std::nullopt;
  auto text = entry->read();
  if (!text || !text->has_value()) return std::nullopt;
  return std::move(**text);
}

}  // namespace qv::connectors
