#pragma once
// What a page build and a page change do apart from asking the model: the texts the model is
// given, the page read out of its answer, and the stored outcome. A build that the person
// cancelled meanwhile, or whose page moved on, stores nothing.
//
// Thread safety: any thread; the store has its own lock.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/pages/pages.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::pages {

// Runs store work off the I/O threads (the runtime's blocking pool); empty: in place.
using PageBlocking = std::function<Task<void>(std::function<void()> work)>;

// The model's answer to one system text and one user text, or the sentence why none came.
using PageModel = std::function<Task<Result<std::string>>(std::string system, std::string user)>;

std::string page_builder_system_text();
// The request for a new page: its title and description.
std::string page_build_request(const Page& page);
// The request for a change: the instruction and the page's current HTML.
std::string page_change_request(std::string_view instruction, std::string_view html);

// The one HTML document in the model's answer (a fenced block or the bare document), checked
// with `check_page_html`; "The page builder gave no page." when there is none.
Result<std::string> page_html_from_answer(std::string_view answer);

// A page building under `id`: installed with the HTML the model gave, else failed with the
// sentence. Nothing is stored when the page is no longer building, or when `stop` (this
// build's own, may be null) was raised: that also cuts the model's request off.
Task<void> build_page(PagesStore& store, const PageModel& model, std::string id, ipc::EventSink* events,
                      PageBlocking blocking = {}, std::shared_ptr<const StopSignal> stop = nullptr);

// The page's "edit" that is building: done with the new HTML (the old one kept as the
// earlier version), else failed; its proposal, when it carries one, follows.
Task<void> build_page_change(PagesStore& store, const PageModel& model, std::string id, ipc::EventSink* events,
                             PageBlocking blocking = {});

}  // namespace qv::pages
