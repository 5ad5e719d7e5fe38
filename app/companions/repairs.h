#pragma once
// The start-up repairs of work that the last exit cut off, in companions.db. Both log a
// failure and go on: a store that does not open or a statement that fails never stops the
// start.
//
// Thread safety: for the start-up thread, before anything else uses companions.db.

#include "app/companions/store.h"
#include "app/core/clock.h"

namespace qv::companions {

// Exchanges still marked 'running' become 'interrupted'.
void interrupt_cut_off_exchanges(const CompanionsStore& store);

// Group runs still marked 'running' become 'interrupted' (dated with `clock`), and each gets
// one closing system message "restart-<run id>"; a run found again by a later start keeps
// its one message.
void interrupt_cut_off_group_runs(const CompanionsStore& store, const Clock& clock = {});

}  // namespace qv::companions
