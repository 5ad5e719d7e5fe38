#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/random.h"
#include "app/platform/credentials.h"
#include "app/platform/process.h"
#include "tests/support/keyring.h"
#include "tests/support/temp_dir.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::TempDir;

std::optional<std::string> read_ok(CredentialStore& store, std::string_view entry) {
  auto r = store.read(entry);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::nullopt;
}

TEST(MemoryCredentials, ReadsWritesAndRemoves) {
  auto store = make_memory_credential_store();
  EXPECT_EQ(read_ok(*store, "provider-openai"), std::nullopt);
  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(store->write("provider-openai", binary));
  ASSERT_TRUE(store->write("empty", ""));
  EXPECT_EQ(read_ok(*store, "provider-openai"), binary);
  EXPECT_EQ(read_ok(*store, "empty"), "");  // empty, not absent
  ASSERT_TRUE(store->write("provider-openai", "new"));
  EXPECT_EQ(read_ok(*store, "provider-openai"), "new");
  ASSERT_TRUE(store->remove("provider-openai"));
  ASSERT_TRUE(store->remove("provider-openai"));  // absent: still fine
  EXPECT_EQ(read_ok(*store, "provider-openai"), std::nullopt);
  EXPECT_EQ(read_ok(*store, "empty"), "");
  // Each store is its own: nothing leaks between them.
  EXPECT_EQ(read_ok(*make_memory_credential_store(), "empty"), std::nullopt);
}

TEST(MemoryCredentials, IsSafeAcrossThreads) {
  auto store = make_memory_credential_store();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string entry = fmt::format("e-{}-{}", t, i % 10);
        EXPECT_TRUE(store->write(entry, std::to_string(i)));
        EXPECT_TRUE(store->read(entry));
        if (i % 3 == 0) {
          EXPECT_TRUE(store->remove(entry));
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(read_ok(*store, "e-3-9"), "199");
}

TEST(SecretServiceCredentials, FallsBackToMemoryWithOneLogLine) {
  test::TempAppDirs dirs;
  TempDir runtime;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv run("XDG_RUNTIME_DIR", runtime.path().string());  // no "bus" socket inside

  auto direct = open_secret_service_store();
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message, "The Secret Service is not available: no session bus is running.");

  auto store = open_credential_store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->place(), "Memory for this run (not saved)");
  ASSERT_TRUE(store->write("provider-x", "k"));
  EXPECT_EQ(read_ok(*store, "provider-x"), "k");
  auto log = read_file(dirs.local() / "quonvelli.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("ui  credentials: The Secret Service is not available: no session bus is running. "
                      "Secrets are kept in memory for this run only.\n"),
            std::string::npos)
      << *log;
  EXPECT_EQ(std::count(log->begin(), log->end(), '\n'), 1);
}

bool secret_library_loaded() {
  void* handle = ::dlopen(kSecretLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

// Starting the program opens the store; libsecret and the bus wait for the first secret.
TEST(SecretServiceCredentials, NothingIsLoadedOrProbedBeforeTheFirstUse) {
  test::TempAppDirs dirs;
  TempDir dir;
  const std::string address = "unix:path=" + (dir / "no-bus-here").string();
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
  // ctest runs each test in a process of its own; a whole run of this program loads it earlier.
  if (secret_library_loaded()) GTEST_SKIP() << "an earlier test of this process loaded libsecret";

  auto store = open_credential_store();
  ASSERT_TRUE(store);
  EXPECT_FALSE(secret_library_loaded());
  EXPECT_FALSE(std::filesystem::exists(dirs.local() / "quonvelli.log"));

  EXPECT_EQ(store->place(), "Memory for this run (not saved)");
  EXPECT_TRUE(secret_library_loaded());
  ASSERT_TRUE(store->write("provider-x", "k"));
  EXPECT_EQ(read_ok(*store, "provider-x"), "k");
  auto log = read_file(dirs.local() / "quonvelli.log");
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, ::testing::HasSubstr("ui  credentials: The Secret Service is not available: "));
  EXPECT_THAT(*log, ::testing::EndsWith(" Secrets are kept in memory for this run only.\n"));
  EXPECT_EQ(std::count(log->begin(), log->end(), '\n'), 1);
}

// A missing libsecret, or a library without its functions, is a store that is not available,
// named with the package that brings it.
TEST(SecretServiceCredentials, AMissingLibraryIsNamedAsTheReason) {
  TempDir dir;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "bus").string());

  auto absent = open_secret_service_store(300ms, "libsecret-absent.so.0");
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message, ::testing::StartsWith("The Secret Service is not available: "
                                                            "libsecret-absent.so.0 could not be loaded: "));
  EXPECT_THAT(absent.error().message, ::testing::HasSubstr("libsecret-absent.so.0: cannot open shared object file"));
  EXPECT_THAT(absent.error().message, ::testing::EndsWith(". Install the libsecret-1-0 package."));

  auto other = open_secret_service_store(300ms, "libz.so.1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message,
            "The Secret Service is not available: libz.so.1 could not be loaded: it has no "
            "secret_password_lookup_binary_sync. Install the libsecret-1-0 package.");

  // The real library gets as far as the bus, which is not there.
  auto real = open_secret_service_store(300ms);
  ASSERT_FALSE(real);
  EXPECT_THAT(real.error().message, ::testing::StartsWith("The Secret Service is not available: "));
  EXPECT_THAT(real.error().message, ::testing::Not(::testing::HasSubstr("could not be loaded")));
}

