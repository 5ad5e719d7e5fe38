#pragma once
// The tools' state of companion turns with the program's core services; the modules fill its
// families, definitions and executors. A module that is not built registers nothing, so its
// calls are refused.

#include <memory>

#include "app/tools/tools.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::chat {
struct Chat;
}

namespace qv::approvals {
class Pending;
}

namespace qv::vault {
class SecureLoginPending;
}

namespace qv::program {

// `chat` outlives every turn (managed state); the executors that read threads hold it.
// `hook_approvals` and `sign_in` are managed state as well, or null. The chat store is
// written on `runtime`'s blocking pool (in place without one).
std::shared_ptr<tools::ToolsState> make_tools_state(std::shared_ptr<chat::Chat> chat,
                                                    const approvals::Pending* hook_approvals,
                                                    const vault::SecureLoginPending* sign_in = nullptr,
                                                    AsyncRuntime* runtime = nullptr);

}  // namespace qv::program
