#pragma once
// The page commands the interface answers itself: `pages_list`, `page_data_get`,
// `page_data_delete` and `page_decide`, with the managed `PageBuilds`: the page builds in
// progress and the builder. The pages are read and written through the managed
// `pages::PagesStore`.
//
// Thread safety: every `page_decide` runs under the decision lock of its `PageBuilds`; the
// map of builds and the builder have their own lock, held only around one insert, take or
// copy, never together with the decision lock's work on the store.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/async/stop_signal.h"
#include "app/companions/companions.h"
#include "app/core/mutex.h"
#include "app/pages/pages.h"
#include "app/providers/providers.h"
#include "app/shell/interface/interface.h"

namespace qv::shell::interface {

// What a page build receives when "create" starts it. Raising `stop` ends it: its model
// request is cut off and nothing of it is kept.
struct PageBuildRequest {
  pages::Page page;
  companions::Companion companion;
  providers::ResolvedEngine engine;
  std::string page_id;
  std::string window;
  std::shared_ptr<StopSignal> stop;
};

// The build task. Until the pages area installs its builder, the default marks the page
// failed with "Building pages is not available in this build.", so no card waits forever.
using PageBuilder = std::function<Task<void>(PageBuildRequest request, ipc::EventSink& events)>;

// The managed state of the page commands; the interface registers one.
class PageBuilds {
 public:
  explicit PageBuilds(std::shared_ptr<pages::PagesStore> store = std::make_shared<pages::PagesStore>())
      : store_(std::move(store)) {}

  // The store the decisions and the default builder use.
  pages::PagesStore& store() const { return *store_; }
  void set_builder(PageBuilder builder);
  // The installed builder, else the one that marks the page failed.
  PageBuilder builder() const;
  // True while a build of `id` is registered.
  bool registered(std::string_view id) const;
  void add(std::string id, std::shared_ptr<StopSignal> stop);
  // Removes the build of `id` and gives its stop signal; null when none runs.
  std::shared_ptr<StopSignal> take(std::string_view id);
  // Held by each `page_decide` for the whole decision.
  std::mutex& decision_mutex() { return decision_mu_; }

 private:
  const std::shared_ptr<pages::PagesStore> store_;
  std::mutex decision_mu_;
  mutable qv::Mutex mu_;
  std::map<std::string, std::shared_ptr<StopSignal>, std::less<>> running_ GUARDED_BY(mu_);
  PageBuilder builder_ GUARDED_BY(mu_);
};

using pages::check_page_html;
using pages::check_page_id;

Result<OrderedJson> pages_list(pages::PagesStore& store);
Result<Json> page_data_get(pages::PagesStore& store, std::string id, std::string key);
Result<Json> page_data_delete(pages::PagesStore& store, std::string id, std::string key);
Result<OrderedJson> page_decide(const ipc::Caller& caller, companions::CompanionsStore& store, settings::Shared& shared, PageBuilds& builds,
                                std::string id, std::string action);

}  // namespace qv::shell::interface
