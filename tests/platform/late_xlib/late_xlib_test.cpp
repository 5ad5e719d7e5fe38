// Xlib comes with the first X connection, never with the program: a process of its own,
// since the other platform tests link Xlib for their synthetic input.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/platform/displays.h"
#include "app/platform/linux/x11_connection.h"
#include "tests/support/temp_dir.h"

namespace qv::platform {
namespace {

bool x11_loaded() {
  void* handle = ::dlopen(x11::kX11Library, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

// No display named anywhere: nothing to connect to, so Xlib stays unloaded; a named one
// that does not answer loads it and still gives no displays, with one log line in all.
TEST(SharedLibrary, XlibLoadsOnlyWhenADisplayIsNamed) {
  test::TempAppDirs dirs;
  test::ScopedEnv display("DISPLAY", std::nullopt);
  ASSERT_FALSE(x11_loaded()) << "Xlib is loaded before any X connection: something links it into this program";
  auto none = open_x11_display_source();
  ASSERT_TRUE(none->displays());
  EXPECT_TRUE(none->displays()->empty());
  EXPECT_FALSE(none->pointer());
  EXPECT_FALSE(x11_loaded());

  auto unreachable = open_x11_display_source(":64998");
  ASSERT_TRUE(unreachable->displays());
  EXPECT_TRUE(unreachable->displays()->empty());
  EXPECT_TRUE(x11_loaded());

  std::ifstream log(dirs.local() / "quonvelli.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_EQ(text.find("ui  display: no X display; no displays, pointer or global shortcuts\n"), 20u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace qv::platform
