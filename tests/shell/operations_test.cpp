// The shell's own event operations: each shell hands out its own listener ids, from 1, and a
// listen without an event is refused with the sentence the page sees.
#include <gtest/gtest.h>

#include "app/shell/operations.h"
#include "app/shell/config/access.h"

namespace qv::shell {
namespace {

TEST(ShellOperations, EachShellCountsItsOwnListeners) {
  shell::config::GeneratedContext context;
  context.access = shell::config::build_window_access_table();
  ShellOperationContext first{.context = &context};
  ShellOperationContext second{.context = &context};
  auto listen = [](const ShellOperationContext& shell, Json args) {
    return answer_shell_operation(shell, "island", "plugin:event|listen", ipc::Body(std::move(args)));
  };
  const Json tray = {{"event", "tray"}};
  const struct {
    const ShellOperationContext* shell;
    std::uint64_t id;
  } cases[] = {{&first, 1}, {&first, 2}, {&second, 1}, {&first, 3}, {&second, 2}};
  for (const auto& c : cases) {
    auto id = listen(*c.shell, tray);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, OrderedJson(c.id));
  }
  auto refused = listen(first, Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Command \"plugin:event|listen\" is missing the argument \"event\".");
}

}  // namespace
}  // namespace qv::shell
