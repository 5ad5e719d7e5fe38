#include "app/channels/email/smtp.h"

#include <fmt/format.h>

#include "app/core/base64.h"

namespace qv::channels::email {

namespace {

constexpr std::size_t kLineLimit = 65536;

using Clock = std::chrono::steady_clock;

// The failed reply of one step: its sentence and the reply's code (0 when none was read).
struct StepFailure {
  std::string text;
  int code = 0;
};

class SmtpDialogue {
 public:
  SmtpDialogue(LineStream& stream, SmtpOptions options) : stream_(stream), options_(options) {}

  // Reads one reply, continuation lines included, whose every line carries `expected`.
  Task<std::optional<StepFailure>> expect(int expected) {
    for (;;) {
      const auto deadline = Clock::now() + options_.reply;
      auto read = co_await stream_.read_line(kLineLimit, deadline);
      if (auto* failure = std::get_if<LineStream::ReadFailure>(&read)) {
        std::string why = line_read_failure(*failure, kLineLimit);
        if (why.empty()) why = fmt::format("The mail server did not answer within {} seconds.", options_.reply.count());
        co_return StepFailure{std::move(why), 0};
      }
      const std::string& line = std::get<std::string>(read);
      const int code = reply_code(line);
      if (code != expected) co_return StepFailure{fmt::format("The mail server replied: {}", reply_excerpt(line)), code};
      if (line.size() > 3 && line[3] == '-') continue;
      co_return std::nullopt;
    }
  }

  // The line is copied before the first suspension, so a caller's text may be a temporary.
  Task<std::optional<StepFailure>> send(std::string_view text, int expected) {
    std::string line = std::string(text) + "\r\n";
    auto written = co_await stream_.write(std::move(line));
    if (!written) co_return StepFailure{fmt::format("The connection failed while sending: {}", written.error().message)};
    auto reply = co_await expect(expected);
    co_return reply;
  }

 private:
  static int reply_code(std::string_view line) {
    if (line.size() < 3) return -1;
    int code = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      if (line[i] < '0' || line[i] > '9') return -1;
      code = code * 10 + (line[i] - '0');
    }
    return code;
  }

  LineStream& stream_;
  SmtpOptions options_;
};

Task<std::optional<StepFailure>> auth_login(SmtpDialogue& smtp, const EmailSettings& mail) {
  auto step = co_await smtp.send("AUTH LOGIN", 334);
  if (step) co_return step;
  const std::string user = base64_encode(mail.address);
  step = co_await smtp.send(user, 334);
  if (step) co_return step;
  const std::string password = base64_encode(mail.password);
  step = co_await smtp.send(password, 235);
  co_return step;
}

Task<std::optional<StepFailure>> authenticate(SmtpDialogue& smtp, const EmailSettings& mail) {
  auto login = co_await auth_login(smtp, mail);
  if (!login) co_return std::nullopt;
  std::string plain = std::string(1, '\0') + mail.address + std::string(1, '\0') + mail.password;
  const std::string line = "AUTH PLAIN " + base64_encode(plain);
  auto refused = co_await smtp.send(line, 235);
  if (!refused) co_return std::nullopt;
  // Both sign-ins refused, and "535" in what the server said of them: a wrong address or password.
  if ((login->text + " " + refused->text).find("535") != std::string::npos)
    co_return StepFailure{std::string(kMailLoginRefused), 535};
  if (!refused->text.empty()) co_return refused;
  co_return login;
}

// A reply to RCPT TO, DATA or the data block speaks of this recipient and this message: a
// 5xx (permanent, RFC 5321) never changes on a retry, a 4xx may.
SendError message_refusal(StepFailure step) {
  std::optional<bool> for_good;
  if (step.code >= 400 && step.code < 600) for_good = step.code >= 500;
  return SendError(fail(std::move(step.text)), 0, for_good);
}

std::string connect_failure(const LineStream::ConnectFailure& failure, std::string_view host, std::uint16_t port) {
  if (failure.stage == LineStream::Stage::server_name) return fmt::format("{} is not a valid TLS server name.", host);
  if (failure.stage == LineStream::Stage::handshake) return fmt::format("TLS handshake with {} failed: {}", host, failure.why);
  return fmt::format("Could not reach {}:{}: {}", host, port, failure.why);
}

bool holds_line_break(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

std::string smtp_data_block(std::string_view message) {
  std::string lf;
  lf.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r') {
      if (i + 1 < message.size() && message[i + 1] == '\n') ++i;
      lf += '\n';
    } else {
      lf += message[i];
    }
  }
  std::string out;
  out.reserve(lf.size() + lf.size() / 16 + 8);
  bool line_start = true;
  for (char c : lf) {
    if (line_start && c == '.') out += '.';
    if (c == '\n') out += '\r';
    out += c;
    line_start = c == '\n';
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

Task<SendResult> smtp_send(EmailSettings settings, std::string recipient, std::string message, SmtpOptions options) {
  if (holds_line_break(settings.address) || holds_line_break(recipient))
    co_return fail("An email address holds a line break, which the mail server cannot take.");
  const bool implicit_tls = settings.smtp_port == options.implicit_tls_port;
  const auto connect_deadline = Clock::now() + options.connect;
  auto connected = co_await LineStream::connect(settings.smtp_host, settings.smtp_port, implicit_tls, connect_deadline);
  if (auto* failure = std::get_if<LineStream::ConnectFailure>(&connected))
    co_return fail(connect_failure(*failure, settings.smtp_host, settings.smtp_port));
  std::unique_ptr<LineStream> stream = std::move(std::get<std::unique_ptr<LineStream>>(connected));
  SmtpDialogue smtp(*stream, options);
  auto step = co_await smtp.expect(220);
  if (step) co_return fail(step->text);
  if (!implicit_tls) {
    step = co_await smtp.send("EHLO quonvelli", 250);
    if (step) co_return fail(step->text);
    step = co_await smtp.send("STARTTLS", 220);
    if (step) co_return fail(step->text);
    const auto tls_deadline = Clock::now() + options.connect;
    auto upgraded = co_await stream->start_tls(settings.smtp_host, tls_deadline);
    if (upgraded) co_return fail(connect_failure(*upgraded, settings.smtp_host, settings.smtp_port));
  }
  step = co_await smtp.send("EHLO quonvelli", 250);
  if (step) co_return fail(step->text);
  step = co_await authenticate(smtp, settings);
  if (step) co_return fail(step->text);
  const std::string from = fmt::format("MAIL FROM:<{}>", settings.address);
  step = co_await smtp.send(from, 250);
  if (step) co_return fail(step->text);
  const std::string to = fmt::format("RCPT TO:<{}>", recipient);
  step = co_await smtp.send(to, 250);
  if (step) co_return message_refusal(std::move(*step));
  step = co_await smtp.send("DATA", 354);
  if (step) co_return message_refusal(std::move(*step));
  std::string block = smtp_data_block(message);
  auto written = co_await stream->write(std::move(block));
  if (!written) co_return fail(fmt::format("The connection failed while sending: {}", written.error().message));
  step = co_await smtp.expect(250);
  if (step) co_return message_refusal(std::move(*step));
  // Sent once the data was taken: the goodbye cannot fail the call.
  SmtpDialogue goodbye(*stream, SmtpOptions{options.connect, std::min(options.reply, std::chrono::seconds(5)), options.implicit_tls_port});
  auto quit = co_await goodbye.send("QUIT", 221);
  (void)quit;
  co_return SendResult();
}

}  // namespace qv::channels::email
