/*
 * Installing this module registers the translation command with the module host's command
 * registry.
 */
#include "app/translation/module.h"

#include "app/extension/modules.h"
#include "app/translation/translation.h"

namespace qv::translation {

void install(extension::Modules& m) { register_commands(m.commands()); }

}  // namespace qv::translation
