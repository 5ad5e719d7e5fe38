#pragma once
// The real, unchanged quonvelli binary in private user, mount and network namespaces of its
// own (`unshare -rmn`, which works for root in CI and for a developer alike), for the
// families whose service hosts are fixed in the program: inside, each of those host names
// is an address on the namespace's own loopback (a hosts file laid over /etc/hosts), the
// system CA bundle carries the test authority too (laid over the bundle libcurl was built
// with and OpenSSL's default file, and named by SSL_CERT_FILE), and nothing else is
// reachable. TLS stand-ins run in this process as usual; each address and port inside is led
// to one of this process's loopback ports, and `reach` leads the other way, to the program's
// own listeners (its IPC, its inbound channel server).
//
//   if (auto why = test::PrivateNetwork::unavailable(); !why.empty()) GTEST_SKIP() << why;
//   test::PrivateNetwork net(ca, {{"slack.com", "127.0.0.1"}}, {{"127.0.0.1", 443, peer.port()}});
//   test::RunningProgram program(home, net.env(), -1, net.launch());
//   auto settings = net.connect(program, "settings");
//
// Thread safety: one thread of its own carries every forwarded connection and alone speaks
// to the namespace; `reach`, `connect` and `log` may be called from any thread.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/ws_client.h"

namespace qv::test {

class PrivateNetwork {
 public:
  // An address and port inside, led to this process's 127.0.0.1:`host_port`.
  struct Inward {
    std::string address;
    int port = 0;
    int host_port = 0;
  };

  // Why no such namespace can be made on this machine (no unshare, or the kernel refuses it),
  // empty when one can; tried once per test program.
  static std::string unavailable();

  // `hosts`: each host name and its address inside (127.0.0.0/8). `inward`: the listeners
  // inside, open before the program starts. `silent_dns`: the name server inside takes every
  // query and answers none, so a look-up of any other name waits.
  PrivateNetwork(const TestCa& ca, std::vector<std::pair<std::string, std::string>> hosts, std::vector<Inward> inward,
                 bool silent_dns = false);
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // How `ProgramChild` starts the program in the namespaces; one program per network.
  ProgramLaunch launch();
  // The environment the program gets besides its home's.
  std::vector<std::string> env() const;

  // A port of this process's 127.0.0.1 whose connections reach `address`:`port` inside
  // (a connection the namespace refuses is closed at once); 0 with the test failed when
  // none could be opened.
  int reach(std::string_view address, int port);
  // The window's IPC connection to a program started with `launch`; null, with the test
  // failed, when it cannot connect.
  std::unique_ptr<WsClient> connect(const RunningProgram& program, std::string_view window);
  // What went wrong in the namespace so far (for failure messages).
  std::string log() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::test
