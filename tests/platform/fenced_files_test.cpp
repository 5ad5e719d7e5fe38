// The fence of the files a model names: what it opens is judged by what was opened, so no
// name, link, hard link, bind mount or /proc entry of this process leads into what it keeps
// shut, and everything else still opens as before.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/fenced_files.h"
#include "tests/support/temp_dir.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

void spit(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Runs `body` in a child process, which tells each fault through `say`; what it told, or why
// it did not finish.
std::string in_child(const std::function<void(const std::function<void(const std::string&)>&)>& body) {
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    body([&](const std::string& line) {
      const std::string text = line + "\n";
      if (::write(report[1], text.data(), text.size()) < 0) ::_exit(3);
    });
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    said += "the child did not finish\n";
  return said;
}

// A data folder and a local folder with a scratch folder inside, and a work folder beside
// them with every kind of road into them.
class FencedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "state" / "sub");
    fs::create_directories(dir / "state" / "scratch");
    fs::create_directories(dir / "work");
    spit(dir / "data" / "settings.json", "SECRET data\n");
    spit(dir / "state" / "shell.json", "SECRET state\n");
    spit(dir / "state" / "sub" / "token", "SECRET token\n");
    spit(dir / "state" / "scratch" / "notes.txt", "scratch notes\n");
    spit(dir / "work" / "plain.txt", "plain\n");
    fs::create_directory_symlink(dir / "state", dir / "work" / "to-state");
    fs::create_symlink(dir / "state" / "shell.json", dir / "work" / "to-shell");
    fs::create_symlink("../state/sub/token", dir / "work" / "relative-token");
    fs::create_symlink(dir / "state" / "scratch" / "notes.txt", dir / "work" / "to-notes");
    fs::create_symlink("/etc/hosts", dir / "work" / "hosts");
    fs::create_symlink(dir / "state" / "gone", dir / "state" / "scratch" / "dangling");
    fs::create_hard_link(dir / "state" / "shell.json", dir / "work" / "hard-shell");
    fs::create_hard_link(dir / "work" / "plain.txt", dir / "work" / "hard-plain");
  }
  SealedFolders folders() const {
    return {{dir / "data", dir / "state", dir / "xdg" / "keyrings"}, {dir / "state" / "scratch"}};
  }
  // What opening `path` gives: its bytes, or the failure's message.
  static std::string opened(const Fence& fence, const fs::path& path) {
    auto item = fence.open(path);
    if (!item) return item.error().message;
    if (item->meta.directory) return "folder " + item->path;
    auto bytes = read_fenced_file(*item, 1 << 20);
    return bytes ? *bytes : bytes.error().message;
  }
  test::TempDir dir;
};

