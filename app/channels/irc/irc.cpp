#include "app/channels/irc/irc.h"

#include <fmt/format.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "app/core/utf8.h"

namespace qv::channels {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsError = asio::as_tuple(asio::use_awaitable);
// Tags may take 8,191 bytes and the message 512; a longer line is a broken peer.
constexpr std::size_t kMaxLine = 16 * 1024;

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A parameter text as the server sent it: its leading ':' dropped, trimmed.
std::string parameter_text(std::string_view text) {
  if (text.starts_with(':')) text.remove_prefix(1);
  return trim(text);
}

// The lines of a batch joined by CR LF, or the one line as it stands.
std::vector<std::string_view> split_lines(std::string_view text, bool several) {
  if (!several) return {text};
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const auto end = text.find("\r\n", at);
    out.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 2;
  }
}

std::string last_param(const IrcLine& line) { return line.params.empty() ? std::string() : line.params.back(); }

}  // namespace

Result<std::string> check_irc_nickname(std::string_view nickname) {
  std::string nick = trim(nickname);
  for (unsigned char c : nick)
    if (c == ' ' || c == '\t') return fail("Enter a nickname without spaces.");
  for (unsigned char c : nick)
    if (is_control(c)) return fail("The nickname contains control characters.");
  return nick;
}

Result<std::uint16_t> irc_port(const ChannelSettings& settings, bool tls) {
  const auto it = settings.config.is_object() ? settings.config.find("port") : settings.config.end();
  const bool absent = it == settings.config.end() || it->is_null() || (it->is_string() && trim(it->get<std::string>()).empty());
  if (absent) return static_cast<std::uint16_t>(tls ? 6697 : 6667);
  auto port = config_number(settings, "port");
  if (!port || *port < 1 || *port > 65535) return fail("Enter a port between 1 and 65535.");
  return static_cast<std::uint16_t>(*port);
}

std::optional<IrcTagsSplit> split_irc_tags(std::string_view line) {
  if (!line.starts_with('@')) return std::nullopt;
  line.remove_prefix(1);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return IrcTagsSplit{std::string(line), std::string()};
  std::string_view rest = line.substr(space);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  return IrcTagsSplit{std::string(line.substr(0, space)), std::string(rest)};
}

IrcLine irc_parse_line(std::string_view text) {
  IrcLine line;
  std::string rest_holder;
  if (auto tags = split_irc_tags(text)) {
    line.tags = std::move(tags->tags);
    rest_holder = std::move(tags->rest);
    text = rest_holder;
  }
  const auto next_word = [&text] {
    while (text.starts_with(' ')) text.remove_prefix(1);
    const auto space = text.find(' ');
    std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space);
    return word;
  };
  while (text.starts_with(' ')) text.remove_prefix(1);
  if (text.starts_with(':')) line.prefix = std::string(next_word().substr(1));
  line.command = upper_ascii(next_word());
  while (true) {
    while (text.starts_with(' ')) text.remove_prefix(1);
    if (text.empty()) break;
    if (text.starts_with(':')) {
      line.params.emplace_back(text.substr(1));
      break;
    }
    line.params.emplace_back(next_word());
  }
  return line;
}

struct IrcSession::Impl {
  Impl(asio::any_io_executor ex, bool tls) : context(ssl::context::tls_client), stream(ex, context), tls(tls) {}
  ssl::context context;
  beast::ssl_stream<beast::tcp_stream> stream;
  bool tls;
  std::string buffer;
};

IrcSession::IrcSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
IrcSession::~IrcSession() = default;

Task<Result<void>> IrcSession::send_line(std::string line) {
  auto sent = co_await send_line(std::move(line), false);
  co_return sent;
}

