#include "app/platform/browser.h"

#include <thread>

#include "app/platform/process.h"
#include "app/platform/program_search.h"

namespace qv::platform {

void open_in_default_browser(const std::string& url) {
  SpawnOptions options;
  options.in = Stdio::null;
  options.out = Stdio::null;
  options.err = Stdio::null;
  options.outlives_program = true;
  const auto opener = find_trusted_program("xdg-open");
  if (!opener) return;
  // `setsid -f` starts the opener in a session of its own, so a browser it starts is neither
  // in this program's process job nor killed with it at exit. It is given the opener's path,
  // since its own search of PATH would trust any folder.
  if (auto setsid = find_trusted_program("setsid"))
    options.argv = {setsid->string(), "-f", opener->string(), url};
  else
    options.argv = {opener->string(), url};
  auto child = spawn_process(options);
  if (!child) return;
  // Reaped when it ends; nothing waits for it.
  std::thread([c = std::move(child).value()]() mutable { c->wait(); }).detach();
}

}  // namespace qv::platform
