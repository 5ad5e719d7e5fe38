/*
 * Runs child processes whose output is gathered by detached reader threads, while a coroutine per
 * process enforces its deadline. Starting spawns the child, attaches the readers, feeds the input,
 * and only then puts the record in the registry and launches the watcher. There is no exit
 * callback: queries, stops and the watcher all call the record's refresh, which collects the exit
 * status and applies the time limit. Records are shared pointers, so one taken from the registry
 * stays usable after it is removed there.
 */
#include "app/coding/processes.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/platform/process_tree.h"

namespace qv::coding {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 4096;
constexpr std::size_t kLineBuffer = 8192;
constexpr std::size_t kReportChars = 2000;
constexpr auto kWatchEvery = std::chrono::milliseconds(250);
constexpr auto kWaitStep = std::chrono::milliseconds(150);

// Shared by a record and its reader threads.
struct Output {
  Mutex mu;
  // The newest part of both streams, mixed in order of arrival; its first byte has stream offset
  // `dropped`.
  std::string bytes GUARDED_BY(mu);
  std::uint64_t dropped GUARDED_BY(mu) = 0;

  void append(std::string_view chunk) EXCLUDES(mu) {
    MutexLock lock(mu);
    bytes.append(chunk);
    if (bytes.size() > kCodingOutputLimit) {
      // With 95,000 bytes held, a chunk of 4,096 makes 99,096, so the oldest 3,096 go and
      // `dropped` grows by as much. The sum of `dropped` and the size is thus the count of all
      // bytes received.
      const std::size_t cut = bytes.size() - kCodingOutputLimit;
      bytes.erase(0, cut);
      dropped += cut;
    }
  }
};

struct Readers {
  // Atomic because the threads lower it without holding the record's lock.
  std::atomic<int> alive{0};
};

void read_raw(int fd, Output& output) {
  char buffer[kChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream, which comes only when every holder of the write end has
    // closed it. An error other than an interrupted call ends reading too.
    if (n <= 0) return;
    output.append(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

void filter_line(std::string_view raw, const LineFilter& filter, Output& output) {
  std::string line = lossy_utf8(raw);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n' ||
                           line.back() == '\f' || line.back() == '\v'))
    line.pop_back();
  // The line feed is not put back, so a filter that wants its lines separated must return one
  // itself.
  if (auto kept = filter(line)) output.append(*kept);
}

void read_lines(int fd, Output& output, const LineFilter& filter) {
  char buffer[kLineBuffer];
  // Holds the start of a line whose end has not arrived. After "ab\ncd" the filter gets "ab" and
  // "cd" waits for the next read.
  std::string pending;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t from = 0;
    for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
      filter_line(std::string_view(pending).substr(from, nl - from), filter, output);
    pending.erase(0, from);
  }
  // The stream may end without a line feed, and its last line still goes through the filter.
  if (!pending.empty()) filter_line(pending, filter, output);
}

// A reader thread owns its pipe end and closes it when the stream ends.
void start_reader(platform::UniqueFd fd, std::shared_ptr<Output> output, std::shared_ptr<Readers> readers,
                  LineFilter filter) {
  // Counted before the thread exists, so a record never seems to have no readers while one is
  // about to start. The handler below takes the count back if the thread cannot be made.
  readers->alive.fetch_add(1);
  try {
    std::thread([fd = std::move(fd), output, readers, filter = std::move(filter)]() mutable {
      if (filter) read_lines(fd.get(), *output, filter);
      else read_raw(fd.get(), *output);
      // The pipe is closed before the count falls, so a count of zero means both that the output
      // is complete and that the pipe ends are released.
      fd.reset();
      readers->alive.fetch_sub(1);
    }).detach();
  } catch (...) {
    readers->alive.fetch_sub(1);
    throw;
  }
}

// Signal 9, for example, gives 137.
int exit_code_of(const platform::ExitStatus& status) {
  // A process ended by a signal reads as the shell reports it.
  return status.signal != 0 ? 128 + status.signal : status.code;
}

// Counts UTF-8 characters from the end: the inner loop steps over continuation bytes to reach a
// character's first byte. One character of "aé" is the two bytes of "é".
std::string last_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  std::size_t i = text.size();
  while (i > 0 && count < max_chars) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    ++count;
  }
  return std::string(text.substr(i));
}

