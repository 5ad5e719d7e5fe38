#pragma once
// The page tools a companion offers in the desktop chat and the rooms: `propose_page`
// stores a proposed page, which shows as a card the person may create, and
// `propose_page_edit` adds a proposed change to one of the companion's pages. Neither waits
// for a build.
//
// Thread safety: any thread; the store has its own lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/shared_json.h"
#include "app/core/result.h"
#include "app/pages/pages.h"

namespace qv::pages {

SharedJson propose_page_definition();
SharedJson propose_page_edit_definition();

struct PageToolCall {
  std::string tool;  // "propose_page" or "propose_page_edit"
  std::string companion_id;
  std::string conversation_id;
  OrderedJson arguments;
  std::int64_t now_ms = 0;
};

// The answer for the model, or the sentence that refuses the call.
Result<OrderedJson> run_page_tool(PagesStore& store, const PageToolCall& call);

}  // namespace qv::pages
