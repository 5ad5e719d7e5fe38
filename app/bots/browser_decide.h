#pragma once
// The browser tool's "decide": the page's steps, links or form fields are gathered as
// candidates, the browser decision model picks one towards the goal, and with `execute` the
// browser takes it (reads, goes back, or clicks the chosen element); a field is only named,
// never filled with an invented value.
//
// Thread safety: any thread; runs under the companion's browser lock.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::bots {

class BrowserBots;

// What the decision model is asked: the goal, the scope ("next", "link" or "field"), the
// page ({url, title}), its text, the candidates as (id, text) and the ids the tool can act on.
struct BrowserChoiceInput {
  std::string goal;
  std::string scope;
  OrderedJson page;
  std::string page_text;
  std::vector<std::pair<std::string, std::string>> candidates;
  std::vector<std::string> page_choices;
};
// The chosen id, or the sentence the tool answers with.
using DecideBrowserStep = std::function<Task<Result<std::string>>(BrowserChoiceInput input)>;

// `arguments`: "goal" (or "browser_goal"), "scope" (default "next"), "execute" (default
// false), "tabId". The answer: {"choice", "text", "selector"?, "done"?, and what the step
// answered under "result"}.
Task<Result<OrderedJson>> run_browser_tool(BrowserBots& bots, std::string companion_id, OrderedJson arguments,
                                           bool person_has_control, DecideBrowserStep decide);

}  // namespace qv::bots
