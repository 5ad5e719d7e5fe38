#pragma once
// The built-in service catalogues as JSON text: the Microsoft Graph workloads (27 entries:
// id, name, summary, audience, scopes, exactPaths, pathPrefixes, tagPrefixes) and the
// Google services (22 entries: id, name, summary, descriptionUrl, scopes, audience,
// setupHint). Constant data, packed from graph_workloads.json and google_services.json.

#include <string_view>

namespace qv::connectors {

std::string_view graph_workload_catalogue();
std::string_view google_service_catalogue();

}  // namespace qv::connectors
