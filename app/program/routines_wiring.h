#pragma once
// Routines in the running program: how a routine run becomes a background task of its
// companion, the routine bookkeeping of the background runner and of the recovery at start,
// the scheduler thread and the webhook listener, and the manual run of the routine tool.

#include <memory>

#include "app/core/result.h"
#include "app/program/app_handle.h"
#include "app/routines/store.h"
#include "app/shell/workers/task_recovery.h"

namespace qv::program {

// Before the tools run: routines.db's store (also managed as itself) and the place the
// routine tool's manual run finds the run services.
Result<void> manage_routines(ipc::StateRegistry& state);

// The program's routines.db store; none before `manage_routines`.
std::shared_ptr<const routines::RoutinesStore> routines_store(ipc::StateRegistry& state);

// At setup, after the background tasks are wired: the run services, the finishing hook of
// routine tasks (added to `recovery` too), the scheduler thread and its webhook listener.
// The returned object stops both when it goes.
std::shared_ptr<void> wire_routines(const AppHandle& app, shell::workers::RecoveryServices& recovery);

// The routine tool's manual run; refused until the run services are wired.
Result<routines::Routine> run_routine_in_program(ipc::StateRegistry& state, std::string_view id);

}  // namespace qv::program
