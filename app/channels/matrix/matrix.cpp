/*
 * Speaks the Matrix client-server API: calls go through matrix_call, which adds the token, parses
 * the answer and sorts failures into unreachable, token refused, room refused and other. On top of
 * it sit the account check, the sync poll and the sending of replies in pieces. Two small shared
 * stores support them: MatrixDirectRooms remembers for a short time whether a room is direct, and
 * MatrixTransactions hands out message ids and keeps those of unsent pieces until matrix_send is
 * called again with the same remaining text.
 */
#include "app/channels/matrix/matrix.h"

#include <fmt/format.h>

#include "app/channels/common/reply_pieces.h"
#include "app/channels/net/http_call.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/http/url.h"

namespace qv::channels::matrix {

namespace {

// Gives "" for a missing path, a missing parent or a value that is not a string, so callers can
// compare the result without checking the shape first.
template <class J>
std::string text_at(const J& value, const typename J::json_pointer& at) {
  if (!value.contains(at) || !value.at(at).is_string()) return "";
  return value.at(at).template get<std::string>();
}

}  // namespace

namespace {

// The call behind `matrix_request` and `matrix_sync`, the answer read as `J`.
template <class J>
Task<MatrixResult<J>> matrix_call(const MatrixClient& client, std::string method, std::string url,
                                  std::optional<OrderedJson> body) {
  http::HttpRequest request{.method = std::move(method), .url = std::move(url)};
  request.headers = {{"Authorization", "Bearer " + client.token}};
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump();
  }
  auto answer = co_await limited_call(client.http, std::move(request));
  if (!answer) co_return MatrixError(http::unreachable(fmt::format("Could not reach {}.", client.homeserver), answer), 0);
  J parsed;
  // Only the ordered parser keeps the keys as the homeserver wrote them, which the sync answer
  // needs.
  if constexpr (std::is_same_v<J, OrderedJson>) parsed = parse_ordered_json_or_discarded(answer->body);
  else parsed = parse_json_or_discarded(answer->body);
  // An unreadable body becomes null. On a 2xx status the caller still gets a success and must
  // check the shape itself; on a failure the error code just stays empty.
  if (parsed.is_discarded()) parsed = J();
  const int status = answer->status;
  if (http_success(status)) co_return parsed;
  // Lowered so that it compares with the lowercase codes below: M_FORBIDDEN becomes m_forbidden.
  const std::string code = ascii_lower(parsed.is_object() && parsed.contains("errcode") && parsed["errcode"].is_string()
                                           ? parsed["errcode"].template get<std::string>()
                                           : std::string());
  // Only the token's own refusals end the account's session; a 403 is the room's answer.
  if (status == 401 || code == "m_unknown_token" || code == "m_missing_token")
    co_return MatrixError(std::string(kMatrixTokenRejected), status);
  // Reached only when the token was not refused: a 403 with M_UNKNOWN_TOKEN has already returned
  // above, while a 403 with any other code marks the room as refused.
  const bool refused = status == 403 || code == "m_forbidden";
  co_return MatrixError(fmt::format("Matrix {}: {}", http_status_line(status, "<unknown status code>"),
                                    answer_message(parsed, "error", 160)),
                        status, refused);
}

}  // namespace

Task<MatrixResult<Json>> matrix_request(const MatrixClient& client, std::string method, std::string url,
                                        std::optional<OrderedJson> body) {
  co_return co_await matrix_call<Json>(client, std::move(method), std::move(url), std::move(body));
}

Task<MatrixResult<std::string>> matrix_whoami(const MatrixClient& client) {
  std::string url = client.homeserver + "/_matrix/client/v3/account/whoami";
  auto answer = co_await matrix_request(client, "GET", std::move(url));
  if (!answer) co_return std::move(answer).error();
  // The call itself succeeded, so the error carries status 200; what failed is the content of the
  // answer.
  if (!answer->is_object() || !answer->contains("user_id") || !(*answer)["user_id"].is_string())
    co_return MatrixError("Matrix did not identify the account behind this access token.", 200);
  co_return (*answer)["user_id"].get<std::string>();
}

Task<MatrixResult<OrderedJson>> matrix_sync(const MatrixClient& client, std::optional<std::string> since,
                                            std::int64_t timeout_ms) {
  std::string url = fmt::format("{}/_matrix/client/v3/sync?timeout={}", client.homeserver, timeout_ms);
  // The cursor is opaque text from the homeserver and may hold characters that would break the
  // query.
  if (since) url += "&since=" + http::percent_encode(*since);
  co_return co_await matrix_call<OrderedJson>(client, "GET", std::move(url), std::nullopt);
}

namespace {

// A template because sync answers keep their key order and other answers do not. An event that
// fails a test is passed over, so one odd event does not cost the rest of the timeline.
template <class J>
std::vector<MatrixMessage> room_events(const J& events, std::string_view user_id) {
  std::vector<MatrixMessage> out;
  if (!events.is_array()) return out;
  const std::string self = ascii_lower(user_id);
  for (const J& event : events) {
    if (!event.is_object() || text_at(event, typename J::json_pointer("/type")) != "m.room.message") continue;
    if (text_at(event, typename J::json_pointer("/content/msgtype")) != "m.text") continue;
    if (!event.contains("sender") || !event["sender"].is_string()) continue;
    const std::string sender = event["sender"].template get<std::string>();
    // Without this test the account would read its own replies as new messages and answer them.
    if (ascii_lower(sender) == self) continue;
    std::string text = trim(text_at(event, typename J::json_pointer("/content/body")));
    if (text.empty()) continue;
    out.push_back({text_at(event, typename J::json_pointer("/event_id")), sender, std::move(text)});
  }
  return out;
}

}  // namespace

