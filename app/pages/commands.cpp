// The page commands of the pages area: per-page data, previews, edits, reverts and updates
// of the stored page documents.
#include "app/pages/commands.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "app/ipc/events.h"

namespace qv::pages {

namespace {

// Counts the bytes of one page's keys and values together, 5,242,880 in all. The refusal in
// page_data_set spells the limit out as 5 MB, so the two change together.
constexpr std::size_t kMaxPageData = 5u * 1024u * 1024u;
constexpr std::string_view kNoPage = "That page no longer exists.";

// A missing key and a value that is not a string both read as empty, so callers can compare the
// result directly but cannot tell an absent text from an empty one.
std::string text_of(const OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The id's form is checked before the store is asked, so a malformed id ends here with that
// check's own sentence.
Result<Page> existing_page(PagesStore& store, std::string_view id) {
  if (auto r = check_page_id(id); !r) return std::move(r).error();
  return store.page(id);
}

// Call this after the store has taken the write, so that a listener reading the pages again finds
// the new document; the event itself carries null, not the page.
void changed(const ipc::Caller& caller) { caller.events().emit_all("pages-changed", nullptr); }

// The keys a page's own update may not touch: what the card decisions and edits own.
bool owned_key(std::string_view key) {
  // "title" and "description" are not listed, so an update may set them. A new key that the edit
  // or build steps rely on has to be added here, or page_update could overwrite it.
  for (std::string_view k : {"id", "companionId", "conversationId", "status", "error", "html", "edit", "proposals",
                             "createdAt"})
    if (k == key) return true;
  return false;
}

// A missing edit, one that is not an object and one in any other status all count as not building,
// which leaves the page open to a new change.
bool building_edit(const Page& page) {
  auto edit = page.find("edit");
  return edit != page.end() && edit->is_object() && text_of(*edit, "status") == "building";
}

// Stores the page with its edit building, then starts the change; with no page builder the
// change is stored as failed at once rather than left building.
Result<OrderedJson> start_edit(const ipc::Caller& caller, PagesStore& store, Page page) {
  // Callers have already set page["edit"] to building. The lookup comes before the write, so
  // without a builder the store receives the failed state directly and does not hold a building
  // one in between.
  const PageEdits* edits = caller.state().find<PageEdits>();
  if (edits == nullptr) {
    const std::string sentence = "Changing pages is not available in this build.";
    page["edit"]["status"] = "failed";
    page["edit"]["error"] = sentence;
    // An accepted proposal has its id in the edit, and its own entry must fail as well or it would
    // stay building. An edit from page_edit has an empty id, for which the call changes nothing.
    if (auto p = page.find("proposals"); p != page.end() && p->is_array())
      update_page_build_entry(*p, text_of(page["edit"], "proposal"), "failed", sentence);
  }
  if (auto r = store.store_page(page); !r) return std::move(r).error();
  // Starts only after the write succeeded, because the change works from the stored edit. As start
  // does not wait, the page returned below still says building.
  if (edits != nullptr) edits->start(caller, text_of(page, "id"));
  changed(caller);
  return page;
}

}  // namespace

Result<Json> page_data_set(PagesStore& store, std::string id, std::string key, std::string value) {
  // The page is loaded just to prove that it exists, so no data is saved under a well-formed id
  // that has no page.
  if (auto page = existing_page(store, id); !page) return std::move(page).error();
  if (key.empty()) return fail("Give the data a key.");
  auto used = store.page_data_size(id);
  if (!used) return std::move(used).error();
  auto old = store.read_page_data(id, key);
  if (!old) return std::move(old).error();
  // What the new value replaces is taken off first. With 100 bytes used, key "k" and an old value
  // of 9 bytes, before is 10; a new value of 20 bytes gives 100 - 10 + 1 + 20 = 111. The used size
  // already includes these bytes, so the unsigned subtraction does not wrap.
  const std::size_t before = *old ? key.size() + (*old)->size() : 0;
  if (*used - before + key.size() + value.size() > kMaxPageData)
    return fail("This page's saved data would pass 5 MB. Remove some of it first.");
  if (auto r = store.write_page_data(id, key, value); !r) return std::move(r).error();
  return Json(nullptr);
}

Result<Json> page_data_keys(PagesStore& store, std::string id) {
  // Only the form of the id is checked here, not that the page exists, unlike page_data_set.
  if (auto r = check_page_id(id); !r) return std::move(r).error();
  auto keys = store.page_data_keys(id);
  if (!keys) return std::move(keys).error();
  return Json(*keys);
}

Result<Json> page_data_size(PagesStore& store, std::string id) {
  if (auto r = check_page_id(id); !r) return std::move(r).error();
  auto size = store.page_data_size(id);
  if (!size) return std::move(size).error();
  // The same total that page_data_set measures against its limit, so a page can work out how much
  // room is left.
  return Json(*size);
}

Result<Json> page_preview_set(const ipc::Caller& caller, PagesStore& store, std::string id,
                              ipc::UniqueKeyObject preview) {
  if (!preview.value.is_object())
    return fail(ipc::invalid_argument_error("page_preview_set", "preview", "invalid type: expected a record"));
  if (caller.label() != "workspace") return fail("Only the workspace can change a page's preview.");
  if (auto page = existing_page(store, id); !page) return std::move(page).error();
  // The record is stored as JSON text, which page_preview_get parses again.
  if (auto r = store.write_preview(id, dump_json(preview.value)); !r) return std::move(r).error();
  return Json(nullptr);
}

Result<Json> page_preview_get(PagesStore& store, std::string id) {
  if (auto page = existing_page(store, id); !page) return std::move(page).error();
  auto preview = store.read_preview(id);
  if (!preview) return std::move(preview).error();
  // The outer result tells whether the read worked, the inner optional whether a preview was
  // stored; having none is an answer of null, not an error.
  if (!*preview) return Json(nullptr);
  // Stored text that no longer parses also answers null, so a damaged preview looks like a missing
  // one.
  return parse_json_or_discarded(**preview).is_discarded() ? Json(nullptr) : parse_json_or_discarded(**preview);
}

Result<OrderedJson> page_update(const ipc::Caller& caller, PagesStore& store, std::string id,
                                ipc::UniqueKeyOrderedObject patch) {
  if (!patch.value.is_object())
    return fail(ipc::invalid_argument_error("page_update", "patch", "invalid type: expected a record"));
  if (caller.label() != "workspace") return fail("Only the workspace can change a page.");
  auto page = existing_page(store, id);
  if (!page) return std::move(page).error();
  // The whole patch is checked before anything is applied, and one owned key refuses all of it.
  for (const auto& [key, value] : patch.value.items())
    if (owned_key(key)) return fail(fmt::format("A page update cannot change \"{}\".", key));
  // Null removes a key and any other value replaces it whole, without merging nested objects:
  // {"title": "A", "note": null} sets the title and drops "note".
  for (const auto& [key, value] : patch.value.items()) {
    if (value.is_null()) page->erase(key);
    else (*page)[key] = value;
  }
  if (auto r = store.store_page(*page); !r) return std::move(r).error();
  changed(caller);
  return std::move(*page);
}

Result<OrderedJson> page_revert(const ipc::Caller& caller, PagesStore& store, std::string id) {
  if (caller.label() != "workspace") return fail("Only the workspace can change a page.");
  auto page = existing_page(store, id);
  if (!page) return std::move(page).error();
  auto previous = store.read_previous_html(id);
  if (!previous) return std::move(previous).error();
  if (!*previous) return fail("This page has no earlier version to go back to.");
  // The earlier HTML has to pass the page check again before it becomes current; if it fails, the
  // stored page stays as it was.
  if (auto r = check_page_html(**previous); !r) return std::move(r).error();
  // The current page becomes the earlier version, so a revert can itself be undone.
  const std::string current = text_of(*page, "html");
  (*page)["html"] = **previous;
  // Both versions go to the store in one call. The current HTML was copied out before "html" was
  // overwritten, otherwise the earlier version would be lost.
  if (auto r = store.store_page_with_previous(*page, current); !r) return std::move(r).error();
  changed(caller);
  return std::move(*page);
}

Result<OrderedJson> page_edit(const ipc::Caller& caller, PagesStore& store, std::string id, std::string instruction,
                              std::vector<std::string> errors) {
  if (caller.label() != "workspace") return fail("Only the workspace can change a page.");
  auto page = existing_page(store, id);
  if (!page) return std::move(page).error();
  if (text_of(*page, "status") != "installed") return fail("Only an installed page can be changed.");
  // One change at a time: a second would overwrite the edit that the running one belongs to.
  if (building_edit(*page)) return fail("This page is already being changed.");
  std::string what = instruction;
  // Each error goes on a line of its own after the instruction: "Fix it" with errors "a" and "b"
  // becomes "Fix it\na\nb".
  for (const auto& e : errors) what += "\n" + e;
  // Also true for an empty text, so that is refused too. Errors alone are enough when the
  // instruction is blank. The unsigned char parameter matters, as std::isspace is undefined for
  // negative values.
  if (std::all_of(what.begin(), what.end(), [](unsigned char c) { return std::isspace(c); }))
    return fail("Say what should change on the page.");
  (*page)["edit"] = OrderedJson{{"instruction", what}, {"status", "building"}, {"error", ""}, {"proposal", ""}};
  return start_edit(caller, store, std::move(*page));
}

Result<OrderedJson> page_edit_cancel(const ipc::Caller& caller, PagesStore& store, std::string id) {
  if (caller.label() != "workspace") return fail("Only the workspace can change a page.");
  auto page = existing_page(store, id);
  if (!page) return std::move(page).error();
  auto edit = page->find("edit");
  // Spelled out instead of calling building_edit because the iterator is needed to write the new
  // status.
  if (edit == page->end() || !edit->is_object() || text_of(*edit, "status") != "building")
    return fail("No change of this page is being made.");
  (*edit)["status"] = "cancelled";
  if (auto r = store.store_page(*page); !r) return std::move(r).error();
  changed(caller);
  return std::move(*page);
}

Result<OrderedJson> page_change_decide(const ipc::Caller& caller, PagesStore& store, std::string id,
                                       std::string proposal, std::string action, std::vector<std::string>) {
  auto page = existing_page(store, id);
  if (!page) return std::move(page).error();
  auto proposals = page->find("proposals");
  // Points into the page's own proposals, so it is valid only while that list is left unchanged.
  OrderedJson* entry = nullptr;
  if (proposals != page->end() && proposals->is_array())
    for (auto& p : *proposals)
      if (p.is_object() && text_of(p, "id") == proposal) entry = &p;
  if (entry == nullptr) return fail("That change is no longer proposed.");
  // A proposal is decided once: after a dismissal or an acceptance its status is no longer
  // "proposed" and a repeated click ends here.
  if (text_of(*entry, "status") != "proposed") return fail("This card no longer accepts that action.");
  if (action == "dismiss") {
    update_page_build_entry(*proposals, proposal, "dismissed", "");
  } else if (action == "accept") {
    if (text_of(*page, "status") != "installed") return fail("Only an installed page can be changed.");
    if (building_edit(*page)) return fail("This page is already being changed.");
    // Copied, and the entry updated, before "edit" is assigned: adding a key to an ordered object
    // can move its members and leave proposals and entry dangling.
    const std::string instruction = text_of(*entry, "instruction");
    update_page_build_entry(*proposals, proposal, "building", "");
    (*page)["edit"] =
        OrderedJson{{"instruction", instruction}, {"status", "building"}, {"error", ""}, {"proposal", proposal}};
    return start_edit(caller, store, std::move(*page));
  } else {
    return fail("This card no longer accepts that action.");
  }
  // Reached only by a dismissal; an acceptance has returned through start_edit, which stores and
  // announces the page itself.
  if (auto r = store.store_page(*page); !r) return std::move(r).error();
  changed(caller);
  return std::move(*page);
}

// Each list names the handler's parameters in their declared order, leaving out the caller and the
// store. A parameter added or moved in a handler needs the same change here.
void register_commands(ipc::CommandRegistry& r) {
  r.sync<&page_data_set>("page_data_set", {"id", "key", "value"});
  r.sync<&page_data_keys>("page_data_keys", {"id"});
  r.sync<&page_edit>("page_edit", {"id", "instruction", "errors"});
  r.sync<&page_edit_cancel>("page_edit_cancel", {"id"});
  r.sync<&page_change_decide>("page_change_decide", {"id", "proposal", "action", "errors"});
  r.sync<&page_preview_set>("page_preview_set", {"id", "preview"});
  r.sync<&page_preview_get>("page_preview_get", {"id"});
  r.sync<&page_revert>("page_revert", {"id"});
  r.sync<&page_update>("page_update", {"id", "patch"});
  r.sync<&page_data_size>("page_data_size", {"id"});
}

}  // namespace qv::pages
