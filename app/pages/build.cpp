/*
 * Asks a model for a whole HTML document and records the outcome on the stored page, for a first
 * build or for an edit. Both paths load the page, check that it is still "building", wait for the
 * model, then load and check again before saving, because the page can change during a long wait.
 * A failed answer is saved as "failed" with its sentence, while a page that is gone or no longer
 * waiting is left alone. Store work goes through the caller's blocking function, or runs inline
 * when there is none.
 */
#include "app/pages/build.h"

#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/ipc/events.h"

namespace qv::pages {

namespace {

std::string text_of(const OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only `text` is lowered, so the prefix must already be in lower case. The cast matters because
// tolower is undefined for negative char values, which UTF-8 bytes can be.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from = 0) {
  // Adding on the left avoids subtracting sizes, which would wrap round when the needle is longer
  // than the text.
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i)
    if (starts_with_ci(text.substr(i), needle)) return i;
  return std::string_view::npos;
}

std::size_t rfind_ci(std::string_view text, std::string_view needle) {
  // The index starts one past the last place that fits and is lowered before each test. For 10
  // characters and a needle of 7 it starts at 4 and tries 3, 2, 1, 0; a text that is too short
  // starts at 0 and tries nothing.
  for (std::size_t i = text.size() >= needle.size() ? text.size() - needle.size() + 1 : 0; i-- > 0;)
    if (starts_with_ci(text.substr(i), needle)) return i;
  return std::string_view::npos;
}

void saved(const Page& page, ipc::EventSink* events, Result<void> written) {
  // There is no caller to answer after a build, so a failed save goes to the log and the windows
  // are not told of a change.
  if (!written) {
    log_line("page {} not saved after its build: {}", text_of(page, "id"), written.error().message);
    return;
  }
  if (events != nullptr) events->emit_all("pages-changed", nullptr);
}

Task<void> off_io(const PageBlocking& blocking, std::function<void()> work) {
  if (blocking) {
    co_await blocking(std::move(work));
  } else {
    work();
  }
}

Task<Result<Page>> load(PagesStore& store, const PageBlocking& blocking, const std::string& id) {
  Result<Page> page = fail(std::string("That page no longer exists."));
  std::function<void()> job = [&] { page = store.page(id); };
  co_await off_io(blocking, std::move(job));
  co_return page;
}

Task<void> save(PagesStore& store, const PageBlocking& blocking, const Page& page, ipc::EventSink* events,
                std::optional<std::string> previous) {
  Result<void> written = ok();
  std::function<void()> job = [&] {
    // With `previous`, that HTML is stored as the page's earlier version in the same call.
    written = previous ? store.store_page_with_previous(page, *previous) : store.store_page(page);
  };
  co_await off_io(blocking, std::move(job));
  saved(page, events, std::move(written));
}

}  // namespace

std::string page_builder_system_text() {
  return "You build one page for a desktop assistant's window: a single, complete HTML document with its styles "
         "and scripts inline. Nothing may load from another address: no external scripts, styles, fonts, pictures "
         "or frames. Keep it under 500 KB. Answer with the HTML document only, from <!DOCTYPE html> to </html>, and nothing else.";
}

std::string page_build_request(const Page& page) {
  return fmt::format("Build this page.\nTitle: {}\nWhat it shows and does: {}", text_of(page, "title"),
                     text_of(page, "description"));
}

std::string page_change_request(std::string_view instruction, std::string_view html) {
  return fmt::format("Change this page as asked and answer the whole new document.\nThe change: {}\n\nThe page now:\n{}",
                     instruction, html);
}

