// The real quonvelli binary against what any local process can send it: frames nested far
// too deep, FIFOs where files are read, sockets held open without a request and uploads
// without a token. Each time the program answers and goes on serving its windows.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ProgramHome;


// `levels` objects one inside the other, as JSON text (about 6 bytes a level).
std::string nested(std::size_t levels) {
  std::string out;
  out.reserve(levels * 6 + 1);
  for (std::size_t i = 0; i < levels; ++i) out += "{\"a\":";
  out += "1";
  out.append(levels, '}');
  return out;
}

// A plain blocking TCP connection to the program, with receive and send time limits so a
// program that never answers fails the test instead of hanging it.
class Socket {
 public:
  explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return connected_; }
  // Sends what the peer takes; false once it stops taking.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // The status of the answer's first line; 0 when none arrives.
  int status() {
    std::string got;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      got.append(buf, static_cast<std::size_t>(n));
    }
    auto space = got.find(' ');
    return space == std::string::npos ? 0 : std::atoi(got.c_str() + space + 1);
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::size_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

bool still_runs(test::RunningProgram& child) { return !child.wait(0ms).has_value(); }

// The next answer on the connection, passing over events.
std::optional<Json> next_answer(test::WsClient& client) {
  for (;;) {
    auto message = client.next_message(20s);
    if (!message || !message->contains("event")) return message;
  }
}

TEST(HostileLocalInput, DeepFramesGetAnErrorAnswerFromAnyWindowAndServingGoesOn) {
  ProgramHome home;
  test::RunningProgram child(home);
  auto login = test::WsClient::connect(child.port(), child.token("secure-login"));
  ASSERT_TRUE(login.ok()) << login.error().message;

  const std::string deep = nested(100'000);
  struct Case {
    std::string cmd;
    std::string args;  // JSON text with the deep value inside
  };
  const std::vector<Case> cases = {
      {"plugin:event|emit", R"({"event":"x","payload":)" + deep + "}"},
      {"quon_ui_query", R"({"query":)" + deep + "}"},
      {"save_settings", R"({"settings":)" + deep + "}"},
      {"companion_save", R"({"companion":)" + deep + "}"},
      {"chat_send", R"({"message":"hi","context":)" + deep + "}"},
      {"about_info", R"({"x":)" + nested(513) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    (*login)->send_text(R"({"id":7,"cmd":")" + c.cmd + R"(","args":)" + c.args + "}");
    auto answer = next_answer(**login);
    ASSERT_TRUE(answer) << "no answer";
    EXPECT_EQ(*answer, (Json{{"id", nullptr}, {"error", "The request nests deeper than 512 levels."}}));
  }
  // A raw-body frame whose header is the deep part.
  std::string header = R"({"id":8,"cmd":"companion_save","headers":)" + deep + "}";
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((header.size() >> (24 - 8 * i)) & 0xff);
  (*login)->send_binary(frame + header + "body");
  auto raw = next_answer(**login);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (Json{{"id", nullptr}, {"error", "The raw request's header nests deeper than 512 levels."}}));

  EXPECT_EQ((*login)->call("plugin:app|name")["ok"], "Quonvelli");
  // Nesting within the limit still travels: an event payload 400 levels deep arrives whole.
  auto settings = test::WsClient::connect(child.port(), child.token("settings"));
  auto island = test::WsClient::connect(child.port(), child.token("island"));
  ASSERT_TRUE(settings.ok() && island.ok());
  Json payload = *parse_json(nested(400));
  auto emitted = (*settings)->call("plugin:event|emit_to", {{"target", "island"}, {"event", "deep"}, {"payload", payload}});
  EXPECT_TRUE(emitted.contains("ok")) << emitted.dump().substr(0, 200);
  auto event = (*island)->next_event(10s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], payload);

  ASSERT_TRUE(still_runs(child));
  EXPECT_EQ(child.stop(), std::optional<int>(0));
}

