/*
 * Marks the exchanges and group runs that the last exit left running as interrupted; a failure is
 * logged and not passed on, so the caller simply carries on.
 */
#include "app/program/repairs.h"

#include "app/companions/companions.h"
#include "app/core/log.h"

namespace qv::program {

void interrupt_cut_off_exchanges() {
  if (auto r = companions::interrupt_running_exchanges(); !r)
    log_line("exchanges cut off by the last exit kept their state: {}", r.error().message);
}

void interrupt_cut_off_group_runs(const Clock& clock) {
  if (auto r = companions::interrupt_running_group_runs(static_cast<std::int64_t>(clock.now_ms())); !r)
    log_line("group runs cut off by the last exit kept their state: {}", r.error().message);
}

}  // namespace qv::program
