#pragma once
// The options every TCP socket of the program carries: listeners bind again at once after a
// restart or a second sign-in, and connections send each message as it is written.
//
// Thread safety: stateless; each call touches only the socket it is given.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/error_code.hpp>

namespace qv {

// Opens `acceptor`, binds it to `at` and listens. Address reuse lets a port whose last
// connections still wait in TIME_WAIT (a callback answered a moment ago, a listener just
// stopped) be bound again; a port some other socket listens on stays refused.
template <class Acceptor>
boost::system::error_code open_listener(Acceptor& acceptor, const boost::asio::ip::tcp::endpoint& at) {
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec && at.address().is_v6()) acceptor.set_option(boost::asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  return ec;
}

// Turns Nagle's algorithm off: an answer written right after an event frame would otherwise
// wait for the peer's delayed acknowledgement of the event (about 40 ms). A socket that is
// already closed is left as it is.
template <class Socket>
void send_without_delay(Socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace qv
