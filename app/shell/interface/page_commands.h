#pragma once
// The page commands the interface answers itself: `pages_list`, `page_data_get`,
// `page_data_delete` and `page_decide`, with the process-wide map of page builds in progress.
//
// Thread safety: every `page_decide` runs under one process-wide lock; the map of builds has
// its own lock, held only around one insert or take.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/companions/companions.h"
#include "app/pages/pages.h"
#include "app/providers/providers.h"
#include "app/shell/interface/interface.h"

namespace qv::shell::iface {

// What a page build receives when "create" starts it. Setting `stop` asks it to end.
struct PageBuildRequest {
  pages::Page page;
  companions::Companion companion;
  providers::ResolvedEngine engine;
  std::string page_id;
  std::string window;
  std::shared_ptr<std::atomic<bool>> stop;
};

// The build task. Until the pages area installs its builder, the default marks the page
// failed with "Building pages is not available in this build.", so no card waits forever.
using PageBuilder = std::function<Task<void>(PageBuildRequest request, ipc::EventSink& events)>;
void set_page_builder(PageBuilder builder);

// Exactly 32 hexadecimal digits, else "That page no longer exists.".
Result<void> check_page_id(std::string_view id);
// At most 512 KB.
Result<void> check_page_html(std::string_view html);

Result<OrderedJson> pages_list();
Result<Json> page_data_get(std::string id, std::string key);
Result<Json> page_data_delete(std::string id, std::string key);
Result<OrderedJson> page_decide(const ipc::Caller& caller, settings::Shared& shared, std::string id, std::string action);

// True while a build of `id` is registered (tests).
bool page_build_registered(std::string_view id);

}  // namespace qv::shell::iface
