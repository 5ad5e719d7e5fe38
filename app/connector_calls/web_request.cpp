/*
 * Runs one web-API operation from the permission check to the redacted answer text.
 * `send_connector_request` picks the ordinary HTTP road or the 1Password road by a marker in the
 * connection's document. Both roads check, ask, check again and read the credential after that, so
 * moving a step could let a change made during the wait go unseen. On the ordinary road the
 * credential's forms go to `send_signed`, which sizes its read by them, and on to
 * `connector_answer_text`, which takes them out. Refusals and failures come back as failed results
 * whose sentence says what happened.
 */
#include "app/connector_calls/web_request.h"

#include <algorithm>
#include <memory>
#include <type_traits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/approvals/action.h"
#include "app/approvals/external.h"
#include "app/approvals/redaction.h"
#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/connector_calls/operation_request.h"
#include "app/connectors/mcp_settings.h"
#include "app/connectors/onepassword.h"
#include "app/connectors/tool_permissions.h"
#include "app/core/base64.h"
#include "app/core/secret_views.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/http/url.h"
#include "app/mcp/config.h"
#include "app/settings/secrets.h"
#include "app/settings/settings.h"

namespace qv::connector_calls {
namespace {

using connectors::ApiConnection;
using connectors::OperationTool;

constexpr std::string_view kErrorAnswer = "The API returned an error or redirect; redirects were not followed.";

// Both must hold: the companion's tool switch and the entry in its list. Entries carry a prefix,
// so a connection with id "x1" is looked up as "api:x1".
bool admits(const companions::Companion& companion, const std::string& entry) {
  const auto& ids = companion.connector_ids;
  return companion.mcp_tools && std::find(ids.begin(), ids.end(), entry) != ids.end();
}

// The authorisation, and the settings it read for the approval that follows.
struct Authorized {
  Result<void> allowed;
  // Moved into the approval after the first check, so it must not be read after that; the later
  // checks take `allowed` alone.
  settings::Settings settings;
};

// The work holds pointers to the caller's objects, not copies. They must outlive the wait, which
// holds for the senders because they await this call at once.
Task<Authorized> authorize_off_io(const ConnectorCallServices& services, const std::string& companion_id,
                                  const OperationTool& tool) {
  const ConnectorCallServices* s = &services;
  const std::string* companion = &companion_id;
  const OperationTool* t = &tool;
  auto work = [s, companion, t] {
    // The settings are read inside the pool work and used for the check and for the approval, so
    // both judge by the same values.
    Authorized out{ok(), settings::current_settings(s->shared)};
    out.allowed = authorize_connector_call(*s->companions, out.settings, *companion, *t);
    return out;
  };
  co_return co_await off_io(services, std::move(work));
}

// An empty optional means that no credential was read; the callers turn it into a request to
// configure or reconnect.
Task<std::optional<std::string>> credential_off_io(const ConnectorCallServices& services, const std::string& id) {
  const settings::Credentials* store = &services.credentials;
  const std::string* key = &id;
  auto work = [store, key] { return connectors::read_connector_credential(*store, *key); };
  co_return co_await off_io(services, std::move(work));
}

// The text as it stands between the quotes of a JSON string: a"b gives a\"b. Invalid UTF-8 is
// replaced, where the default dump would throw, and the outer quotes are cut off. An empty text
// gives an empty result.
std::string json_string_body(std::string_view text) {
  const std::string quoted = OrderedJson(std::string(text)).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// An empty optional is returned for "none" alone; any other kind gives a value or an error.
// `attach_credential` relies on this when it dereferences the value.
Task<Result<std::optional<std::string>>> connection_credential(const ConnectorCallServices& services,
                                                                const ApiConnection& connection) {
  using Found = std::optional<std::string>;
  if (connection.auth == "none") co_return Found();
  if (connection.auth == "oauth") {
    connectors::oauth::TokenServices tokens{services.credentials, services.clock, services.oauth_network};
    auto token = co_await connectors::oauth::connector_oauth_token(connection, std::move(tokens));
    if (!token) co_return std::move(token).error();
    co_return Found(std::move(*token));
  }
  auto saved = co_await credential_off_io(services, connection.id);
  if (!saved) co_return fail("This connector needs a credential. Configure it in Settings.");
  // A saved value can be a 1Password reference in place of the secret. It is then resolved at the
  // time of the call, and the secret read is what gets sent.
  if (!settings::is_op_reference(*saved)) co_return Found(std::move(*saved));
  if (services.runtime == nullptr) co_return fail("Could not run the 1Password CLI: no runtime");
  std::string reference = std::move(*saved);
  auto read = co_await settings::op_read(*services.runtime, std::move(reference));
  if (!read) co_return std::move(read).error();
  co_return Found(std::move(*read));
}

// Changes the request in place. For any kind but "none" the credential must hold a value, since it
// is dereferenced unchecked.
Result<void> attach_credential(http::HttpRequest& request, const ApiConnection& connection,
                               const std::optional<std::string>& credential) {
  const std::string& auth = connection.auth;
  if (auth == "none") return ok();
  const std::string& value = *credential;
  if (auth == "oauth" || auth == "bearer") {
    request.headers.push_back({"Authorization", "Bearer " + value});
  } else if (auth == "basic") {
    // The saved value is the whole pair and is encoded as one: ann:pw is sent as "Basic YW5uOnB3".
    // Without a colon it is no such pair, so the call ends before anything is sent.
    if (value.find(':') == std::string::npos) return fail("For Basic authentication, enter username:password.");
    request.headers.push_back({"Authorization", "Basic " + base64_encode(value)});
  } else if (auth == "header") {
    request.headers.push_back({connection.auth_name, value});
  } else if (auth == "query") {
    const std::string pair = http::form_encode({{connection.auth_name, value}});
    std::string& url = request.url;
    // The fragment is taken off first, because a server does not receive what follows "#" and a
    // "?" inside it would be mistaken for the start of the query.
    const std::size_t hash = url.find('#');
    const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
    if (hash != std::string::npos) url.resize(hash);
    const std::size_t mark = url.find('?');
    // For the pair k=s, "/v" becomes "/v?k=s", "/v?" becomes "/v?k=s" with no separator, and
    // "/v?a=1#top" becomes "/v?a=1&k=s#top".
    url += mark == std::string::npos ? "?" : (mark + 1 < url.size() ? "&" : "");
    url += pair + fragment;
  } else {
    // An unknown kind ends the call, so the request does not go out unsigned.
    return fail("Unsupported connector authentication.");
  }
  return ok();
}

// What the two callbacks gather while the response arrives.
struct Reading {
  int status = 0;
  // Tells a failure while reading the body from one before any response, which get different
  // sentences.
  bool head = false;
  std::string body;
  // Set when the body goes past the cap. It also marks the stop as deliberate, so that a failed
  // send is still answered.
  bool more = false;
};

Task<Result<std::string>> send_signed(const ConnectorCallServices& services, http::HttpRequest request,
                                      std::vector<std::string> forms, bool graphql) {
  auto executor = co_await asio::this_coro::executor;
  http::HttpClient client(executor, services.client);
  // Shared, because the callbacks leave with the moved request while this coroutine reads the same
  // object afterwards.
  auto reading = std::make_shared<Reading>();
  const std::size_t cap = answer_read_limit(forms);
  // A redirect is not handed the signed request; its 3xx status goes on to the answer, which
  // treats it as an error.
  request.follow_redirects = false;
  request.total_timeout = services.request_limit;
  request.on_head = [reading](const http::HttpResponseHead& head) {
    reading->status = head.status;
    reading->head = true;
    return true;
  };
  request.on_body = [reading, cap](std::string_view piece) {
    // The `min` keeps the subtraction from wrapping below zero. With a cap of 10 and 7 bytes held,
    // a piece of 5 adds 3, sets `more` and stops the transfer. A piece that fits exactly lets it
    // go on, so `more` means that further bytes really came.
    const std::size_t room = cap - std::min(cap, reading->body.size());
    reading->body.append(piece.substr(0, room));
    if (piece.size() <= room) return true;
    reading->more = true;
    return false;
  };
  http::HttpResult sent = co_await client.send(std::move(request));
  // A send that failed after `more` was set is no failure here, as enough was read. For real
  // failures the client's own error is dropped in favour of a fixed sentence.
  if (!sent && !reading->more) {
    if (reading->head) co_return fail("Could not read the connector response.");
    co_return fail("The connector request failed. Its credential was not included in diagnostics.");
  }
  co_return connector_answer_text(reading->status, reading->body, reading->more, forms, graphql);
}

Task<Result<std::string>> send_ordinary(const ConnectorCallServices& services, const std::string& companion_id,
                                        const OperationTool& tool, const OrderedJson& arguments,
                                        std::optional<approvals::TurnScope> scope, ipc::EventSink* events) {
  const ApiConnection& connection = *tool.connection;
  Authorized first = co_await authorize_off_io(services, companion_id, tool);
  if (!first.allowed) co_return std::move(first.allowed).error();
  // Built before the approval, so arguments that make no valid request are refused without asking
  // the user. It carries no credential yet.
  auto request = build_operation_request(tool.operation, connection, arguments);
  if (!request) co_return std::move(request).error();
  // The settings pass from the first check through `approval_needed` to the gate; `need.ask` says
  // whether the question is put.
  ApprovalNeed need = approval_needed(connection.policies, tool.operation, std::move(first.settings));
  // Without a gate the call is refused even where `need.ask` is false.
  if (services.gate == nullptr) co_return fail("The connector operation was denied. No request was sent.");
  OrderedJson input = arguments;
  approvals::GateOutcome outcome =
      co_await approvals::approve_external_call(*services.gate, connection.name, tool.operation.id, std::move(input),
                                                std::move(need.settings), events, std::move(scope), need.ask);
  if (!outcome.proceed) co_return fail("The connector operation was denied. No request was sent.");
  if (auto r = (co_await authorize_off_io(services, companion_id, tool)).allowed; !r) co_return std::move(r).error();

  // Read after the approval and the second check, so a denied call ends before the credential is
  // fetched.
  auto credential = co_await connection_credential(services, connection);
  if (!credential) co_return std::move(credential).error();
  if (auto r = attach_credential(*request, connection, *credential); !r) co_return std::move(r).error();
  std::vector<std::string> forms;
  // The forms come from the value that was sent, so for a 1Password reference they hold the secret
  // and not the reference. With no credential or an empty one the list stays empty.
  if (*credential && !(*credential)->empty()) forms = credential_forms(**credential, connection.auth == "basic");
  const bool graphql = tool.operation.graphql.has_value();
  auto answer = co_await send_signed(services, std::move(*request), std::move(forms), graphql);
  co_return answer;
}

// A number that is compared across a wait; a different one is taken to mean that the connection
// was saved in between.
Result<std::uint64_t> generation_of(const ApiConnection& connection) {
  return connectors::connection_save_guard(connection.id);
}

// The question goes to the gate without `approval_needed`, so the operation's policy does not
// decide here whether to ask. It can still deny the call in the authorisation.
Task<Result<std::string>> send_onepassword(const ConnectorCallServices& services, const std::string& companion_id,
                                           const OperationTool& tool, const OrderedJson& arguments,
                                           std::optional<approvals::TurnScope> scope, ipc::EventSink* events) {
  const ApiConnection& connection = *tool.connection;
  const companions::CompanionsStore& store = *services.companions;
  if (auto r = approvals::check_onepassword_adapter(connection); !r) co_return std::move(r).error();
  Authorized first = co_await authorize_off_io(services, companion_id, tool);
  if (!first.allowed) co_return std::move(first.allowed).error();
  // Kept as a named lambda and run before and after the approval, so both snapshots are read in
  // the same way and can be compared.
  auto read_permissions = [store = &store, shared = services.shared, id = &connection.id, companion = &companion_id] {
    return approvals::load_connector_permissions(*store, settings::current_settings(shared), *id, *companion);
  };
  auto before = co_await off_io(services, read_permissions);
  if (!before) co_return std::move(before).error();
  // Taken before the question is put, so a save made while the user decides shows as a different
  // number.
  auto generation = generation_of(connection);
  if (!generation) co_return std::move(generation).error();

  if (services.gate == nullptr) co_return fail("The 1Password request was denied.");
  approvals::ApprovalAction action = approvals::describe_tool_call("1Password", arguments);
  // Replaces the card's detail with a line naming the operation, passed through the redaction of
  // secrets first.
  action.detail = approvals::redact_command_secrets(fmt::format("Read 1Password vault metadata · {}", tool.operation.id));
  OrderedJson input = arguments;
  approvals::GateOutcome outcome = co_await services.gate->ask_with(std::move(action), std::move(input),
                                                                    std::move(first.settings), events, std::move(scope));
  if (!outcome.proceed) co_return fail("The 1Password request was denied.");

  if (auto r = approvals::check_onepassword_adapter(connection); !r) co_return std::move(r).error();
  if (auto r = (co_await authorize_off_io(services, companion_id, tool)).allowed; !r) co_return std::move(r).error();
  // Authorisation alone would accept a permission change that still allows the call; comparing the
  // two snapshots covers that case.
  auto after = co_await off_io(services, read_permissions);
  if (!after) co_return std::move(after).error();
  if (auto r = approvals::check_permissions_unchanged(*before, *after); !r) co_return std::move(r).error();
  auto now = generation_of(connection);
  // A number that cannot be read counts as changed.
  if (!now || *now != *generation) co_return fail("1Password credentials changed during approval. Start a new turn.");

  auto vault = connectors::check_onepassword_arguments(tool.operation.id, arguments);
  if (!vault) co_return std::move(vault).error();
  auto token = co_await credential_off_io(services, connection.id);
  if (!token) co_return fail("Reconnect 1Password in Apps.");
  // `off_io` can do without a runtime, so the steps above may have succeeded; the listing runs a
  // program and cannot.
  if (services.runtime == nullptr) co_return fail("Could not read 1Password metadata.");
  std::optional<std::string> vault_id = std::move(*vault);
  auto listing =
      co_await connectors::run_onepassword_listing(*services.runtime, std::move(*token), std::move(vault_id),
                                                   services.onepassword_limit);
  if (!listing) co_return std::move(listing).error();
  // The listing takes time as well, so access and generation are checked once more before the
  // result is handed over. If either check fails, the finished listing is dropped.
  if (auto r = (co_await authorize_off_io(services, companion_id, tool)).allowed; !r) co_return std::move(r).error();
  auto last = generation_of(connection);
  if (!last || *last != *generation)
    co_return fail("1Password credentials changed during this request. Start a new turn.");
  co_return listing->dump();
}

// The marker must be the boolean true. A missing marker, the string "true" or the number 1 sends
// the connection down the ordinary road.
bool is_onepassword_adapter(const ApiConnection& connection) {
  if (!connection.document.is_object()) return false;
  auto marker = connection.document.find("x-quonvelli-1password");
  return marker != connection.document.end() && marker->is_boolean() && marker->get<bool>();
}

}  // namespace

Result<void> authorize_connector_call(const companions::CompanionsStore& store, const settings::Settings& settings,
                                      std::string_view companion_id, const OperationTool& operation) {
  auto companion = companions::load_companion(store, companion_id, companions::companion_settings(settings));
  if (!companion) return std::move(companion).error();
  // The connection as the turn carries it, which may be older than the saved one. The pointer must
  // not be null; `send_connector_request` checks that first.
  const ApiConnection& carried = *operation.connection;
  if (!admits(*companion, "api:" + carried.id))
    return fail("This companion no longer has access to this connector. No request was sent.");
  auto saved = connectors::find_connector(carried.id);
  if (!saved) return std::move(saved).error();
  // Comparing the JSON text covers each field that `api_connection_json` writes, so a change to
  // one of them ends the call until a new turn takes up the new record.
  if (!saved->enabled ||
      dump_json(connectors::api_connection_json(*saved)) != dump_json(connectors::api_connection_json(carried)))
    return fail("This connection changed or was disabled. Start a new turn. No request was sent.");
  auto snapshot = connectors::companion_tool_permissions(companion_id, *saved);
  if (!snapshot) return std::move(snapshot).error();
  const std::string policy = connectors::operation_policy(saved->policies, operation.operation);
  const bool explicit_approval = connectors::requires_explicit_approval(operation.operation);
  // A result other than "deny" passes; whether the user must be asked is settled later by the
  // sender.
  if (connectors::permission_for_operation(*snapshot, operation.operation.id, policy, explicit_approval) == "deny")
    return fail("This tool is blocked for this companion. No request was sent.");
  return ok();
}

// The coroutine owns the id, operation and arguments, which the senders take by reference, so it
// must await them before it returns. `services` stays the caller's and must live as long.
Task<Result<std::string>> send_connector_request(const ConnectorCallServices& services, std::string companion_id,
                                                 OperationTool operation, OrderedJson arguments,
                                                 std::optional<approvals::TurnScope> scope, ipc::EventSink* events) {
  if (services.companions == nullptr || !operation.connection) co_return fail("No companion authorized this connector.");
  if (is_onepassword_adapter(*operation.connection)) {
    auto answer = co_await send_onepassword(services, companion_id, operation, arguments, std::move(scope), events);
    co_return answer;
  }
  auto answer = co_await send_ordinary(services, companion_id, operation, arguments, std::move(scope), events);
  co_return answer;
}

std::vector<std::string> credential_forms(std::string_view credential, bool basic) {
  std::vector<std::string> forms;
  if (credential.empty()) return forms;
  forms.emplace_back(credential);
  forms.push_back(percent_encode_unreserved(credential));
  forms.push_back(base64_encode(credential));
  // Split at the first colon, so ann:a:b gives the password a:b. With nothing after the colon no
  // password is added, since an empty form would match everywhere.
  if (basic)
    if (auto colon = credential.find(':'); colon != std::string_view::npos && colon + 1 < credential.size()) {
      const std::string_view password = credential.substr(colon + 1);
      forms.emplace_back(password);
      forms.push_back(percent_encode_unreserved(password));
    }
  // A credential without special characters gives the same text here as in the first form; such
  // duplicates are kept.
  forms.push_back(json_string_body(credential));
  return forms;
}

// If the longest writing is 100 bytes, 49,152 + 100 = 49,252 bytes are read at most.
std::size_t answer_read_limit(const std::vector<std::string>& forms) {
  return kConnectorAnswerBytes + longest_secret_writing(forms);
}

std::string connector_answer_text(int status, std::string_view body, bool more, const std::vector<std::string>& forms,
                                  bool graphql) {
  // The read may have stopped inside a character, and dumping invalid UTF-8 as JSON would throw,
  // so bad bytes are replaced first.
  const std::string read = lossy_utf8(body);
  // The credential is looked for in all that was read, past the cut by its longest writing,
  // so one the cut crosses goes whole: as written and as a reader decodes it (escapes,
  // references, percent-encoding of any case, hex, base64 at any offset).
  const std::size_t kept = cut_bytes(read, kConnectorAnswerBytes).size();
  std::string text = redact_decoded_secrets(read, forms, kept);
  // The text can be too long even when the whole body was read: 49,200 bytes fit a read limit of
  // 49,252 but not the answer limit, so `more` is false and this is still true.
  const bool cut = more || kept < read.size();
  // A "[redacted]" that began before the cut is cut with it.
  if (text.size() > kConnectorAnswerBytes) text = std::string(cut_bytes(text, kConnectorAnswerBytes));
  // Parsed after the cut, so a JSON body that lost its end fails to parse and goes out as a plain
  // string, as does a body that was never JSON.
  OrderedJson data = parse_ordered_json_or_discarded(text);
  if (data.is_discarded()) data = text;

  // 300 and above is an error, which takes in the redirects that were not followed.
  bool error = status > 299;
  // GraphQL can report a failure under status 200, so a non-empty "errors" array makes the answer
  // an error. An empty array does not.
  if (graphql && data.is_object())
    if (auto errors = data.find("errors"); errors != data.end() && errors->is_array() && !errors->empty()) error = true;

  OrderedJson answer = OrderedJson::object();
  if (!error) {
    answer["status"] = status;
    answer["data"] = std::move(data);
    answer["untrusted"] = true;
    answer["truncated"] = cut;
    return answer.dump();
  }
  // An error body is kept short. One that the clip leaves unchanged keeps its JSON structure; a
  // clipped one goes out as a string, as a cut piece of JSON would not parse. On this branch
  // "truncated" tells of the clip.
  const std::string clipped = mcp::clip_text_500(text);
  const bool clipped_away = clipped != text;
  answer["error"] = kErrorAnswer;
  answer["status"] = status;
  if (clipped_away)
    answer["data"] = clipped;
  else
    answer["data"] = std::move(data);
  answer["untrusted"] = true;
  answer["truncated"] = clipped_away;
  return answer.dump();
}

}  // namespace qv::connector_calls
