// The client the MCP conformance suite drives: our own session against the scenario's server
// URL (the last argument). It connects, lists the tools and calls each one with arguments
// drawn from its input schema, then ends the session; any failure exits 1 with its sentence.
// A run that has not finished within 10 s exits 1 too: a server request it cannot answer
// (an elicitation sent where it does not listen) would otherwise hold the call until the
// server gives up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/mcp/client.h"

namespace qv::mcp {
namespace {

// A value each property accepts: its default when it has one, else the least of its type.
OrderedJson arguments_for(const OrderedJson& tool) {
  OrderedJson args = OrderedJson::object();
  const auto schema = tool.value("inputSchema", OrderedJson::object());
  const auto properties = schema.value("properties", OrderedJson::object());
  if (!properties.is_object()) return args;
  for (const auto& [name, property] : properties.items()) {
    if (!property.is_object()) continue;
    if (property.contains("default")) {
      args[name] = property["default"];
      continue;
    }
    const std::string type = property.value("type", "string");
    if (type == "number" || type == "integer") args[name] = 1;
    else if (type == "boolean") args[name] = false;
    else if (type == "array") args[name] = OrderedJson::array();
    else if (type == "object") args[name] = OrderedJson::object();
    else args[name] = "";
  }
  return args;
}

Task<Result<void>> run_scenario(std::string url) {
  ServerConfig config;
  config.url = std::move(url);
  std::map<std::string, std::string> env, headers;
  ConnectOptions options;
  auto session = co_await connect_mcp_server(config, std::move(env), std::move(headers), std::move(options));
  if (!session) co_return session.error();
  auto tools = co_await (*session)->list_tools();
  if (!tools) co_return tools.error();
  for (const auto& tool : *tools) {
    auto called = co_await (*session)->call_tool(tool.value("name", ""), arguments_for(tool));
    if (!called) co_return called.error();
  }
  co_return Result<void>{};
}

}  // namespace
}  // namespace qv::mcp

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: mcp_conformance_client [...] SERVER_URL\n", stderr);
    return 2;
  }
  qv::AsyncRuntime runtime(2);
  auto running =
      boost::asio::co_spawn(runtime.executor(), qv::mcp::run_scenario(argv[argc - 1]), boost::asio::use_future);
  if (running.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fputs("the scenario did not finish within 10 s\n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  auto done = running.get();
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().message.c_str());
    return 1;
  }
  return 0;
}
