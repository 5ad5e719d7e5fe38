#pragma once
// The page commands the pages area answers: per-page data (`page_data_set`, `page_data_keys`,
// `page_data_size`), the preview, and the changes of a page document (edit, its cancel, a
// proposed change's decision, revert, update). Each reads and writes the managed `PagesStore`.
//
// Thread safety: synchronous handlers, run one at a time on the IPC's delivering thread; the
// store has its own lock.

#include <functional>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/commands.h"
#include "app/pages/pages.h"

namespace qv::pages {

// Starts making the change a page's "edit" asks for, once the page is stored with that edit
// building; it does not wait for the change. The page builder's module manages it; without
// one a change is stored as failed at once, so no card waits forever.
class PageEdits {
 public:
  virtual ~PageEdits() = default;
  virtual void start(const ipc::Caller& caller, std::string page_id) const = 0;
};

Result<Json> page_data_set(PagesStore& store, std::string id, std::string key, std::string value);
Result<Json> page_data_keys(PagesStore& store, std::string id);
Result<Json> page_data_size(PagesStore& store, std::string id);
Result<Json> page_preview_set(const ipc::Caller& caller, PagesStore& store, std::string id,
                              ipc::UniqueKeyObject preview);
Result<Json> page_preview_get(PagesStore& store, std::string id);
Result<OrderedJson> page_update(const ipc::Caller& caller, PagesStore& store, std::string id,
                                ipc::UniqueKeyOrderedObject patch);
Result<OrderedJson> page_revert(const ipc::Caller& caller, PagesStore& store, std::string id);
Result<OrderedJson> page_edit(const ipc::Caller& caller, PagesStore& store, std::string id, std::string instruction,
                              std::vector<std::string> errors);
Result<OrderedJson> page_edit_cancel(const ipc::Caller& caller, PagesStore& store, std::string id);
Result<OrderedJson> page_change_decide(const ipc::Caller& caller, PagesStore& store, std::string id,
                                       std::string proposal, std::string action, std::vector<std::string> errors);

void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::pages
