#include "tests/channels/irc/ircd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace qv::test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves as both user and group id: spawn switches to it when the tests run as root, and the
// ngircd configuration names it as well.
constexpr uid_t kNobody = 65534;

// A file that does not exist gives an empty string, because a stream that failed to open is at its
// end at once. The log methods rely on this when a server stopped before writing anything.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `argv` in a process group of its own, as nobody when the tests run as root (the servers
// refuse root), its output in `log`.
pid_t spawn(std::vector<std::string> argv, const fs::path& log) {
  // The child works on its own copy of argv and log. The parent returns at once, with the pid or
  // with -1 when the fork failed, which is why callers test for <= 0 before they wait.
  const pid_t pid = ::fork();
  // Group 0 in setpgid means the child's own pid, so the group id equals the pid returned here.
  // The stop function needs that to signal the whole group through -pid.
  if (pid == 0) {
    ::setpgid(0, 0);
    // Opened before the change of user, so the descriptors are in hand whatever nobody may open
    // later. O_APPEND keeps the two output streams from overwriting each other in the shared file.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Groups go first and the user last: once setuid has given up root, the process may no longer
    // change its group. Exit code 126 marks a failed switch, 127 a program that could not be run.
    if (::geteuid() == 0) {
      ::setgroups(0, nullptr);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(126);
    }
    // execv wants a null-terminated array of mutable pointers. They point into argv's strings,
    // which stay alive because execv either replaces the process or is followed by _exit.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  return pid;
}

// The guard matters because of the minus sign below: 0 would signal the tests' own process group
// and -1 would turn into pid 1. The blocking waitpid reaps the child, so the process is gone when
// this returns.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Binding with port 0 makes the kernel choose a free port, and getsockname reads the choice back.
// The socket is closed again so that the server can bind the same number itself.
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

// From `from`, a loopback address such as 127.0.0.2, when one is given.
int connect_to(int port, std::uint32_t from = INADDR_LOOPBACK) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (from != INADDR_LOOPBACK) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The probe is a full TCP connection closed at once, so the server sees a client that leaves
// without registering.
bool accepts(int port) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Waits until the server takes connections; false when it died or took too long.
bool wait_until_listening(pid_t pid, int port, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!accepts(port)) {
    // With WNOHANG waitpid returns 0 while the child runs and its pid once it has exited, so a
    // server that refuses its configuration ends the wait at once instead of using up the limit.
    if (std::chrono::steady_clock::now() >= until || ::waitpid(pid, nullptr, WNOHANG) == pid) return false;
    ::usleep(20'000);
  }
  return true;
}

// A folder the servers, running as nobody, may write in.
void open_to_servers(const fs::path& dir) {
  ::chmod(dir.c_str(), 0777);
}

}  // namespace

