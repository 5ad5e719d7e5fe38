// Snapshots of a process tree described in files laid out like /proc, on injected clocks.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/shell/resources/resources.h"
#include "tests/support/temp_dir.h"

namespace qv::shell::resources {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Written into the stat file as btime, so every start_ticks counts from this second. The fake wall
// clock begins one minute later.
constexpr std::int64_t kBootUnix = 1'700'000'000;
// Asked of the running system because the per-process stat file counts CPU and start time in these
// ticks. Tests write CPU time as multiples of it, so one busy processor second is kHz ticks at
// whatever rate the host uses.
const std::uint64_t kHz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
// The statm file counts memory in pages, so the expected sizes are multiples of the host's page
// size.
const std::uint64_t kPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

// Replaces an existing file whole, which lets a test put the same process again with new counters.
// The directory has to exist already, since opening a stream does not create it.
void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// One process as the fake tree describes it. Its pid and start_ticks together mark one life:
// changing start_ticks and putting it again stands for a new process under a reused pid.
struct FakeProcess {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::string exe;                  // file name the exe link points at
  std::uint64_t start_ticks = 0;    // after boot
  std::uint64_t cpu_ticks = 0;      // user time; system time stays 0
  std::vector<std::string> args;
  // Shared pages are part of the resident ones, so the defaults leave 10 - 4 = 6 private pages.
  std::uint64_t resident_pages = 10;
  std::uint64_t shared_pages = 4;
};

class FakeProc {
 public:
  FakeProc() {
    write(root() / "stat", fmt::format("cpu 1 2 3\nbtime {}\nprocesses 9\n", kBootUnix));
    // Sizes are in kB, so the tests expect 16384 * 1024 bytes in total. MemFree differs from
    // MemAvailable on purpose of the check: reading the wrong line would give 100 kB instead of
    // 8192.
    write(root() / "meminfo", "MemTotal:       16384 kB\nMemFree:   100 kB\nMemAvailable:    8192 kB\n");
  }
  fs::path root() const { return dir_.path(); }

  void put(const FakeProcess& p) {
    auto d = root() / std::to_string(p.pid);
    fs::create_directories(d);
    // Fields keep the kernel's positions: the parent is the 4th, user time the 14th, system time
    // the 15th and start time the 22nd, so adding or dropping a filler number shifts what the
    // reader sees. The name is cut to 15 characters as in the kernel, so WebKitWebProcess, with
    // 16, loses its last letter here.
    write(d / "stat", fmt::format("{} ({}) S {} 1 1 0 -1 0 0 0 0 0 {} 0 0 0 20 0 1 0 {} 1000 10 0\n", p.pid,
                                  p.exe.substr(0, 15), p.parent, p.cpu_ticks, p.start_ticks));
    write(d / "statm", fmt::format("100 {} {} 1 0 5 0\n", p.resident_pages, p.shared_pages));
    std::string cmdline;
    // Each argument ends with a NUL byte, the last one included, as in a real cmdline file.
    for (const auto& a : p.args) cmdline += a + '\0';
    write(d / "cmdline", cmdline);
    // create_symlink throws if the link is already there, so a repeated put has to remove it
    // first. On the first put there is nothing to remove, which is not an error.
    fs::remove(d / "exe");
    fs::create_symlink("/opt/fake/bin/" + p.exe, d / "exe");
  }
  // A process whose details cannot be read.
  void put_unreadable(std::uint32_t pid) { fs::create_directories(root() / std::to_string(pid)); }
  // Changes the arguments but not the start time, so the process still counts as the same life.
  // That is how the cache test tells a fresh read from a remembered one.
  void set_command_line(std::uint32_t pid, const std::string& text) {
    write(root() / std::to_string(pid) / "cmdline", text);
  }
  void remove(std::uint32_t pid) { fs::remove_all(root() / std::to_string(pid)); }

 private:
  test::TempDir dir_;
};

// A source with clocks the test moves.
struct Clocks final : TimeSource {
  // Starts an hour in, which leaves room to step the clock back.
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1)};
  std::uint64_t wall_ms = kBootUnix * 1000 + 60'000;

  std::uint64_t unix_ms() const override { return wall_ms; }
  std::chrono::steady_clock::time_point steady() const override { return mono; }
  Task<void> sleep(std::chrono::nanoseconds) const override { co_return; }
  void wait(std::chrono::nanoseconds) const override {}
};