Result<std::string> page_html_from_answer(std::string_view answer) {
  std::size_t start = find_ci(answer, "<!doctype html");
  // The doctype is tried first so that it stays in the document; the bare tag serves only answers
  // without one.
  if (start == std::string_view::npos) start = find_ci(answer, "<html");
  // The last closing tag is taken, so the same text inside a script does not cut the document
  // short.
  const std::size_t end = rfind_ci(answer, "</html>");
  if (start == std::string_view::npos || end == std::string_view::npos || end < start)
    return fail("The page builder gave no page.");
  // The 7 is the length of "</html>". In "Here:<html>x</html>!" start is 5 and end is 12, so 14
  // characters are kept and the words around them dropped.
  std::string html(answer.substr(start, end + 7 - start));
  if (auto r = check_page_html(html); !r) return std::move(r).error();
  return html;
}

Task<void> build_page(PagesStore& store, const PageModel& model, std::string id, ipc::EventSink* events,
                      PageBlocking blocking, std::shared_ptr<const StopSignal> stop) {
  auto page = co_await load(store, blocking, id);
  if (!page || text_of(*page, "status") != "building") co_return;
  // Two layers: an empty optional means the build was stopped, while an error inside it means the
  // model failed.
  std::optional<Result<std::string>> answer;
  if (stop) {
    answer = co_await until_stopped(model(page_builder_system_text(), page_build_request(*page)), *stop);
    if (!answer) co_return;
  } else {
    answer.emplace(co_await model(page_builder_system_text(), page_build_request(*page)));
  }
  Result<std::string> html =
      *answer ? page_html_from_answer(**answer) : Result<std::string>(std::move(*answer).error());
  // The person may have cancelled while the model wrote; a later "create" has a build of its own.
  if (stop && stop->requested()) co_return;
  page = co_await load(store, blocking, id);
  // The stop is tested again because it may have come during the load just above.
  if (!page || text_of(*page, "status") != "building" || (stop && stop->requested())) co_return;
  if (html) {
    (*page)["status"] = "installed";
    (*page)["error"] = "";
    (*page)["html"] = *html;
  } else {
    (*page)["status"] = "failed";
    (*page)["error"] = html.error().message;
  }
  // A first build replaces no finished page, so no earlier version is passed.
  co_await save(store, blocking, *page, events, std::nullopt);
}

Task<void> build_page_change(PagesStore& store, const PageModel& model, std::string id, ipc::EventSink* events,
                             PageBlocking blocking) {
  auto page = co_await load(store, blocking, id);
  if (!page) co_return;
  auto edit = page->find("edit");
  if (edit == page->end() || !edit->is_object() || text_of(*edit, "status") != "building") co_return;
  // These are copies because the reload below replaces `page`, and `edit` would then point into
  // the old one.
  const std::string instruction = text_of(*edit, "instruction");
  const std::string before = text_of(*page, "html");
  auto answer = co_await model(page_builder_system_text(), page_change_request(instruction, before));
  Result<std::string> html = answer ? page_html_from_answer(*answer) : Result<std::string>(std::move(answer).error());
  page = co_await load(store, blocking, id);
  if (!page) co_return;
  edit = page->find("edit");
  // The instruction is compared as well as the status: a newer edit may also be "building", and it
  // must not receive the answer to the old request.
  if (edit == page->end() || !edit->is_object() || text_of(*edit, "status") != "building" ||
      text_of(*edit, "instruction") != instruction)
    co_return;
  const std::string status = html ? "done" : "failed";
  const std::string error = html ? std::string() : html.error().message;
  (*edit)["status"] = status;
  (*edit)["error"] = error;
  // The proposals list gets the same status and error before the save, so one write stores both.
  if (auto proposals = page->find("proposals"); proposals != page->end() && proposals->is_array())
    update_page_build_entry(*proposals, text_of(*edit, "proposal"), status, error);
  // A failed change saves only its status and sentence; the page's HTML stays as it was and no
  // earlier version is passed.
  if (!html) {
    co_await save(store, blocking, *page, events, std::nullopt);
    co_return;
  }
  // The page as it was stays the earlier version, so the change can be reverted.
  const std::string current = text_of(*page, "html");
  (*page)["html"] = *html;
  co_await save(store, blocking, *page, events, current);
}

}  // namespace qv::pages