Task<Result<void>> IrcSession::send_line(std::string line, bool several) {
  const auto lost = [](std::string_view why) {
    return fail(fmt::format("Lost the IRC connection while sending: {}", why));
  };
  // A line break inside would let a value (a password, a reply) send a command of its own.
  for (std::string_view part : split_lines(line, several))
    if (part.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      co_return lost("the line holds a line break");
  line += "\r\n";
  auto& tcp_layer = beast::get_lowest_layer(impl_->stream);
  tcp_layer.expires_after(std::chrono::seconds(30));
  boost::system::error_code error;
  if (impl_->tls) {
    std::tie(error, std::ignore) = co_await asio::async_write(impl_->stream, asio::buffer(line), kAsError);
  } else {
    std::tie(error, std::ignore) = co_await asio::async_write(tcp_layer, asio::buffer(line), kAsError);
  }
  tcp_layer.expires_never();
  if (error) co_return lost(error.message());
  co_return ok();
}

Task<std::variant<std::string, IrcSession::ReadFailure>> IrcSession::read_until(std::chrono::steady_clock::time_point deadline) {
  auto& tcp_layer = beast::get_lowest_layer(impl_->stream);
  tcp_layer.expires_at(deadline);
  auto buffer = asio::dynamic_buffer(impl_->buffer, kMaxLine);
  boost::system::error_code error;
  std::size_t size = 0;
  if (impl_->tls) {
    std::tie(error, size) = co_await asio::async_read_until(impl_->stream, buffer, '\n', kAsError);
  } else {
    std::tie(error, size) = co_await asio::async_read_until(tcp_layer, buffer, '\n', kAsError);
  }
  tcp_layer.expires_never();
  // The stream's timer may end the read as cancelled rather than as timed out.
  if (error == beast::error::timeout || (error && std::chrono::steady_clock::now() >= deadline))
    co_return ReadFailure{ReadEnd::timed_out, error.message()};
  if (error == asio::error::eof || error == ssl::error::stream_truncated)
    co_return ReadFailure{ReadEnd::end_of_stream, error.message()};
  if (error) co_return ReadFailure{ReadEnd::failed, error.message()};
  std::string line = impl_->buffer.substr(0, size);
  impl_->buffer.erase(0, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  co_return line;
}

Task<std::variant<std::string, IrcSession::ReadFailure>> IrcSession::read_line(std::chrono::milliseconds limit) {
  auto line = co_await read_until(std::chrono::steady_clock::now() + limit);
  co_return line;
}

Task<Result<void>> irc_send_line(IrcSession& session, std::string line) {
  auto sent = co_await session.send_line(std::move(line));
  co_return sent;
}

Task<Result<std::unique_ptr<IrcSession>>> irc_connect(IrcOptions options) {
  const auto unreachable = [&options](std::string_view why) {
    return fail(fmt::format("Could not reach {}:{}: {}", options.server, options.port, why));
  };
  const auto deadline = std::chrono::steady_clock::now() + options.registration_limit;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<IrcSession::Impl>(ex, options.tls);
  auto& tcp_layer = beast::get_lowest_layer(impl->stream);
  tcp_layer.expires_at(deadline);

  tcp::resolver resolver(ex);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(options.server, std::to_string(options.port), kAsError);
  if (resolve_error) co_return unreachable(resolve_error.message());
  auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, kAsError);
  if (connect_error) co_return unreachable(connect_error.message());
  // Lines are small and each is awaited by the server: never hold one back.
  boost::system::error_code ignored;
  tcp_layer.socket().set_option(tcp::no_delay(true), ignored);

  if (options.tls) {
    // The stream's own session was made with the context: its verify mode is set on it.
    impl->context.set_default_verify_paths();
    impl->stream.set_verify_mode(ssl::verify_peer);
    impl->stream.set_verify_callback(ssl::host_name_verification(options.server));
    boost::system::error_code address_error;
    asio::ip::make_address(options.server, address_error);
    // Server name indication is for names only, never for an address.
    if (address_error) SSL_set_tlsext_host_name(impl->stream.native_handle(), options.server.c_str());
    auto [handshake_error] = co_await impl->stream.async_handshake(ssl::stream_base::client, kAsError);
    if (handshake_error) co_return unreachable(handshake_error.message());
  }
  tcp_layer.expires_never();

  std::unique_ptr<IrcSession> session(new IrcSession(std::move(impl)));
  const auto closed = [](std::string_view why) { return fail(fmt::format("The IRC server closed the connection: {}", why)); };
  const std::vector<std::string> nicknames = {options.nickname, options.nickname + "_", options.nickname + "_1"};
  std::size_t tried = 0;
  // Each line named before its co_await: g++ 12 mishandles temporaries beside one.
  std::vector<std::string> opening;
  if (options.password) {
    const std::string& password = *options.password;
    const bool trailing = password.find(' ') != std::string::npos || password.starts_with(':');
    opening.push_back((trailing ? "PASS :" : "PASS ") + password);
  }
  opening.push_back("NICK " + nicknames[0]);
  opening.push_back(fmt::format("USER {} 0 * :Quonvelli", nicknames[0]));
  opening.push_back("CAP REQ :account-tag");
  // One write: a server reads them as one batch, as it would from any client.
  std::string batch;
  for (std::size_t i = 0; i < opening.size(); ++i) batch += (i ? "\r\n" : "") + opening[i];
  if (auto sent = co_await session->send_line(std::move(batch), true); !sent) co_return std::move(sent).error();

  while (true) {
    auto read = co_await session->read_until(deadline);
    if (auto* failure = std::get_if<IrcSession::ReadFailure>(&read)) {
      if (failure->end == IrcSession::ReadEnd::timed_out)
        co_return fail("The IRC server did not finish registration within 15 seconds.");
      co_return closed(failure->why);
    }
    const IrcLine line = irc_parse_line(std::get<std::string>(read));
    if (line.command == "PING") {
      std::string pong = "PONG :" + parameter_text(last_param(line));
      if (auto sent = co_await session->send_line(std::move(pong)); !sent) co_return std::move(sent).error();
    } else if (line.command == "ERROR") {
      co_return closed(parameter_text(last_param(line)));
    } else if (line.command == "CAP" && line.params.size() >= 3) {
      const std::string answer = upper_ascii(line.params[1]);
      if (answer == "ACK" || answer == "NAK") {
        if (answer == "ACK") {
          const std::string& caps = line.params[2];
          for (std::string_view rest = caps; !rest.empty();) {
            const auto space = rest.find(' ');
            if (rest.substr(0, space) == "account-tag") session->account_tags_ = true;
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
          }
        }
        // A server that saw the request holds the registration until the negotiation ends.
        std::string end = "CAP END";
        if (auto sent = co_await session->send_line(std::move(end)); !sent) co_return std::move(sent).error();
      }
    } else if (line.command == "001") {
      session->nickname_ = !line.params.empty() && !line.params[0].empty() ? line.params[0] : nicknames[tried];
      co_return std::move(session);
    } else if (line.command == "433") {
      if (++tried >= nicknames.size())
        co_return fail(fmt::format(
            "The IRC server says the nickname {} is already in use. Choose a different nickname in Quonvelli settings.",
            options.nickname));
      std::string nick = "NICK " + nicknames[tried];
      if (auto sent = co_await session->send_line(std::move(nick)); !sent) co_return std::move(sent).error();
    } else if (line.command == "464") {
      co_return fail("The IRC server rejected the server password.");
    } else if (line.command == "465") {
      co_return fail("The IRC server banned this address.");
    }
  }
}

}  // namespace qv::channels
