#pragma once
// Real IRC servers for the IRC channel's tests, each a child process on 127.0.0.1 with a
// configuration of its own in a temp folder: ngircd (server password, its PING timing), and
// InspIRCd linked with Atheme's services (NickServ accounts, the account-tag capability), and
// InspIRCd taking IRC over WebSocket for the Twitch chat run. `IrcUser` is a person's plain
// client on such a server.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::test {

struct NgircdRules {
  std::optional<std::string> password;
  int ping_timeout = 120;  // seconds of silence before the server PINGs a client
  int pong_timeout = 20;   // seconds it then waits for the PONG
  std::optional<TestCertificate> tls;          // a TLS port with this certificate
  std::optional<std::string> operator_password;  // an IRC operator "boss" may ban with KLINE
};

class Ngircd {
 public:
  explicit Ngircd(NgircdRules rules = {});
  ~Ngircd();
  Ngircd(const Ngircd&) = delete;
  Ngircd& operator=(const Ngircd&) = delete;
  int port() const { return port_; }  // 0: it did not start (see `log`)
  int tls_port() const { return tls_port_; }
  std::string log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int tls_port_ = 0;
};

// InspIRCd with Atheme linked to it as services.
class InspircdWithServices {
 public:
  InspircdWithServices();
  ~InspircdWithServices();
  InspircdWithServices(const InspircdWithServices&) = delete;
  InspircdWithServices& operator=(const InspircdWithServices&) = delete;
  int port() const { return port_; }  // 0: it did not start (see `log`)
  bool services_linked() const { return linked_; }
  std::string log() const;

 private:
  TempDir dir_;
  pid_t ircd_ = -1;
  pid_t services_ = -1;
  int port_ = 0;
  bool linked_ = false;
};

// InspIRCd with a plain client port and a WebSocket one; it PINGs a quiet client every
// `ping_seconds` and drops it when the PONG has not come by the next one. An operator "boss"
// with the password "boss-pass" may KILL.
class InspircdWebSocket {
 public:
  explicit InspircdWebSocket(int ping_seconds = 120);
  ~InspircdWebSocket();
  InspircdWebSocket(const InspircdWebSocket&) = delete;
  InspircdWebSocket& operator=(const InspircdWebSocket&) = delete;
  int port() const { return port_; }  // 0: it did not start (see `log`)
  int websocket_port() const { return ws_port_; }
  std::string log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int ws_port_ = 0;
};

// Between a Twitch chat client and a standard server's WebSocket port. Twitch registers a
// client on PASS and NICK alone and takes any Origin; a standard server wants USER as well
// and an allowed Origin. The relay adds the header to the upgrade request and a USER frame
// after each NICK frame, and passes every other byte through unchanged.
class TwitchStyleRelay {
 public:
  explicit TwitchStyleRelay(int server_port);
  ~TwitchStyleRelay();
  TwitchStyleRelay(const TwitchStyleRelay&) = delete;
  TwitchStyleRelay& operator=(const TwitchStyleRelay&) = delete;
  std::string url() const;  // "ws://127.0.0.1:PORT/"
  int connections() const { return connections_; }

 private:
  void accept_loop();
  void relay(int client);
  int server_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
};

// A blocking client that registers as `nick` and keeps every line it read. It connects from
// `from`, a loopback address in host byte order (0x7f000002 is 127.0.0.2).
class IrcUser {
 public:
  IrcUser(int port, std::string nick, std::optional<std::string> password = std::nullopt,
          std::uint32_t from = 0x7f000001);
  ~IrcUser();
  IrcUser(const IrcUser&) = delete;
  IrcUser& operator=(const IrcUser&) = delete;
  bool registered() const { return registered_; }
  void send(const std::string& line);  // CR LF added
  // Reads on until a new line contains `needle`; that line, or none after `limit`.
  std::optional<std::string> wait_for(const std::string& needle,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  bool registered_ = false;
};

}  // namespace qv::test