TEST(SecretServiceCredentials, ProbeNeverHangsOnASilentBus) {
  // A socket that accepts connections and never says a word.
  TempDir dir;
  auto path = dir / "bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);

  for (std::string address : {"unix:path=" + path.string(), "unix:path=" + (dir / "none").string(),
                              std::string("autolaunch:")}) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
    auto t0 = std::chrono::steady_clock::now();
    auto store = open_secret_service_store(300ms);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(store) << address;
    if (!store) {
      EXPECT_EQ(store.error().message.rfind("The Secret Service is not available: ", 0), 0u);
    }
    EXPECT_LT(took, 10s) << address;  // well under the bus default of 25 s
  }
  ::close(fd);
}

// A private session bus with gnome-keyring in it, all inside `home`, running the helper program
// in `mode` once the keyring answers.
Result<ProcessOutput> run_helper_beside_a_keyring(const TempDir& home, const char* mode,
                                                  std::map<std::string, std::optional<std::string>> env = {}) {
  auto runtime = home / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  SpawnOptions o;
  o.argv = {"dbus-run-session", "--", "sh", "-c",
            // The keyring is created and unlocked with a throwaway password from stdin. Its name
            // on the bus comes a moment later; a request before then has the bus start a second
            // daemon, which cancels the request, so the helper starts once the name has an owner.
            "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1; tries=0; "
            "until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
            "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do "
            "tries=$((tries + 1)); [ \"$tries\" -ge 100 ] && exit 1; sleep 0.1; done; exec \"$0\" \"$1\"",
            test::build_path("tests/platform/platform_helper").string(), mode};
  o.env = {{"HOME", home.path().string()},
           {"XDG_RUNTIME_DIR", runtime.string()},
           {"XDG_DATA_HOME", (home / "data").string()},
           {"XDG_CONFIG_HOME", (home / "config").string()},
           {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
           {"DISPLAY", std::nullopt},
           {"WAYLAND_DISPLAY", std::nullopt},
           {"GNOME_KEYRING_CONTROL", std::nullopt}};
  o.env.merge(env);
  return run_process(o, "", 20s);
}

void require_keyring_tools() {
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon"})
    ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is not installed; scripts/install-deps --tests installs it";
}

// The real Secret Service: a private session bus with gnome-keyring in it, all inside
// temporary folders, driven by the helper program.
TEST(SecretServiceCredentials, StoresInTheRealSecretService) {
  require_keyring_tools();
  TempDir home;
  auto r = run_helper_beside_a_keyring(home, "secrets");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "ok\n") << r->err;
  EXPECT_TRUE(r->status.success()) << r->err;
  kill_all_children();  // the keyring daemon, should it outlive its bus
}