bool write_all(int fd, std::string_view text, std::string& error) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = fmt::format("Could not write to the process: {}.", std::strerror(errno));
      return false;
    }
    // A pipe may accept only part of the text, so the rest is offered again until nothing is left.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Set before the record is shared: the id, the conversation, the order, the start and the
// deadline never change after.
struct CodingProcesses::Record {
  Mutex mu;
  std::string id;
  std::string conversation;
  std::uint64_t sequence = 0;
  Clock::time_point started;
  Clock::time_point deadline;
  std::shared_ptr<Output> output;
  std::shared_ptr<Readers> readers;
  std::unique_ptr<platform::ChildProcess> child;
  // Empty until refresh collects the child's status; it says nothing about descendants that still
  // run.
  std::optional<int> exit_code GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;
  bool timed_out GUARDED_BY(mu) = false;

  bool readers_alive() const { return readers->alive.load() > 0; }
  // A child that has exited still counts as running while a descendant holds its output pipes
  // open. After a timeout the exit code alone decides, so a pipe that stays open cannot keep the
  // record running.
  bool running() const REQUIRES(mu) { return !exit_code || (!timed_out && readers_alive()); }

  // The flag tells that the exit was already collected, after which the pid may no longer belong
  // to the child.
  void kill_tree() REQUIRES(mu) { platform::kill_process_tree(child->pid(), exit_code.has_value()); }

  // Moves the record's state forward and may be called at any time; once the process is finished
  // it changes nothing. If a shell exits with 0 but leaves a background job on the pipe, the code
  // is 0 at once, yet the deadline still kills the tree and sets the timeout mark.
  void refresh(Clock::time_point now) REQUIRES(mu) {
    const bool had_exit = exit_code.has_value();
    if (had_exit && (timed_out || !readers_alive())) return;
    if (now >= deadline && !timed_out) {
      kill_tree();
      timed_out = true;
    }
    if (!had_exit) {
      // Does not wait, so a child killed just above may yield its status only on a later refresh.
      if (auto status = child->try_wait()) exit_code = exit_code_of(*status);
    }
  }

