#pragma once
// An IRC server on 127.0.0.1 for client tests, registering clients as ircds do: once it has
// handled a batch of lines, a client is welcomed (001) when it has sent NICK and USER, the
// right PASS when one is set, the PONG to a PING it was sent, and CAP END when it asked for
// capabilities. It answers a taken nickname with 433, a wrong password with 464, a banned
// address with 465, each of the last two followed by ERROR and the close, and it can also
// stay silent. Over TLS with a certificate given as PEM (see test_ca.h).

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "tests/support/line_server.h"

namespace qv::test {

struct IrcPeerRules {
  std::optional<std::string> password;
  std::set<std::string> taken_nicknames;
  bool banned = false;
  bool ping_first = false;   // sends PING before the welcome and waits for its PONG
  bool refuse_caps = false;  // answers CAP REQ with NAK
  bool silent = false;       // reads, never answers
  // Welcomes at the USER line, without finishing the batch, as an ircd without lookups does;
  // a CAP request before it still holds the welcome until CAP END.
  bool register_at_user = false;
  std::optional<std::string> error_after_nick;  // sends "ERROR :{}" and closes after NICK
  std::optional<std::string> before_welcome;    // a line sent just before the welcome
  std::chrono::milliseconds welcome_delay{0};   // how long it takes to welcome a client
  bool close_at_user = false;                    // closes without a word at USER
  std::optional<std::string> ack;                // the capabilities its ACK names; else the ones asked for
};

class IrcPeer : public LineServer {
 public:
  explicit IrcPeer(IrcPeerRules rules = {}, std::optional<PeerCertificate> tls = std::nullopt);
};

}  // namespace qv::test
