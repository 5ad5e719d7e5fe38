#include "app/platform/browser.h"

#include <thread>

#include "app/platform/process.h"

namespace qv::platform {

void open_in_default_browser(const std::string& url) {
  SpawnOptions options;
  options.in = Stdio::null;
  options.out = Stdio::null;
  options.err = Stdio::null;
  options.outlives_program = true;
  // `setsid -f` starts the opener in a session of its own, so a browser it starts is neither
  // in this program's process job nor killed with it at exit.
  if (auto setsid = find_on_path("setsid"))
    options.argv = {*setsid, "-f", "xdg-open", url};
  else
    options.argv = {"xdg-open", url};
  auto child = spawn_process(options);
  if (!child) return;
  // Reaped when it ends; nothing waits for it.
  std::thread([c = std::move(child).value()]() mutable { c->wait(); }).detach();
}

}  // namespace qv::platform
