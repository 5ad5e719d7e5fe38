#pragma once
// The scripted ship of tests/support/tlon as a child process on a free loopback port, and its
// control side for the test.

#include <string>

#include "tests/channels/buzz/node_relay.h"

namespace qv::test {

class EyreShip : public NodePeer {
 public:
  EyreShip(const std::filesystem::path& dir, const nlohmann::json& config)
      : NodePeer(dir, NodeScript{source_path("tests/support/tlon/eyre_ship.mjs")}, config) {}
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port()); }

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
};

}  // namespace qv::test
