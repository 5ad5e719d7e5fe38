// A program the platform tests start as a child, for what must happen in another process.
//   platform_helper pdeathsig   starts `sleep 30` through spawn_process, prints its pid, waits
//   platform_helper job-exit    installs the process job, starts a shell with a grandchild,
//                               prints the grandchild's pid and exits normally
//   platform_helper job-kill    the same, then waits to be killed
//   platform_helper job-setsid  installs the process job, starts two shells that each leave a
//                               grandchild in a session of its own and end (the second meant
//                               to outlive the program), prints both pids and exits normally
//   platform_helper secrets     runs the Secret Service store against the session bus it is
//                               given; prints "ok", or what went wrong
//   platform_helper secrets-unanswered
//                               against a Secret Service that never answers: prints the
//                               sentence of a read past its bound, then of a write ended by
//                               the exit's end of the calls in flight
//   platform_helper secrets-restarted
//                               uses one store before and after the command in
//                               QV_TEST_RESTART_KEYRING starts the keyring daemon again
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <future>
#include <string>

#include "app/platform/credentials.h"
#include "app/platform/process.h"

namespace {

int pdeathsig() {
  qv::platform::SpawnOptions o;
  o.argv = {"sleep", "30"};
  o.out = o.err = qv::platform::Stdio::null;
  auto child = qv::platform::spawn_process(o);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message.c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>((*child)->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}

// Starts a shell under the process job that leaves a grandchild sleeping for `seconds`,
// prints the grandchild's pid and hands the shell back (left running on purpose).
bool spawn_job_with_grandchild(const char* seconds) {
  qv::platform::install_process_job();
  qv::platform::SpawnOptions o;
  o.argv = {"sh", "-c", std::string("sleep ") + seconds + " & echo $!; wait"};
  o.err = qv::platform::Stdio::null;
  auto child = qv::platform::spawn_process(o);
  if (!child) return false;
  char buf[32] = {};
  ssize_t n = ::read((*child)->stdout_pipe().get(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::fwrite(buf, 1, static_cast<std::size_t>(n), stdout);
  std::fflush(stdout);
  (void)child->release();
  return true;
}

// The exit must take the grandchild along.
int job_exit() {
  if (!spawn_job_with_grandchild("30")) return 1;
  std::exit(0);
}

// Waits to be killed: the reaper must take the grandchild along.
int job_kill() {
  if (!spawn_job_with_grandchild("300")) return 1;
  for (;;) ::pause();
}

// Starts `sh -c "setsid sleep 30 & echo $!"`, waits for the shell to end and gives the
// sleep's pid (in a session of its own, its shell gone), or -1.
long orphan_in_own_session(bool outlives_program) {
  qv::platform::SpawnOptions o;
  o.argv = {"sh", "-c", "setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $!"};
  o.err = qv::platform::Stdio::null;
  o.outlives_program = outlives_program;
  auto child = qv::platform::spawn_process(o);
  if (!child) return -1;
  char buf[32] = {};
  ssize_t n = ::read((*child)->stdout_pipe().get(), buf, sizeof buf - 1);
  (void)(*child)->wait();
  const long pid = n > 0 ? std::strtol(buf, nullptr, 10) : -1;
  // The shell may end before its background child has left for a session of its own.
  for (int i = 0; i < 500 && pid > 0 && ::getsid(static_cast<pid_t>(pid)) != pid; ++i) ::usleep(10'000);
  return pid > 0 && ::getsid(static_cast<pid_t>(pid)) == pid ? pid : -1;
}

// A coding tool's background command in a session of its own, orphaned when its shell
// ended, must go with the exit; a start meant to outlive the program stays.
int job_setsid() {
  qv::platform::install_process_job();
  const long marked = orphan_in_own_session(false);
  const long spared = orphan_in_own_session(true);
  if (marked <= 0 || spared <= 0) return 1;
  std::printf("%ld %ld\n", marked, spared);
  std::fflush(stdout);
  std::exit(0);
}

int failures = 0;

void check(bool good, const std::string& what) {
  if (good) return;
  std::printf("FAIL: %s\n", what.c_str());
  ++failures;
}

int secrets() {
  auto opened = qv::platform::open_secret_service_store();
  if (!opened) {
    std::printf("FAIL: %s\n", opened.error().message.c_str());
    return 1;
  }
  auto& store = **opened;
  auto read_is = [&](const char* entry, std::optional<std::string> want, const char* when) {
    auto got = store.read(entry);
    if (!got) return check(false, std::string(when) + ": " + got.error().message);
    check(*got == want, std::string(when) + ": " + entry + " reads " + (*got ? "'" + **got + "'" : "nothing"));
  };
  const std::string binary("key\0with\xff" "bytes", 14);
  read_is("provider-none", std::nullopt, "before any write");
  auto w = store.write("provider-openai", binary);
  check(w.ok(), w.ok() ? "" : w.error().message);
  check(store.write("channel-telegram-1", "tok").ok(), "second write");
  read_is("provider-openai", binary, "after the write");
  check(store.write("provider-openai", "replaced").ok(), "overwrite");
  read_is("provider-openai", "replaced", "after the overwrite");
  read_is("channel-telegram-1", "tok", "beside it");
  check(store.remove("provider-openai").ok(), "remove");
  read_is("provider-openai", std::nullopt, "after the remove");
  check(store.remove("provider-openai").ok(), "removing an absent entry succeeds");
  read_is("channel-telegram-1", "tok", "after removing the other");
  check(store.write("empty", "").ok(), "empty write");
  read_is("empty", "", "an empty secret is still there");
  check(store.place() == qv::platform::kSecretServicePlace, "the store names the Secret Service as its place");
  if (failures == 0) std::printf("ok\n");
  return failures == 0 ? 0 : 1;
}

// The keyring daemon is started again (by the command in QV_TEST_RESTART_KEYRING) between two
// uses of one store: the second use reaches the new daemon.
int secrets_restarted() {
  auto opened = qv::platform::open_secret_service_store();
  if (!opened) {
    std::printf("FAIL: %s\n", opened.error().message.c_str());
    return 1;
  }
  auto& store = **opened;
  check(store.write("provider-openai", "before").ok(), "the write before the restart");
  const char* restart = std::getenv("QV_TEST_RESTART_KEYRING");
  check(restart && std::system(restart) == 0, "the keyring daemon was started again");
  // A write first: it is what a person does once the keyring is open again.
  auto written = store.write("provider-anthropic", "after");
  check(written.ok(), written.ok() ? "" : written.error().message);
  auto read = store.read("provider-openai");
  check(read && *read == std::optional<std::string>("before"),
        "after the restart: " + (read ? std::string(*read ? **read : "nothing") : read.error().message));
  check(store.write("provider-openai", "after").ok(), "the overwrite after the restart");
  auto again = store.read("provider-openai");
  check(again && *again == std::optional<std::string>("after"), "the write after the restart reads back");
  check(store.remove("provider-openai").ok() && store.remove("provider-anthropic").ok(), "the removes after the restart");
  if (failures == 0) std::printf("ok\n");
  return failures == 0 ? 0 : 1;
}

int secrets_unanswered() {
  using namespace std::chrono_literals;
  auto bounded = qv::platform::open_secret_service_store(qv::platform::kSecretProbeTimeout,
                                                         qv::platform::kSecretLibrary, 300ms);
  if (!bounded) {
    std::printf("FAIL: %s\n", bounded.error().message.c_str());
    return 1;
  }
  auto read = (*bounded)->read("provider-openai");
  std::printf("%s\n", read ? "FAIL: the read was answered" : read.error().message.c_str());
  // A bound longer than the bus's own: only the end of the calls in flight stops this one.
  auto unbounded = qv::platform::open_secret_service_store(qv::platform::kSecretProbeTimeout,
                                                           qv::platform::kSecretLibrary, 3600s);
  if (!unbounded) return 1;
  auto writing = std::async(std::launch::async, [&] { return (*unbounded)->write("provider-openai", "sk-x"); });
  qv::platform::end_credential_calls();
  auto written = writing.get();
  std::printf("%s\n", written ? "FAIL: the write was answered" : written.error().message.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "pdeathsig") == 0) return pdeathsig();
  if (argc >= 2 && std::strcmp(argv[1], "job-exit") == 0) return job_exit();
  if (argc >= 2 && std::strcmp(argv[1], "job-kill") == 0) return job_kill();
  if (argc >= 2 && std::strcmp(argv[1], "job-setsid") == 0) return job_setsid();
  if (argc >= 2 && std::strcmp(argv[1], "secrets") == 0) return secrets();
  if (argc >= 2 && std::strcmp(argv[1], "secrets-unanswered") == 0) return secrets_unanswered();
  if (argc >= 2 && std::strcmp(argv[1], "secrets-restarted") == 0) return secrets_restarted();
  std::fprintf(stderr, "usage: platform_helper pdeathsig|job-exit|job-kill|job-setsid|secrets|secrets-unanswered|secrets-restarted\n");
  return 2;
}
