/*
 * Runs speaker diarization on a detached worker thread fed through a bounded queue. The start,
 * push, finish and stop functions find the current worker in one process-wide slot and offer it
 * commands; the worker prepares the model, keeps a native stream for each audio source and emits
 * only the segments that changed. Stopping sets a shared flag and also queues a stop command, so
 * that both a busy and a waiting worker notice. A replaced worker may still be winding down while
 * its successor starts, so each has its own queue and flag. Where both locks are held, the slot's
 * is taken before the queue's.
 */
#include "app/speech/diarization_worker.h"

#include <future>
#include <limits>
#include <map>
#include <thread>

#include "app/core/log.h"
#include "app/core/mutex.h"

namespace qv::speech {

namespace {

struct ActiveDiarizer {
  std::shared_ptr<DiarizerSender> sender;
  std::string session_id;
  // Shared with the worker thread. Its address also identifies the worker, which a session id
  // could not do if the same session were started twice.
  std::shared_ptr<std::atomic<bool>> stop;
};

// The diarizer of the process: the registered worker and the counts the commands report.
struct Slot {
  // Guards only the registration. The two counters are atomic and are read without it.
  qv::Mutex mu;
  std::optional<ActiveDiarizer> active GUARDED_BY(mu);
  std::atomic<std::uint64_t> shed{0};  // chunks shed so far
  std::atomic<int> running{0};         // worker threads not yet ended
};
Slot& slot() {
  static Slot s;
  return s;
}

// State of one native stream. The handle is plain, so whoever removes a Stream from the map must
// close it.
struct Stream {
  // The list as last sent to the island, against which the next reading is compared.
  std::vector<DiarizationSegment> segments;
  void* handle = nullptr;
  std::uint64_t start_ms = 0;
  std::uint64_t frames_seen = 0;
  // Includes the silence inserted for gaps, so that it measures the stream's position on the
  // clock.
  std::uint64_t samples_pushed = 0;
  std::uint32_t index = 0;
};

// Counts the leading segments that are equal. For [A, B, C] and [A, X, C] it is 1: the later match
// on C does not count.
std::size_t common_prefix(const std::vector<DiarizationSegment>& a, const std::vector<DiarizationSegment>& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// Sends the segments from index `from` on, with `replace_from` telling the receiver where its list
// is to be cut. If two of three segments are unchanged, replaceFrom is 2 and only the tail
// travels. An empty tail is still sent, which removes segments that have vanished.
void emit_update(ipc::EventSink& events, const std::string& session, const std::string& source, std::uint32_t stream,
                 std::uint64_t replace_from, const std::vector<DiarizationSegment>& segments, std::size_t from,
                 const std::optional<std::string>& error) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = session;
  j["source"] = source;
  j["stream"] = stream;
  j["replaceFrom"] = replace_from;
  OrderedJson list = OrderedJson::array();
  for (std::size_t i = from; i < segments.size(); ++i) list.push_back(diarization_segment_json(segments[i]));
  j["segments"] = std::move(list);
  j["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
  events.emit_to("island", "diarization-update", j);
}

// Lives for one run() on its own thread. The streams and the native handle are touched only there,
// so they need no lock.
class Worker {
 public:
  Worker(std::string session, DiarizationEnvironment env, std::shared_ptr<DiarizerQueue> queue,
         std::shared_ptr<std::atomic<bool>> stop)
      : session_(std::move(session)), env_(std::move(env)), queue_(std::move(queue)), stop_(std::move(stop)) {}

  void run() {
    std::optional<std::string> error = loop();
    // Streams are closed before the diarizer they were opened from. If opening failed, the map is
    // empty and the handle null, so no unset function pointer is called.
    for (auto& [source, s] : streams_) d_.api.stream_close(s.handle);
    streams_.clear();
    if (d_.handle) d_.api.destroy(d_.handle);
    // From here on offers are refused as closed, and finish requests still queued are dropped,
    // which wakes their waiters.
    queue_->close_receiver();
    // An error that ends the worker concerns the whole session, so it is sent with an empty source
    // and no segments.
    if (error) emit_update(*env_.events, session_, "", 0, 0, {}, 0, error);
    qv::MutexLock hold(slot().mu);
    // A replaced worker reaches this line too. Comparing flag pointers keeps it from clearing its
    // successor's registration.
    if (slot().active && slot().active->stop == stop_) slot().active.reset();
  }

 private:
  std::optional<std::string> loop() {
    auto assets = ensure_diarization_assets(env_.folder, env_.sources);
    if (!assets) return assets.error().message;
    auto opened = env_.runtime->open(*assets, env_.sources.runtime);
    if (!opened) return opened.error().message;
    d_ = *opened;
    // Preparing assets and loading the model can take long, so a stop may have arrived meanwhile.
    if (stop_->load()) return std::nullopt;
    for (;;) {
      auto command = queue_->receive();
      // The flag is checked again after the wait, so commands queued ahead of a stop are skipped
      // rather than processed.
      if (!command || stop_->load()) return std::nullopt;
      if (std::holds_alternative<DiarizerStop>(*command)) return std::nullopt;
      if (auto* push = std::get_if<DiarizerPush>(&*command)) {
        if (auto e = on_push(*push)) return e;
      } else {
        on_finish(std::get<DiarizerFinish>(*command));
      }
      if (stop_->load()) return std::nullopt;
    }
  }

  std::string native_error(int status) const { return diarizer_error_text(d_.api.last_error, status); }

  // Reads the full segment list again, since the model may revise earlier segments, and sends
  // nothing if it is unchanged.
  std::optional<std::string> refresh(Stream& s, const std::string& source) {
    auto got = read_diarization_segments(d_.api, s.handle, source, s.start_ms);
    if (!got) return got.error().message;
    if (*got == s.segments) return std::nullopt;
    const std::size_t from = common_prefix(s.segments, *got);
    emit_update(*env_.events, session_, source, s.index, from, *got, from, std::nullopt);
    s.segments = std::move(*got);
    return std::nullopt;
  }

  // Keeps the stream's audio aligned with the capture clock before pushing the chunk. A returned
  // error ends the whole worker, not just this source.
  std::optional<std::string> on_push(const DiarizerPush& push) {
    auto it = streams_.find(push.source);
    if (it != streams_.end()) {
      Stream& s = it->second;
      // Turns samples into milliseconds at 16 kHz. A stream started at 1000 with 32,000 samples
      // pushed expects its next chunk at 3000, so one captured at 3600 leaves a gap of 600.
      const std::uint64_t offset = s.samples_pushed * 1000 / 16000;
      const std::uint64_t expected =
          offset > std::numeric_limits<std::uint64_t>::max() - s.start_ms ? std::numeric_limits<std::uint64_t>::max()
                                                                         : s.start_ms + offset;
      // A chunk that is early or overlaps counts as no gap, which also avoids unsigned wraparound.
      const std::uint64_t gap = push.captured_at_ms > expected ? push.captured_at_ms - expected : 0;
      if (gap > 2000) {
        // After more than two seconds the old stream is finished, its last segments are sent under
        // its own index, and the code below opens a new one starting at this chunk's time.
        Stream old = std::move(s);
        streams_.erase(it);
        if (d_.api.stream_finish(old.handle) == 0) (void)refresh(old, push.source);
        d_.api.stream_close(old.handle);
      } else if (gap > 250) {
        // Sixteen samples per millisecond: a gap of 600 ms becomes 9,600 zeros. Gaps of up to 250
        // ms are left unfilled.
        const std::vector<float> silence(static_cast<std::size_t>(gap * 16), 0.0f);
        if (int st = d_.api.stream_push_f32(s.handle, silence.data(), silence.size(), 16000); st != 0) return native_error(st);
        s.samples_pushed += silence.size();
      }
    }
    it = streams_.find(push.source);
    if (it == streams_.end()) {
      Stream s;
      if (int st = d_.api.stream_open(d_.handle, &s.handle); st != 0) return native_error(st);
      // The counter outlives the stream, so a source's next stream gets a new index and its
      // updates are not mistaken for the earlier one's.
      s.index = next_index_[push.source]++;
      s.start_ms = push.captured_at_ms;
      it = streams_.emplace(push.source, std::move(s)).first;
    }
    Stream& s = it->second;
    if (int st = d_.api.stream_push_f32(s.handle, push.samples.data(), push.samples.size(), 16000); st != 0)
      return native_error(st);
    s.samples_pushed += push.samples.size();
    const std::uint64_t frames = d_.api.frame_count(s.handle);
    // Segments are read again only once the model has produced new frames, which spares a full
    // reading for each small chunk.
    if (frames == s.frames_seen) return std::nullopt;
    s.frames_seen = frames;
    return refresh(s, push.source);
  }

  // Failures go to the waiting caller through the reply and do not end the worker. A source
  // without an open stream counts as finished. Later audio for the source opens a new stream.
  void on_finish(const DiarizerFinish& finish) {
    auto it = streams_.find(finish.source);
    if (it == streams_.end()) {
      finish.reply->set_value(ok());
      return;
    }
    Stream s = std::move(it->second);
    streams_.erase(it);
    Result<void> outcome = ok();
    if (int st = d_.api.stream_finish(s.handle); st != 0) {
      outcome = fail(native_error(st));
    } else if (auto got = read_diarization_segments(d_.api, s.handle, finish.source, s.start_ms); !got) {
      outcome = fail(got.error().message);
    } else {
      const std::size_t from = common_prefix(s.segments, *got);
      emit_update(*env_.events, session_, finish.source, s.index, from, *got, from, std::nullopt);
    }
    // Answered before the stream is closed, so the caller does not wait for the cleanup.
    finish.reply->set_value(std::move(outcome));
    d_.api.stream_close(s.handle);
  }

  std::string session_;
  DiarizationEnvironment env_;
  std::shared_ptr<DiarizerQueue> queue_;
  std::shared_ptr<std::atomic<bool>> stop_;
  Diarizer d_{};
  std::map<std::string, Stream> streams_;
  std::map<std::string, std::uint32_t> next_index_;
};

}  // namespace

// Never waits for space: a full queue is reported to the caller, who decides whether to drop or
// retry.
DiarizerQueue::Offer DiarizerQueue::offer(DiarizerCommand command) {
  {
    std::lock_guard hold(mu_);
    if (receiver_closed_) return Offer::closed;
    if (items_.size() >= kDiarizerQueueMessages) return Offer::full;
    items_.push_back(std::move(command));
  }
  ready_.notify_one();
  return Offer::accepted;
}

std::optional<DiarizerCommand> DiarizerQueue::receive() {
  std::unique_lock hold(mu_);
  // Commands already queued are still handed out after the last sender has gone; only an empty
  // queue ends the wait with nothing.
  ready_.wait(hold, [&] { return !items_.empty() || senders_ == 0 || receiver_closed_; });
  if (items_.empty()) return std::nullopt;
  auto c = std::move(items_.front());
  items_.pop_front();
  return c;
}

void DiarizerQueue::add_sender() {
  std::lock_guard hold(mu_);
  ++senders_;
}

void DiarizerQueue::drop_sender() {
  {
    std::lock_guard hold(mu_);
    --senders_;
  }
  // The last sender's departure must wake a waiting worker, which would otherwise sleep on an
  // empty queue.
  ready_.notify_all();
}

void DiarizerQueue::close_receiver() {
  std::lock_guard hold(mu_);
  receiver_closed_ = true;
  items_.clear();  // a queued finish never gets its reply; its waiter notices the broken promise
}

DiarizationEnvironment default_diarization_environment(ipc::EventSink& events) {
  return DiarizationEnvironment{diarization_dir(), default_diarization_sources(), &process_diarizer_runtime(), &events};
}

// Replaces any running worker without waiting for it to end.
void start_diarization(std::string session_id, DiarizationEnvironment env) {
  auto queue = std::make_shared<DiarizerQueue>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto sender = std::make_shared<DiarizerSender>(queue);
  {
    qv::MutexLock hold(slot().mu);
    if (slot().active) {
      slot().active->stop->store(true);
      (void)slot().active->sender->offer(DiarizerStop{});
    }
    // Overwriting the entry also releases the old sender, which closes the old queue for its
    // worker.
    slot().active = ActiveDiarizer{sender, session_id, stop};
  }
  ++slot().running;
  std::thread([session_id = std::move(session_id), env = std::move(env), queue, stop]() mutable {
    // The Worker is a temporary, destroyed at the end of this statement, so the count drops only
    // after it is gone.
    Worker(std::move(session_id), std::move(env), std::move(queue), std::move(stop)).run();
    --slot().running;
  }).detach();
}

// Holds the slot's lock throughout, which is brief because the offer does not wait. A full queue
// sheds the new chunk and still reports success, so live capture carries on.
Result<void> push_diarization(const std::string& session_id, DiarizerPush push) {
  qv::MutexLock hold(slot().mu);
  if (!slot().active) return fail("The diarizer is not running.");
  if (slot().active->session_id != session_id) return fail("The diarizer belongs to another meeting.");
  switch (slot().active->sender->offer(std::move(push))) {
    case DiarizerQueue::Offer::accepted:
      return ok();
    case DiarizerQueue::Offer::full: {
      const std::uint64_t n = ++slot().shed;
      // Logs the first shed chunk and then each 256th (1, 256, 512), so a long backlog does not
      // flood the log.
      if (n == 1 || n % 256 == 0) log_line("diarization shed {} audio chunks while behind live audio", n);
      return ok();
    }
    case DiarizerQueue::Offer::closed:
      return fail("The diarizer stopped; transcription continues.");
  }
  return ok();
}

void stop_diarization(const std::string& session_id) {
  qv::MutexLock hold(slot().mu);
  if (!slot().active || slot().active->session_id != session_id) return;
  // The flag must be set before the wake-up. If the queue is full the stop command is lost, but
  // the worker then has other commands to receive and sees the flag after the next one.
  slot().active->stop->store(true);
  (void)slot().active->sender->offer(DiarizerStop{});
  slot().active.reset();
}

// The lock is released before waiting, because each worker needs it to end. The count is polled
// every 10 ms until `bound` has passed.
bool stop_every_diarization(std::chrono::milliseconds bound) {
  {
    qv::MutexLock hold(slot().mu);
    if (slot().active) {
      slot().active->stop->store(true);
      (void)slot().active->sender->offer(DiarizerStop{});
      slot().active.reset();
    }
  }
  const auto until = std::chrono::steady_clock::now() + bound;
  while (slot().running.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Result<void> finish_diarization(const std::string& session_id, const std::string& source) {
  std::shared_ptr<DiarizerSender> sender;
  {
    qv::MutexLock hold(slot().mu);
    if (!slot().active || slot().active->session_id != session_id) return ok();
    // A copy of its own lets the offers be retried without the lock, and keeps the queue open for
    // the worker meanwhile.
    sender = std::make_shared<DiarizerSender>(*slot().active->sender);
  }
  auto reply = std::make_shared<std::promise<Result<void>>>();
  auto answer = reply->get_future();
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    const auto offered = sender->offer(DiarizerFinish{source, reply});
    if (offered == DiarizerQueue::Offer::accepted) {
      // The queued message holds the only other reference: a worker that ends without
      // answering drops it, and the wait below sees the broken channel.
      reply.reset();
      break;
    }
    // A worker that has gone has nothing left to finish, so this counts as success. So does a
    // queue that stays full for five seconds.
    if (offered == DiarizerQueue::Offer::closed) return ok();
    if (std::chrono::steady_clock::now() - first >= std::chrono::seconds(5)) return ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Released before the wait so that this caller does not keep the queue open.
  sender.reset();
  if (answer.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return fail("timed out waiting on channel");
  try {
    // Throws if the worker dropped the request without answering, for instance because a stop came
    // first.
    return answer.get();
  } catch (const std::future_error&) {
    return fail("channel is empty and sending half is closed");
  }
}

std::uint64_t diarization_shed_count() { return slot().shed.load(); }
int running_diarization_workers() { return slot().running.load(); }

bool diarizer_registered() {
  qv::MutexLock hold(slot().mu);
  return slot().active.has_value();
}

}  // namespace qv::speech
