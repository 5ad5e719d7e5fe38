/*
 * Runs a turn's outside tool calls from the record made for that turn. If the record's tools
 * include `connector_search`, the companion can page through the catalogue and run an entry
 * through `connector_call`, which unwraps the inner name and arguments and joins the path of a
 * direct call. That path tries the web operations first and the MCP routes second. The tasks hold
 * `services` and `record` by reference across suspensions, so the caller must keep both alive
 * until the task has finished.
 */
#include "app/connector_calls/turn_tools.h"

#include <algorithm>
#include <set>

#include "app/companions/store.h"
#include "app/connector_calls/mcp_call.h"
#include "app/connector_calls/web_request.h"
#include "app/connectors/mcp_access.h"
#include "app/core/code_points.h"
#include "app/core/json_members.h"
#include "app/core/utf8.h"

namespace qv::connector_calls {
namespace {

// Splits on Unicode spaces and lowers each piece. Runs of spaces produce no empty words, so "
// Send  Mail " gives "send" and "mail", and a query of spaces gives an empty list.
std::vector<std::string> lower_words(std::string_view query) {
  std::vector<std::string> words;
  std::size_t start = 0;
  std::size_t at = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) words.push_back(to_lower(query.substr(start, end - start)));
  };
  while (at < query.size()) {
    const CodePoint cp = code_point_at(query, at);
    // A negative value is not tested as a space, so such bytes stay part of the word around them.
    if (cp.value >= 0 && is_unicode_space(cp.value)) {
      flush(at);
      start = at + cp.size;
    }
    at += cp.size;
  }
  flush(query.size());
  return words;
}

// Each word must occur somewhere in the name or description, in any order and also inside a longer
// word: "end" finds "send". Without words every entry matches, so an empty query lists the whole
// catalogue.
bool matches(const OrderedJson& entry, const std::vector<std::string>& words) {
  if (words.empty()) return true;
  const std::string haystack = to_lower(string_member_or_empty(entry, "name") + " " + string_member_or_empty(entry, "description"));
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return haystack.find(w) != std::string::npos; });
}

// Checks access again at search time with the current settings, so access withdrawn during the
// turn also hides the catalogue. One refused session or connection refuses the whole search. A
// record without sessions and operations needs only a companion, and the store is not touched.
Result<void> check_search_access(const ConnectorCallServices& services, const connectors::TurnConnectors& record) {
  const bool reads_store = !record.sessions.empty() || !record.operations.empty();
  if (!reads_store) return record.companion_id ? ok() : fail("No companion authorized these connectors.");
  if (services.companions == nullptr) return fail("No companion authorized these connectors.");
  const settings::Settings settings = settings::current_settings(services.shared);
  for (const auto& session : record.sessions)
    RETURN_IF_ERROR(
        connectors::check_companion_mcp_access(record.companion_id, session, *services.companions, settings));
  if (!record.companion_id) return fail("No companion authorized these connectors.");
  std::set<std::string> checked;
  for (const auto& operation : record.operations) {
    const std::string& id = operation.connection->id;
    // The operations of one connection are checked once, through the first of them: forty
    // operations on two connections cost two checks.
    if (!checked.insert(id).second) continue;
    RETURN_IF_ERROR(authorize_connector_call(*services.companions, settings, *record.companion_id, operation));
  }
  return ok();
}

tools::ConnectorAnswer text_answer(std::string text) { return tools::ConnectorAnswer{{std::move(text), std::nullopt}, std::nullopt}; }

}  // namespace

bool has_connector_search_tool(const std::vector<OrderedJson>& definitions) {
  return std::any_of(definitions.begin(), definitions.end(),
                     [](const OrderedJson& d) { return string_member_or_empty(d, "name") == "connector_search"; });
}

// The arguments are validated before the access check, so a malformed search costs no store reads.
Result<std::string> search_connector_catalog(const ConnectorCallServices& services,
                                             const connectors::TurnConnectors& record, const OrderedJson& arguments) {
  if (!arguments.is_object()) return fail("Connector search arguments must be an object.");
  for (const auto& [key, value] : arguments.items())
    if (key != "offset" && key != "query") return fail("Unknown connector search argument.");
  auto query = arguments.find("query");
  if (query == arguments.end() || !query->is_string() || query->get_ref<const std::string&>().size() > kMaxSearchQueryBytes)
    return fail("Enter a search query with at most 500 bytes.");
  std::uint64_t offset = 0;
  if (auto it = arguments.find("offset"); it != arguments.end()) {
    // Non-negative integers may be held as signed or unsigned, and both are accepted; 1.0 is a
    // float and is refused. The sign is tested before the unsigned read below, where a negative
    // number would wrap to a huge one.
    const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
    if (!whole || it->get<std::uint64_t>() > kMaxSearchOffset) return fail("Invalid connector search offset.");
    offset = it->get<std::uint64_t>();
  }
  RETURN_IF_ERROR(check_search_access(services, record));

  const std::vector<std::string> words = lower_words(query->get_ref<const std::string&>());
  OrderedJson page = OrderedJson::array();
  std::uint64_t total = 0;
  std::size_t bytes = 0;
  bool full = false;
  for (const auto& entry : record.catalog) {
    if (!matches(entry, words)) continue;
    // Counts every match, including those before the offset and after the page is full. That is
    // why the loop goes on once `full` is set instead of stopping.
    const std::uint64_t position = total++;
    if (full || position < offset) continue;
    if (page.size() == kSearchPageEntries) {
      full = true;
      continue;
    }
    // Measures the entry as it will be written out. The limit covers the entries alone, not the
    // commas and fields around them.
    const std::size_t size = entry.dump().size();
    if (bytes + size > kSearchPageBytes) {
      // An entry too large for an empty page would never fit. Returning an empty page would give
      // the same offset as the next one, and the companion would ask for it forever, so this is an
      // error.
      if (page.empty())
        return fail("This operation's schema exceeds the connector search response limit. Narrow its imported "
                    "description before use.");
      // Once one entry does not fit, later and smaller ones are not taken either. The page stays a
      // gapless run of matches, which the next offset relies on.
      full = true;
      continue;
    }
    bytes += size;
    page.push_back(entry);
  }
  // With offset 20, 10 entries on the page and 45 matches, the next offset is 30; at 40 with 5
  // entries it reaches 45 and becomes null. An offset past the last match gives an empty page and
  // null.
  const std::uint64_t next = offset + page.size();
  OrderedJson answer = OrderedJson::object();
  answer["tools"] = std::move(page);
  answer["total"] = total;
  answer["nextOffset"] = next < total ? OrderedJson(next) : OrderedJson(nullptr);
  answer["untrusted"] = true;
  return answer.dump();
}

