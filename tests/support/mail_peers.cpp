/*
 * Runs real mail servers as child processes for client tests: a Python SMTP script and a Dovecot
 * IMAP server, with their certificates, settings and logs in the peer's own folder. A constructor
 * writes the files first, spawns the server, then polls for up to 30 seconds until it can be
 * reached or has exited. The SMTP script reports its port in its output, whereas Dovecot is given
 * a port chosen beforehand and is probed by connecting. Later calls read the files the servers
 * write or run doveadm against the same configuration.
 */
#include "tests/support/mail_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qv::test {

namespace {

namespace fs = std::filesystem;

// A file that does not exist yet reads as empty, which lets callers poll for output before the
// child has created it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts `argv` in a process group of its own, its output in two files.
pid_t spawn(std::vector<std::string> argv, const fs::path& out, const fs::path& err, const std::string& input = "",
            bool* input_failed = nullptr) {
  int pipe_fds[2] = {-1, -1};
  // The -1 returned here and by a failed fork is what stop() and the waiting loops take as "no
  // process".
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Appending keeps the output of earlier runs, so a caller that wants one run's output must
    // empty the file first.
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(pipe_fds[0], 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::close(pipe_fds[1]);
    // execv needs a list of pointers ended by a null one. They point into the child's own copy of
    // `argv`, which lasts until the exec replaces it. If the exec fails, the child exits with 127,
    // which callers see as an early exit or a failed command.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  std::size_t written = 0;
  // A pipe may take just part of the input at a time, so this goes on from `written`. The child's
  // output goes to files, so it cannot block on output nobody reads while this loop waits for it
  // to take more input.
  while (written < input.size()) {
    const ssize_t n = ::write(pipe_fds[1], input.data() + written, input.size() - written);
    if (n <= 0) {
      if (input_failed) *input_failed = true;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[1]);
  // With the write end closed, the child reads the end of its input after the last byte, and at
  // once when the input is empty.
  return pid;
}

void stop(pid_t pid) {
  // The guard matters because the pid is negated to reach the whole process group: 0 would signal
  // the caller's own group, and -1 would become process 1.
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Binds to port 0 so that the system picks a free port, reads the number back and closes the
// socket so that a server can bind it.
int loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Connects and hangs up at once, so a true result shows that the port is open, not that TLS or a
// login works.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

void write_certificate(const TestCa& ca, const fs::path& dir) {
  const auto issued = ca.issue({"localhost"});
  // Each temporary stream closes at the end of its statement, so both files are complete before a
  // server is started on them.
  std::ofstream(dir / "cert.pem") << issued.cert_pem;
  std::ofstream(dir / "key.pem") << issued.key_pem;
}

}  // namespace

SmtpPeer::SmtpPeer(const TestCa& ca, SmtpPeerRules rules) {
  write_certificate(ca, dir_.path());
  std::vector<std::string> argv = {"/usr/bin/python3", source_path("tests/support/mail/smtp_peer.py").string(),
                                   (dir_.path() / "cert.pem").string(), (dir_.path() / "key.pem").string(),
                                   (dir_.path() / "wire.bin").string(), "--password", rules.password};
  // A rule left at its default adds no option, and the script then keeps its own behaviour for it.
  if (rules.implicit_tls) argv.push_back("--implicit-tls");
  if (rules.plain_only) argv.push_back("--plain-only");
  if (!rules.refusal.empty()) argv.insert(argv.end(), {"--refusal", rules.refusal});
  if (!rules.recipient_refusal.empty()) argv.insert(argv.end(), {"--rcpt-refusal", rules.recipient_refusal});
  if (!rules.refused_recipient.empty()) argv.insert(argv.end(), {"--refused-recipient", rules.refused_recipient});
  if (!rules.inject_before_tls.empty()) argv.insert(argv.end(), {"--inject-before-tls", rules.inject_before_tls});
  const fs::path out = dir_.path() / "out.log";
  pid_ = spawn(std::move(argv), out, dir_.path() / "err.log");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
    const std::string seen = read_file(out);
    // The newline is required because the file can be read while the line is half written:
    // "QV_LISTENING 401" may still become "QV_LISTENING 40123". The marker with its space is 13
    // characters long, so the number starts at `at + 13`, and atoi stops at the newline.
    if (auto at = seen.find("QV_LISTENING "); at != std::string::npos && seen.find('\n', at) != std::string::npos) {
      port_ = std::atoi(seen.c_str() + at + 13);
      break;
    }
    // This call also reaps an exited child. Its pid may then be reused by the system, so it is
    // forgotten and the destructor signals nothing.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    ::usleep(20'000);
  }
}

SmtpPeer::~SmtpPeer() { stop(pid_); }

std::string SmtpPeer::wire() const { return read_file(dir_.path() / "wire.bin"); }
std::string SmtpPeer::log() const { return read_file(dir_.path() / "err.log"); }

DovecotPeer::DovecotPeer(const TestCa& ca, std::string user, std::string password) : user_(std::move(user)) {
  const fs::path dir = dir_.path();
  // The login and internal processes run as Dovecot's own users when started as root.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  write_certificate(ca, dir);
  fs::create_directories(dir / "home");
  // One passwd-file entry, such as "ana:{PLAIN}secret" for user ana with the password secret.
  std::ofstream(dir / "passwd") << user_ << ":{PLAIN}" << password << "\n";
  const bool root = ::geteuid() == 0;
  const passwd* mail_owner = root ? ::getpwnam("nobody") : ::getpwuid(::geteuid());
  const passwd* self = ::getpwuid(::geteuid());
  const std::string self_name = self ? self->pw_name : "root";
  const unsigned uid = mail_owner ? mail_owner->pw_uid : ::geteuid();
  const unsigned gid = mail_owner ? mail_owner->pw_gid : ::getegid();
  // The mail processes run under `uid` and make a folder per user below home, so they need write
  // access to it. Without root, home already belongs to the running user.
  if (root) {
    const int ignored = ::chown((dir / "home").c_str(), uid, gid);
    (void)ignored;
  }
  // Chosen before the configuration is written, because the imaps listener names it there.
  port_ = loopback_port();
  config_ = (dir / "dovecot.conf").string();
  std::ofstream conf(config_);
  // Port 0 turns the plain imap listener off, which leaves imaps on `port_` as the way in. The
  // internal and login users are the current user when not root, since Dovecot could not switch to
  // others, and the empty chroot settings are there because chroot needs root too. The "<" before
  // the certificate and key paths makes Dovecot read the files' contents.
  conf << "base_dir = " << (dir / "run").string() << "\n"
       << "state_dir = " << (dir / "state").string() << "\n"
       << "log_path = " << (dir / "dovecot.log").string() << "\n"
       << "protocols = imap\n"
       << "listen = 127.0.0.1\n"
       << "ssl = required\n"
       << "ssl_cert = <" << (dir / "cert.pem").string() << "\n"
       << "ssl_key = <" << (dir / "key.pem").string() << "\n"
       << "auth_mechanisms = plain login\n"
       << "default_internal_user = " << (root ? "dovecot" : self_name) << "\n"
       << "default_internal_group = " << (root ? "dovecot" : self_name) << "\n"
       << "default_login_user = " << (root ? "dovenull" : self_name) << "\n"
       << "first_valid_uid = 1\n"
       << "mail_location = maildir:~/Maildir\n"
       << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << (dir / "passwd").string()
       << "\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid << " home=" << (dir / "home").string()
       << "/%u\n}\n"
       << "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n  inet_listener imaps {\n    port = "
       << port_ << "\n    ssl = yes\n  }\n}\n"
       << "service anvil {\n  chroot =\n}\nservice imap-login {\n  chroot =\n}\n";
  // Writes out what is still buffered, so that Dovecot reads a complete file.
  conf.close();
  // -F keeps Dovecot in the foreground. If it went into the background, the spawned process would
  // exit and the loop below would take that for a failed start.
  pid_ = spawn({"/usr/sbin/dovecot", "-F", "-c", config_}, dir / "out.log", dir / "err.log");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pid_ > 0 && !accepts(port_)) {
    if (std::chrono::steady_clock::now() >= until || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      port_ = 0;
      break;
    }
    ::usleep(20'000);
  }
}

DovecotPeer::~DovecotPeer() { stop(pid_); }

// Runs one doveadm command to its end and returns its output lines. An empty list is a success
// that printed nothing, while a command that could not start, was killed or exited with another
// code than 0 gives the single line "!failed".
std::vector<std::string> DovecotPeer::doveadm(std::vector<std::string> args, const std::string& input) const {
  std::vector<std::string> argv = {"/usr/bin/doveadm", "-c", config_};
  argv.insert(argv.end(), args.begin(), args.end());
  const fs::path out = dir_.path() / "doveadm.out";
  // spawn() appends, so without this the lines of earlier commands would be returned again.
  std::ofstream(out, std::ios::trunc).close();
  const pid_t pid = spawn(std::move(argv), out, dir_.path() / "doveadm.err", input);
  int status = 0;
  // Waiting here means the command has finished when the caller goes on, so a delivered message is
  // already stored.
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"!failed"};
  std::vector<std::string> lines;
  std::istringstream text(read_file(out));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// The message goes to doveadm's standard input. No output counts as success, so the marker has to
// be looked for.
bool DovecotPeer::deliver(const std::string& message) const {
  const auto r = doveadm({"save", "-u", user_, "-m", "INBOX"}, message);
  return r.empty() || r.front() != "!failed";
}

// The flow format prints a message's fields on one line as key=value pairs. A failed command comes
// back as the "!failed" line, so callers must tell it from a message.
std::vector<std::string> DovecotPeer::flags() const {
  auto lines = doveadm({"-f", "flow", "fetch", "-u", user_, "uid flags", "mailbox", "INBOX", "all"});
  return lines;
}

// A client that remembers UIDs must discard them when this value changes, so setting it lets a
// test bring that about on a running server.
bool DovecotPeer::set_uid_validity(std::uint32_t value) const {
  const auto r = doveadm({"mailbox", "update", "-u", user_, "--uid-validity", std::to_string(value), "INBOX"});
  return r.empty() || r.front() != "!failed";
}

// Joins Dovecot's own log with the error output of the server and of the doveadm runs, one source
// after another and not by time.
std::string DovecotPeer::log() const { return read_file(dir_.path() / "dovecot.log") + read_file(dir_.path() / "err.log") + read_file(dir_.path() / "doveadm.err"); }

}  // namespace qv::test