TEST_F(FencedFiles, OpensAnythingButTheSealedFoldersWhateverLeadsThere) {
  const Fence fence(folders());
  const std::string refused(kPathNotAllowed);
  struct Case {
    fs::path path;
    std::string gives;
  };
  const std::vector<Case> cases = {
      {dir / "work" / "plain.txt", "plain\n"},
      {dir / "work" / "hard-plain", "plain\n"},  // a hard link of an ordinary file
      {dir / "work" / "hosts", opened(Fence(SealedFolders{}), "/etc/hosts")},
      {dir / "state" / "scratch" / "notes.txt", "scratch notes\n"},
      {dir / "work" / "to-notes", "scratch notes\n"},
      {dir / "work" / "to-state" / "scratch" / "notes.txt", "scratch notes\n"},
      {dir / "work" / "missing.txt", "No such file or directory"},
      {dir / "work" / "plain.txt" / "below", "Not a directory"},
      {dir / "data" / "settings.json", refused},
      {dir / "state" / "shell.json", refused},
      {dir / "state", refused},
      {dir / "state" / "sub" / "token", refused},
      {dir / "state" / "missing.txt", refused},  // what is missing there stays unsaid too
      {dir / "state" / "scratch" / ".." / "shell.json", refused},
      {dir / "state" / "scratch" / "dangling", refused},
      {dir / "work" / "to-state" / "shell.json", refused},
      {dir / "work" / "to-shell", refused},
      {dir / "work" / "relative-token", refused},
      {dir / "work" / "hard-shell", refused},
      {dir / "work" / ".." / "state" / "sub" / "token", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    EXPECT_EQ(opened(fence, c.path), c.gives);
  }
}

// The index of the sealed files is taken on first need; a name made after it is found too.
TEST_F(FencedFiles, AHardLinkMadeAfterTheFirstLookIsStillRefused) {
  const Fence fence(folders());
  EXPECT_EQ(opened(fence, dir / "work" / "hard-plain"), "plain\n");
  spit(dir / "state" / "fresh.json", "SECRET fresh\n");
  fs::create_hard_link(dir / "state" / "fresh.json", dir / "work" / "hard-fresh");
  EXPECT_EQ(opened(fence, dir / "work" / "hard-fresh"), kPathNotAllowed);
  EXPECT_EQ(opened(fence, dir / "work" / "hard-plain"), "plain\n");
}

// The open folder counts only as itself: a link put in its place opens nothing it leads to.
TEST_F(FencedFiles, ALinkInPlaceOfTheOpenFolderOpensNothing) {
  fs::remove_all(dir / "state" / "scratch");
  fs::create_directory_symlink(dir / "state" / "sub", dir / "state" / "scratch");
  const Fence fence(folders());
  EXPECT_EQ(opened(fence, dir / "state" / "sub" / "token"), kPathNotAllowed);
  EXPECT_EQ(opened(fence, dir / "state" / "scratch" / "token"), kPathNotAllowed);
}

// Where a write would go: the folders to make and the name, never in a sealed folder, also
// one that does not exist yet.
TEST_F(FencedFiles, PlacesWritesOutsideTheSealedFolders) {
  const Fence fence(folders());
  struct Case {
    fs::path path;
    bool refused;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {dir / "work" / "new.txt", false, {}},
      {dir / "work" / "a" / "b" / "new.txt", false, {"a", "b"}},
      {dir / "state" / "scratch" / "new.txt", false, {}},
      {dir / "work" / "plain.txt", false, {}},
      {dir / "state" / "new.txt", true, {}},
      {dir / "data" / "sub" / "new.txt", true, {}},
      {dir / "work" / "to-state" / "new.txt", true, {}},
      {dir / "work" / "hard-shell", true, {}},
      {dir / "xdg" / "keyrings" / "login.keyring", true, {}},  // sealed by its name until it exists
      {dir / "xdg" / "other.txt", false, {"xdg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native());
    auto place = fence.place(c.path);
    EXPECT_EQ(fence.refuses(c.path), c.refused);
    if (c.refused) {
      ASSERT_FALSE(place);
      EXPECT_EQ(place.error().message, kPathNotAllowed);
      continue;
    }
    ASSERT_TRUE(place) << place.error().message;
    EXPECT_EQ(place->missing, c.missing);
    EXPECT_EQ(place->name, c.path.filename().string());
  }

  auto fresh = fence.place(dir / "work" / "a" / "b" / "new.txt");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(write_new_fenced_file(*fresh, "made\n"));
  std::ifstream made(dir / "work" / "a" / "b" / "new.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(made), {}), "made\n");
  EXPECT_FALSE(write_new_fenced_file(*fresh, "again\n")) << "never over an existing file";
  auto plain = fence.place(dir / "work" / "plain.txt");
  ASSERT_TRUE(plain && plain->existing) << (plain ? "none" : plain.error().message);
  ASSERT_TRUE(replace_fenced_file(*plain, "replaced\n", ".plain.txt.tmp"));
  EXPECT_EQ(opened(fence, dir / "work" / "hard-plain"), "plain\n") << "the rename leaves the other name's file";
  EXPECT_EQ(opened(fence, dir / "work" / "plain.txt"), "replaced\n");
  EXPECT_FALSE(fs::exists(dir / "work" / ".plain.txt.tmp"));

  // A write replaces a link at the name, never what it leads to; a link that leads into a
  // sealed folder is refused as what it leads to.
  spit(dir / "work" / "target.txt", "target\n");
  fs::create_symlink(dir / "work" / "target.txt", dir / "work" / "to-target");
  auto link = fence.place(dir / "work" / "to-target");
  ASSERT_TRUE(link && link->existing);
  EXPECT_TRUE(link->existing->link);
  ASSERT_TRUE(replace_fenced_file(*link, "over the link\n", ".to-target.tmp"));
  EXPECT_FALSE(fs::is_symlink(dir / "work" / "to-target"));
  EXPECT_EQ(opened(fence, dir / "work" / "target.txt"), "target\n");
  EXPECT_TRUE(fence.refuses(dir / "work" / "to-shell"));
}

// This process's entries in /proc, through every name that leads to them, and those of the
// processes it started; other processes' entries still open.
TEST_F(FencedFiles, ThisProcessAndItsChildrenInProcStayShut) {
  const std::string pid = std::to_string(::getpid());
  std::promise<long> started;
  std::promise<void> done;
  std::thread other([&] {
    started.set_value(::syscall(SYS_gettid));
    done.get_future().wait();
  });
  const std::string tid = std::to_string(started.get_future().get());
  int hold[2];
  int told[2];
  ASSERT_EQ(::pipe(hold), 0);
  ASSERT_EQ(::pipe(told), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(hold[1]);
    ::close(told[0]);
    if (::fork() == 0) {
      const std::string me = std::to_string(::getpid());
      if (::write(told[1], me.data(), me.size()) < 0) ::_exit(1);
      ::close(told[1]);
      char byte;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(told[1]);
    char byte;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);
  ::close(told[1]);
  std::string grandchild;
  char buffer[32];
  for (ssize_t n; (n = ::read(told[0], buffer, sizeof buffer)) > 0;) grandchild.append(buffer, static_cast<std::size_t>(n));
  ::close(told[0]);
  ASSERT_FALSE(grandchild.empty());

  const Fence fence(folders());
  const std::string refused(kPathNotAllowed);
  struct Case {
    std::string path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"/proc/self/environ", true},
      {"/proc/thread-self/environ", true},
      {"/proc/" + pid + "/environ", true},
      {"/proc/" + pid + "/cmdline", true},
      {"/proc/" + pid + "/maps", true},
      {"/proc/" + pid + "/task/" + tid + "/environ", true},
      {"/proc/" + tid + "/environ", true},  // a thread's own entry, which /proc does not list
      {"/proc/" + tid + "/task/" + tid + "/mem", true},
      {"/proc/self/fd/0", true},
      {"/dev/fd/0", true},
      {"/proc/self/cwd/x", true},
      {"/proc/self/../" + pid + "/environ", true},
      {"/proc/" + std::to_string(child) + "/environ", true},
      {"/proc/" + grandchild + "/environ", true},
      {"/proc/" + std::to_string(::getppid()) + "/status", false},
      {"/proc/self/../version", false},
      {"/proc/cpuinfo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string got = opened(fence, c.path);
    EXPECT_EQ(got == refused, c.refused) << got.substr(0, 40);  // never a whole environment in a log
  }
  EXPECT_TRUE(fence.refuses("/proc/self/new"));

  ::close(hold[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  done.set_value();
  other.join();
}

// A bind mount of a sealed folder, of a folder inside one, of one of its files or of this
// process's /proc entry is judged by what it shows: in a mount namespace of a child, which
// reports each case that opened.
TEST_F(FencedFiles, BindMountsLeadNowhereNew) {
  for (const char* name : {"mnt-state", "mnt-sub", "mnt-proc"}) fs::create_directories(dir / "work" / name);
  spit(dir / "work" / "mnt-file", "");
  spit(dir / "work" / "mnt-plain", "");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    auto say = [&](const std::string& line) {
      const std::string text = line + "\n";
      if (::write(report[1], text.data(), text.size()) < 0) ::_exit(3);
    };
    if (::unshare(CLONE_NEWNS) != 0) {
      const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        say("no mount namespace");
        ::_exit(2);
      }
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    const auto bind = [&](const fs::path& from, const fs::path& to) {
      if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) say("no bind of " + from.string());
    };
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) say("no private mounts");
    bind(dir / "state", dir / "work" / "mnt-state");
    bind(dir / "state" / "sub", dir / "work" / "mnt-sub");
    bind(dir / "state" / "shell.json", dir / "work" / "mnt-file");
    bind(dir / "work" / "plain.txt", dir / "work" / "mnt-plain");
    bind("/proc/self", dir / "work" / "mnt-proc");
    const Fence fence(folders());
    struct Case {
      fs::path path;
      std::string gives;
    };
    const std::vector<Case> cases = {
        {dir / "work" / "mnt-state" / "shell.json", std::string(kPathNotAllowed)},
        {dir / "work" / "mnt-state" / "scratch" / "notes.txt", "scratch notes\n"},
        {dir / "work" / "mnt-sub" / "token", std::string(kPathNotAllowed)},
        {dir / "work" / "mnt-file", std::string(kPathNotAllowed)},
        {dir / "work" / "mnt-proc" / "environ", std::string(kPathNotAllowed)},
        {dir / "work" / "mnt-plain", "plain\n"},
    };
    for (const auto& c : cases) {
      const std::string got = opened(fence, c.path);
      if (got != c.gives) say(c.path.string() + " gave " + got);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_EQ(said, "");
}

// A hard link of a sealed file goes just after the fence's first look at it and comes back
// before the file is opened for reading: another process (here the tracer of the reading
// one, so the moments are exact) does what a process looping over link and unlink does at
// its luckiest. The read is judged on the descriptor that reads, so it never reads the file.
TEST_F(FencedFiles, AHardLinkGoneAtTheFirstLookAndBackForTheReadIsStillRefused) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the tracer reads x86-64 registers";
#else
  const fs::path racing = dir / "work" / "racing";
  const fs::path sealed = dir / "state" / "window.json";  // with no other name
  spit(sealed, "SECRET window\n");
  for (bool in_folder : {false, true}) {
    SCOPED_TRACE(in_folder ? "in its folder" : "by its path");
    fs::remove(racing);
    fs::create_hard_link(sealed, racing);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t reader = ::fork();
    if (reader == 0) {
      ::close(report[0]);
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      ::raise(SIGSTOP);
      const Fence fence(folders());
      auto work = fence.open(dir / "work");
      auto item = !work ? std::move(work) : in_folder ? fence.open_in(*work, "racing", FenceWant::read) : fence.open(racing);
      std::string said = item.error().message;
      if (item) {
        auto bytes = read_fenced_file(*item, 1 << 20);
        said = bytes ? *bytes : bytes.error().message;
      }
      if (::write(report[1], said.data(), said.size()) < 0) ::_exit(3);
      ::_exit(0);
    }
    ::close(report[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    ::ptrace(PTRACE_SETOPTIONS, reader, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    // The name of an openat call's path, read from the reader's memory.
    const auto path_of = [&](unsigned long long at) {
      std::string text;
      for (int word = 0; word < 64; ++word) {
        errno = 0;
        const long bytes = ::ptrace(PTRACE_PEEKDATA, reader, at + word * sizeof(long), nullptr);
        if (errno != 0) break;
        for (std::size_t k = 0; k < sizeof(long); ++k) {
          const char c = static_cast<char>((bytes >> (8 * k)) & 0xff);
          if (c == '\0') return text;
          text += c;
        }
      }
      return text;
    };
    enum class Step { first_look, gone, back } step = Step::first_look;
    bool entering = true;
    for (;;) {
      ::ptrace(PTRACE_SYSCALL, reader, nullptr, nullptr);
      if (::waitpid(reader, &status, 0) != reader || WIFEXITED(status) || WIFSIGNALED(status)) break;
      if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
      user_regs_struct regs{};
      ::ptrace(PTRACE_GETREGS, reader, nullptr, &regs);
      const bool exiting = !entering;
      entering = !entering;
      if (!exiting) continue;
      if (step == Step::first_look && regs.orig_rax == SYS_openat && (regs.rdx & O_PATH) &&
          static_cast<long long>(regs.rax) >= 0 && path_of(regs.rsi) == "racing") {
        ::unlink(racing.c_str());  // gone when the fence first looks at what it opened
        step = Step::gone;
      } else if (step == Step::gone && regs.orig_rax == SYS_statx) {
        ::link(sealed.c_str(), racing.c_str());  // and back before the open for reading
        step = Step::back;
      }
    }
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    EXPECT_TRUE(step == Step::back) << "the tracer never met the moments it waits for";
    EXPECT_EQ(said, kPathNotAllowed);
  }
#endif
}

// Links are followed by hand, so the system's refusal of links that others own in sticky
// folders anyone may write to is the fence's own, as far as the system's setting asks for it.
TEST_F(FencedFiles, LinksAreFollowedOnlyWhereTheSystemWouldFollowThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link another account's owner needs root";
  constexpr uid_t kOther = 12345;
  fs::create_directories(dir / "sticky");
  fs::create_directories(dir / "loose");
  fs::create_directories(dir / "theirs");
  ASSERT_EQ(::chmod((dir / "sticky").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((dir / "theirs").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((dir / "loose").c_str(), 0777), 0);
  ASSERT_EQ(::chown((dir / "theirs").c_str(), kOther, kOther), 0);
  const auto link = [&](const fs::path& at, uid_t owner) {
    fs::create_directory_symlink(dir / "work", at);
    ASSERT_EQ(::lchown(at.c_str(), owner, owner), 0);
  };
  link(dir / "sticky" / "others", kOther);
  link(dir / "sticky" / "mine", ::geteuid());
  link(dir / "loose" / "others", kOther);
  link(dir / "theirs" / "owners", kOther);
  fs::create_symlink(dir / "sticky" / "others", dir / "work" / "by-way-of-others");
  const std::string refused = "Permission denied";
  struct Case {
    fs::path path;
    bool refused;  // where the protection is on
  };
  const std::vector<Case> cases = {
      {dir / "sticky" / "others" / "plain.txt", true},
      {dir / "work" / "by-way-of-others" / "plain.txt", true},
      {dir / "sticky" / "mine" / "plain.txt", false},
      {dir / "loose" / "others" / "plain.txt", false},
      {dir / "theirs" / "owners" / "plain.txt", false},
  };
  for (const char* setting : {"1", "0"}) {
    SCOPED_TRACE(setting);
    spit(dir / "setting", std::string(setting) + "\n");
    const std::string said = in_child([&](const auto& say) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount((dir / "setting").c_str(), "/proc/sys/fs/protected_symlinks", nullptr, MS_BIND, nullptr) != 0) {
        say("no mount namespace to set the protection in");
        return;
      }
      const Fence fence(folders());
      const bool on = setting[0] == '1';
      for (const auto& c : cases) {
        const std::string got = opened(fence, c.path);
        const std::string gives = on && c.refused ? refused : "plain\n";
        if (got != gives) say(c.path.string() + " gave " + got);
        auto place = fence.place(c.path.parent_path() / "new.txt");
        const std::string placed = place ? "placed" : place.error().message;
        if (placed != (on && c.refused ? refused : "placed")) say(c.path.string() + " was " + placed);
      }
      // The link itself is what a write at its name replaces: nothing is followed there.
      if (!fence.place(dir / "sticky" / "others")) say("the link itself could not be placed");
    });
    EXPECT_EQ(said, "");
  }
}

// However deep a path goes, a walk holds a few descriptors: at a small limit of open files
// it still reads, places and goes back up.
TEST_F(FencedFiles, ADeepPathIsWalkedWithAFewDescriptors) {
  constexpr int kDepth = 3000;
  fs::path deep = dir / "work";
  {
    UniqueFd folder(::open(deep.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kDepth; ++i) {
      ASSERT_EQ(::mkdirat(folder.get(), "d", 0755), 0);
      folder = UniqueFd(::openat(folder.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(folder);
      deep /= "d";
    }
    UniqueFd file(::openat(folder.get(), "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file.get(), "deep\n", 5), 5);
  }
  fs::path back_up = deep;
  for (int i = 0; i < 40; ++i) back_up /= "..";
  fs::path level_40_up = dir / "work";
  for (int i = 0; i < kDepth - 40; ++i) level_40_up /= "d";
  fs::path level_100 = dir / "work";
  for (int i = 0; i < 100; ++i) level_100 /= "d";
  fs::create_directory_symlink(dir / "work", level_100 / "up");
  const std::string said = in_child([&](const auto& say) {
    const rlimit few{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) say("no limit of open files");
    const Fence fence(folders());
    if (const auto got = opened(fence, deep / "deep.txt"); got != "deep\n") say("the deep file gave " + got);
    if (const auto got = opened(fence, back_up); got != "folder " + level_40_up.string())
      say("forty levels back up gave " + got.substr(0, 200));
    if (const auto got = opened(fence, level_100 / "up" / "plain.txt"); got != "plain\n")
      say("a link from deep down back to the top gave " + got.substr(0, 200));
    auto place = fence.place(deep.parent_path() / "new.txt");
    if (!place) {
      say("no place one level up: " + place.error().message);
    } else if (auto written = write_new_fenced_file(*place, "new\n"); !written) {
      say("no write one level up: " + written.error().message);
    }
    auto folder = fence.place(deep);
    if (!folder || folder->name != "d") say("the deepest folder was not placed in its parent");
  });
  EXPECT_EQ(said, "");
  UniqueFd up(::open((dir / "work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < kDepth - 1; ++i) up = UniqueFd(::openat(up.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  EXPECT_EQ(::fstatat(up.get(), "new.txt", &st, 0), 0) << "the write one level up landed there";
  // Taken apart from the top, each folder's child moved up in its place: the names below are
  // longer than any path the system takes.
  UniqueFd work(::open((dir / "work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i <= kDepth; ++i) {
    UniqueFd top(::openat(work.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) break;
    const bool more = ::renameat(top.get(), "d", work.get(), "next") == 0;
    for (const char* name : {"new.txt", "deep.txt", "up"}) ::unlinkat(top.get(), name, 0);
    ::unlinkat(work.get(), "d", AT_REMOVEDIR);
    if (!more) break;
    ::renameat(work.get(), "next", work.get(), "d");
  }
  EXPECT_FALSE(fs::exists(dir / "work" / "d"));
}

TEST_F(FencedFiles, FolderEntriesKeepTheirKindsAndLinksUnfollowed) {
  const Fence fence(folders());
  auto work = fence.open(dir / "work");
  ASSERT_TRUE(work);
  auto entries = list_fenced_folder(*work);
  ASSERT_TRUE(entries);
  std::map<std::string, std::pair<bool, bool>> kinds;
  for (const auto& e : *entries) kinds[e.name] = {e.folder, e.link};
  EXPECT_EQ(kinds["to-state"], std::make_pair(false, true));
  EXPECT_EQ(kinds["plain.txt"], std::make_pair(false, false));
  EXPECT_EQ(kinds.count("."), 0u);
  EXPECT_EQ(fence.open_in(*work, "to-state", FenceWant::look).error().message, "Too many levels of symbolic links");
  EXPECT_EQ(fence.open_in(*work, "hard-shell", FenceWant::read).error().message, kPathNotAllowed);
  auto plain = fence.open_in(*work, "plain.txt", FenceWant::look);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->readable) << "a look opens nothing";
  auto state = fence.open(dir / "state" / "scratch" / "..");
  EXPECT_FALSE(state);
}

}  // namespace
}  // namespace qv::platform
