// The fence of the files a model names: what it opens is judged by what was opened, so no
// name, link, hard link, bind mount or /proc entry of this process leads into what it keeps
// shut, and everything else still opens as before.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
