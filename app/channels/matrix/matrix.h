#pragma once
// A Matrix account through its homeserver's client-server API (v3): every call carries the
// access token as a bearer token and turns Matrix's error answers into one sentence; the
// sync long poll, the walk of a room's timeline for other people's text messages, the
// cache of which rooms are direct chats, and replies sent in pieces of 8000 characters,
// each with a transaction id of its own that its retry keeps.
//
// A refused token is a 401 or one of the token errcodes; a 403 or M_FORBIDDEN on a room
// call (the account was kicked, the room is closed to it) concerns that room only.
//
// Thread safety: `MatrixDirectRooms` keeps its map behind its own lock, held for one lookup
// or one store; `MatrixTransactions` counts with one atomic and keeps the ids of unsent
// pieces behind its lock. Everything else keeps no state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/channels/common/platform_client.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels::matrix {

inline constexpr std::string_view kMatrixTokenRejected = "Matrix rejected this access token.";
inline constexpr std::size_t kMatrixPieceChars = 8000;
inline constexpr std::chrono::seconds kMatrixRequestLimit{45};
inline constexpr std::int64_t kMatrixDirectRoomSeconds = 60;

// A failed call: its sentence and the homeserver's status (0 when it did not answer).
struct MatrixError : Error {
  int status = 0;
  bool room_refused = false;  // 403 or M_FORBIDDEN: the account may not act in that room
  std::size_t delivered_bytes = 0;  // of a text sent in pieces: the bytes of the pieces that went
  MatrixError() = default;
  MatrixError(std::string message, int status_code, bool refused = false)
      : Error(std::move(message)), status(status_code), room_refused(refused) {}
};

}  // namespace qv::channels::matrix

template <>
struct qv::NoResult<qv::channels::matrix::MatrixError> {
  static qv::channels::matrix::MatrixError error() { return {"The operation produced no result.", 0}; }
};

namespace qv::channels::matrix {

template <class T>
using MatrixResult = Result<T, MatrixError>;

// The transaction ids of sent messages, "quonvelli_{unix ms}_{n}", n counting up from 1. A
// homeserver takes a repeated id for the same token as a retry, so every client of the
// adapter shares its one counter, and a piece whose send failed keeps its id for the retry of
// the rest: when the homeserver stored it but its answer was lost, the retry is not posted
// again.
class MatrixTransactions {
 public:
  std::string next(std::int64_t now_ms);
  // The ids of the pieces of `text`, when a failed send of the room left them for exactly
  // this rest; none otherwise.
  std::vector<std::string> take_unsent(std::string_view room, std::string_view text);
  // A send failed at the first piece of `rest`: its ids wait for a retry of that rest.
  void keep_unsent(std::string_view room, std::string_view rest, std::vector<std::string> ids);

  static constexpr std::size_t kUnsentKept = 64;

 private:
  std::atomic<std::uint64_t> count_{0};
  qv::Mutex mu_;
  // (room, NUL, rest) and the ids of its pieces, newest last.
  std::vector<std::pair<std::string, std::vector<std::string>>> unsent_ GUARDED_BY(mu_);
};

struct MatrixClient {
  std::string homeserver;  // without trailing "/"
  std::string token;
  std::shared_ptr<MatrixTransactions> transactions = std::make_shared<MatrixTransactions>();
  LimitedClient http{std::chrono::duration_cast<std::chrono::milliseconds>(kMatrixRequestLimit), {}};
};

// One call: the answer's JSON on 2xx; "Could not reach {}.", "Matrix rejected this access
// token." or "Matrix {status line}: {error, cut to 160}" otherwise.
Task<MatrixResult<Json>> matrix_request(const MatrixClient& client, std::string method, std::string url,
                                        std::optional<OrderedJson> body = std::nullopt);
// The account's user id.
Task<MatrixResult<std::string>> matrix_whoami(const MatrixClient& client);
// One sync answer, its keys in the order the homeserver wrote them (rooms are answered in
// that order); `since` none for the first.
Task<MatrixResult<OrderedJson>> matrix_sync(const MatrixClient& client, std::optional<std::string> since,
                                            std::int64_t timeout_ms);

struct MatrixMessage {
  std::string event_id;  // "" when the event has none
  std::string sender;
  std::string text;  // trimmed, not blank
};
// Other people's m.text messages of a timeline, in order; the account's own (user ids
// compared without ASCII case) are left out.
std::vector<MatrixMessage> matrix_room_events(const Json& events, std::string_view user_id);
std::vector<MatrixMessage> matrix_room_events(const OrderedJson& events, std::string_view user_id);

// Which rooms are direct chats, each answer good for 60 s of `time`'s wall clock.
class MatrixDirectRooms {
 public:
  explicit MatrixDirectRooms(const TimeSource& time = system_time()) : time_(time) {}
  std::optional<bool> cached(std::string_view room) const;
  // Drops the entries 60 s old or older, then stores the room's.
  void remember(std::string_view room, bool direct);

 private:
  std::int64_t now() const;
  const TimeSource& time_;
  mutable qv::Mutex mu_;
  std::map<std::string, std::pair<bool, std::int64_t>, std::less<>> rooms_ GUARDED_BY(mu_);
};

// The text in pieces of 8000 characters, each PUT as an m.text message; the first failure
// ends the send. Nothing is sent for "".
Task<MatrixResult<void>> matrix_send(const MatrixClient& client, std::string room_id, std::string text,
                                     std::int64_t now_ms);

}  // namespace qv::channels::matrix