Ngircd::Ngircd(NgircdRules rules) {
  const fs::path dir = dir_.path();
  // The server writes its PID file here after it has become nobody, so the folder must be open to
  // that user before the spawn.
  open_to_servers(dir);
  // Named as IncludeDir below. As an empty folder it adds no configuration snippets from the
  // machine the tests run on.
  fs::create_directories(dir / "include");
  port_ = loopback_port();
  std::ofstream conf(dir / "ngircd.conf");
  conf << "[Global]\nName = irc.test\nInfo = Quonvelli test server\nListen = 127.0.0.1\nPorts = " << port_ << "\n"
       << "AdminInfo1 = test\nAdminInfo2 = test\nAdminEMail = test@example.org\nMotdPhrase = welcome\n"
       << "PidFile = " << (dir / "ngircd.pid").string() << "\n"
       << "ServerUID = " << kNobody << "\nServerGID = " << kNobody << "\n";
  // Has to come before the next section header, since the key belongs to the [Global] section that
  // is still open here.
  if (rules.password) conf << "Password = " << *rules.password << "\n";
  if (rules.tls) {
    // Without TLS rules tls_port_ keeps its 0, which also skips the second wait further down.
    tls_port_ = loopback_port();
    // These temporary streams close at the end of their statements, so both files are complete on
    // disk before the server starts.
    std::ofstream(dir / "cert.pem") << rules.tls->cert_pem;
    std::ofstream(dir / "key.pem") << rules.tls->key_pem;
    ::chmod((dir / "key.pem").c_str(), 0644);
    conf << "[SSL]\nCertFile = " << (dir / "cert.pem").string() << "\nKeyFile = " << (dir / "key.pem").string()
         << "\nPorts = " << tls_port_ << "\n";
  }
  if (rules.operator_password) conf << "[Operator]\nName = boss\nPassword = " << *rules.operator_password << "\n";
  conf << "[Limits]\nPingTimeout = " << rules.ping_timeout << "\nPongTimeout = " << rules.pong_timeout
       << "\nMaxConnectionsIP = 0\n"
       << "[Options]\nPAM = no\nIdent = no\nDNS = no\nIncludeDir = " << (dir / "include").string() << "\n";
  // Closing flushes the buffered text; the server reads the file as soon as it is spawned.
  conf.close();
  // Staying in the foreground keeps the server under the pid that spawn returned. A daemon would
  // detach, and the wait and the stop would act on the wrong process.
  pid_ = spawn({"/usr/sbin/ngircd", "--nodaemon", "--config", (dir / "ngircd.conf").string()}, dir / "ngircd.log");
  // The pid is tested first because waitpid with -1 would wait for any child. A TLS port that does
  // not open counts as a failed start even when the plain one works.
  if (pid_ <= 0 || !wait_until_listening(pid_, port_, 20s) || (tls_port_ && !wait_until_listening(pid_, tls_port_, 20s))) {
    stop(pid_);
    // Back to -1 so that the destructor does not stop the same pid a second time. The folder
    // stays, so the log can still tell why the start failed.
    pid_ = -1;
    port_ = 0;
    tls_port_ = 0;
  }
}

Ngircd::~Ngircd() { stop(pid_); }

std::string Ngircd::log() const { return read_file(dir_.path() / "ngircd.log"); }

