#pragma once
// A forward HTTP proxy on 127.0.0.1 for one bot browser, so that every connection a page
// opens is checked here, WebSockets included (the browser's own request checks never see
// those). Each CONNECT or absolute-URI target is resolved; one that names or reaches a local
// or private address is refused unless `may_open` allows its host and port. The connection
// then goes to the very addresses that were checked, so a name cannot point elsewhere
// between check and connect. Only processes of the browser's process group are served.
//
// Thread safety: `port`, `serve_group`, `upstream_refusal` and `close` may be called from
// any thread; each connection runs on a strand of its own.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/async/task.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace boost::asio::ssl {
class context;
}

namespace qv::bots {

// Whether a connection to `host` needs the person's approval: a local name, a local or
// private IP literal, or a name that resolved (`addresses`) to any such address.
bool needs_approval(std::string_view host, const std::vector<std::string>& addresses);

class NetGuard : public std::enable_shared_from_this<NetGuard> {
 public:
  // `host` as the browser named it (lower case, an IPv6 address without brackets).
  using MayOpen = std::function<bool(const std::string& host, std::uint16_t port)>;

  // The proxy the public targets are reached through (the browser connection's own): an
  // HTTP proxy, asked with CONNECT or an absolute URI; an https one, reached over TLS (its
  // certificate checked against the system's trust and its name) and asked with CONNECT for
  // every target; or a SOCKS5 one. With a user name or a password it is signed in to (Basic
  // for HTTP and https, the user name and password method for SOCKS5), and the browser's
  // own proxy credentials are not passed on.
  struct Upstream {
    enum class Kind { http, socks5, https };
    std::string host;
    std::uint16_t port = 0;
    Kind kind = Kind::http;
    std::string user;
    std::string password;
  };

  // Listening on an ephemeral port of 127.0.0.1. Allowed local targets are always reached
  // directly.
  static Result<std::shared_ptr<NetGuard>> start(asio::any_io_executor ex, MayOpen may_open,
                                                 std::optional<Upstream> upstream = std::nullopt);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT".
  std::string proxy_url() const;
  // Connections are served only from processes of this group; none before it is set.
  void serve_group(pid_t group) { group_ = group; }
  // Stops accepting; open tunnels end with their browser.
  void close();
  // Why the https proxy turned down the last attempt at `host`:`port` (the sentence a page
  // that could not open shows), none when that attempt went through.
  std::optional<std::string> upstream_refusal(const std::string& host, std::uint16_t port) const;

 private:
  NetGuard(asio::any_io_executor ex, MayOpen may_open, std::optional<Upstream> upstream);
  Task<void> accept_loop();
  Task<void> serve(asio::ip::tcp::socket client);
  void note_upstream(const std::string& target, std::optional<std::string> refusal);

  asio::any_io_executor executor_;
  MayOpen may_open_;
  std::optional<Upstream> upstream_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<pid_t> group_{-1};
  std::shared_ptr<asio::ssl::context> tls_;  // for an https upstream
  mutable qv::Mutex mu_;
  std::map<std::string, std::string> refusals_ GUARDED_BY(mu_);  // by "host:port"
};

}  // namespace qv::bots