  OrderedJson report(Clock::time_point now, std::uint64_t offset) REQUIRES(mu) {
    // Read before the output: a reader that ends after the copy below would otherwise have a
    // finished record say less than its process wrote.
    const bool still_running = running();
    std::string text;
    std::uint64_t next = 0;
    bool truncated = false;
    {
      MutexLock lock(output->mu);
      // With 10,000 bytes dropped and 96,000 held, offset 12,000 starts at index 2,000 and the
      // next offset is 106,000. Offset 9,000 starts at index 0 and is marked truncated. An offset
      // past the end gives empty text.
      const std::uint64_t start = offset < output->dropped ? 0 : std::min<std::uint64_t>(offset - output->dropped, output->bytes.size());
      // Trimming or an offset can split a character, so the bytes are made valid UTF-8 here. The
      // next offset counts raw bytes, not the length of this text.
      text = lossy_utf8(std::string_view(output->bytes).substr(static_cast<std::size_t>(start)));
      next = output->dropped + output->bytes.size();
      truncated = offset < output->dropped;
    }
    OrderedJson out = OrderedJson::object();
    out["process_id"] = id;
    out["running"] = still_running;
    out["exit_code"] = exit_code ? OrderedJson(*exit_code) : OrderedJson(nullptr);
    out["stopped"] = stopped;
    out["timed_out"] = timed_out;
    out["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
    out["output"] = std::move(text);
    out["next_offset"] = next;
    out["truncated"] = truncated;
    return out;
  }
};

namespace {

Task<void> watch(std::shared_ptr<CodingProcesses::Record> record, SteadyNow now) {
  for (;;) {
    co_await sleep_for(kWatchEvery);
    // Taken after the sleep and released at the end of each round, so the lock is not held while
    // suspended.
    MutexLock lock(record->mu);
    record->refresh(now());
    if (!record->running()) co_return;
  }
}

}  // namespace

CodingProcesses::CodingProcesses(SteadyNow now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

CodingProcesses::~CodingProcesses() = default;

Clock::time_point CodingProcesses::now() const { return now_(); }

bool CodingProcesses::make_room() {
  MutexLock lock(mu_);
  // Ended processes stay listed and readable until a start at the limit needs a slot.
  if (records_.size() < kCodingProcessLimit) return true;
  const auto t = now();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    MutexLock record(it->second->mu);
    // The exit may not have been noticed yet, so the state is brought up to date before it is
    // judged.
    it->second->refresh(t);
    if (!it->second->running()) {
      records_.erase(it);
      return true;
    }
  }
  return false;
}

Result<std::string> CodingProcesses::start(AsyncRuntime& runtime, CodingProcessStart start) {
  if (!make_room()) return fail(std::string(kTooManyProcesses));
  platform::SpawnOptions options = std::move(start.process);
  options.out = platform::Stdio::pipe;
  options.err = platform::Stdio::pipe;
  if (start.input) options.in = platform::Stdio::pipe;
  auto spawned = platform::spawn_process(options);
  if (!spawned) return std::move(spawned).error();
  auto record = std::make_shared<Record>();
  record->child = std::move(*spawned);
  record->conversation = std::move(start.conversation);
  record->output = std::make_shared<Output>();
  record->readers = std::make_shared<Readers>();
  try {
    // The readers start before the input is written. Otherwise a child that prints a lot before
    // reading its input could fill its output pipe and stall, and the write below would stall with
    // it.
    start_reader(std::move(record->child->stdout_pipe()), record->output, record->readers, std::move(start.filter));
    // Standard error is never filtered.
    start_reader(std::move(record->child->stderr_pipe()), record->output, record->readers, {});
  } catch (const std::system_error& e) {
    // No untracked process is left running.
    MutexLock lock(record->mu);
    record->kill_tree();
    return fail(fmt::format("Could not read the process output: {}.", e.what()));
  }
  if (start.input) {
    std::string error;
    // Moved into a local so that the pipe closes at the end of this block; a child reading to the
    // end of its input would otherwise wait forever.
    platform::UniqueFd in = std::move(record->child->stdin_pipe());
    if (!write_all(in.get(), *start.input, error)) {
      MutexLock lock(record->mu);
      record->kill_tree();
      return fail(std::move(error));
    }
  }
  // A count of the processes this run started, from 1, kept for their ids alone.
  static std::atomic<std::uint64_t> started_processes{0};
  const std::uint64_t n = started_processes.fetch_add(1) + 1;
  record->id = fmt::format("process-{}-{}", ::getpid(), n);
  record->sequence = n;
  record->started = now();
  record->deadline = now() + std::chrono::seconds(start.time_limit_seconds);
  {
    MutexLock lock(mu_);
    // From here other calls can find the record. Fields they read without its lock, such as the
    // conversation and the start, must be complete by now.
    records_[record->id] = record;
  }
  runtime.spawn(watch(record, now_), "coding process watcher");
  return record->id;
}

Result<std::shared_ptr<CodingProcesses::Record>> CodingProcesses::find(std::string_view id, std::string_view conversation) {
  std::shared_ptr<Record> record;
  {
    MutexLock lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return fail(std::string(kUnknownProcess));
    record = it->second;
  }
  // Read without the record's lock, which is sound because the conversation does not change once
  // the record is shared.
  if (record->conversation != conversation) return fail(std::string(kOtherConversation));
  return record;
}

Result<OrderedJson> CodingProcesses::output(std::string_view id, std::string_view conversation, std::uint64_t offset) {
  auto record = find(id, conversation);
  if (!record) return std::move(record).error();
  MutexLock lock((*record)->mu);
  // One clock reading serves both calls, so the elapsed time matches the moment at which the
  // deadline was judged.
  const auto t = now();
  (*record)->refresh(t);
  return (*record)->report(t, offset);
}

// The texts are taken by value because the coroutine outlives the call's arguments when it
// suspends.
Task<Result<OrderedJson>> CodingProcesses::wait(std::string id, std::string conversation, std::uint64_t seconds) {
  // A request for 500 seconds waits at most 120.
  const auto end = now() + std::chrono::seconds(std::min(seconds, kCodingWaitLimitSeconds));
  for (;;) {
    auto record = output(id, conversation, 0);
    if (!record) co_return record;
    // Checked after the first look, so 0 seconds returns the current state at once. Running out of
    // time leaves the process alone and returns a record that still says running.
    if ((*record)["running"] == false || now() >= end) co_return record;
    co_await sleep_for(kWaitStep);
  }
}

Result<OrderedJson> CodingProcesses::stop(std::string_view id, std::string_view conversation) {
  auto found = find(id, conversation);
  if (!found) return std::move(found).error();
  Record& record = **found;
  MutexLock lock(record.mu);
  // Refreshing first keeps a process that ended by itself from being marked as stopped in its
  // record, although the reply below says so in both cases.
  record.refresh(now());
  if (!record.exit_code || (!record.timed_out && record.readers_alive())) {
    record.kill_tree();
    record.stopped = true;
    // Picks up the exit code if the kill has already taken effect; otherwise the watcher or a
    // later query does.
    record.refresh(now());
  }
  OrderedJson out = OrderedJson::object();
  out["process_id"] = std::string(id);
  out["stopped"] = true;
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<CodingProcesses::Record>>> CodingProcesses::by_start() {
  std::vector<std::pair<std::string, std::shared_ptr<Record>>> copies;
  {
    MutexLock lock(mu_);
    // Copied so that the callers can lock single records without holding up the whole registry.
    copies.assign(records_.begin(), records_.end());
  }
  // Starts of one clock reading keep the order in which they were made.
  std::stable_sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
    return std::pair(a.second->started, a.second->sequence) < std::pair(b.second->started, b.second->sequence);
  });
  return copies;
}