InspircdWithServices::InspircdWithServices() {
  const fs::path dir = dir_.path();
  open_to_servers(dir);
  port_ = loopback_port();
  // This number goes into the server's second bind, its link block and Atheme's uplink, and all
  // three must agree. So must the password in both directions and the names services.test and
  // irc.test.
  const int link = loopback_port();
  std::ofstream conf(dir / "inspircd.conf");
  conf << "<server name=\"irc.test\" description=\"Quonvelli test server\" network=\"TestNet\">\n"
       << "<admin name=\"test\" nick=\"test\" email=\"test@example.org\">\n"
       << "<bind address=\"127.0.0.1\" port=\"" << port_ << "\" type=\"clients\">\n"
       << "<bind address=\"127.0.0.1\" port=\"" << link << "\" type=\"servers\">\n"
       << "<power diepass=\"\" restartpass=\"\">\n"
       << "<connect name=\"main\" allow=\"*\" timeout=\"60\" pingfreq=\"120\" localmax=\"100\" globalmax=\"100\" "
          "maxchans=\"20\" limit=\"100\" threshold=\"1000\" commandrate=\"1000000\" fakelag=\"off\" "
          "useident=\"no\" maxconnwarn=\"off\" resolvehostnames=\"no\">\n"
       << "<pid file=\"" << (dir / "inspircd.pid").string() << "\">\n"
       << "<log method=\"file\" type=\"* -USERINPUT -USEROUTPUT\" level=\"default\" target=\""
       << (dir / "inspircd.log").string() << "\">\n"
       << "<options allowhalfop=\"no\">\n"
       << "<security hideserver=\"\" announceinvites=\"dynamic\">\n"
       << "<performance netbuffersize=\"10240\" somaxconn=\"128\" softlimit=\"1024\" clonesonconnect=\"no\" "
          "timeskipwarn=\"2s\" quietbursts=\"yes\">\n"
       << "<dns timeout=\"1\">\n"
       << "<module name=\"spanningtree\">\n<module name=\"services_account\">\n<module name=\"cap\">\n"
       << "<module name=\"ircv3\">\n<module name=\"ircv3_accounttag\">\n<module name=\"hidechans\">\n"
       << "<link name=\"services.test\" ipaddr=\"127.0.0.1\" port=\"" << link
       << "\" allowmask=\"127.0.0.0/8\" sendpass=\"linkpass\" recvpass=\"linkpass\">\n"
       << "<uline server=\"services.test\" silent=\"yes\">\n";
  conf.close();
  std::ofstream services(dir / "atheme.conf");
  services << "loadmodule \"modules/protocol/inspircd\";\n"
           << "loadmodule \"modules/backend/opensex\";\n"
           << "loadmodule \"modules/crypto/pbkdf2v2\";\n"
           << "loadmodule \"modules/nickserv/main\";\n"
           << "loadmodule \"modules/nickserv/identify\";\n"
           << "loadmodule \"modules/nickserv/register\";\n"
           << "serverinfo {\n name = \"services.test\";\n desc = \"Services\";\n numeric = \"00A\";\n"
           << " recontime = 1;\n netname = \"TestNet\";\n hidehostsuffix = \"users.test\";\n"
           << " adminname = \"test\";\n adminemail = \"test@example.org\";\n registeremail = \"test@example.org\";\n"
           << " auth = none;\n casemapping = rfc1459;\n loglevel = { all; };\n maxlogins = 5;\n maxusers = 5;\n"
           << " maxnicks = 5;\n maxchans = 5;\n mdlimit = 30;\n emaillimit = 10;\n emailtime = 300;\n};\n"
           << "uplink \"irc.test\" {\n host = \"127.0.0.1\";\n port = " << link
           << ";\n send_password = \"linkpass\";\n receive_password = \"linkpass\";\n};\n"
           << "nickserv {\n nick = \"NickServ\";\n user = \"NickServ\";\n host = \"services.test\";\n"
           << " real = \"Nickname Services\";\n};\n"
           << "general {\n chan = \"#services\";\n commit_interval = 5;\n default_clone_allowed = 5;\n"
           << " uflags = { };\n cflags = { };\n raw = no;\n secure = no;\n kline_time = 7;\n};\n"
           << "logfile \"" << (dir / "atheme.log").string() << "\" { all; };\n";
  services.close();
  // The IRC server goes first, because Atheme is the side that connects, to the link port.
  ircd_ = spawn({"/usr/sbin/inspircd", "--nofork", "--config=" + (dir / "inspircd.conf").string()},
                dir / "inspircd.out");
  if (ircd_ <= 0 || !wait_until_listening(ircd_, port_, 20s)) {
    stop(ircd_);
    ircd_ = -1;
    port_ = 0;
    // Leaves services_ at -1 and linked_ false, so the destructor skips Atheme and a test sees
    // both the missing port and the missing link.
    return;
  }
  // Atheme keeps its data here and runs as nobody under root, so the folder is opened to it like
  // the parent.
  fs::create_directories(dir / "data");
  open_to_servers(dir / "data");
  services_ = spawn({"/usr/bin/atheme-services", "-n", "-c", (dir / "atheme.conf").string(), "-D",
                     (dir / "data").string(), "-l", (dir / "atheme.out.log").string(), "-p",
                     (dir / "atheme.pid").string()},
                    dir / "atheme.out");
  // Linked once NickServ answers on the network.
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The deadline is checked between attempts. One attempt may take up to 10 s to register and 1 s
  // for the answer, so the loop can end somewhat after its 20 s.
  while (std::chrono::steady_clock::now() < until && !linked_) {
    IrcUser probe(port_, "linkprobe");
    if (probe.registered()) {
      probe.send("PRIVMSG NickServ :HELP");
      // Matches the source at the start of NickServ's reply. Before the link is up the server
      // answers "401 linkprobe NickServ :No such nick", where no colon stands before the name, so
      // that line does not count.
      linked_ = probe.wait_for(":NickServ", 1s).has_value();
      probe.send("QUIT");
    }
    if (!linked_) ::usleep(200'000);
  }
}

InspircdWithServices::~InspircdWithServices() {
  // Services go down before the server they are linked to. Either pid may still be -1 after a
  // failed start, which stop ignores.
  stop(services_);
  stop(ircd_);
}

std::string InspircdWithServices::log() const {
  const fs::path dir = dir_.path();
  return read_file(dir / "inspircd.out") + read_file(dir / "inspircd.log") + read_file(dir / "atheme.out") +
         read_file(dir / "atheme.log");
}

InspircdWebSocket::InspircdWebSocket(int ping_seconds) {
  const fs::path dir = dir_.path();
  open_to_servers(dir);
  port_ = loopback_port();
  ws_port_ = loopback_port();
  std::ofstream conf(dir / "inspircd.conf");
  // The wsorigin value must equal the Origin that TwitchStyleRelay adds, or the upgrade is
  // refused. The sha1 module is loaded for the hash in the WebSocket handshake, and the boss
  // operator gets KILL through its class.
  conf << "<server name=\"irc.test\" description=\"Quonvelli test server\" network=\"TestNet\">\n"
       << "<admin name=\"test\" nick=\"test\" email=\"test@example.org\">\n"
       << "<bind address=\"127.0.0.1\" port=\"" << port_ << "\" type=\"clients\">\n"
       << "<bind address=\"127.0.0.1\" port=\"" << ws_port_ << "\" type=\"clients\" hook=\"websocket\">\n"
       << "<power diepass=\"\" restartpass=\"\">\n"
       << "<connect name=\"main\" allow=\"*\" timeout=\"60\" pingfreq=\"" << ping_seconds
       << "\" localmax=\"100\" globalmax=\"100\" maxchans=\"20\" limit=\"100\" threshold=\"1000\" "
          "commandrate=\"1000000\" fakelag=\"off\" useident=\"no\" maxconnwarn=\"off\" resolvehostnames=\"no\">\n"
       << "<pid file=\"" << (dir / "inspircd.pid").string() << "\">\n"
       << "<log method=\"file\" type=\"* -USERINPUT -USEROUTPUT\" level=\"default\" target=\""
       << (dir / "inspircd.log").string() << "\">\n"
       << "<options allowhalfop=\"no\">\n<security hideserver=\"\" announceinvites=\"dynamic\">\n"
       << "<performance netbuffersize=\"10240\" somaxconn=\"128\" softlimit=\"1024\" clonesonconnect=\"no\" "
          "timeskipwarn=\"2s\" quietbursts=\"yes\">\n"
       << "<dns timeout=\"1\">\n"
       << "<module name=\"sha1\">\n<module name=\"websocket\">\n<websocket defaultmode=\"text\">\n"
       << "<wsorigin allow=\"https://www.twitch.tv\">\n"
       << "<class name=\"killers\" commands=\"KILL\">\n<type name=\"boss\" classes=\"killers\">\n"
       << "<oper name=\"boss\" password=\"boss-pass\" host=\"*@*\" type=\"boss\">\n";
  conf.close();
  pid_ = spawn({"/usr/sbin/inspircd", "--nofork", "--config=" + (dir / "inspircd.conf").string()}, dir / "inspircd.out");
  // Both listeners must accept; one that stays closed fails the whole start and zeroes both ports.
  if (pid_ <= 0 || !wait_until_listening(pid_, port_, 20s) || !wait_until_listening(pid_, ws_port_, 20s)) {
    stop(pid_);
    pid_ = -1;
    port_ = ws_port_ = 0;
  }
}

InspircdWebSocket::~InspircdWebSocket() { stop(pid_); }

std::string InspircdWebSocket::log() const {
  return read_file(dir_.path() / "inspircd.out") + read_file(dir_.path() / "inspircd.log");
}

namespace {

// One send may take part of the bytes, so the view shrinks by what was taken until nothing is
// left. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
// the test program.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A client's masked text frame, as a server must receive it.
std::string masked_text_frame(std::string_view text) {
  std::string frame;
  // 0x81 is the final-fragment bit 0x80 plus opcode 1 for text, so the line travels as a single
  // unfragmented frame.
  frame += static_cast<char>(0x81);
  // The high bit announces the mask and the low seven hold the length, which works up to 125
  // because 126 and 127 announce longer length fields. "USER bob 0 * :bob" with CR LF is 19 bytes,
  // so this byte is 0x93 and the frame 25 bytes long.
  frame += static_cast<char>(0x80 | text.size());  // short lines only
  // The mask travels inside the frame and the server undoes it with the same XOR, so a fixed one
  // does: 'U' (0x55) goes out as 0x47.
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return frame;
}

// The length of the whole frame at the start of `bytes`, and its unmasked payload; none
// until all of it is there.
std::optional<std::pair<std::size_t, std::string>> client_frame(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  std::size_t length = static_cast<unsigned char>(bytes[1]) & 0x7f, at = 2;
  // Length codes 126 and 127 mean that the real length follows in 2 or 8 bytes; a smaller code is
  // the length itself.
  const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
  // Covers the length field and the 4 mask bytes, so the reads below stay inside the view. With
  // code 126 that is 2 + 2 + 4 = 8 bytes.
  if (bytes.size() < at + extra + 4) return std::nullopt;
  if (extra) {
    length = 0;
    // The length is in network byte order: the bytes 0x01 0x2c give 1 * 256 + 44 = 300.
    for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
    at += extra;
  }
  const bool masked = (static_cast<unsigned char>(bytes[1]) & 0x80) != 0;
  const std::string_view mask = masked ? bytes.substr(at, 4) : std::string_view();
  if (masked) at += 4;
  if (bytes.size() < at + length) return std::nullopt;
  std::string payload(bytes.substr(at, length));
  if (masked)
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  // The count includes header and mask, so the caller can forward and erase exactly one frame. A
  // masked "NICK bob" gives 2 + 4 + 8 = 14.
  return std::pair{at + length, payload};
}

}  // namespace

TwitchStyleRelay::TwitchStyleRelay(int server_port) : server_port_(server_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener_, 4);
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, when the socket already listens and port_ is set, because the thread reads
  // members. A client that connects right after construction waits in the backlog.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TwitchStyleRelay::~TwitchStyleRelay() {
  // Both loops poll for at most 100 ms at a time and then look at the flag. The join comes before
  // the close so that the thread does not poll a descriptor that is gone.
  stopping_ = true;
  acceptor_.join();
  ::close(listener_);
}

