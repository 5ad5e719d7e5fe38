/*
 * A page's web read passes its checks in order (request shape, caller, page id, stored page, web
 * services, method), so a call that fails one of them never reaches the fetch.
 */
#include "app/page_builder/page_fetch.h"

#include "app/async/blocking.h"
#include "app/tools/dispatch.h"

namespace qv::pages {

Task<Result<Json>> page_fetch(const ipc::Caller& caller, PageFetchServices& services, PagesStore& store,
                              std::string id, ipc::UniqueKeyObject request) {
  if (!request.value.is_object())
    co_return fail(ipc::invalid_argument_error("page_fetch", "request", "invalid type: expected a record"));
  if (caller.label() != "workspace") co_return fail("Only the workspace can read the web for a page.");
  if (auto r = check_page_id(id); !r) co_return std::move(r).error();
  // connectors.db waits on the disk.
  auto read = [&store, &id] { return store.page(id); };
  // The stored page is read only to prove that it exists; its content is not used.
  if (auto page = co_await run_blocking_on(&caller.runtime(), std::move(read)); !page) co_return std::move(page).error();
  if (!services.web) co_return fail("Pages cannot read the web right now.");
  const OrderedJson arguments = OrderedJson(request.value);
  auto method = tools::parse_request_method(arguments);
  if (!method) co_return std::move(method).error();
  auto text = co_await tools::web::fetch_public_page(*services.web, arguments, nullptr, *method);
  if (!text) co_return std::move(text).error();
  co_return Json(*text);
}

void register_page_fetch(ipc::CommandRegistry& registry) {
  // Only the last two parameters are named, as these are what the page sends; `services` and
  // `store` are the program's own managed objects.
  registry.async<&page_fetch>("page_fetch", {"id", "request"});
}

}  // namespace qv::pages
