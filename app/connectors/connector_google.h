#pragma once
// A connection's operations by its kind, the address rule of every endpoint, the built-in
// Microsoft Graph and Google service catalogues with the selections documents make from
// them, Google bundles, and the tool names operations are offered under.
//
// Thread safety: pure functions; the catalogues are constant data.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/connectors/connector_schema.h"
#include "app/core/result.h"
#include "app/http/url.h"

namespace qv::connectors {

struct ApiConnection;

inline constexpr std::size_t kDocumentLimit = 20 * 1024 * 1024;
inline constexpr std::size_t kGraphDocumentLimit = 100 * 1024 * 1024;
// Google bundle addresses must lie in this domain.
inline constexpr std::string_view kGoogleApiDomain = "googleapis.com";

struct GoogleService {
  std::string id;
  std::string audience;  // "user", "delegation" or "admin"
};

// The operations of a connection by its `kind` and `document`; "Choose an implemented API
// protocol." for a kind with no reader.
Result<std::vector<ApiOperation>> read_api_operations(const ApiConnection& connection);

// An https address, or http on 127.0.0.1, localhost or [::1] when no credential is sent; never
// a user, password, query or fragment.
Result<http::Url> check_endpoint_url(std::string_view address, bool credentials_present);

// The largest document a save accepts: 100 MiB with a valid Graph workload selection, else
// 20 MiB.
Result<std::size_t> check_workload_selection(const OrderedJson& document);
// The ids of "x-quonvelli-google-services", in the document's order.
Result<std::vector<std::string>> read_google_services(const OrderedJson& document);
// The catalogue entries of `ids`, in catalogue order.
Result<std::vector<GoogleService>> select_google_services(const std::vector<std::string>& ids);
// The operations of one Discovery document; "The Discovery document exposes no methods." for
// none.
Result<std::vector<ApiOperation>> discovery_document_operations(const OrderedJson& document);

// "connector_{connection id}_{first 6 bytes of SHA-256 of the operation id, in hex}".
std::string operation_tool_name(std::string_view connection_id, std::string_view operation_id);
// The names of one listing, in order; two operations of one id fail with "The API
// description has duplicate operation names.".
Result<std::vector<std::string>> operation_tool_names(std::string_view connection_id,
                                                      const std::vector<ApiOperation>& operations);

}  // namespace qv::connectors
