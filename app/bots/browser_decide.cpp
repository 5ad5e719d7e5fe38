/*
 * Lets a decision function choose one step on a companion's page and, when asked, takes it. A
 * script marks the page's elements and returns them as JSON, `choice_input` turns them into
 * candidates, and the chosen id leads back to an element, an address or a page-wide step. Prefixes
 * carry meaning: `a_` is a page-wide step, `e_` a link or button, `f_` a form field. The step
 * relies on marks set while gathering, so everything runs on one tab under one hold of the browser
 * lock.
 */
#include "app/bots/browser_decide.h"

#include <algorithm>
#include <map>

#include "app/bots/browser_bots.h"
#include "app/bots/browser_runtime.h"
#include "app/core/json_members.h"

namespace qv::bots {

namespace {

// Every visible link, button and form field gets a mark the chosen one is clicked by.
constexpr const char* kGather = R"JS((() => {
  const seen = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
  const text = (e) => (e.innerText || e.value || e.getAttribute('aria-label') || e.title || '').trim();
  const label = (e) => {
    const l = e.id ? document.querySelector('label[for="' + CSS.escape(e.id) + '"]') : null;
    return ((l && l.innerText) || e.getAttribute('aria-label') || e.placeholder || e.name || e.type || '').trim();
  };
  const out = {url: location.href, title: document.title,
               text: document.body ? document.body.innerText.slice(0, 1200) : '', links: [], fields: []};
  let n = 0;
  for (const e of document.querySelectorAll('a[href], button, input[type=submit], input[type=button]')) {
    if (!seen(e) || !text(e)) continue;
    const id = 'e_' + (n++);
    e.setAttribute('data-qv-choice', id);
    out.links.push({id, text: text(e).slice(0, 200), link: e.tagName === 'A', href: e.tagName === 'A' ? e.href : ''});
  }
  for (const e of document.querySelectorAll('input:not([type=hidden]):not([type=submit]):not([type=button]), textarea, select')) {
    if (!seen(e)) continue;
    const id = 'f_' + (n++);
    e.setAttribute('data-qv-choice', id);
    out.fields.push({id, text: (label(e) || id).slice(0, 200)});
  }
  return out;
})())JS";

