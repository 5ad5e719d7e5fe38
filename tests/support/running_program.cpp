/*
 * Starts the program, waits for its shell.json and answers from that one parsed copy: the port,
 * the window tokens and new window connections all come from it. The free functions work on a
 * connection or port obtained that way, one storing a key over a window's connection, the other
 * making a single blocking HTTP request.
 */
#include "tests/support/running_program.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qv::test {

std::unique_ptr<WsClient> connect_window(const Json& info, std::string_view window) {
  const std::string name(window);
  // ADD_FAILURE marks the test failed without leaving the function, so the caller must still check
  // for null.
  if (!info.is_object() || !info.contains("port") || !info["windows"].contains(name)) {
    ADD_FAILURE() << "no " << name << " window in " << info.dump();
    return nullptr;
  }
  auto client = WsClient::connect(info["port"].get<std::uint16_t>(), info["windows"][name].get<std::string>());
  EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error().message);
  return client.ok() ? std::move(*client) : nullptr;
}

// Members initialise in declaration order, so child_ must stay declared before info_: the program
// has to be running before the wait for its file.
RunningProgram::RunningProgram(const ProgramHome& home, std::vector<std::string> extra_env, int stderr_fd,
                               const ProgramLaunch& launch)
    : child_(home, std::move(extra_env), stderr_fd, launch), info_(wait_for_shell_json(home)) {}

std::uint16_t RunningProgram::port() const {
  return started() && info_.contains("port") ? info_["port"].get<std::uint16_t>() : 0;
}

std::string RunningProgram::token(std::string_view window) const {
  if (!started()) return {};
  // A missing "windows" becomes an empty object, so the lookup below ends in an empty token rather
  // than an exception.
  const auto& windows = info_.value("windows", Json::object());
  const auto it = windows.find(std::string(window));
  return it != windows.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::unique_ptr<WsClient> RunningProgram::connect(std::string_view window) const {
  return connect_window(info_, window);
}

bool store_gateway_key(WsClient& settings, std::string_view key) {
  const Json keyed = settings.call("secret_set", {{"key", "provider-custom"}, {"value", std::string(key)}});
  EXPECT_TRUE(keyed.contains("ok")) << keyed.dump();
  // Returned as well as expected, so a caller can stop early.
  return keyed.contains("ok");
}

HttpAnswer scheme_get(std::uint16_t port, const std::string& token, const std::string& target) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "Bearer " + token);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  // Blocks until the whole response is in; like connect and write above, it throws on a network
  // error.
  http::read(stream, buffer, res);
  // An absent header reads as an empty string, so csp can't tell missing from empty.
  return {static_cast<int>(res.result_int()), std::string(res["content-security-policy"]), res.body()};
}

}  // namespace qv::test
