// Pages: listing, per-page data, and the decisions of a page card.

#include "app/shell/interface/page_commands.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "app/async/runtime.h"
#include "app/core/log.h"
#include "app/companions/settings_view.h"
#include "app/providers/commands/settings_view.h"

namespace qv::shell::interface {

namespace {

// A missing or non-string status reads as empty. next_status accepts no action for it, yet
// pages_list still shows the page.
std::string status_of(const pages::Page& page) {
  auto it = page.find("status");
  return it != page.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string text_member(const pages::Page& page, std::string_view key) {
  auto it = page.find(key);
  return it != page.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<pages::Page> load_page(pages::PagesStore& store, std::string_view id) { return store.page(id); }

// The stored document of a page keeps its HTML under "html".
Result<std::string> load_page_html(const pages::Page& page) {
  auto it = page.find("html");
  if (it == page.end() || !it->is_string()) return fail("This page has no stored content to restore.");
  return it->get<std::string>();
}

// Loads the page again instead of using the copy in the request, because the status may have
// changed since the build was started: a page found cancelled keeps that status, and only one
// still "building" becomes "failed".
Task<void> unavailable_builder(pages::PagesStore& store, PageBuildRequest request, ipc::EventSink& events) {
  auto page = load_page(store, request.page_id);
  if (!page || status_of(*page) != "building") co_return;
  (*page)["status"] = "failed";
  (*page)["error"] = "Building pages is not available in this build.";
  if (auto saved = store.store_page(*page); saved)
    events.emit_all("pages-changed", nullptr);
  else
    log_line("page {} left building: {}", request.page_id, saved.error().message);
}

// The builder is a parameter, so the coroutine frame owns it: a builder that is itself a
// coroutine lambda reads its captures from the closure, which must outlive the build.
Task<void> run_page_build(PageBuilder builder, PageBuildRequest request, ipc::EventSink& events) {
  co_await builder(std::move(request), events);
}

// The whole state table of a card: gives the status that follows an action, or an error when the
// pair is not listed. "create" on a failed page gives "building", while "create" on an installed
// one is refused. No rule starts from "dismissed", so that status is final.
Result<std::string> next_status(std::string_view action, std::string_view status) {
  auto one_of = [&](std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), status) != allowed.end();
  };
  if (action == "create" && one_of({"proposed", "failed", "cancelled"})) return std::string("building");
  if (action == "cancel" && status == "building") return std::string("cancelled");
  if (action == "undo" && status == "installed") return std::string("removed");
  if (action == "restore" && status == "removed") return std::string("installed");
  if (action == "dismiss" && one_of({"proposed", "failed", "cancelled"})) return std::string("dismissed");
  return fail("This card no longer accepts that action.");
}

}  // namespace

void PageBuilds::set_builder(PageBuilder builder) {
  qv::MutexLock lock(mu_);
  builder_ = std::move(builder);
}

// Returns a copy made under the lock, so a later set_builder does not disturb a build that already
// has its builder.
PageBuilder PageBuilds::builder() const {
  qv::MutexLock lock(mu_);
  if (builder_) return builder_;
  // The closure shares ownership of the store because unavailable_builder takes it by reference.
  // run_page_build keeps the closure in its frame, so the store lives until the build ends.
  return [store = store_](PageBuildRequest request, ipc::EventSink& events) {
    return unavailable_builder(*store, std::move(request), events);
  };
}

bool PageBuilds::registered(std::string_view id) const {
  qv::MutexLock lock(mu_);
  return running_.find(id) != running_.end();
}

// Replaces an entry already held for the id. A plain insert would keep the old signal, and a
// cancel would then raise that one instead of the new build's.
void PageBuilds::add(std::string id, std::shared_ptr<StopSignal> stop) {
  qv::MutexLock lock(mu_);
  running_.insert_or_assign(std::move(id), std::move(stop));
}

// Finding and erasing happen under one lock, so of two callers only one gets the signal and the
// other gets null.
std::shared_ptr<StopSignal> PageBuilds::take(std::string_view id) {
  qv::MutexLock lock(mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return nullptr;
  auto stop = std::move(it->second);
  running_.erase(it);
  return stop;
}

// Dismissed pages stay in the store and are only left out of the answer.
Result<OrderedJson> pages_list(pages::PagesStore& store) {
  auto all = store.stored_pages();
  if (!all) return std::move(all).error();
  OrderedJson out = OrderedJson::array();
  for (auto& page : *all)
    if (status_of(page) != "dismissed") out.push_back(std::move(page));
  return out;
}

Result<Json> page_data_get(pages::PagesStore& store, std::string id, std::string key) {
  if (auto r = check_page_id(id); !r) return std::move(r).error();
  auto value = store.read_page_data(id, key);
  if (!value) return std::move(value).error();
  // A value that is absent is answered as null, not as an error; errors are kept for a bad id or a
  // failed read.
  if (!*value) return Json(nullptr);
  return Json(**value);
}

Result<Json> page_data_delete(pages::PagesStore& store, std::string id, std::string key) {
  if (auto r = check_page_id(id); !r) return std::move(r).error();
  if (auto r = store.delete_page_data(id, key); !r) return std::move(r).error();
  return Json(nullptr);
}

// Works in a fixed order: check the action against the stored status, prepare what the action
// needs, store the new status, start the build, announce the change. A "create" without a usable
// companion or engine, or a "restore" without valid HTML, returns before the store is written, so
// the page keeps its old status.
Result<OrderedJson> page_decide(const ipc::Caller& caller, companions::CompanionsStore& store, settings::Shared& shared, PageBuilds& builds,
                                std::string id, std::string action) {
  // Covers the load as well as the save. Of two "create" calls on one page, the second then loads
  // "building" and is refused, so a single build starts.
  std::lock_guard decision(builds.decision_mutex());
  auto page = load_page(builds.store(), id);
  if (!page) return std::move(page).error();
  auto status = next_status(action, status_of(*page));
  if (!status) return std::move(status).error();
  std::optional<PageBuildRequest> build;

  if (action == "create") {
    // One snapshot serves both the companion and the engine lookup, so a save in between cannot
    // mix two versions of the settings.
    const settings::Settings current = shared.settings();
    auto companion = companions::load_companion(store, text_member(*page, "companionId"), companions::companion_settings(current));
    if (!companion) return std::move(companion).error();
    auto engine = providers::resolve_companion_engine({companion->provider, companion->model, companion->effort},
                                                      providers::commands::provider_settings(current));
    if (!engine) return std::move(engine).error();
    build.emplace(PageBuildRequest{*page, *companion, *engine, id, std::string(caller.label()),
                                   std::make_shared<StopSignal>()});
  } else if (action == "cancel") {
    // No registered build is fine: the page still becomes "cancelled".
    if (auto stop = builds.take(id)) stop->request();
  } else if (action == "restore") {
    auto html = load_page_html(*page);
    if (!html) return std::move(html).error();
    if (auto r = check_page_html(*html); !r) return std::move(r).error();
  }

  (*page)["status"] = *status;
  if (auto r = builds.store().store_page(*page); !r) return std::move(r).error();
  // Started once the page is stored as building: a failed save leaves no build behind, and
  // the build never reads the page before its new status.
  if (build) {
    // The request was filled before the status changed and would otherwise carry the old one, such
    // as "proposed".
    build->page = *page;
    // Registered before the task is spawned, so the build is on the map from its first step. The
    // signal is copied here, ahead of the move of the request on the next line.
    builds.add(id, build->stop);
    caller.runtime().spawn(run_page_build(builds.builder(), std::move(*build), caller.events()), "page build");
  }
  caller.events().emit_all("pages-changed", nullptr);
  return std::move(*page);
}

}  // namespace qv::shell::interface
