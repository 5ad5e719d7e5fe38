/*
 * Hands two start-up repairs to the store and turns a failed result into a log line.
 */
#include "app/companions/repairs.h"

#include "app/companions/companions.h"
#include "app/core/log.h"

namespace qv::companions {

void interrupt_cut_off_exchanges(const CompanionsStore& store) {
  if (auto r = interrupt_running_exchanges(store); !r)
    log_line("exchanges cut off by the last exit kept their state: {}", r.error().message);
}

void interrupt_cut_off_group_runs(const CompanionsStore& store, const Clock& clock) {
  // The clock is read once here, so the runs closed by this call share one time.
  if (auto r = interrupt_running_group_runs(store, static_cast<std::int64_t>(clock.now_ms())); !r)
    log_line("group runs cut off by the last exit kept their state: {}", r.error().message);
}

}  // namespace qv::companions
