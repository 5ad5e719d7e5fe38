#include "app/channels/email/imap.h"

#include <fmt/format.h>

#include "app/core/utf8.h"

namespace qv::channels {

namespace {

constexpr std::size_t kLineLimit = 65536;

Result<std::uint16_t> port_of(const ChannelSettings& settings, std::string_view key, std::string_view refusal) {
  auto port = config_number(settings, key);
  if (!port || *port < 1 || *port > 65535) return fail(std::string(refusal));
  return static_cast<std::uint16_t>(*port);
}

bool starts_upper(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<EmailSettings> email_settings(const ChannelSettings& settings) {
  EmailSettings out;
  auto address = config_text(settings, "address");
  if (!address) return fail("Enter the email address.");
  if (address->find('@') == std::string::npos) return fail("Enter a complete email address, like you@example.com.");
  out.address = std::move(*address);
  auto password = required_secret(settings, "password");
  if (!password) return std::move(password).error();
  out.password = std::move(*password);
  auto imap_host = config_text(settings, "imap_host");
  if (!imap_host) return fail("Enter the IMAP server.");
  out.imap_host = std::move(*imap_host);
  auto imap_port = port_of(settings, "imap_port", "Enter a valid IMAP port.");
  if (!imap_port) return std::move(imap_port).error();
  out.imap_port = *imap_port;
  auto smtp_host = config_text(settings, "smtp_host");
  if (!smtp_host) return fail("Enter the SMTP server.");
  out.smtp_host = std::move(*smtp_host);
  auto smtp_port = port_of(settings, "smtp_port", "Enter a valid SMTP port.");
  if (!smtp_port) return std::move(smtp_port).error();
  out.smtp_port = *smtp_port;
  return out;
}

std::string reply_excerpt(std::string_view line) { return cut_chars(trim(lossy_utf8(line)), 160); }

std::string imap_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string line_read_failure(const LineStream::ReadFailure& failure, std::size_t limit) {
  switch (failure.end) {
    case LineStream::ReadEnd::timed_out: return std::string();
    case LineStream::ReadEnd::end_of_stream: return "The server closed the connection.";
    case LineStream::ReadEnd::too_long: return fmt::format("The server sent a line over {} bytes.", limit);
    case LineStream::ReadEnd::failed: break;
  }
  return fmt::format("The connection failed while reading: {}", failure.why);
}

Task<Result<std::string>> ImapConnection::read_line(std::size_t limit, LineStream::Deadline deadline) {
  auto read = co_await stream_->read_line(limit, deadline);
  if (auto* failure = std::get_if<LineStream::ReadFailure>(&read)) {
    std::string why = line_read_failure(*failure, limit);
    co_return fail(why.empty() ? "The email server did not answer within 15 seconds." : why);
  }
  co_return lossy_utf8(std::get<std::string>(read));
}

Task<Result<ImapReply>> ImapConnection::command(std::string text, std::size_t limit, LineStream::Deadline deadline) {
  // A line break inside would let a value end the command and send one of its own.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    co_return fail("The connection failed while sending: the command holds a line break");
  const std::string tag = fmt::format("a{}", ++tag_);
  std::string line = tag + " " + text + "\r\n";
  auto written = co_await stream_->write(std::move(line));
  if (!written) co_return fail(fmt::format("The connection failed while sending: {}", written.error().message));
  ImapReply reply;
  while (true) {
    auto read = co_await read_line(limit, deadline);
    if (!read) co_return std::move(read).error();
    std::string got = std::move(*read);
    if (got.starts_with(tag + " ")) {
      reply.status = got.substr(tag.size() + 1);
      reply.ok = starts_upper(reply.status, "OK");
      co_return reply;
    }
    reply.untagged.push_back(std::move(got));
  }
}

Task<Result<std::unique_ptr<ImapConnection>>> imap_connect(std::string host, std::uint16_t port,
                                                           LineStream::Deadline deadline) {
  auto connected = co_await LineStream::connect(host, port, true, deadline);
  if (auto* failure = std::get_if<LineStream::ConnectFailure>(&connected)) {
    if (failure->stage == LineStream::Stage::server_name)
      co_return fail(fmt::format("{} is not a valid TLS server name.", host));
    if (failure->stage == LineStream::Stage::handshake)
      co_return fail(fmt::format("TLS handshake with {} failed: {}", host, failure->why));
    co_return fail(fmt::format("Could not reach {}:{}: {}", host, port, failure->why));
  }
  auto imap = std::make_unique<ImapConnection>(std::move(std::get<std::unique_ptr<LineStream>>(connected)));
  auto greeting = co_await imap->read_line(kLineLimit, deadline);
  if (!greeting) co_return std::move(greeting).error();
  if (!starts_upper(*greeting, "* OK"))
    co_return fail(fmt::format("The IMAP server refused the connection: {}", reply_excerpt(*greeting)));
  co_return std::move(imap);
}

Task<Result<void>> imap_login(ImapConnection& imap, std::string user, std::string password,
                              LineStream::Deadline deadline) {
  std::string login = "LOGIN " + imap_quote(user) + " " + imap_quote(password);
  auto reply = co_await imap.command(std::move(login), kLineLimit, deadline);
  if (!reply) co_return std::move(reply).error();
  if (!reply->ok) co_return fail("The email server rejected this address or password.");
  co_return ok();
}

}  // namespace qv::channels
