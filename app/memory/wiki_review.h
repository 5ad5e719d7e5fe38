#pragma once
// The person's review of the wiki from Settings or the Workspace: `wiki_changes` lists the
// pending changes with a diff and a stale flag, `wiki_decide` accepts or declines one (the
// only road by which a companion's edit of an existing page reaches the file), and
// `wiki_overview` reports the folder, the pending count and a lint of the links.
//
// Thread safety: stateless; each command opens the store and closes it before it answers.

#include <cstdint>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/commands.h"

namespace qv::memory {

Result<OrderedJson> wiki_changes_list();
// Null on success; emits "wiki-changed" with the pending count through `events`.
Result<OrderedJson> wiki_decide_change(ipc::EventSink& events, std::int64_t id, bool accept);
Result<OrderedJson> wiki_overview_report();

void register_wiki_commands(ipc::CommandRegistry& registry);

}  // namespace qv::memory
