#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/core/clock.h"
#include "app/platform/process.h"
#include "app/platform/process_snapshot.h"
#include "tests/support/temp_dir.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// Spends `d` of this process's own CPU time (wall time says nothing on a busy machine).
void burn_cpu(std::chrono::milliseconds d) {
  auto cpu_now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  volatile std::uint64_t x = 0;
  auto end = cpu_now() + d;
  while (cpu_now() < end) x = x + 1;
}

std::unique_ptr<ChildProcess> start_child(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.in = Stdio::pipe;  // kept open: a shell reading it waits
  o.out = o.err = Stdio::null;
  auto c = spawn_process(o);
  EXPECT_TRUE(c) << c.error().message;
  return c ? std::move(*c) : nullptr;
}

// Waits until the kernel has finished setting up the child's new program: the spawn returns
// as soon as the exec began, before its arguments are in place.
void wait_settled(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (read_command_line(static_cast<std::uint32_t>(pid)).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
}

TEST(ProcessSnapshot, ReadsThisProcess) {
  auto self = static_cast<std::uint32_t>(::getpid());
  auto first = read_process(self);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pid, self);
  EXPECT_EQ(first->parent, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(first->name, "platform_tests");
  EXPECT_NE(first->command_line.find("platform_tests"), std::string::npos);
  EXPECT_NE(first->command_line.find("--gtest"), std::string::npos);  // arguments joined by spaces
  EXPECT_GT(first->resident_bytes, 0u);
  EXPECT_GT(first->private_bytes, 0u);
  EXPECT_LE(first->private_bytes, first->resident_bytes);
  std::int64_t now = now_unix_ms();
  EXPECT_LE(first->start_unix_ms, now + 1000);  // boot time has whole seconds
  EXPECT_GT(first->start_unix_ms, now - 10 * 60 * 1000);

  burn_cpu(60ms);
  auto second = read_process(self, CommandLines::skip);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->identity(), first->identity());  // the same life
  EXPECT_GT(second->cpu_time_ns, first->cpu_time_ns);
  EXPECT_TRUE(second->command_line.empty());
}

TEST(ProcessSnapshot, ListsAChildUnderThisProcess) {
  test::TempDir dir;
  // A short name with spaces and parentheses must not confuse the reading of the fields after it.
  auto odd = dir / "a) b (c";
  std::filesystem::create_symlink("/bin/sleep", odd);
  auto plain = start_child({"sh", "-c", "read line", "zero", "two words"});
  auto tricky = start_child({odd.string(), "30"});
  ASSERT_TRUE(plain && tricky);
  wait_settled(plain->pid());
  wait_settled(tricky->pid());

  auto all = list_processes();
  ASSERT_TRUE(all) << all.error().message;
  auto find = [&](pid_t pid) {
    return std::find_if(all->begin(), all->end(), [&](const ProcessRecord& r) { return r.pid == std::uint32_t(pid); });
  };
  ASSERT_NE(find(::getpid()), all->end());
  auto child = find(plain->pid());
  ASSERT_NE(child, all->end());
  EXPECT_EQ(child->parent, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(child->name, std::filesystem::canonical("/bin/sh").filename().string());
  EXPECT_EQ(child->command_line, "sh -c read line zero two words");
  EXPECT_GE(child->start_ticks, find(::getpid())->start_ticks);

  auto odd_child = read_process(static_cast<std::uint32_t>(tricky->pid()));
  ASSERT_TRUE(odd_child);
  EXPECT_EQ(odd_child->parent, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(odd_child->name, "sleep");  // the executable, not the link's name
  EXPECT_EQ(odd_child->command_line, odd.string() + " 30");

  auto gone = plain->pid();
  plain.reset();  // killed and reaped
  EXPECT_FALSE(read_process(static_cast<std::uint32_t>(gone)));
  EXPECT_EQ(read_command_line(static_cast<std::uint32_t>(gone)), "");
  EXPECT_FALSE(read_process(0));
}

TEST(ProcessSnapshot, ReadsTheHostResources) {
  auto h = read_host_resources();
  EXPECT_EQ(h.cores, static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GT(h.total_bytes, 0u);
  EXPECT_GT(h.available_bytes, 0u);
  EXPECT_LE(h.available_bytes, h.total_bytes);
}

}  // namespace
}  // namespace qv::platform
