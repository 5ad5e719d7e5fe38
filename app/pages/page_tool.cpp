/*
 * Lets the model offer new pages and changes to existing ones, while the person's later decision
 * starts the work. run_page_tool picks the handler by tool name; the handler trims and checks the
 * arguments, then stores a page or a proposal entry with status "proposed". The object it returns
 * tells the model what was stored, and a refusal is a sentence the model can act on. The two
 * definitions describe the arguments these handlers read, so names and keys must agree between
 * them.
 */
#include "app/pages/page_tool.h"

#include <fmt/format.h>

#include "app/core/built_once.h"

namespace qv::pages {

namespace {

// Arguments that are not an object, a missing key, a value of another type and a blank text all
// come back empty, so each handler needs one emptiness check. White space inside the text is kept.
std::string trimmed(const OrderedJson& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  const std::string& s = it->get_ref<const std::string&>();
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

OrderedJson text_property(const char* description) {
  return OrderedJson{{"type", "string"}, {"description", description}};
}

Result<OrderedJson> propose(PagesStore& store, const PageToolCall& call) {
  const std::string title = trimmed(call.arguments, "title");
  const std::string description = trimmed(call.arguments, "description");
  if (title.empty()) return fail("Give the page a short title.");
  if (description.empty()) return fail("Describe what the page shows and does.");
  Page page = OrderedJson::object();
  // The id is made here and handed back as "pageId", the value propose_page_edit later expects.
  page["id"] = new_hex_id();
  page["companionId"] = call.companion_id;
  page["conversationId"] = call.conversation_id;
  page["title"] = title;
  page["description"] = description;
  // No "html" is set yet. page_edit and propose_edit both require "installed", so a page that is
  // only proposed cannot be changed.
  page["status"] = "proposed";
  page["error"] = "";
  page["proposals"] = OrderedJson::array();
  page["createdAt"] = call.now_ms;
  if (auto r = store.store_page(page); !r) return std::move(r).error();
  return OrderedJson{{"proposed", true},
                     {"pageId", page["id"]},
                     {"note", "The person sees a card below your answer and builds the page with Create."}};
}

Result<OrderedJson> propose_edit(PagesStore& store, const PageToolCall& call) {
  const std::string id = trimmed(call.arguments, "pageId");
  const std::string instruction = trimmed(call.arguments, "instruction");
  if (auto r = check_page_id(id); !r) return std::move(r).error();
  if (instruction.empty()) return fail("Say what should change on the page.");
  auto page = store.page(id);
  if (!page) return std::move(page).error();
  // A page of another companion gets the sentence used for a missing page, so the answer does not
  // reveal that it exists.
  if (page->value("companionId", std::string()) != call.companion_id) return fail("That page no longer exists.");
  if (page->value("status", std::string()) != "installed") return fail("Only an installed page can be changed.");
  // page_change_decide finds the entry by this "id", requires the status "proposed" and copies
  // "instruction" into the page's edit when it is accepted.
  OrderedJson proposal = {{"id", new_hex_id()},          {"conversationId", call.conversation_id},
                          {"instruction", instruction}, {"status", "proposed"},
                          {"error", ""},                {"createdAt", call.now_ms}};
  // A page without a usable list gets an empty one first. Existing proposals stay, so several can
  // be open on one page, even with the same instruction, each under its own id.
  auto proposals = page->find("proposals");
  if (proposals == page->end() || !proposals->is_array()) (*page)["proposals"] = OrderedJson::array();
  (*page)["proposals"].push_back(proposal);
  if (auto r = store.store_page(*page); !r) return std::move(r).error();
  return OrderedJson{{"proposed", true}, {"pageId", id}, {"proposalId", proposal["id"]}};
}

}  // namespace

// In these nested braces a list of pairs that start with a string becomes a JSON object, while
// "required" holds plain strings and so becomes an array.
static OrderedJson build_propose_page_definition() {
  return OrderedJson{
      {"name", "propose_page"},
      {"description",
       "Offer the person a page inside this app (a tracker, a calculator, a dashboard). It shows as a card below "
       "your answer; the page is built only when the person clicks Create."},
      {"input_schema",
       {{"type", "object"},
        {"properties",
         {{"title", text_property("A short title for the page.")},
          {"description", text_property("What the page shows and does, for the person and for its builder.")}}},
        {"required", {"title", "description"}}}}};
}

SharedJson propose_page_definition() { return built_once<build_propose_page_definition>(); }

// Both keys are read by propose_edit under exactly these names; renaming one here alone would make
// that argument read as empty and each call be refused.
static OrderedJson build_propose_page_edit_definition() {
  return OrderedJson{
      {"name", "propose_page_edit"},
      {"description",
       "Offer a change to one of your installed pages; the person accepts or dismisses it on its card."},
      {"input_schema",
       {{"type", "object"},
        {"properties",
         {{"pageId", text_property("The id of the page to change.")},
          {"instruction", text_property("What should change.")}}},
        {"required", {"pageId", "instruction"}}}}};
}

SharedJson propose_page_edit_definition() { return built_once<build_propose_page_edit_definition>(); }

Result<OrderedJson> run_page_tool(PagesStore& store, const PageToolCall& call) {
  // The names are compared exactly, including case, and must equal the "name" in the definitions
  // above.
  if (call.tool == "propose_page") return propose(store, call);
  if (call.tool == "propose_page_edit") return propose_edit(store, call);
  return fail(fmt::format("No page tool is called {}.", call.tool));
}

}  // namespace qv::pages
