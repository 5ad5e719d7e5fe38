#pragma once
// One web-API operation of a saved connection turned into one HTTP request (method, URL with
// its query, headers, body) from the companion's arguments; nothing is sent here. Only
// arguments the operation's schema declares are taken, a path value cannot climb out of its
// segment, the finished URL keeps the origin of the connection's checked address, and the
// headers that carry routing, framing or the credential cannot be set by a companion.
//
// Thread safety: pure functions.

#include <map>
#include <string>
#include <string_view>

#include "app/connectors/connector_schema.h"
#include "app/connectors/connectors.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"
#include "app/settings/settings.h"

namespace qv::connector_calls {

// Every byte of the text other than ASCII letters, digits and "-._~" as "%XX" (upper case).
std::string percent_encode_unreserved(std::string_view text);

// The request, without the credential; or the sentence for the companion.
Result<http::HttpRequest> build_operation_request(const connectors::ApiOperation& operation,
                                                  const connectors::ApiConnection& connection,
                                                  const OrderedJson& arguments);

struct ApprovalNeed {
  settings::Settings settings;  // the copy the approval step decides with
  bool ask = false;             // the person must be asked
};
// Asked when the operation's policy is "ask" or it always needs explicit approval; otherwise
// the copy's approval policy is "always" for this one call.
ApprovalNeed approval_needed(const std::map<std::string, std::string>& policies,
                             const connectors::ApiOperation& operation, settings::Settings settings);

}  // namespace qv::connector_calls
