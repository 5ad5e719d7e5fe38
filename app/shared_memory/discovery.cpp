#include "app/shared_memory/discovery.h"

#include "app/platform/process.h"
#include "app/shared_memory/harnesses.h"
#include "app/shared_memory/runtime.h"

namespace qv::shared_memory {

Result<SharedMemorySnapshot> discover_harness_installations(Runtime& runtime) {
  std::vector<HarnessInfo> found = harness_catalog();
  for (auto& h : found) {
    const CatalogEntry* entry = find_catalog_entry(h.id);
    if (entry == nullptr || entry->program.empty()) continue;
    if (auto program = platform::find_on_path(entry->program)) {
      h.detected = true;
      h.locations = {*program};
    }
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& h : found) list.push_back(harness_info_json(h));
  const std::uint64_t now = runtime.clock().now_ms();
  RETURN_IF_ERROR(runtime.with_store([&](SharedStore& store) -> Result<void> {
    auto st = store.connection.prepare(
        "INSERT INTO shared_meta(key,value) VALUES('discovery',?1) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    if (!st) return store_error();
    st->bind(1, list.dump());
    if (!st->run()) return store_error();
    RETURN_IF_ERROR(shared_audit_log(store.connection, "", "discovery", "saved",
                                     "Installation metadata discovery completed.", now));
    store.discovered = found;
    return ok();
  }));
  return shared_memory_status_report(runtime);
}

}  // namespace qv::shared_memory
