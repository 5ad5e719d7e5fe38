#pragma once
// A real WebSocket client of the shell's IPC, for tests that drive commands end to end the
// way a page does. It runs its own I/O thread; every call blocks with a timeout.
//
//   auto client = WsClient::connect(port, token);          // token of a window, from shell.json
//   Json answer = client->call("about_info");              // {"id":1,"ok":{...}} or {"id":1,"error":"..."}
//   std::optional<Json> event = client->next_event();      // {"event":"...","payload":...}

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::test {

inline constexpr std::chrono::milliseconds kWsTimeout{5000};

class WsClient {
 public:
  // Connects to ws://127.0.0.1:<port>/ipc with `Authorization: Bearer <token>` (no header
  // when the token is empty) and an `Origin` header when one is given. A refused upgrade
  // fails with a sentence that holds the HTTP status ("... refused with HTTP 401.").
  static Result<std::unique_ptr<WsClient>> connect(std::uint16_t port, std::string_view token,
                                                   std::optional<std::string> origin = std::nullopt);
  // The HTTP status of the upgrade answer: 101 when accepted, else the refusal's status.
  static int handshake_status(std::uint16_t port, std::string_view token,
                              std::optional<std::string> origin = std::nullopt);
  ~WsClient();

  // Sends {"id":<next>,"cmd":cmd,"args":args} and returns the answer with that id. Events
  // and other answers that arrive meanwhile stay queued. A timeout gives a null Json.
  Json call(std::string_view cmd, const Json& args = Json::object(), std::chrono::milliseconds timeout = kWsTimeout);
  // A raw-body command: binary frame of header length, JSON header, body.
  Json call_raw(std::string_view cmd, const std::map<std::string, std::string>& headers, std::string_view body,
                std::chrono::milliseconds timeout = kWsTimeout);

  // Sends a request without waiting; returns its id.
  long long send(std::string_view cmd, const Json& args = Json::object());
  // The answer with `id`, taken from the queue or waited for.
  Json answer(long long id, std::chrono::milliseconds timeout = kWsTimeout);

  // Frames sent as given, for malformed-input tests.
  void send_text(std::string text);
  void send_binary(std::string bytes);

  // The next message not yet taken (answer or event), in arrival order.
  std::optional<Json> next_message(std::chrono::milliseconds timeout = kWsTimeout);
  // The next event not yet taken; answers stay queued.
  std::optional<Json> next_event(std::chrono::milliseconds timeout = kWsTimeout);
  // The payload of the next event named `name`, skipping up to 400 others; nothing when no
  // event comes within `each`.
  std::optional<Json> next_event_named(std::string_view name, std::chrono::milliseconds each = std::chrono::seconds(30));

  // The same as `call` and `next_event`, with every object's members in the order they came
  // on the wire.
  OrderedJson call_ordered(std::string_view cmd, const Json& args = Json::object(),
                           std::chrono::milliseconds timeout = kWsTimeout);
  std::optional<OrderedJson> next_event_ordered(std::chrono::milliseconds timeout = kWsTimeout);
  // `call_ordered` with the arguments sent in their own key order.
  OrderedJson call_ordered_args(std::string_view cmd, const OrderedJson& args,
                                std::chrono::milliseconds timeout = kWsTimeout);

  // True once the server has closed the connection.
  bool closed() const;
  void close();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test
