#pragma once
// A text-line connection of the channel adapters (IRC, IMAP, SMTP): plain TCP or TLS, or plain
// TCP turned into TLS, the server's certificate checked against the system's trust and the
// server's name. It writes bytes as given and reads one line, or a counted run of bytes, at a
// time, keeping what came after it for the next read.
//
// Thread safety: a stream belongs to the coroutine that opened it; one read and one write
// may be in flight at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/async/task.h"
#include "app/core/result.h"

namespace qv::channels {

class LineStream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Resolving or connecting; a host that is neither a DNS name nor an address literal, refused
  // for TLS before anything is sent; the TLS handshake.
  enum class Stage { reach, server_name, handshake };
  struct ConnectFailure {
    Stage stage = Stage::reach;
    std::string why;         // the system's or the TLS library's text
    bool timed_out = false;  // the deadline passed before the stage ended
  };
  enum class ReadEnd { timed_out, end_of_stream, failed, too_long };
  struct ReadFailure {
    ReadEnd end = ReadEnd::failed;
    std::string why;
  };

  ~LineStream();
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  static Task<std::variant<std::unique_ptr<LineStream>, ConnectFailure>> connect(std::string host, std::uint16_t port,
                                                                               bool tls, Deadline deadline);
  // Writes the bytes as they are; the failure is the system's text.
  Task<Result<void>> write(std::string bytes);
  // The next line without its LF and one CR before it; at the stream's end, the bytes read so
  // far when there are any.
  Task<std::variant<std::string, ReadFailure>> read_line(std::size_t limit, Deadline deadline);
  // Exactly `size` bytes (an IMAP literal); with `keep` false they are read through one small
  // buffer and given back empty.
  Task<std::variant<std::string, ReadFailure>> read_bytes(std::uint64_t size, bool keep, Deadline deadline);
  // Turns a plain stream into TLS with the same checks as `connect` (SMTP STARTTLS). Whatever
  // the server sent before the upgrade and was not read yet is thrown away, so no plain byte
  // passes for one of the encrypted session.
  Task<std::optional<ConnectFailure>> start_tls(std::string host, Deadline deadline);

 private:
  struct Impl;
  static Task<std::optional<ConnectFailure>> handshake(Impl& impl, const std::string& host, bool address);
  explicit LineStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::channels
