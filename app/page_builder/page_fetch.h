#pragma once
// `page_fetch`: a created page reads a public address through the web tools' public read,
// with its address checks, redirects and size limits.

#include <memory>
#include <string>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/ipc/commands.h"
#include "app/pages/pages.h"
#include "app/tools/web/web.h"

namespace qv::pages {

// Managed state: the web tools' services the pages read through.
struct PageFetchServices {
  std::shared_ptr<const tools::web::WebServices> web;
};

// `request` is {url, method?, ...} as `web_fetch` takes it; the answer is the read's text.
Task<Result<Json>> page_fetch(const ipc::Caller& caller, PageFetchServices& services, PagesStore& store,
                              std::string id, ipc::UniqueKeyObject request);

void register_page_fetch(ipc::CommandRegistry& registry);

}  // namespace qv::pages