// The source holds a pointer to clocks, so clocks has to outlive it. Each snapshot gets a new
// source, and time moved in between reaches it through that pointer.
SnapshotSource source_for(const FakeProc& proc, Clocks& clocks, std::uint32_t own = 100) {
  SnapshotSource s;
  s.proc_root = proc.root();
  s.own_pid = own;
  s.cores = 8;
  s.time = &clocks;
  return s;
}

// The result points into the snapshot and is valid only as long as that lives. Calling it on a
// temporary, as in find(snap(), 200)->cpu, works because the temporary lasts to the end of the
// full expression. Null means the pid is not in the list.
const ProcessUsage* find(const ResourceSnapshot& s, std::uint32_t pid) {
  for (const auto& p : s.processes)
    if (p.pid == pid) return &p;
  return nullptr;
}

// Keeps the snapshot's order, so comparing the result checks the order of the walk as well as its
// members.
std::vector<std::uint32_t> pids(const ResourceSnapshot& s) {
  std::vector<std::uint32_t> out;
  for (const auto& p : s.processes) out.push_back(p.pid);
  return out;
}

TEST(ResourceSnapshotTree, WalksTheProgramsDescendantsBreadthFirst) {
  FakeProc proc;
  proc.put({.pid = 1, .parent = 0, .exe = "systemd", .start_ticks = 1, .args = {"/sbin/init"}});
  proc.put({.pid = 100, .parent = 1, .exe = "quonvelli", .start_ticks = 500, .args = {"quonvelli"}});
  proc.put({.pid = 150, .parent = 100, .exe = "WebKitWebProcess", .start_ticks = 600, .args = {"WebKitWebProcess", "12"}});
  proc.put({.pid = 120, .parent = 100, .exe = "node.exe", .start_ticks = 700,
            .args = {"node", "/lib/node_modules/@anthropic-ai/claude-code/cli.js"}});
  proc.put({.pid = 130, .parent = 120, .exe = "setup.EXE", .start_ticks = 800, .args = {"setup"}});
  proc.put({.pid = 131, .parent = 150, .exe = "tool.exe.exe", .start_ticks = 900, .args = {"tool", "--mcp"}});
  // Recorded parent 100 started after it: a reused pid, not our child.
  proc.put({.pid = 140, .parent = 100, .exe = "old", .start_ticks = 400, .args = {"old"}});
  // An unreadable child hides its own children too.
  proc.put_unreadable(160);
  proc.put({.pid = 161, .parent = 160, .exe = "hidden", .start_ticks = 1000, .args = {"hidden"}});
  proc.put({.pid = 170, .parent = 1, .exe = "stranger", .start_ticks = 900, .args = {"stranger"}});
  // A process whose parent is itself attaches nowhere.
  proc.put({.pid = 180, .parent = 180, .exe = "loop", .start_ticks = 900, .args = {"loop"}});

  Clocks clocks;
  SnapshotTables tables;
  auto snap = take_resource_snapshot(source_for(proc, clocks), tables);
  ASSERT_TRUE(snap) << snap.error().message;

  // Level by level: 100, then its children 120 and 150 by pid although 150 was written first, then
  // 130 under 120 and 131 under 150. Pids 1 and 170 are no descendants of 100 and stay out.
  EXPECT_EQ(pids(*snap), (std::vector<std::uint32_t>{100, 120, 150, 130, 131}));
  EXPECT_EQ(snap->cores, 8u);
  EXPECT_EQ(snap->host_total, 16384u * 1024);
  EXPECT_EQ(snap->host_available, 8192u * 1024);

  struct Expect {
    std::uint32_t pid;
    std::uint32_t parent;
    std::string name, kind, role;
  };
  // The names show how the ending is handled: node.exe loses it, tool.exe.exe loses it twice, and
  // setup.EXE keeps it because the match is case-sensitive.
  for (const auto& e : std::vector<Expect>{{100, 1, "quonvelli", "core", ""},
                                           {120, 100, "node", "agent", "node"},
                                           {150, 100, "WebKitWebProcess", "interface", "host"},
                                           {130, 120, "setup.EXE", "helper", ""},
                                           {131, 150, "tool", "tool", "MCP server"}}) {
    const auto* p = find(*snap, e.pid);
    ASSERT_NE(p, nullptr) << e.pid;
    EXPECT_EQ(p->parent, e.parent) << e.pid;
    EXPECT_EQ(p->name, e.name) << e.pid;
    EXPECT_EQ(p->kind, e.kind) << e.pid;
    EXPECT_EQ(p->role, e.role) << e.pid;
    EXPECT_FALSE(p->cpu) << "the first snapshot has no baseline";
    EXPECT_EQ(p->working_set, 10 * kPage);
    EXPECT_EQ(p->private_bytes, 6 * kPage);
  }
  // Started 500 ticks after a boot 60 s before the wall clock.
  EXPECT_EQ(find(*snap, 100)->age_ms, 60'000 - 500 * 1000 / kHz);
  // The wall clock now equals the boot time, so the start lies 500 ticks in the future. The age
  // has to stop at 0, as an unsigned subtraction would wrap to a huge number.
  clocks.wall_ms = kBootUnix * 1000;  // a clock set back before the start
  auto back = take_resource_snapshot(source_for(proc, clocks), tables);
  EXPECT_EQ(find(*back, 100)->age_ms, 0u);
}

TEST(ResourceSnapshotTree, WithoutTheOwnProcessTheListIsEmpty) {
  FakeProc proc;
  proc.put({.pid = 5, .parent = 1, .exe = "other", .start_ticks = 1, .args = {"other"}});
  Clocks clocks;
  SnapshotTables tables;
  // A missing own process is no error: there is no root to walk from, but the host's memory is
  // still reported.
  auto snap = take_resource_snapshot(source_for(proc, clocks, 100), tables);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->processes.empty());
  EXPECT_EQ(snap->host_total, 16384u * 1024);
}

