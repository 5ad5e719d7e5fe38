#pragma once
// The ws peers of tests/support/nostr (a Buzz workspace relay built on nostr-tools, a relay
// connector) as child processes on free loopback ports, and their HTTP side for the test.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/core/json.h"
#include "app/platform/process.h"
#include "tests/support/loopback_client.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace qv::test {

using nlohmann::json;

inline std::string nostr_peer_dir() { return source_path("tests/support/nostr").string(); }

// The path of a node peer outside tests/support/nostr.
struct NodeScript {
  std::filesystem::path path;
};

// One of the ws peers of tests/support/nostr (or another node peer) as a child process, its
// config in a file.
class NodePeer {
 public:
  NodePeer(const std::filesystem::path& dir, std::string_view script, const json& config)
      : NodePeer(dir, NodeScript{std::filesystem::path(nostr_peer_dir()) / script}, config) {}
  // `peer_dir`: where the script and its node_modules are.
  NodePeer(const std::filesystem::path& dir, std::string_view script, const json& config, const std::string& peer_dir)
      : NodePeer(dir, NodeScript{std::filesystem::path(peer_dir) / script}, config) {}
  NodePeer(const std::filesystem::path& dir, const NodeScript& script, const json& config) {
    const auto file = dir / (script.path.filename().string() + ".json");
    std::ofstream(file) << config.dump();
    platform::SpawnOptions options;
    options.argv = {"node", script.path.string(), file.string()};
    options.err = platform::Stdio::inherit;
    auto child = platform::spawn_process(options);
    EXPECT_TRUE(child.ok()) << (child ? "" : child.error().message);
    if (!child) return;
    child_ = std::move(*child);
    std::string line;
    char c;
    while (::read(child_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    if (line.starts_with("port ")) port_ = std::stoi(line.substr(5));
    EXPECT_GT(port_, 0) << line;
  }
  int port() const { return port_; }

  json call(std::string method, std::string path, std::string body = "") {
    LoopbackClient client(static_cast<std::uint16_t>(port_));
    client.write(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
                             "{}\r\nConnection: close\r\n\r\n{}",
                             method, path, body.size(), body));
    const std::string answer = client.read_all();
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? json() : json::parse(answer.substr(at + 4), nullptr, false);
  }
  json record() { return call("GET", "/record"); }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  int port_ = 0;
};

// The workspace relay of nostr-tools and ws, on a free port.
class NodeRelay : public NodePeer {
 public:
  NodeRelay(const std::filesystem::path& dir, const json& config) : NodePeer(dir, "buzz_relay.mjs", config) {}
  std::string url() const { return fmt::format("ws://127.0.0.1:{}", port()); }
  json say(std::string content, json tags = json::array(), std::string room = "r1") {
    return call("POST", "/say",
                json{{"key", author}, {"room", room}, {"content", content}, {"tags", tags}, {"at", at ? json(at) : json(nullptr)}}.dump());
  }
  std::int64_t at = 0;  // the messages' time; 0: now
  std::string author;   // the key that signs them
};

}  // namespace qv::test
