#pragma once
// The calls of a turn's outside tools: `connector_search` over the turn's catalogue,
// `connector_call` of one of its entries, and a direct call of an offered tool, each sent on
// to the web-API request or the MCP tool call of the turn's record.
//
// Thread safety: a call only reads the record; any number may run at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/approvals/log.h"
#include "app/async/task.h"
#include "app/connector_calls/web_request.h"
#include "app/connectors/turn_connectors.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/tools/dispatch.h"

namespace qv::connector_calls {

inline constexpr std::size_t kMaxSearchQueryBytes = 500;
inline constexpr std::uint64_t kMaxSearchOffset = 100'000;
inline constexpr std::size_t kSearchPageEntries = 8;
inline constexpr std::size_t kSearchPageBytes = 48'128;

// Whether one definition is named "connector_search".
bool has_connector_search_tool(const std::vector<OrderedJson>& definitions);

// The answer text of `connector_search`, or its refusal.
Result<std::string> search_connector_catalog(const ConnectorCallServices& services,
                                             const connectors::TurnConnectors& record, const OrderedJson& arguments);

// One call of a catalogue entry by its name: a web-API operation first, then an MCP route.
Task<Result<tools::ConnectorAnswer>> run_mcp_connector_call(const ConnectorCallServices& services,
                                                            const connectors::TurnConnectors& record, std::string name,
                                                            OrderedJson arguments,
                                                            std::optional<approvals::TurnScope> scope,
                                                            ipc::EventSink* events);

// Every call of the turn's outside tools; the cards they ask for go to `events`, the turn's.
Task<Result<tools::ConnectorAnswer>> handle_connector_tool(const ConnectorCallServices& services,
                                                           const connectors::TurnConnectors& record, std::string name,
                                                           OrderedJson arguments,
                                                           std::optional<approvals::TurnScope> scope,
                                                           ipc::EventSink* events);

}  // namespace qv::connector_calls
