#pragma once
// The connector block of a turn's system text: connector by connector, what is connected
// and usable in this turn and how to call it.
//
// Thread safety: pure.

#include <map>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/extension/connectors.h"

namespace qv::chat {

using TurnConnector = extension::TurnConnector;
using ConnectorAdmission = extension::ConnectorAdmission;

bool has_connector_search_tool(const std::vector<OrderedJson>& tools);
std::string connector_status_context(const std::vector<TurnConnector>& connectors, const ConnectorAdmission& admission);

}  // namespace qv::chat
