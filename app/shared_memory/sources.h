#pragma once
// Helpers the harness sync shares: the found transcript sources keyed by path, the
// sources that have gone away since the last sync, and the store's own failure texts.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::shared_memory {

inline constexpr std::string_view kEnumerationError = "Could not enumerate the authorized harness sources safely.";

// Orders paths by their components, so "/a/b/" and "/a/b" are one key.
struct PathComponentsLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

// The sources a sync found, keyed by path; of two entries for one path the later stays.
template <class Source>
using FoundSources = std::map<std::filesystem::path, Source, PathComponentsLess>;

// Any failure of the listing, its cause dropped.
Error enumeration_error();

// The entries of the source map (source to its last synced revision), in key order, whose
// source is not live and was not found this time.
template <class Source>
std::vector<std::pair<std::string, std::string>> vanished_sources(const std::map<std::string, std::string>& synced,
                                                                  const FoundSources<Source>& found) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [source, revision] : synced) {
    if (std::string_view(source).starts_with("live:")) continue;
    if (!found.count(std::filesystem::path(source))) out.emplace_back(source, revision);
  }
  return out;
}

// True when the stored field is absent or differs from the new one.
bool optional_text_differs(const std::optional<std::string>& stored, std::string_view fresh);

// A deferred transaction on the store, failing with the store's one sentence.
Result<Transaction> begin_store_transaction(Db& db);

}  // namespace qv::shared_memory
