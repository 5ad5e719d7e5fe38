#pragma once
// A companion's web-API calls in the running program: the services they run with (the
// companions store, the credential store, the runtime and the approval gate), kept in the
// managed state, and the poll of a connected app's read operation that routine triggers
// and check-back watches use.

#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/settings/credentials.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class StateRegistry;
}

namespace qv::program {

// After the approvals and the companions store are managed.
Result<void> manage_connector_calls(ipc::StateRegistry& state, AsyncRuntime* runtime,
                                    const settings::Credentials& credentials);

// Whether the companion may poll the operation; refused until the services are managed.
Result<void> check_connector_poll(ipc::StateRegistry& state, std::string_view companion_id,
                                  std::string_view connector, std::string_view operation);

// One poll, from a plain thread: the call's answer as JSON, or the sentence why there is none.
Result<OrderedJson> poll_connector(ipc::StateRegistry& state, std::string_view companion_id,
                                   std::string_view connector, std::string_view operation, const OrderedJson& input);

}  // namespace qv::program
