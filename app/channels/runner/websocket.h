#pragma once
// The WebSocket client of the channel runtime: one socket to a ws:// or wss:// address, text
// frames out, whole messages in. Over wss:// the server's certificate is checked against the
// system's trust and the server's name.
//
// Thread safety: a socket belongs to the coroutine that opened it; one read and one write
// may be in flight at a time.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/core/result.h"

namespace qv::channels {

class ChannelSocket {
 public:
  struct Message {
    bool text = true;
    std::string data;
  };
  enum class ReadEnd { none, closed, timed_out, failed };

  ~ChannelSocket();
  ChannelSocket(const ChannelSocket&) = delete;
  ChannelSocket& operator=(const ChannelSocket&) = delete;

  // Opens the socket, within `limit` when one is given. The failure is "Could not open a
  // WebSocket to {url}: {why}", the URL cut before its first "?" or "#".
  // `extra_trust_pem` (tests only) adds an authority beside the system's.
  static Task<Result<std::unique_ptr<ChannelSocket>>> connect(std::string url,
                                                              std::optional<std::chrono::milliseconds> limit = {},
                                                              std::optional<std::string> extra_trust_pem = {});
  // The same with headers on the upgrade request; a declined upgrade puts the server's HTTP
  // status into `declined` (when given) before failing.
  static Task<Result<std::unique_ptr<ChannelSocket>>> connect(std::string url, std::optional<std::chrono::milliseconds> limit,
                                                              std::vector<std::pair<std::string, std::string>> headers,
                                                              std::shared_ptr<int> declined);
  // One text frame, written and flushed.
  Task<Result<void>> send_text(std::string text);
  // One binary frame, written and flushed.
  Task<Result<void>> send_binary(std::string bytes);
  // A ping control frame with an empty payload.
  Task<Result<void>> send_ping();
  // When the last ping or pong of the peer arrived (the epoch before any), while a read runs.
  std::chrono::steady_clock::time_point last_control() const;
  // Raised by each ping or pong of the peer; the waiter lowers it before it waits.
  StopSignal& control_heard();
  // The next message, or why none came: the peer closed, `deadline` passed (steady clock),
  // or the socket failed (the error's text in the failure).
  Task<Result<Message>> read(std::chrono::steady_clock::time_point deadline);
  // `closed` covers a Close frame and a stream that just ended; the two are told apart here.
  ReadEnd last_end() const { return end_; }
  // Whether the read that ended the socket met the peer's Close frame (with a code or none).
  bool close_frame_received() const { return close_received_; }
  // The peer's close frame, once a read ended with it; none when it carried no code.
  struct CloseFrame {
    int code = 0;
    std::string reason;
  };
  const std::optional<CloseFrame>& close_frame() const { return close_frame_; }
  // A close frame, written before this returns; its outcome does not matter.
  Task<void> close();

  struct Impl;  // plain or TLS, in the .cpp

 private:
  explicit ChannelSocket(std::unique_ptr<Impl> impl);
  static Task<Result<std::unique_ptr<ChannelSocket>>> open(std::string url, std::optional<std::chrono::milliseconds> limit,
                                                           std::optional<std::string> extra_trust_pem,
                                                           std::vector<std::pair<std::string, std::string>> headers,
                                                           std::shared_ptr<int> declined);
  std::unique_ptr<Impl> impl_;
  ReadEnd end_ = ReadEnd::none;
  std::optional<CloseFrame> close_frame_;
  bool close_received_ = false;
  int writing_ = 0;  // writes in flight; the socket's strand is its only user
};

}  // namespace qv::channels
