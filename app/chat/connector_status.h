#pragma once
// The connector block of a turn's system text: connector by connector, what is connected
// and usable in this turn and how to call it.
//
// Thread safety: pure.

#include <map>
#include <string>
#include <vector>

#include "app/core/json.h"

namespace qv::chat {

struct TurnConnector {
  std::string name;
  std::string status;  // "connected", "disabled", or anything else for a failed connection
};

// What the turn may use: the offered tool definitions, the direct tools of each connector
// (by connector name), and the operations admitted per native API service.
struct ConnectorAdmission {
  Json offered_tools = Json::array();
  std::map<std::string, std::vector<std::string>> direct_tools;
  std::map<std::string, std::vector<std::string>> native_operations;
};

bool has_connector_search_tool(const Json& tools);
std::string connector_status_context(const std::vector<TurnConnector>& connectors, const ConnectorAdmission& admission);

}  // namespace qv::chat
