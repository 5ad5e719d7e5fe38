// quonvelli: claims the single instance, starts the shell's IPC, announces it in shell.json
// and serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <filesystem>

#include <boost/asio/signal_set.hpp>

#include "app/async/runtime.h"
#include "app/core/log.h"
#include "app/platform/single_instance.h"
#include "app/program/command_areas.h"
#include "app/shell/ipc.h"
#include "app/shell/main_loop.h"
#include "app/shell/state.h"
#include "app/shell/windows.h"

namespace {

int fail_start(const std::string& sentence) {
  qv::log_line("ui  start failed: {}", sentence);
  std::fprintf(stderr, "quonvelli: %s\n", sentence.c_str());
  return 1;
}

}  // namespace

int main() {
  using namespace qv;
  append_app_log("ui  start");

  shell::MainLoop loop;
  auto windows = std::make_shared<shell::Windows>();

  // A later launch asks this one to bring up its island.
  auto claim = platform::claim_single_instance("show-island", [&loop, windows](std::string) {
    loop.post([windows] {
      append_app_log("ui  second launch: showing the island");
      windows->focus("island");
    });
  });
  if (!claim) return fail_start(claim.error().message);
  if (!claim->first()) {
    append_app_log("ui  another instance is running; handed over to it");
    return 0;
  }

  auto port = shell::shell_port_from_env();
  if (!port) return fail_start(port.error().message);

  AsyncRuntime runtime;
  asio::signal_set signals(runtime.io(), SIGINT, SIGTERM);
  signals.async_wait([&loop](const boost::system::error_code& ec, int) {
    if (!ec) loop.quit();
  });

  shell::StateRegistry state;
  if (auto managed = state.manage(windows); !managed) return fail_start(managed.error().message);
  // The loop lives on main's stack for the whole run; the registry only lends it out.
  if (auto managed = state.manage(std::shared_ptr<shell::MainLoop>(&loop, [](shell::MainLoop*) {})); !managed)
    return fail_start(managed.error().message);
  shell::CommandRegistry commands;
  if (auto registered = program::register_all_commands(commands); !registered)
    return fail_start(registered.error().message);

  shell::IpcOptions options;
  options.port = *port;
  auto ipc = shell::IpcServer::start(runtime, commands, state, options);
  if (!ipc) return fail_start(ipc.error().message);

  const auto shell_json = shell::shell_json_path();
  if (auto written = shell::write_shell_json(shell_json, (*ipc)->shell_info()); !written) {
    (*ipc)->stop();
    return fail_start(written.error().message);
  }
  log_line("ui  shell listening on 127.0.0.1:{}", (*ipc)->port());

  loop.run();

  log_line("ui  stopping");
  (*ipc)->stop();
  std::error_code ignored;
  std::filesystem::remove(shell_json, ignored);
  signals.cancel();
  runtime.stop();
  return 0;
}