// An asset URL names the whole file path as one encoded segment.
std::string asset_target(const fs::path& file) {
  std::string out = "/scheme/asset/";
  for (char c : file.string()) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

std::string get(const std::string& target, const std::string& token) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

TEST(HostileLocalInput, FifosInServedFoldersAreRefusedWithoutHoldingTheProgram) {
  for (std::string folder : {"inbox", "meeting-audio"}) {
    SCOPED_TRACE(folder);
    ProgramHome home;
    test::RunningProgram child(home);
    const fs::path dir = home.local() / "Quonvelli" / folder;
    fs::create_directories(dir);
    const fs::path fifo = dir / "pipe.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // More requests at once than the program has threads.
    std::vector<std::future<int>> answers;
    for (int i = 0; i < 24; ++i)
      answers.push_back(std::async(std::launch::async, [&] {
        Socket s(child.port());
        if (!s.connected() || !s.send(get(asset_target(fifo), child.info()["schemeToken"]))) return -1;
        return s.status();
      }));
    for (auto& a : answers) EXPECT_EQ(a.get(), 403);
    auto client = test::WsClient::connect(child.port(), child.token("settings"));
    ASSERT_TRUE(client.ok()) << client.error().message;
    EXPECT_TRUE((*client)->call("about_info").contains("ok"));
    EXPECT_EQ(child.stop(), std::optional<int>(0));
  }
}

TEST(HostileLocalInput, AFifoAtTheSettingsFileDoesNotHoldTheStart) {
  ProgramHome home;
  const fs::path dir = home.data() / "Quonvelli";
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "settings.json").c_str(), 0600), 0);
  test::RunningProgram child(home);
  ASSERT_TRUE(child.started()) << "the start never finished";
  auto client = test::WsClient::connect(child.port(), child.token("settings"));
  ASSERT_TRUE(client.ok()) << client.error().message;
  EXPECT_TRUE((*client)->call("about_info").contains("ok"));
  EXPECT_EQ(child.stop(), std::optional<int>(0));
}

TEST(HostileLocalInput, IdleSocketsWithoutATokenNeverKeepAWindowOut) {
  ProgramHome home;
  test::RunningProgram child(home);
  // More than the program keeps of connections that show no token, and more than it admits.
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 640; ++i) {
    idle.push_back(std::make_unique<Socket>(child.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  for (int round = 0; round < 10; ++round) {
    auto client = test::WsClient::connect(child.port(), child.token("island"));
    ASSERT_TRUE(client.ok()) << round << ": " << client.error().message;
    EXPECT_TRUE((*client)->call("companion_list").contains("ok")) << round;
    // The idle ones come back as fast as they are pushed out.
    for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<Socket>(child.port()));
  }
  EXPECT_EQ(child.stop(), std::optional<int>(0));
}

TEST(HostileLocalInput, UploadsWithoutTheSchemeTokenAreRefusedBeforeTheirBody) {
  ProgramHome home;
  test::RunningProgram child(home);
  const auto port = child.port();
  auto upload_head = [](const std::string& auth) {
    return "POST /scheme/asset/x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Content-Length: 16777216\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string auth;
  };
  const std::vector<Case> cases = {
      {"no token", ""},
      {"a window token", "Authorization: Bearer " + child.token("settings") + "\r\n"},
      {"a wrong token", "Authorization: Bearer " + std::string(64, 'a') + "\r\n"},
      {"another scheme", "Authorization: Basic eDp5\r\n"},
  };
  for (const auto& c : cases) {
    Socket s(port);
    ASSERT_TRUE(s.send(upload_head(c.auth))) << c.name;
    // The body never comes; only an answer to the head can arrive.
    EXPECT_EQ(s.status(), 401) << c.name;
  }

  // Many uploads in flight at once: what they send is never kept.
  const std::size_t before = resident_kib(child.pid());
  const std::string body(1 << 20, 'x');
  std::vector<std::unique_ptr<Socket>> uploads;
  for (int i = 0; i < 64; ++i) {
    uploads.push_back(std::make_unique<Socket>(port));
    if (uploads.back()->send(upload_head(""))) (void)uploads.back()->send(body);
  }
  const std::size_t after = resident_kib(child.pid());
  EXPECT_LT(after, before + 24 * 1024) << "resident " << before << " KiB before, " << after << " KiB after";

  auto client = test::WsClient::connect(port, child.token("settings"));
  ASSERT_TRUE(client.ok()) << client.error().message;
  EXPECT_TRUE((*client)->call("about_info").contains("ok"));
  EXPECT_EQ(child.stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace qv