// A missing member and one of another type both give an empty string, which the callers treat as
// not given.
std::string text_arg(const OrderedJson& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON `true` counts; the text "true" or the number 1 leaves the flag off, so nothing is
// executed by a loose value.
bool flag(const OrderedJson& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Ids are a prefix and a number made by the script, so they need no escaping. The counter runs on
// from links to fields: after `e_0` to `e_2` the first field is `f_3`, found by
// [data-qv-choice="f_3"].
std::string selector_of(const std::string& id) { return "[data-qv-choice=\"" + id + "\"]"; }

// The candidates of the scope: for "next" the page-wide steps first, then the page's links
// and buttons; "link" only links; "field" the form fields.
BrowserChoiceInput choice_input(const std::string& goal, const std::string& scope, const OrderedJson& page,
                                std::map<std::string, std::string>& hrefs) {
  BrowserChoiceInput input;
  input.goal = goal;
  input.scope = scope;
  input.page = OrderedJson{{"url", string_member_or_empty(page, "url")}, {"title", string_member_or_empty(page, "title")}};
  input.page_text = string_member_or_empty(page, "text");
  if (scope == "next") {
    input.candidates = {{"a_read", "Read the whole page text"},
                        {"a_back", "Go back one page"},
                        {"a_done", "The goal is already reached on this page"}};
  }
  // "next" and "link" read the same list, which also holds buttons; for "link" the test below
  // drops those by their `link` member.
  const char* list = scope == "field" ? "fields" : "links";
  if (auto it = page.find(list); it != page.end() && it->is_array())
    for (const auto& e : *it)
      if (scope != "link" || bool_member_or(e, "link", false)) {
        input.candidates.emplace_back(string_member_or_empty(e, "id"), string_member_or_empty(e, "text"));
        // Only web addresses are kept for opening directly. A button has an empty href and a
        // "mailto:" link another scheme, so neither gets an entry and both are clicked instead.
        if (auto href = string_member_or_empty(e, "href"); href.starts_with("http:") || href.starts_with("https:"))
          hrefs[string_member_or_empty(e, "id")] = href;
      }
  // Filled last, so it holds exactly the ids that passed the scope's filter, page-wide ones
  // included.
  for (const auto& c : input.candidates) input.page_choices.push_back(c.first);
  return input;
}

}  // namespace

Task<Result<OrderedJson>> run_browser_tool(BrowserBots& bots, std::string companion_id, OrderedJson arguments,
                                           bool person_has_control, DecideBrowserStep decide) {
  if (!arguments.is_object()) arguments = OrderedJson::object();
  std::string goal = text_arg(arguments, "goal");
  if (goal.empty()) goal = text_arg(arguments, "browser_goal");
  std::string scope = text_arg(arguments, "scope");
  if (scope.empty()) scope = "next";
  // Refused before the lock is taken, so a wrong scope neither waits for another step nor starts a
  // browser.
  if (scope != "next" && scope != "link" && scope != "field") co_return fail("Choose the scope next, link or field.");
  const bool execute = flag(arguments, "execute");
  std::string tab = text_arg(arguments, "tabId");
  if (tab.empty()) tab = "main";

  auto lock = bots.browser_lock(companion_id);
  auto guard = co_await lock->lock();
  if (person_has_control) co_return fail("The user has control of this browser. Wait for them to hand it back.");
  if (!decide) co_return fail("The browser decision model is not available in this build.");
  auto session = co_await bots.start_browser_runtime(companion_id);
  if (!session) co_return std::move(session).error();
  std::string evaluate = "evaluate";
  OrderedJson gather = OrderedJson::object();
  gather["expression"] = kGather;
  auto gathered = co_await (*session)->request(tab, std::move(evaluate), std::move(gather));
  if (!gathered) co_return std::move(gathered).error();
  // The script's result arrives as JSON text under "value" and has to be parsed once more. A
  // missing value becomes empty text and ends in the same sentence.
  auto parsed = parse_ordered_json(text_arg(*gathered, "value"));
  if (!parsed || !parsed->is_object()) co_return fail("The page could not be read.");
  const OrderedJson page = std::move(*parsed);

  std::map<std::string, std::string> hrefs;
  BrowserChoiceInput input = choice_input(goal, scope, page, hrefs);
  // A copy, because `input` is moved into `decide` while the answer still has to be looked up
  // among the candidates.
  const auto candidates = input.candidates;

  auto chosen = co_await decide(std::move(input));
  if (!chosen) co_return std::move(chosen).error();
  const std::string id = *chosen;
  // The model's answer is free text, so it must match a candidate before it becomes a selector or
  // a step.
  auto picked = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.first == id; });
  if (picked == candidates.end()) co_return fail("The browser decision model named a choice that is not on this page.");
  OrderedJson out = {{"choice", id}, {"text", picked->second}};
  if (!id.starts_with("a_")) out["selector"] = selector_of(id);
  if (id == "a_done") out["done"] = true;
  // A field is only named, even with `execute`, and `a_done` has no step to run.
  if (!execute || id == "a_done" || scope == "field") co_return out;

  // A link is opened as an address, so the step ends once its page has loaded.
  const auto href = hrefs.find(id);
  // The page-wide ids are tested first, as they have no address or element. `e_4` with an https
  // address becomes "navigate", while a button `e_5` becomes "click" on its mark.
  std::string operation = id == "a_read"          ? "read"
                          : id == "a_back"        ? "back"
                          : href != hrefs.end()   ? "navigate"
                                                  : "click";
  OrderedJson step_args = OrderedJson::object();
  if (id == "a_read") step_args["kind"] = "text";
  if (operation == "navigate") step_args["url"] = href->second;
  if (operation == "click") step_args["selector"] = selector_of(id);
  // Uses the tab that was gathered from, since the marks exist only there. If the step fails, its
  // error replaces the whole answer, the choice included.
  auto step = co_await (*session)->request(tab, std::move(operation), std::move(step_args));
  if (!step) co_return std::move(step).error();
  out["result"] = std::move(*step);
  co_return out;
}

}  // namespace qv::bots
