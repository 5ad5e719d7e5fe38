#pragma once
// The scripted ship of tests/support/tlon as a child process on a free loopback port, and its
// control side for the test.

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

class EyreShip {
 public:
  EyreShip(const std::filesystem::path& dir, const nlohmann::json& config) {
    const auto file = dir / "eyre_ship.json";
    std::ofstream(file) << config.dump();
    platform::SpawnOptions options;
    options.argv = {"node", source_path("tests/support/tlon/eyre_ship.mjs").string(), file.string()};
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
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  nlohmann::json call(std::string method, std::string path, std::string body = "") {
    LoopbackClient client(static_cast<std::uint16_t>(port_));
    client.write(fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
                             "{}\r\nConnection: close\r\n\r\n{}",
                             method, path, body.size(), body));
    const std::string answer = client.read_all();
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? nlohmann::json() : nlohmann::json::parse(answer.substr(at + 4), nullptr, false);
  }
  nlohmann::json record() { return call("GET", "/record"); }
  nlohmann::json say(std::string from, std::string text) {
    return call("POST", "/say", nlohmann::json{{"from", std::move(from)}, {"text", std::move(text)}}.dump());
  }
  // Every action the program sent, in order.
  nlohmann::json actions() {
    nlohmann::json out = nlohmann::json::array();
    const nlohmann::json r = record();
    for (const auto& put : r["puts"])
      for (const auto& a : put["actions"]) out.push_back(a);
    return out;
  }
  // The pokes of one mark, in order.
  nlohmann::json pokes(std::string_view mark) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& a : actions())
      if (a.value("mark", "") == mark) out.push_back(a);
    return out;
  }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  int port_ = 0;
};

}  // namespace qv::test
