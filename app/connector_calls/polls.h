#pragma once
// Reading a connected app's operation with nobody there: the routine scheduler's poll
// triggers and the check-back watches. Only a read operation that runs without asking may
// be polled, and each poll is a companion's ordinary web-API call.
//
// Thread safety: `poll_trigger_runtime` blocks its caller until the call is done on the
// async runtime, so it is for plain threads only (the scheduler's), never a runtime worker.

#include <string_view>

#include "app/connector_calls/web_request.h"
#include "app/connectors/connector_listing.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::connector_calls {

// The saved connection's operation of that name: the lookup's error, "{} is turned off." or
// "{} has no operation named {}." (the connection's name).
Result<connectors::OperationTool> connector_for_poll(std::string_view connector_id, std::string_view operation);

// Whether the companion may poll it: a read ("GET", "HEAD", "GRAPHQL_QUERY"), allowed without
// explicit approval, and authorised for the companion.
Result<void> check_poll_operation(const companions::CompanionsStore& store, std::string_view companion_id,
                                  std::string_view connector_id, std::string_view operation);

// One poll: the answer object of the call as JSON, or the sentence why there is none.
Result<OrderedJson> poll_trigger_runtime(const ConnectorCallServices& services, std::string_view companion_id,
                                         std::string_view connector_id, std::string_view operation,
                                         const OrderedJson& input);

}  // namespace qv::connector_calls
