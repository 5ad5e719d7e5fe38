/*
 * Hands a newly made CLI turn registry to the module manager to manage.
 */
#include "app/coding/module.h"

#include <memory>

#include "app/coding/cli_turns.h"
#include "app/extension/modules.h"

namespace qv::coding {

void install(extension::Modules& modules) { modules.manage(std::make_shared<CliTurnRegistry>()); }

}  // namespace qv::coding
