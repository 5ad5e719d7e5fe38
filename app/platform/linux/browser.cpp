#include "app/platform/browser.h"

#include <thread>

#include "app/platform/process.h"

namespace qv::platform {

void open_in_default_browser(const std::string& url) {
  SpawnOptions options;
  options.argv = {"xdg-open", url};
  options.in = Stdio::null;
  options.out = Stdio::null;
  options.err = Stdio::null;
  auto child = spawn_process(options);
  if (!child) return;
  // The opener is reaped when it ends; nothing waits for it.
  std::thread([c = std::move(child).value()]() mutable { c->wait(); }).detach();
}

}  // namespace qv::platform
