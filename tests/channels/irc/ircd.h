#pragma once
// Real IRC servers for the IRC channel's tests, each a child process on 127.0.0.1 with a
// configuration of its own in a temp folder: ngircd (server password, its PING timing), and
// InspIRCd linked with Atheme's services (NickServ accounts, the account-tag capability).
// `IrcUser` is a person's plain client on such a server.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qv::test {

struct NgircdRules {
  std::optional<std::string> password;
  int ping_timeout = 120;  // seconds of silence before the server PINGs a client
  int pong_timeout = 20;   // seconds it then waits for the PONG
};

class Ngircd {
 public:
  explicit Ngircd(NgircdRules rules = {});
  ~Ngircd();
  Ngircd(const Ngircd&) = delete;
  Ngircd& operator=(const Ngircd&) = delete;
  int port() const { return port_; }  // 0: it did not start (see `log`)
  std::string log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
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

// A blocking client that registers as `nick` and keeps every line it read.
class IrcUser {
 public:
  IrcUser(int port, std::string nick, std::optional<std::string> password = std::nullopt);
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
