#pragma once
// A companion's call of an admitted web-API operation: the call is authorised again (the
// companion still holds the connection, the saved record is unchanged, no tool rule denies
// it), built into a request, approved where the operation's policy asks for it, authorised
// once more, signed with the connection's credential only then, sent without following
// redirects within 40 seconds, and answered as compact, redacted JSON marked untrusted.
// The built-in 1Password adapter takes its own road: no HTTP request, a listing by the
// 1Password command-line program, with the permission snapshot and the credential
// generation compared across the approval and the listing.
//
// Thread safety: nothing is kept between calls; every check opens the stores and reads the
// settings anew, so a change saved while an approval waits is seen by the second
// authorisation. Any number of calls may run at once.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "app/approvals/gate.h"
#include "app/approvals/log.h"
#include "app/approvals/ports.h"
#include "app/async/runtime.h"
#include "app/async/task.h"
#include "app/connectors/connector_listing.h"
#include "app/connectors/oauth_tokens.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"
#include "app/settings/credentials.h"
#include "app/settings/settings.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::companions {
class CompanionsStore;
}
namespace qv::ipc {
class EventSink;
}

namespace qv::connector_calls {

inline constexpr std::size_t kConnectorAnswerBytes = 49'152;
inline constexpr std::chrono::milliseconds kConnectorRequestLimit{40'000};

struct ConnectorCallServices {
  const companions::CompanionsStore* companions = nullptr;
  const settings::Shared* shared = nullptr;  // the live settings; null: settings.json read each time
  settings::Credentials credentials;
  AsyncRuntime* runtime = nullptr;               // 1Password reads and listings
  const approvals::ApprovalAsker* gate = nullptr;  // the program's gate; null: every approval is refused
  http::HttpClientOptions client;                 // proxy unset: the system proxy
  connectors::oauth::OAuthNetwork oauth_network;  // token endpoints of OAuth connections
  Clock clock;
  std::chrono::milliseconds request_limit = kConnectorRequestLimit;
  std::chrono::milliseconds onepassword_limit{25'000};
};

// Store, settings and credential reads go to the blocking pool, never an I/O thread (with no
// runtime they run in the task).
template <class F>
Task<std::invoke_result_t<F&>> off_io(AsyncRuntime* runtime, F work) {
  if (runtime == nullptr) co_return work();
  co_return co_await runtime->run_blocking(std::move(work));
}
template <class F>
Task<std::invoke_result_t<F&>> off_io(const ConnectorCallServices& services, F work) {
  return off_io(services.runtime, std::move(work));
}

// Nothing when the companion may still run the operation; else the sentence for it.
// `settings` are the program's settings as read for this check.
Result<void> authorize_connector_call(const companions::CompanionsStore& store, const settings::Settings& settings,
                                      std::string_view companion_id, const connectors::OperationTool& operation);

// The tool's output text (a success or an error answer of the API), or the refusal or
// failure sentence. A card the call asks for goes to `events`, the calling turn's (null: none).
Task<Result<std::string>> send_connector_request(const ConnectorCallServices& services, std::string companion_id,
                                                 connectors::OperationTool operation, OrderedJson arguments,
                                                 std::optional<approvals::TurnScope> scope, ipc::EventSink* events);

// Every form of the credential the answer may carry: as is, percent-encoded, standard
// Base64, for "basic" the password as is and percent-encoded, and JSON-string-escaped, in
// the order they are replaced.
std::vector<std::string> credential_forms(std::string_view credential, bool basic);

// What is read of the body: the answer limit, plus the longest form so that a credential
// across the limit is still whole when it is redacted.
std::size_t answer_read_limit(const std::vector<std::string>& forms);

// The answer object as compact JSON, from the status and the body bytes read (`more`: the
// body went on past them). The bytes are redacted first and only then cut to the answer
// limit, so no part of a credential across the cut is kept.
std::string connector_answer_text(int status, std::string_view body, bool more,
                                  const std::vector<std::string>& forms, bool graphql);

}  // namespace qv::connector_calls
