#pragma once
// The companions in the running program: the one `CompanionsState` over companions.db, whose
// connection is also managed as the `CompanionsStore` every reader of companions is given;
// the repairs of the exchanges and group runs the last exit cut off, on that connection; the
// removal of a deleted companion's bot browser; and the companion commands.

namespace qv::extension {
class Modules;
}

namespace qv::companions {

void install(extension::Modules& modules);

}  // namespace qv::companions
