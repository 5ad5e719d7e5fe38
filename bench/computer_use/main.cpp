// computer_use_bench: what a look at the desktop costs. Starts an Xvfb at 1920x1080 with
// openbox and an xmessage window, then times, each `rounds` times (20 by default):
//   - a capture sent as PNG (observe image), one with only the element list (observe tree),
//     and one with both (observe auto); the unchanged rule is reset before each, so every
//     capture encodes its picture;
//   - a click by coordinate with its settle wait and observation;
//   - scrot writing the same screen to a PNG file, the reference.
// It prints p50 and p95 of each in milliseconds and p50 as a ratio to scrot's p50; the goal is
// a capture with its element list within 2x scrot. Without an accessibility bus the element
// list is the unavailable line, which the output says.
//
//   computer_use_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/computer_use/element_tree.h"
#include "app/computer_use/executor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace {

using namespace qv;
using namespace qv::computer_use;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Spread {
  double p50 = 0;
  double p95 = 0;
};

Spread spread(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.95)};
}

template <class F>
std::vector<double> time_each(int rounds, F&& f) {
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  if (!test::find_xvfb()) {
    std::puts("computer_use_bench: Xvfb is not installed");
    return 1;
  }
  if (std::system("command -v scrot >/dev/null && command -v openbox >/dev/null && command -v xmessage >/dev/null") != 0) {
    std::puts("computer_use_bench: scrot, openbox or xmessage is not installed");
    return 1;
  }
  test::Xvfb x;
  if (x.name().empty()) {
    std::puts("computer_use_bench: Xvfb did not start");
    return 1;
  }
  const std::string name = x.name();
  std::system(fmt::format("DISPLAY={} openbox --sm-disable >/dev/null 2>&1 &", name).c_str());
  std::system(fmt::format("DISPLAY={} xmessage -geometry 1200x800+100+100 'bench' >/dev/null 2>&1 &", name).c_str());

  auto opened = platform::open_x11_desktop(name.c_str());
  if (!opened) {
    std::printf("computer_use_bench: %s\n", opened.error().message.c_str());
    return 1;
  }
  std::shared_ptr<platform::DesktopPlatform> desktop(std::move(*opened));
  for (auto until = Clock::now() + 10s; desktop->list_desktop_windows().empty() && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);

  // The bench's one display: the desktop opened above, its screen opened per capture.
  class BenchSources final : public DeskSources {
   public:
    BenchSources(std::shared_ptr<platform::DesktopPlatform> desktop, std::string name)
        : desktop_(std::move(desktop)), name_(std::move(name)) {}
    Result<std::shared_ptr<platform::DesktopPlatform>> desktop() const override { return desktop_; }
    Result<std::unique_ptr<platform::ScreenCapture>> screen() const override {
      return platform::open_x11_screen_capture(name_.c_str());
    }
    Result<std::shared_ptr<platform::Clipboard>> clipboard() const override {
      return fail("The bench pastes nothing.");
    }

   private:
    std::shared_ptr<platform::DesktopPlatform> desktop_;
    std::string name_;
  };
  // Its lines would only slow the timed calls.
  class NoLog final : public LogSink {
   public:
    void line(std::string_view) const override {}
  };
  static const NoLog quiet;

  ComputerUseServices s;
  s.sources = std::make_shared<const BenchSources>(desktop, name);
  s.input = [name] { return platform::open_x11_input(name.c_str()); };
  s.elements = desktop_element_tree([desktop]() -> Result<std::shared_ptr<platform::DesktopPlatform>> { return desktop; });
  s.log = &quiet;

  auto capture = [&](const char* observe) {
    return time_each(rounds, [&] {
      s.unchanged = std::make_shared<UnchangedRecord>();
      const OrderedJson input = {{"action", "capture"}, {"app", "screen"}, {"observe", observe}};
      (void)run_computer_use(s, "capture", input);
    });
  };
  const auto probe = run_computer_use(s, "capture", {{"action", "capture"}, {"observe", "tree"}});
  const bool tree_live = probe.text.find("Element tree unavailable") == std::string::npos;

  const auto image = spread(capture("image"));
  const auto tree = spread(capture("tree"));
  const auto both = spread(capture("auto"));
  const auto click = spread(time_each(rounds, [&] {
    const OrderedJson input = {{"action", "click"}, {"coordinate", {640, 360}}};
    (void)run_computer_use(s, "click", input);
  }));
  test::TempDir dir;
  const std::string shot = (dir / "shot.png").string();
  const auto scrot = spread(time_each(rounds, [&] {
    (void)std::system(fmt::format("DISPLAY={} scrot -o '{}' >/dev/null 2>&1", name, shot).c_str());
  }));

  std::printf("computer_use_bench: %d rounds on Xvfb 1920x1080; element tree %s\n", rounds,
              tree_live ? "read through AT-SPI" : "unavailable (no accessibility bus): the list is one line");
  auto row = [&](const char* what, Spread v) {
    std::printf("  %-34s p50 %7.1f ms  p95 %7.1f ms  ratio to scrot %.2f\n", what, v.p50, v.p95,
                scrot.p50 > 0 ? v.p50 / scrot.p50 : 0.0);
  };
  row("capture, image only", image);
  row("capture, element list only", tree);
  row("capture, image and element list", both);
  row("click with settle and observation", click);
  row("scrot (reference)", scrot);
  std::printf("  goal: a capture with its element list within 2x scrot: %s\n",
              both.p50 <= 2 * scrot.p50 ? "met" : "not met");
  // openbox and xmessage end with the Xvfb they are connected to.
  return 0;
}