std::string TwitchStyleRelay::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

void TwitchStyleRelay::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    // Counted before relaying, so a test sees the connection while it is still open, and also when
    // the server behind it cannot be reached.
    ++connections_;
    relay(client);
    ::close(client);
  }
}

// One client at a time, as the chat run keeps one connection.
void TwitchStyleRelay::relay(int client) {
  const int server = connect_to(server_port_);
  if (server < 0) return;
  std::string upward;  // from the client, not yet passed on
  bool upgraded = false;
  while (!stopping_) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    char chunk[8192];
    // Bytes from the server go back as they came, without looking at frames. A hang-up sets
    // revents too; recv then returns 0 or less and the relay ends.
    if (p[1].revents) {
      const ssize_t n = ::recv(server, chunk, sizeof chunk, 0);
      if (n <= 0 || !send_all(client, std::string_view(chunk, static_cast<std::size_t>(n)))) break;
    }
    if (!p[0].revents) continue;
    const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    // TCP may split the request or a frame anywhere, so the bytes gather here until a whole unit
    // is present.
    upward.append(chunk, static_cast<std::size_t>(n));
    if (!upgraded) {
      const auto end = upward.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      upgraded = true;
      // Cutting at end + 2 keeps the CR LF of the last header, then the new header and a fresh
      // blank line follow. Erasing end + 4 drops the old blank line, so any frames sent early
      // start at index 0.
      const std::string request = upward.substr(0, end + 2) + "Origin: https://www.twitch.tv\r\n\r\n";
      upward.erase(0, end + 4);
      if (!send_all(server, request)) break;
    }
    bool ok = true;
    // One read can hold several frames, and a partial one stays in the buffer for the next read.
    // The payload is a copy, so erasing the forwarded bytes does not touch it.
    while (auto frame = client_frame(upward)) {
      ok = send_all(server, std::string_view(upward).substr(0, frame->first));
      upward.erase(0, frame->first);
      const std::string& text = frame->second;
      // The NICK frame has already gone out, so USER follows it in order. The payload "NICK bob"
      // with CR LF gives the nick bob and the line "USER bob 0 * :bob".
      if (ok && text.starts_with("NICK ")) {
        std::string nick = text.substr(5);
        while (!nick.empty() && (nick.back() == '\r' || nick.back() == '\n')) nick.pop_back();
        ok = send_all(server, masked_text_frame("USER " + nick + " 0 * :" + nick + "\r\n"));
      }
      if (!ok) break;
    }
    // The break above leaves just the frame loop; this one ends the relay. The server socket is
    // closed here, while accept_loop closes the client's.
    if (!ok) break;
  }
  ::close(server);
}