TEST(ResourceSnapshotTree, FailsOnlyWhenTheListCannotBeRead) {
  test::TempDir dir;
  SnapshotSource s;
  s.proc_root = dir.path() / "missing";
  SnapshotTables tables;
  auto snap = take_resource_snapshot(s, tables);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message, "Could not list the running processes: No such file or directory.");
}

TEST(ResourceSnapshotCpu, NeedsABaselineBetween200MsAnd10s) {
  FakeProc proc;
  FakeProcess own{.pid = 100, .parent = 1, .exe = "quonvelli", .start_ticks = 500, .args = {"quonvelli"}};
  FakeProcess busy{.pid = 200, .parent = 100, .exe = "worker", .start_ticks = 600, .args = {"worker"}};
  proc.put(own);
  proc.put(busy);
  Clocks clocks;
  SnapshotTables tables;
  // Every call stores a new baseline in tables, including calls made inside an assertion, so
  // adding or removing one changes what the next snapshot is measured against.
  auto snap = [&] {
    auto s = take_resource_snapshot(source_for(proc, clocks), tables);
    EXPECT_TRUE(s);
    return *s;
  };

  EXPECT_FALSE(find(snap(), 200)->cpu);

  // One second later the worker kept one of the eight processors busy: 12.5 %.
  clocks.mono += 1s;
  // One processor second over one elapsed second on eight cores: kHz / (8 * kHz) = 12.5 %.
  busy.cpu_ticks += kHz;
  proc.put(busy);
  proc.put({.pid = 300, .parent = 100, .exe = "newcomer", .start_ticks = 700, .args = {"newcomer"}});
  auto second = snap();
  ASSERT_TRUE(find(second, 200)->cpu);
  EXPECT_FLOAT_EQ(*find(second, 200)->cpu, 12.5f);
  EXPECT_FLOAT_EQ(*find(second, 100)->cpu, 0.0f);
  EXPECT_FALSE(find(second, 300)->cpu) << "started after the baseline";
  EXPECT_GT(find(second, 300)->working_set, 0u);

  // 100 ms later: too soon, and the baseline moves forward anyway.
  clocks.mono += 100ms;
  busy.cpu_ticks += kHz;
  proc.put(busy);
  EXPECT_FALSE(find(snap(), 200)->cpu);

  // A second after that, measured against the one 100 ms before: capped at 100.
  clocks.mono += 1s;
  // Twenty processor seconds in one second would be 20 / 8 = 250 % without the cap.
  busy.cpu_ticks += 20 * kHz;
  proc.put(busy);
  auto capped = snap();
  ASSERT_TRUE(find(capped, 200)->cpu);
  EXPECT_FLOAT_EQ(*find(capped, 200)->cpu, 100.0f);
  // The newcomer had no value when it first appeared, but by now it is in the baseline too.
  ASSERT_TRUE(find(capped, 300)->cpu);

  // Over ten seconds later: no values.
  clocks.mono += 10s;
  // The clock stands exactly 10 s past the previous snapshot, so the upper bound itself already
  // yields no value.
  EXPECT_FALSE(find(snap(), 200)->cpu);

  // A monotonic clock that reads earlier gives no values either.
  clocks.mono -= 5s;
  EXPECT_FALSE(find(snap(), 200)->cpu);

  // A process life that restarted under the same pid has no baseline.
  clocks.mono += 1s;
  // One tick of difference in the start time is enough to make it another process.
  busy.start_ticks += 1;
  proc.put(busy);
  auto restarted = snap();
  EXPECT_FALSE(find(restarted, 200)->cpu);
  // Process 300 still gets a value because the snapshot taken with the clock set back became the
  // baseline, and this one comes 1 s after it.
  EXPECT_TRUE(find(restarted, 300)->cpu);
}

