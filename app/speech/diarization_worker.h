#pragma once
// Speaker diarization while the island records: one worker thread at a time, fed through a
// queue of 128 commands (chunks of one source, finish requests, stop), keeping one native
// stream per source on the wall clock and sending the changed tail of each stream's speaker
// segments to the island as "diarization-update". The diarization commands drive it.
//
// Thread safety: the commands' operations may be called from any thread; they only take the
// slot's lock and offer commands without waiting (finish waits on its reply, off the lock).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/core/result.h"
#include "app/ipc/events.h"
#include "app/speech/diarizer.h"

namespace qv::speech {

inline constexpr std::size_t kDiarizerQueueMessages = 128;

struct DiarizerPush {
  std::string source;
  std::vector<float> samples;
  std::uint64_t captured_at_ms = 0;
};
struct DiarizerFinish {
  std::string source;
  std::shared_ptr<std::promise<Result<void>>> reply;
};
struct DiarizerStop {};
using DiarizerCommand = std::variant<DiarizerPush, DiarizerFinish, DiarizerStop>;

// The bounded queue; it counts as closed for the worker once no sender is left, and for the
// senders once the worker has gone.
class DiarizerQueue {
 public:
  enum class Offer { accepted, full, closed };
  Offer offer(DiarizerCommand command);
  // The next command; none once closed (no senders, or closed by the worker).
  std::optional<DiarizerCommand> receive();
  void add_sender();
  void drop_sender();
  void close_receiver();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<DiarizerCommand> items_;
  int senders_ = 0;
  bool receiver_closed_ = false;
};

// A sending end: the queue stays open for the worker while one exists.
class DiarizerSender {
 public:
  explicit DiarizerSender(std::shared_ptr<DiarizerQueue> q) : q_(std::move(q)) { q_->add_sender(); }
  DiarizerSender(const DiarizerSender& o) : q_(o.q_) { q_->add_sender(); }
  DiarizerSender& operator=(const DiarizerSender&) = delete;
  ~DiarizerSender() { q_->drop_sender(); }
  DiarizerQueue::Offer offer(DiarizerCommand c) const { return q_->offer(std::move(c)); }

 private:
  std::shared_ptr<DiarizerQueue> q_;
};

// What a worker needs besides its queue: where its assets come from, the loaded runtime and
// where updates go.
struct DiarizationEnvironment {
  std::filesystem::path folder;
  DiarizationSources sources;
  DiarizerRuntime* runtime = nullptr;
  ipc::EventSink* events = nullptr;
};
DiarizationEnvironment default_diarization_environment(ipc::EventSink& events);

// The operations behind the commands (validation of the invocation is the commands').
void start_diarization(std::string session_id, DiarizationEnvironment env);
// Offers a chunk; null answer on success or when shed, else the refusal.
Result<void> push_diarization(const std::string& session_id, DiarizerPush push);
void stop_diarization(const std::string& session_id);
// Stops whatever diarizer runs and waits up to `bound` for every worker thread, the replaced
// ones included, to end: their updates go to the event sink, which goes after them at exit.
// False when one still runs after `bound`.
bool stop_every_diarization(std::chrono::milliseconds bound);
Result<void> finish_diarization(const std::string& session_id, const std::string& source);
// Chunks shed so far in this process.
std::uint64_t diarization_shed_count();
// Worker threads not yet ended, the replaced and stopped ones included.
int running_diarization_workers();
// Whether a worker is registered now (the slot is not empty).
bool diarizer_registered();

}  // namespace qv::speech
