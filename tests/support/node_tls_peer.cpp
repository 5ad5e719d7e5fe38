/*
 * Issues a certificate for the given host names, starts a Node script with it as a child process
 * and waits for the port the script reports. The certificate, key and both output logs live in the
 * peer's temporary directory. The client options then lead those same host names to the child, so
 * the port must be known before they or a URL are built.
 */
#include "tests/support/node_tls_peer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/mcp_peers.h"

namespace qv::test {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

NodeTlsPeer::NodeTlsPeer(const TestCa& ca, const std::string& script, std::vector<std::string> hosts,
                         std::vector<std::string> args)
    : ca_pem_(ca.cert_pem()), hosts_(std::move(hosts)) {
  const auto issued = ca.issue(hosts_);
  const auto cert = dir_.path() / "cert.pem", key = dir_.path() / "key.pem";
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // the child can read them.
  std::ofstream(cert) << issued.cert_pem;
  std::ofstream(key) << issued.key_pem;
  const std::string out = (dir_.path() / "out.log").string(), err = (dir_.path() / "err.log").string();
  // An empty host list throws here, before any process exists.
  std::vector<std::string> argv = {node_program(), clients_path(script), cert.string(), key.string(), hosts_.at(0)};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // execv needs a null-terminated array of mutable pointers. They point into argv, which must
    // not change after this.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  // Node starts slowly on a loaded machine.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (std::chrono::steady_clock::now() < until) {
    const std::string seen = read_file(out);
    // Waits for the end of the line, so a partly written port number is never read.
    if (auto at = seen.find("QV_LISTENING "); at != std::string::npos && seen.find('\n', at) != std::string::npos) {
      port_ = std::atoi(seen.c_str() + at + 13);
      break;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // Already reaped, so the destructor must not signal this id. The port stays 0, which marks
      // the failed start.
      pid_ = -1;
      break;
    }
    ::usleep(20'000);
  }
}

NodeTlsPeer::~NodeTlsPeer() {
  // The child leads its own process group, so the negative pid also ends anything it started. The
  // wait then reaps the child before the members, its directory among them, are destroyed.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string NodeTlsPeer::url(const std::string& host, const std::string& path) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

std::string NodeTlsPeer::log() const { return read_file(dir_.path() / "err.log"); }

http::HttpClientOptions NodeTlsPeer::client_options() const {
  http::HttpClientOptions options;
  options.proxy = platform::SystemProxy{};
  options.test.extra_trust_pem = ca_pem_;
  // The port is the same on both sides of the mapping: only the address changes, while the URL
  // keeps the host name that the certificate was issued for.
  for (const auto& host : hosts_) options.test.connect_to.push_back({host, port_, "127.0.0.1", port_});
  return options;
}

}  // namespace qv::test