std::vector<MatrixMessage> matrix_room_events(const Json& events, std::string_view user_id) {
  return room_events(events, user_id);
}

std::vector<MatrixMessage> matrix_room_events(const OrderedJson& events, std::string_view user_id) {
  return room_events(events, user_id);
}

std::int64_t MatrixDirectRooms::now() const { return static_cast<std::int64_t>(time_.unix_ms() / 1000); }

std::optional<bool> MatrixDirectRooms::cached(std::string_view room) const {
  // The clock is read before locking, so the lock covers just the map.
  const std::int64_t at = now();
  qv::MutexLock lock(mu_);
  auto it = rooms_.find(room);
  if (it == rooms_.end()) return std::nullopt;
  // A stored time in the future counts as age 0.
  const std::int64_t age = std::max<std::int64_t>(0, at - it->second.second);
  // An entry stored at second 100 still counts at 159 (age 59) and no longer at 160 (age 60).
  if (age >= kMatrixDirectRoomSeconds) return std::nullopt;
  return it->second.first;
}

void MatrixDirectRooms::remember(std::string_view room, bool direct) {
  const std::int64_t at = now();
  qv::MutexLock lock(mu_);
  // Clearing old entries on each store keeps the map from growing with rooms that have gone quiet.
  std::erase_if(rooms_, [at](const auto& entry) { return at - entry.second.second >= kMatrixDirectRoomSeconds; });
  rooms_.insert_or_assign(std::string(room), std::pair{direct, at});
}

std::string MatrixTransactions::next(std::int64_t now_ms) {
  // fetch_add returns the old count, so the first id ends in 1: with now_ms 5000 it ends in
  // "5000_1". The count starts over with each new object; the time tells those ids apart.
  const std::uint64_t n = count_.fetch_add(1) + 1;
  return fmt::format("quonvelli_{}_{}", std::max<std::int64_t>(0, now_ms), n);
}

namespace {

// The NUL keeps the two parts distinct: without it, room "ab" with text "c" and room "a" with text
// "bc" would share a key.
std::string unsent_key(std::string_view room, std::string_view rest) {
  std::string key(room);
  key.push_back('\0');
  key.append(rest);
  return key;
}

}  // namespace

std::vector<std::string> MatrixTransactions::take_unsent(std::string_view room, std::string_view text) {
  const std::string key = unsent_key(room, text);
  qv::MutexLock lock(mu_);
  for (auto it = unsent_.begin(); it != unsent_.end(); ++it) {
    if (it->first != key) continue;
    std::vector<std::string> ids = std::move(it->second);
    // The entry is removed as it is handed out, so two sends of the same text cannot both use its
    // ids.
    unsent_.erase(it);
    return ids;
  }
  return {};
}

void MatrixTransactions::keep_unsent(std::string_view room, std::string_view rest, std::vector<std::string> ids) {
  std::string key = unsent_key(room, rest);
  qv::MutexLock lock(mu_);
  // At most one entry exists per key; a repeated failure replaces it and moves it to the newest
  // end.
  std::erase_if(unsent_, [&key](const auto& entry) { return entry.first == key; });
  unsent_.emplace_back(std::move(key), std::move(ids));
  // The 65th entry pushes out the oldest, whose retry then goes out under new ids.
  if (unsent_.size() > kUnsentKept) unsent_.erase(unsent_.begin());
}

Task<MatrixResult<void>> matrix_send(const MatrixClient& client, std::string room_id, std::string text,
                                     std::int64_t now_ms) {
  std::vector<ReplyPiece> pieces = reply_pieces(text, kMatrixPieceChars);
  std::vector<std::string> ids = client.transactions->take_unsent(room_id, text);
  // More ids than pieces means they do not fit this text, so the send starts with new ones.
  if (ids.size() > pieces.size()) ids.clear();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Ids are made one at a time, only for pieces that did not bring one from an earlier attempt.
    if (i == ids.size()) ids.push_back(client.transactions->next(now_ms));
    std::string url = fmt::format("{}/_matrix/client/v3/rooms/{}/send/m.room.message/{}", client.homeserver,
                                  http::percent_encode(room_id), ids[i]);
    OrderedJson body = OrderedJson::object();
    body["msgtype"] = "m.text";
    body["body"] = std::move(pieces[i].text);
    auto sent = co_await matrix_request(client, "PUT", std::move(url), std::move(body));
    if (!sent) {
      // The piece may have been stored with its answer lost: its retry goes under the same id.
      ids.erase(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(i));
      client.transactions->keep_unsent(room_id, std::string_view(text).substr(pieces[i].at), std::move(ids));
      MatrixError failed = std::move(sent).error();
      failed.delivered_bytes = pieces[i].at;
      co_return failed;
    }
  }
  co_return MatrixResult<void>();
}

}  // namespace qv::channels::matrix
