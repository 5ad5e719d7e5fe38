#pragma once
// An IRC server on 127.0.0.1 for client tests, registering clients as ircds do: once it has
// handled a batch of lines, a client is welcomed (001) when it has sent NICK and USER, the right PASS when one is set, the PONG to a
// PING it was sent, and CAP END when it asked for capabilities. It answers a taken nickname
// with 433, a wrong password with 464, a banned address with 465, each of the last two
// followed by ERROR and the close, and it can also stay silent. A TLS variant serves a
// certificate given as PEM (see test_ca.h).
//
// Thread safety: the server runs on its own thread; every public member may be called from
// any thread.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv::test {

struct IrcPeerRules {
  std::optional<std::string> password;
  std::set<std::string> taken_nicknames;
  bool banned = false;
  bool ping_first = false;   // sends PING before the welcome and waits for its PONG
  bool refuse_caps = false;  // answers CAP REQ with NAK
  bool silent = false;       // reads, never answers
  std::optional<std::string> error_after_nick;  // sends "ERROR :{}" and closes after NICK
};

struct IrcPeerTls {
  std::string cert_pem;
  std::string key_pem;
};

class IrcPeer {
 public:
  explicit IrcPeer(IrcPeerRules rules = {}, std::optional<IrcPeerTls> tls = std::nullopt);
  ~IrcPeer();
  IrcPeer(const IrcPeer&) = delete;
  IrcPeer& operator=(const IrcPeer&) = delete;

  int port() const;
  // Every line each client sent, without its line end, one list per connection in order.
  std::vector<std::vector<std::string>> sessions() const;
  // Waits (up to 10 s) until a client's connection has ended; false when none did.
  bool wait_for_close() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test