// The keyring daemon ends and starts again (as when a person over SSH starts it again with their
// password to unlock the keyring): the store the program holds reaches the new one, keeping what
// the keyring file holds, instead of failing every call until the program starts again.
TEST(SecretServiceCredentials, AKeyringDaemonStartedAgainIsReachedWithoutARestart) {
  require_keyring_tools();
  TempDir home;
  // Only this bus's daemon ends: its pid comes from the bus, never from a name search.
  const std::string restart =
      "pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}'); "
      "[ -n \"$pid\" ] && kill \"$pid\" || exit 1; tries=0; "
      "while dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do "
      "tries=$((tries + 1)); [ \"$tries\" -ge 100 ] && exit 1; sleep 0.1; done; "
      "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1; tries=0; "
      "until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do "
      "tries=$((tries + 1)); [ \"$tries\" -ge 100 ] && exit 1; sleep 0.1; done";
  auto r = run_helper_beside_a_keyring(home, "secrets-restarted", {{"QV_TEST_RESTART_KEYRING", restart}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "ok\n") << r->err;
  EXPECT_TRUE(r->status.success()) << r->err;
  kill_all_children();
}

// A Secret Service on a private session bus that never answers a call, as one waiting on an
// unlock prompt nobody answers: a call gives its sentence once its bound passes, and the
// exit's end of the calls in flight ends one whatever its bound.
TEST(SecretServiceCredentials, AServiceThatNeverAnswersGivesEachCallsSentence) {
  ASSERT_EQ(::access("/usr/bin/dbus-run-session", X_OK), 0) << "dbus-run-session is not installed";
  TempDir home;
  SpawnOptions o;
  o.argv = {"dbus-run-session", "--", "sh", "-c",
            "\"$0\" >\"$2\" & peer=$!; tries=0; until grep -q ready \"$2\" 2>/dev/null; do "
            "tries=$((tries + 1)); [ \"$tries\" -ge 200 ] && exit 1; sleep 0.05; done; "
            "\"$1\" secrets-unanswered; status=$?; kill $peer; exit $status",
            test::build_path("tests/platform/silent_secret_service").string(),
            test::build_path("tests/platform/platform_helper").string(), (home / "ready").string()};
  o.env = {{"HOME", home.path().string()},
           {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
           {"DISPLAY", std::nullopt},
           {"WAYLAND_DISPLAY", std::nullopt}};
  auto r = run_process(o, "", 20s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out,
            "Could not read the credential provider-openai from the Secret Service: Operation was cancelled.\n"
            "Could not save the credential provider-openai in the Secret Service: Operation was cancelled.\n")
      << r->err;
  EXPECT_TRUE(r->status.success()) << r->err;
  kill_all_children();
}

// The one keyring of the whole run, used from several threads at once. Every entry carries
// a random tag, so tests running beside this one in the same keyring never meet its entries.
TEST(SecretServiceCredentials, ThreadsShareTheSessionKeyring) {
  QV_REQUIRE_TEST_KEYRING();
  auto opened = open_secret_service_store(10s);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& store = **opened;
  const std::string tag = "platform-test-" + random_hex(6);
  constexpr int kThreads = 4, kEntries = 6;
  auto entry = [&](int t, int i) { return fmt::format("{}-{}-{}", tag, t, i); };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i) {
        const std::string name = entry(t, i);
        EXPECT_EQ(read_ok(store, name), std::nullopt) << name;
        EXPECT_TRUE(store.write(name, "first " + name)) << name;
        EXPECT_EQ(read_ok(store, name), "first " + name);
        EXPECT_TRUE(store.write(name, "second " + name)) << name;
        if (i % 2 == 1) {
          EXPECT_TRUE(store.remove(name)) << name;
        }
      }
    });
  for (auto& th : threads) th.join();

  // Each entry holds what its own thread left, whatever the others did meanwhile.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEntries; ++i) {
      const std::string name = entry(t, i);
      EXPECT_EQ(read_ok(store, name), i % 2 == 1 ? std::nullopt : std::optional<std::string>("second " + name));
      EXPECT_TRUE(store.remove(name)) << name;
      EXPECT_EQ(read_ok(store, name), std::nullopt) << name;
    }
}

}  // namespace
}  // namespace qv::platform
