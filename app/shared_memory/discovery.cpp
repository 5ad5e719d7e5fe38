#include "app/shared_memory/discovery.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "app/platform/files.h"
#include "app/shared_memory/backfill.h"
#include "app/shared_memory/harnesses.h"
#include "app/shared_memory/runtime.h"
#include "app/shared_memory/transcripts.h"

namespace qv::shared_memory {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxProjectRoots = 128;
constexpr std::size_t kMaxPathEntries = 64;
constexpr std::string_view kOwnVersion = "0.1.1";

struct ConfigFiles {
  std::vector<fs::path> beside;  // next to the homes
  std::vector<std::string> in_project;
};

ConfigFiles config_files(std::string_view id, const std::vector<fs::path>& homes, const fs::path& profile) {
  if (homes.empty()) return {};
  const fs::path& first = homes.front();
  if (id == "claude") return {{profile / ".claude.json"}, {".mcp.json"}};
  if (id == "cursor") return {{first / "mcp.json"}, {".cursor/mcp.json"}};
  if (id == "gemini") return {{first / "settings.json"}, {".gemini/settings.json"}};
  if (id == "copilot") return {{first / "mcp-config.json"}, {}};
  if (id == "codex") return {{first / "config.toml"}, {".codex/config.toml"}};
  if (id == "continue") return {{first / "config.yaml", first / "config.json"}, {}};
  if (id == "opencode") {
    ConfigFiles files{{}, {"opencode.json", "opencode.jsonc"}};
    for (const auto& home : homes) {
      files.beside.push_back(home / "opencode.json");
      files.beside.push_back(home / "opencode.jsonc");
    }
    return files;
  }
  return {};
}

// The first program name of the command that is a plain file in one of the first 64
// absolute PATH entries.
Result<std::optional<std::string>> find_program(std::string_view command, const ConsentCheck& consent) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::optional<std::string>();
  std::stringstream entries{std::string(path)};
  std::string entry;
  for (std::size_t n = 0; n < kMaxPathEntries && std::getline(entries, entry, ':'); ++n) {
    if (!fs::path(entry).is_absolute()) continue;
    for (std::string_view suffix : {"", ".exe", ".cmd", ".bat"}) {
      RETURN_IF_ERROR(consent());
      const std::string candidate = (fs::path(entry) / (std::string(command) + std::string(suffix))).string();
      auto meta = platform::read_meta_nofollow(candidate);
      if (meta && meta->regular) return std::optional<std::string>(candidate);
    }
  }
  return std::optional<std::string>();
}

Result<HarnessInfo> detect(const CatalogEntry& entry, const Preferences& preferences, const fs::path& profile,
                           const ConsentCheck& consent) {
  HarnessInfo h;
  h.id = std::string(entry.id);
  h.name = std::string(entry.name);
  h.supported = entry.supported;
  h.note = std::string(entry.description) + " Format reference: " + std::string(entry.format_reference);
  const auto homes = harness_home_dir(entry.id, profile);
  std::vector<fs::path> candidates = homes;
  const ConfigFiles files = config_files(entry.id, homes, profile);
  candidates.insert(candidates.end(), files.beside.begin(), files.beside.end());
  std::size_t projects = 0;
  for (const auto& project : preferences.projects) {
    if (++projects > kMaxProjectRoots) break;
    if (!fs::path(project.root).is_absolute()) continue;
    for (const auto& file : files.in_project) candidates.push_back(fs::path(project.root) / file);
  }
  for (const auto& candidate : candidates) {
    RETURN_IF_ERROR(consent());
    if (check_plain_transcript_path(candidate.string())) h.locations.push_back(candidate.string());
  }
  if (!entry.program.empty()) {
    ASSIGN_OR_RETURN(auto program, find_program(entry.program, consent));
    if (program) h.locations.push_back(*program);
  }
  auto grant = preferences.harnesses.find(h.id);
  const bool has_grant = grant != preferences.harnesses.end();
  h.enabled = has_grant && grant->second.enabled;
  if (!entry.supported) {
    h.compatible = false;
  } else if (entry.id != "opencode" && entry.id != "vavedava") {
    h.compatible = true;
  } else if (has_grant) {
    auto sources = enumerate_transcripts(entry.id, grant->second, consent);
    h.compatible = sources.ok() && !sources->empty();
  }
  RETURN_IF_ERROR(consent());
  h.detected = entry.id == kOwnHarness || !h.locations.empty();
  if (entry.id == kOwnHarness) h.version = std::string(kOwnVersion);
  for (const auto& folder : transcript_locations(entry.id, homes)) h.sources.push_back(folder.string());
  return h;
}

}  // namespace

Result<SharedMemorySnapshot> discover_harness_installations(Runtime& runtime) {
  Preferences preferences;
  std::uint64_t noted = 0;
  RETURN_IF_ERROR(runtime.with_store([&](SharedStore& store) -> Result<void> {
    if (!store.preferences.discovery) return fail("Enable harness discovery before inspecting installations.");
    preferences = store.preferences;
    noted = store.revision;
    return ok();
  }));
  const ConsentCheck consent = [&runtime, noted]() -> Result<void> {
    return runtime.with_store([noted](SharedStore& store) { return ensure_consent_revision(noted, store.revision); });
  };
  RETURN_IF_ERROR(consent());
  const fs::path profile = user_profile_dir();
  std::vector<HarnessInfo> found;
  for (const auto& entry : catalog_entries()) {
    ASSIGN_OR_RETURN(auto info, detect(entry, preferences, profile, consent));
    found.push_back(std::move(info));
  }
  const std::uint64_t now = runtime.clock().now_ms();
  RETURN_IF_ERROR(runtime.with_store([&](SharedStore& store) -> Result<void> {
    RETURN_IF_ERROR(ensure_consent_revision(noted, store.revision));
    OrderedJson list = OrderedJson::array();
    for (const auto& h : found) list.push_back(harness_info_json(h));
    std::string text;
    try {
      text = list.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
    } catch (const OrderedJson::exception&) {
      return fail("Could not encode authorized discovery metadata.");
    }
    auto tx = Transaction::begin(store.connection, Transaction::Mode::Deferred);
    if (!tx) return store_error();
    auto st = store.connection.prepare(
        "INSERT INTO shared_meta(key,value) VALUES('discovery',?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    if (!st) return store_error();
    st->bind(1, text);
    if (!st->run()) return store_error();
    RETURN_IF_ERROR(shared_audit_log(store.connection, "", "discovery", "complete",
                                     "Installation metadata discovery completed.", now));
    RETURN_IF_ERROR(ensure_consent_revision(noted, store.revision));
    if (!tx->commit()) return store_error();
    store.discovered = found;
    return ok();
  }));
  return shared_memory_status_report(runtime);
}

}  // namespace qv::shared_memory
