#pragma once
// The loopback end of a browser sign-in: one task per sign-in owns the listener bound on
// 127.0.0.1, answers the browser's redirect to "/oauth/callback" with a small result page,
// exchanges the code for tokens and hands the outcome to `finish_connector_sign_in`. One
// request per connection; up to `kMaxCallbackConnections` connections are read at once, a
// newer one closing the oldest, so a connection that never sends its head delays no other.
// Anything that is not this sign-in's redirect gets the rejected page and the task keeps
// waiting, for at most 300 seconds.
//
// Thread safety: the checks are pure; the task holds the connection's token lock for its
// whole life and shares nothing else.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "app/async/runtime.h"
#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/connectors/connectors.h"
#include "app/connectors/oauth_sessions.h"
#include "app/connectors/oauth_tokens.h"
#include "app/core/clock.h"

namespace qv::connectors::oauth {

inline constexpr std::size_t kMaxCallbackHeadBytes = 16'384;
inline constexpr std::size_t kMaxCallbackCodeBytes = 8'192;
inline constexpr std::chrono::seconds kCallbackLimit{300};
inline constexpr std::chrono::seconds kCallbackHeadLimit{5};
inline constexpr std::chrono::seconds kCallbackWriteLimit{2};
inline constexpr std::size_t kMaxCallbackConnections = 16;

// Text split at Unicode White_Space, empty pieces dropped.
std::vector<std::string> split_white_space(std::string_view text);

// What one browser request is: not this sign-in's redirect, a redirect that carries
// `error`, or one with a code.
struct CallbackRequest {
  enum class Kind { rejected, declined, code };
  Kind kind = Kind::rejected;
  std::string code;
};

struct CallbackExpectation {
  std::string host;    // the listener's address as address:port
  std::string state;
  std::string issuer;  // the settings' issuer; empty: any `iss`
};

// Reads the collected head bytes of one request.
CallbackRequest read_callback_request(std::string_view head, const CallbackExpectation& expected);

// The result page with its state ("done", "declined" or "rejected") filled in.
std::string callback_page(std::string_view state);
// The whole HTTP answer for a request of that kind.
std::string callback_reply(CallbackRequest::Kind kind);

// How the task waits for time to pass; empty: a steady timer. Tests pass their own so that
// the limits end when the test says.
using CallbackSleep = std::function<Task<void>(std::chrono::milliseconds)>;

struct CallbackContext {
  ApiConnection snapshot;
  std::string attempt;
  std::shared_ptr<StopSignal> cancel;
  std::unique_ptr<asio::ip::tcp::acceptor> listener;
  std::string state;
  std::string verifier;
  std::string redirect_uri;
  Stored stored;  // the client in use and its settings
  settings::Credentials store;
  ipc::EventSink* events = nullptr;
  OAuthNetwork network;
  Clock clock;
  CallbackSleep sleep;
  AsyncRuntime* runtime = nullptr;  // the finish's disk work; null: in place
};

// Serves until a redirect settles the sign-in, the 300 seconds pass or the sign-in is
// cancelled, then finishes it and closes the listener.
Task<void> serve_oauth_callback(CallbackContext context);

}  // namespace qv::connectors::oauth
