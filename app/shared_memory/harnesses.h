#pragma once
// The built-in catalogue of coding agents ("harnesses") and where each keeps its
// transcripts. Reads the environment on every call; nothing is cached.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {

struct CatalogEntry {
  std::string_view id;
  std::string_view name;
  std::string_view program;  // looked for on the PATH; empty for the program's own harness
  bool supported = false;    // compatible and importable
  std::string_view description;
  std::string_view format_reference;
};

// The eleven harnesses, in catalogue order.
const std::vector<CatalogEntry>& catalog_entries();
const CatalogEntry* find_catalog_entry(std::string_view id);

// One `HarnessInfo` per catalogue row: nothing enabled, connected or counted yet; only the
// program's own harness detected.
std::vector<HarnessInfo> harness_catalog();

// The supported harnesses that switching everything on grants, in catalogue order.
std::vector<std::string> switchable_harness_ids();

// The user's home folder (`HOME`; "." when unset).
std::filesystem::path user_profile_dir();
// The variable's value when it is set to an absolute path, else `fallback`.
std::filesystem::path env_path_or(const char* name, const std::filesystem::path& fallback);
// A harness's homes (OpenCode has two; the program's own harness and unknown ids none):
// its own environment variable when it names an absolute path, else its folder under the
// profile.
std::vector<std::filesystem::path> harness_home_dir(std::string_view id, const std::filesystem::path& profile);
// The harness's standard transcript folders under its first home, whether or not they exist.
std::vector<std::filesystem::path> transcript_locations(std::string_view id,
                                                        const std::vector<std::filesystem::path>& homes);
// The standard transcript folders of the harness that exist as directories now.
std::vector<std::string> existing_transcript_folders(std::string_view id);

}  // namespace qv::shared_memory
