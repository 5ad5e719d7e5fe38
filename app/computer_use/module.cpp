#include "app/computer_use/module.h"

#include <memory>

#include "app/async/blocking.h"
#include "app/computer_use/action.h"
#include "app/computer_use/executor.h"
#include "app/computer_use/element_tree.h"
#include "app/core/mutex.h"
#include "app/core/paths.h"
#include "app/extension/modules.h"
#include "app/tools/tools.h"

namespace qv::computer_use {

namespace {

// Opened on first use and kept: the desktop and the clipboard's owner outlive a call; a
// failed open is tried again by the next call.
template <class T>
class Lazy {
 public:
  using Open = std::function<Result<std::unique_ptr<T>>()>;
  explicit Lazy(Open open) : open_(std::move(open)) {}
  Result<std::shared_ptr<T>> get() {
    MutexLock lock(mu_);
    if (!value_) {
      auto opened = open_();
      if (!opened) return opened.error();
      value_ = std::shared_ptr<T>(std::move(*opened));
    }
    return value_;
  }

 private:
  Open open_;
  Mutex mu_;
  std::shared_ptr<T> value_ GUARDED_BY(mu_);
};

// This session's X display.
class X11Sources final : public DeskSources {
 public:
  Result<std::shared_ptr<platform::DesktopPlatform>> desktop() const override { return desktop_.get(); }
  Result<std::unique_ptr<platform::ScreenCapture>> screen() const override {
    return platform::open_x11_screen_capture();
  }
  Result<std::shared_ptr<platform::Clipboard>> clipboard() const override { return clipboard_.get(); }

 private:
  mutable Lazy<platform::DesktopPlatform> desktop_{[] { return platform::open_x11_desktop(); }};
  mutable Lazy<platform::Clipboard> clipboard_{[] { return platform::open_x11_clipboard(); }};
};

std::shared_ptr<ComputerUseServices> desktop_services(std::shared_ptr<const DeskSources> sources) {
  auto s = std::make_shared<ComputerUseServices>();
  s->sources = std::move(sources);
  s->input = [] { return platform::open_x11_input(); };
  s->elements = desktop_element_tree([sources = s->sources] { return sources->desktop(); });
  return s;
}

tools::ToolResult tool_result(ComputerUseResult result) {
  tools::ToolResult out{std::move(result.text), std::nullopt};
  if (result.image) out.picture = std::string(result.image->begin(), result.image->end());
  return out;
}

// Raises the signal when the program lets go of it, at its stop.
class LeaveOnStop {
 public:
  explicit LeaveOnStop(std::shared_ptr<StopSignal> leaving) : leaving_(std::move(leaving)) {}
  LeaveOnStop(const LeaveOnStop&) = delete;
  LeaveOnStop& operator=(const LeaveOnStop&) = delete;
  ~LeaveOnStop() { leaving_->request(); }

 private:
  std::shared_ptr<StopSignal> leaving_;
};

class ComputerUseDefinition : public tools::DefinitionSource {
 public:
  std::vector<tools::ToolOffer> offers() const override { return {{computer_tool_definition(), {}}}; }
};

}  // namespace

void install(extension::Modules& m) {
  auto& tools_state = m.require<tools::ToolsState>();
  // One desktop, screen and clipboard for the process.
  auto sources = std::make_shared<X11Sources>();
  m.manage<DeskSources>(sources);
  auto services = desktop_services(sources);
  AsyncRuntime* runtime = m.runtime();
  tools_state.definitions.computer_use = std::make_shared<const ComputerUseDefinition>();
  m.check(tools_state.executors.add(
      "computer_use", [services, runtime](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
        const OrderedJson& arguments = call.arguments;
        std::string action;
        if (arguments.is_object())
          if (auto it = arguments.find("action"); it != arguments.end() && it->is_string()) action = *it;
        std::shared_ptr<StopSignal> stop = call.context != nullptr ? call.context->stop : nullptr;
        auto work = [services, action, arguments, stop] {
          return tool_result(run_computer_use(*services, action, arguments, stop.get()));
        };
        tools::ToolResult result = co_await run_blocking_on(runtime, std::move(work));
        co_return result;
      }));
  // Keys an earlier run was killed while lending are given back; and once the program stops,
  // a call still typing sends nothing more, so the exit does not wait for the rest of its text.
  m.at_start([services](const extension::StartContext&) -> Result<std::shared_ptr<void>> {
    platform::keep_lent_keys_record(local_app_dir() / "lent-keys");
    return std::shared_ptr<void>(std::make_shared<LeaveOnStop>(services->leaving));
  });
}

}  // namespace qv::computer_use