OrderedJson CodingProcesses::list(std::string_view conversation) {
  OrderedJson out = OrderedJson::array();
  for (auto& [id, record] : by_start()) {
    if (record->conversation != conversation) continue;
    MutexLock lock(record->mu);
    record->refresh(now());
    OrderedJson item = OrderedJson::object();
    item["process_id"] = id;
    item["running"] = record->running();
    item["exit_code"] = record->exit_code ? OrderedJson(*record->exit_code) : OrderedJson(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<OrderedJson> CodingProcesses::report(std::string_view conversation, std::size_t count) {
  const auto copies = by_start();
  std::vector<OrderedJson> out;
  std::size_t taken = 0;
  // Records of other conversations use up the count too: if the newest three belong to A, B and A,
  // a count of 3 gives A two reports.
  for (auto it = copies.rbegin(); it != copies.rend() && taken < count; ++it, ++taken) {
    if (it->second->conversation != conversation) continue;
    auto record = output(it->first, conversation, 0);
    // The record may have been removed from the registry since the copy was made.
    if (!record) continue;
    // Only the text is shortened; the next offset still refers to the full stream.
    if (const auto* text = (*record)["output"].get_ptr<const std::string*>()) (*record)["output"] = last_chars(*text, kReportChars);
    out.push_back(std::move(*record));
  }
  return out;
}

std::size_t CodingProcesses::stop_conversation(std::string_view conversation) {
  std::vector<std::string> ids;
  {
    MutexLock lock(mu_);
    // Only ids are gathered here, because stop takes the registry's lock itself and would deadlock
    // inside this block. A process registered after this block is not stopped.
    for (const auto& [id, record] : records_)
      if (record->conversation == conversation) ids.push_back(id);
  }
  std::size_t stopped = 0;
  // Processes that had already ended count as well, since stopping them succeeds.
  for (const auto& id : ids)
    if (stop(id, conversation)) ++stopped;
  return stopped;
}

CodingProcesses& coding_processes() {
  // Never destroyed: watchers and reader threads may outlive the program's other statics.
  static auto* registry = new CodingProcesses();
  return *registry;
}

}  // namespace qv::coding