IrcUser::IrcUser(int port, std::string nick, std::optional<std::string> password, std::uint32_t from) {
  fd_ = connect_to(port, from);
  // Without a connection the object stays usable: registered() is false, send does nothing and the
  // waits return none at once.
  if (fd_ < 0) return;
  // IRC takes the password only before registration completes, so PASS precedes NICK and USER.
  if (password) send("PASS " + *password);
  send("NICK " + nick);
  send("USER " + nick + " 0 * :" + nick);
  // Numeric 001 is the server's welcome after a successful registration. A PING that arrives
  // before it is answered on the way, inside read_line.
  registered_ = wait_for(" 001 ", 10s).has_value();
}

IrcUser::~IrcUser() {
  if (fd_ >= 0) ::close(fd_);
}

void IrcUser::send(const std::string& line) {
  if (fd_ < 0) return;
  const std::string bytes = line + "\r\n";
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // The rest of the line is dropped without a report; a test notices when the reply it waits for
    // does not come.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> IrcUser::read_line(std::chrono::steady_clock::time_point until) {
  while (true) {
    // Buffered lines are handed out before the deadline is looked at, since one read may bring
    // many lines. Text received in time is therefore returned even when the time is up.
    if (const auto lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Answer the server's PINGs, as any client does.
      if (line.starts_with("PING ")) send("PONG " + line.substr(5));
      // The answered PING is kept and returned like any other line, so tests can wait for it.
      lines_.push_back(line);
      return line;
    }
    // Worked out anew in each round, so a line that arrives in small pieces cannot stretch the
    // deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ::close(fd_);
      // Marks the connection as gone, which makes later sends do nothing and keeps the destructor
      // from closing the descriptor twice.
      fd_ = -1;
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Looks at lines not yet read, passing over those that do not match. A line consumed by an earlier
// wait is not found again and has to be looked up in lines().
std::optional<std::string> IrcUser::wait_for(const std::string& needle, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (auto line = read_line(until))
    if (line->find(needle) != std::string::npos) return line;
  return std::nullopt;
}

}  // namespace qv::test