TEST(ResourceSnapshotCommandLines, AreReadOncePerProcessLife) {
  FakeProc proc;
  proc.put({.pid = 100, .parent = 1, .exe = "quonvelli", .start_ticks = 500, .args = {"quonvelli"}});
  FakeProcess child{.pid = 200, .parent = 100, .exe = "python3", .start_ticks = 600, .args = {"python3", "app.py"}};
  proc.put(child);
  Clocks clocks;
  SnapshotTables tables;
  // Each call takes a whole snapshot and so also updates the cache in tables. Process 200 must be
  // in the tree, because the result of find is used unchecked.
  auto kind = [&] { return find(*take_resource_snapshot(source_for(proc, clocks), tables), 200)->kind; };
  EXPECT_EQ(kind(), "helper");
  // The length is passed explicitly, since a string built from the bare literal would end at the
  // first NUL.
  proc.set_command_line(200, std::string("python3\0-m\0mcp_server\0", 23));
  EXPECT_EQ(kind(), "helper") << "the cached command line serves the same life";
  child.start_ticks += 1;
  child.args = {"python3", "-m", "mcp_server"};
  proc.put(child);
  EXPECT_EQ(kind(), "tool") << "a new life is read afresh";

  // Leaving the tree drops the cache entry, so coming back reads again.
  proc.remove(200);
  // This snapshot is what drops the cache entry; without it the removal would go unnoticed.
  auto without = take_resource_snapshot(source_for(proc, clocks), tables);
  EXPECT_EQ(find(*without, 200), nullptr);
  child.args = {"python3", "app.py"};
  // The start time is the same as before the removal, so an entry left in the cache would still
  // answer "tool".
  proc.put(child);
  EXPECT_EQ(kind(), "helper");
}

TEST(ResourceSnapshotJson, UsesTheWindowKeysAndOmitsAMissingCpu) {
  ResourceSnapshot s;
  s.cores = 4;
  s.host_total = 10;
  s.host_available = 5;
  s.processes.push_back({.pid = 1, .parent = 0, .name = "q", .kind = "core", .role = "", .cpu = std::nullopt,
                         .private_bytes = 2, .working_set = 3, .age_ms = 4});
  s.processes.push_back({.pid = 2, .parent = 1, .name = "n", .kind = "agent", .role = "n", .cpu = 12.5f,
                         .private_bytes = 0, .working_set = 0, .age_ms = 0});
  // Compared as text, so key order matters. An absent cpu leaves its key out, while an empty role
  // and zero sizes are still written.
  EXPECT_EQ(dump_json(resource_snapshot_json(s)),
            R"({"cores":4,"hostTotal":10,"hostAvailable":5,"processes":[)"
            R"({"pid":1,"parent":0,"name":"q","kind":"core","role":"","privateBytes":2,"workingSet":3,"ageMs":4},)"
            R"({"pid":2,"parent":1,"name":"n","kind":"agent","role":"n","cpu":12.5,"privateBytes":0,"workingSet":0,"ageMs":0}]})");
}

TEST(ResourceSnapshotLive, TheRunningProgramComesFirst) {
  SnapshotTables tables;
  // A default source reads the real system, so the checks below are limited to what holds on any
  // machine.
  auto snap = take_resource_snapshot({}, tables);
  ASSERT_TRUE(snap) << snap.error().message;
  ASSERT_FALSE(snap->processes.empty());
  EXPECT_EQ(snap->processes[0].pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(snap->processes[0].kind, "core");
  EXPECT_GT(snap->processes[0].working_set, 0u);
  EXPECT_GE(snap->cores, 1u);
  EXPECT_GT(snap->host_total, 0u);
}

}  // namespace
}  // namespace qv::shell::resources