Task<Result<tools::ConnectorAnswer>> run_mcp_connector_call(const ConnectorCallServices& services,
                                                            const connectors::TurnConnectors& record, std::string name,
                                                            OrderedJson arguments,
                                                            std::optional<approvals::TurnScope> scope,
                                                            ipc::EventSink* events) {
  // A web operation wins if an MCP route has the same name.
  auto operation = std::find_if(record.operations.begin(), record.operations.end(),
                                [&](const connectors::OperationTool& o) { return o.tool_name == name; });
  if (operation != record.operations.end()) {
    if (!record.companion_id) co_return fail("No companion authorized this connector.");
    auto sent = co_await send_connector_request(services, *record.companion_id, *operation, std::move(arguments),
                                                std::move(scope), events);
    if (!sent) co_return std::move(sent).error();
    co_return text_answer(std::move(*sent));
  }
  // The route holds an index into the record's sessions, so it is tested against their count
  // before it is used below.
  auto route = record.routes.find(name);
  if (route == record.routes.end() || route->second.session >= record.sessions.size())
    co_return fail("Unknown MCP tool.");
  const connectors::McpSession& session = record.sessions[route->second.session];
  if (connectors::is_app_only_tool(session, route->second.operation))
    co_return fail("Only the connector's interface can use this tool.");
  // The call takes the arguments by move, but shaping the result needs them again, so a copy is
  // made first.
  OrderedJson input = arguments;
  auto result = co_await call_mcp_tool(services, record, route->second, std::move(arguments), scope, events);
  if (!result) co_return std::move(result).error();
  co_return co_await shape_mcp_result(services, record, route->second, std::move(input), std::move(*result));
}

Task<Result<tools::ConnectorAnswer>> handle_connector_tool(const ConnectorCallServices& services,
                                                           const connectors::TurnConnectors& record, std::string name,
                                                           OrderedJson arguments,
                                                           std::optional<approvals::TurnScope> scope,
                                                           ipc::EventSink* events) {
  if (has_connector_search_tool(record.tools)) {
    // The two names have this meaning only while the search tool is among the turn's tools.
    // Otherwise they are looked up like any other tool name.
    if (name == "connector_search") {
      // The access check reads companions.db, the connectors' store and mcp.json.
      auto search = [&services, &record, &arguments] { return search_connector_catalog(services, record, arguments); };
      // The search captures locals by reference; awaiting it here keeps them alive until it is
      // done.
      auto answer = co_await off_io(services, std::move(search));
      if (!answer) co_return std::move(answer).error();
      co_return text_answer(std::move(*answer));
    }
    if (name == "connector_call") {
      if (!arguments.is_object()) co_return fail("Connector call arguments must be an object.");
      for (const auto& [key, value] : arguments.items())
        if (key != "arguments" && key != "tool") co_return fail("Unknown connector call argument.");
      auto tool = arguments.find("tool");
      if (tool == arguments.end() || !tool->is_string())
        co_return fail("Use the exact tool identifier returned by connector_search.");
      const std::string wanted = tool->get<std::string>();
      // The name must equal a catalogue entry of this turn exactly, so nothing outside the turn's
      // catalogue can be reached through `connector_call`.
      const bool admitted = std::any_of(record.catalog.begin(), record.catalog.end(),
                                        [&](const OrderedJson& e) { return string_member_or_empty(e, "name") == wanted; });
      if (!admitted) co_return fail("This operation is not admitted in this turn.");
      auto inner = arguments.find("arguments");
      if (inner == arguments.end() || !inner->is_object())
        co_return fail("Connector operation arguments must be an object.");
      OrderedJson call_arguments = *inner;
      co_return co_await run_mcp_connector_call(services, record, wanted, std::move(call_arguments), std::move(scope),
                                                 events);
    }
  }
  // Reached by every name in a turn without the search tool, and by names other than the two above
  // in a turn with it.
  co_return co_await run_mcp_connector_call(services, record, std::move(name), std::move(arguments), std::move(scope),
                                           events);
}

}  // namespace qv::connector_calls
