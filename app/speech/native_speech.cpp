/*
 * Runs speech recognition on one worker thread that owns the recognizer and talks to callers
 * through two small channels. A load prepares the runtime and model file, starts the worker and
 * waits on a one-shot channel for its ready signal; only then is the worker put in the shared
 * slot. A transcription copies the slot's queue sender, offers its samples with a reply channel
 * and waits there. Dropping the last sender is what stops a worker, after it has drained its
 * queue. An idle worker empties the slot itself and notes its model, so the next transcription can
 * load it again.
 */
#include "app/speech/native_speech.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/paths.h"
#include "app/core/utf8.h"

namespace qv::speech {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChooseModel = "Choose an available native speech model.";
constexpr const char* kTimedOut = "timed out waiting on channel";
constexpr const char* kSenderGone = "channel is empty and sending half is closed";
constexpr const char* kNotReady = "Native speech is not ready.";
constexpr const char* kBusy = "Native speech is busy; capture continues and this passage can retry.";

// Copies a C string from the runtime into an owned string; a null pointer becomes an empty one.
std::string runtime_text(const char* text) { return text == nullptr ? std::string() : lossy_utf8(text); }

// A null sink is allowed and makes progress silent.
void emit_progress(ipc::EventSink* events, std::string_view sentence) {
  if (events != nullptr) events->emit_all("native-speech-progress", OrderedJson(std::string(sentence)));
}

// One answer, or the news that none will come.
template <class T>
class OneShot {
 public:
  // `closed` means the sender went away without an answer; `timeout` means the deadline passed
  // while it could still have come.
  enum class Wait { value, closed, timeout };
  void send(T value) {
    std::lock_guard hold(mu_);
    // The first answer wins; a later one is dropped.
    if (!value_) value_ = std::move(value);
    cv_.notify_all();
  }
  void close() {
    std::lock_guard hold(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Meant for a single waiter, since the answer is moved out. It sleeps in steps of at most
  // `slice` and reads the clock again after each: with 180,000 ms left and a slice of 1,000 it
  // sleeps 1,000, with 250 ms left it sleeps 250.
  Wait wait(std::optional<T>& out, std::uint64_t deadline, const Clock& clock, std::chrono::milliseconds slice) {
    std::unique_lock hold(mu_);
    for (;;) {
      // Checked before `closed_`, because a sender normally answers and is then destroyed, which
      // sets both; the other order could lose the answer.
      if (value_) {
        out = std::move(value_);
        return Wait::value;
      }
      if (closed_) return Wait::closed;
      const std::uint64_t now = clock.now_ms();
      // Must come before the subtraction below: the values are unsigned, so a passed deadline
      // would wrap to a huge wait.
      if (now >= deadline) return Wait::timeout;
      cv_.wait_for(hold, std::min<std::chrono::milliseconds>(slice, std::chrono::milliseconds(deadline - now)));
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
};

// The sending end of a OneShot: dropping it unsent tells the waiter nothing will come.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<OneShot<T>> channel) : channel_(std::move(channel)) {}
  // A move leaves the source with a null channel, so destroying the moved-from object does not
  // close the channel that the new one still holds.
  OneShotSender(OneShotSender&&) = default;
  OneShotSender& operator=(OneShotSender&&) = default;
  ~OneShotSender() {
    if (channel_) channel_->close();
  }
  void send(T value) {
    if (channel_) channel_->send(std::move(value));
  }

 private:
  std::shared_ptr<OneShot<T>> channel_;
};

using Reply = Result<std::string>;

// Destroying an unanswered request releases its reply sender, which closes the channel and wakes
// the caller waiting on it.
struct Request {
  std::vector<float> samples;
  std::shared_ptr<OneShotSender<Reply>> reply;
};

// Holds at most 16 requests; closed for the worker once no sender is left.
class RequestQueue {
 public:
  enum class Offer { accepted, full, closed };
  enum class Got { request, closed, timeout };
  // Never blocks for room. A refused request is destroyed with its samples, so the caller cannot
  // offer the same object again.
  Offer offer(Request request) {
    std::lock_guard hold(mu_);
    if (receiver_gone_) return Offer::closed;
    // The request being recognized has already left the queue, so 17 can be outstanding: one in
    // work and 16 waiting. The next one is refused.
    if (items_.size() >= kNativeSpeechQueueRequests) return Offer::full;
    items_.push_back(std::move(request));
    cv_.notify_all();
    return Offer::accepted;
  }
  Got receive(Request& out, std::uint64_t deadline, const Clock& clock, std::chrono::milliseconds slice) {
    std::unique_lock hold(mu_);
    for (;;) {
      // Looked at before the sender count, so requests queued before a stop are still handed out
      // and `closed` comes only once the queue is empty.
      if (!items_.empty()) {
        out = std::move(items_.front());
        items_.pop_front();
        return Got::request;
      }
      if (senders_ == 0) return Got::closed;
      const std::uint64_t now = clock.now_ms();
      if (now >= deadline) return Got::timeout;
      cv_.wait_for(hold, std::min<std::chrono::milliseconds>(slice, std::chrono::milliseconds(deadline - now)));
    }
  }
  void add_sender() {
    std::lock_guard hold(mu_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard hold(mu_);
    --senders_;
    // Wakes the worker, which otherwise would notice the last sender leaving only at the end of
    // its current slice.
    cv_.notify_all();
  }
  std::size_t size() {
    std::lock_guard hold(mu_);
    return items_.size();
  }
  void receiver_gone() {
    std::lock_guard hold(mu_);
    receiver_gone_ = true;
    // Drops the waiting requests, which closes their reply channels, so their callers return at
    // once and not after the full reply wait.
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request> items_;
  int senders_ = 0;
  bool receiver_gone_ = false;
};

// Counts itself in the queue for as long as it lives. The declared copy constructor also serves
// moves, so each object made adds one and its destructor takes one away; assignment is deleted to
// keep that balance.
class RequestSender {
 public:
  explicit RequestSender(std::shared_ptr<RequestQueue> q) : q_(std::move(q)) { q_->add_sender(); }
  RequestSender(const RequestSender& o) : q_(o.q_) { q_->add_sender(); }
  RequestSender& operator=(const RequestSender&) = delete;
  ~RequestSender() { q_->drop_sender(); }
  RequestQueue::Offer offer(Request r) const { return q_->offer(std::move(r)); }
  std::size_t queued() const { return q_->size(); }

 private:
  std::shared_ptr<RequestQueue> q_;
};

}  // namespace

// Shared between the NativeSpeech object and its worker threads, so a detached worker still has
// valid state after the object is gone. `slot_mu` may be held while taking `released_mu` or the
// queue's lock, so never take it while holding either. The worker must never take `load_mu`: loads
// and stops wait for the worker while holding it.
struct NativeSpeech::State {
  struct Worker {
    std::shared_ptr<RequestSender> sender;
    std::string model_id;
    std::thread thread;
    // Tells a worker whether the slot still holds its own entry. Loads number workers from 1, so
    // the default 0 matches none.
    std::uint64_t generation = 0;
    bool uses_gpu = false;
    std::shared_ptr<std::atomic<bool>> failed;  // the thread ended by an exception
  };

  NativeSpeechSources sources;
  Clock clock;
  std::function<void(std::string_view)> log;
  // Not owned; it must outlive the workers, which open the recognizer through it.
  NativeAsrRuntime* runtime = nullptr;
  std::chrono::milliseconds slice{1000};

  std::mutex load_mu;        // loads, resets and releases never overlap
  std::mutex model_file_mu;  // one preparation of the model file at a time
  qv::Mutex slot_mu;
  std::optional<Worker> worker GUARDED_BY(slot_mu);
  qv::Mutex released_mu;
  std::optional<std::string> released GUARDED_BY(released_mu);
  qv::Mutex verified_mu;
  // Ids whose file passed the digest check in this process. `std::less<>` allows lookups by
  // string_view without building a string.
  std::set<std::string, std::less<>> verified GUARDED_BY(verified_mu);
  qv::Mutex last_use_mu;
  // Written when a worker becomes ready and when it takes up a request, not when it finishes one.
  std::optional<std::uint64_t> last_use GUARDED_BY(last_use_mu);
  std::atomic<std::uint64_t> generation{0};

  void set_last_use() {
    qv::MutexLock hold(last_use_mu);
    last_use = clock.now_ms();
  }
  void set_released(std::optional<std::string> id) {
    qv::MutexLock hold(released_mu);
    released = std::move(id);
  }
  std::optional<std::string> released_model() {
    qv::MutexLock hold(released_mu);
    return released;
  }
};

namespace {

void serve(NativeSpeech::State& s, OneShotSender<Result<bool>>& ready, RequestQueue& queue_ref,
           const NativeSpeechPaths& paths, std::uint64_t generation, ipc::EventSink* events,
           std::optional<NativeAsrEngine>& engine);

// The worker thread: an exception ends it like a stop, with the recognizer destroyed and the
// failure noted for whoever stops it.
void run_worker(std::shared_ptr<NativeSpeech::State> s, OneShotSender<Result<bool>> ready,
                std::shared_ptr<RequestQueue> queue, NativeSpeechPaths paths, std::uint64_t generation,
                ipc::EventSink* events, std::shared_ptr<std::atomic<bool>> failed) {
  // Declared outside the try block so that the handle is destroyed on both the normal and the
  // exception path.
  std::optional<NativeAsrEngine> engine;
  try {
    serve(*s, ready, *queue, paths, generation, events, engine);
  } catch (...) {
    failed->store(true);
  }
  // Runs before the recognizer is destroyed, so waiting callers are let go first and later offers
  // are refused.
  queue->receiver_gone();
  if (engine) engine->destroy(engine->handle);
}

// Opens the recognizer, reports through `ready`, then answers requests until the queue closes or
// the idle time passes. The engine is handed back through the reference, and run_worker destroys
// it.
void serve(NativeSpeech::State& state, OneShotSender<Result<bool>>& ready, RequestQueue& queue_ref,
           const NativeSpeechPaths& paths, std::uint64_t generation, ipc::EventSink* events,
           std::optional<NativeAsrEngine>& engine) {
  auto* s = &state;
  auto* queue = &queue_ref;
  bool gpu = false;
  // A failed GPU open is not reported: the CPU is tried next and only its error reaches the load.
  // `gpu` therefore tells which open succeeded, not whether Vulkan is installed.
  if (s->sources.vulkan) {
    auto opened = s->runtime->open(paths.library, paths.model, 0, s->sources.runtime);
    if (opened) {
      engine = *opened;
      gpu = true;
    }
  }
  if (!engine) {
    auto opened = s->runtime->open(paths.library, paths.model, -1, s->sources.runtime);
    if (!opened) {
      ready.send(std::move(opened).error());
      return;
    }
    engine = *opened;
  }
  // One second of silence at 16 kHz, recognized before the ready signal so that the first pass
  // falls within the load's wait. Its result is ignored, so an error here does not fail the load.
  const std::vector<float> silence(16'000, 0.0f);
  (void)recognize_native_asr(*engine, silence);
  ready.send(gpu);
  s->set_last_use();

  for (;;) {
    Request request;
    // The idle deadline is computed anew on each pass, so 300 seconds count from the end of the
    // previous request, however long that took.
    const auto got = queue->receive(request, s->clock.now_ms() + kNativeSpeechIdleMs, s->clock, s->slice);
    if (got == RequestQueue::Got::request) {
      s->set_last_use();
      auto text = recognize_native_asr(*engine, request.samples);
      request.reply->send(std::move(text));
      continue;
    }
    if (got == RequestQueue::Got::closed) break;
    // Idle: give the slot up, unless a newer worker holds it.
    std::optional<NativeSpeech::State::Worker> mine;
    {
      qv::MutexLock hold(s->slot_mu);
      // The slot can be empty here because the load has not stored this worker yet or because a
      // stop has just taken it. Going round again is right for both: the worker either serves on
      // or finds the queue closed.
      if (!s->worker || s->worker->generation != generation) continue;
      mine = std::move(s->worker);
      s->worker.reset();
      // Set while the slot's lock is still held, so a transcription that finds the slot emptied
      // here also finds the model to reload.
      s->set_released(mine->model_id);
    }
    // The thread object now belongs to the thread it stands for: it cannot join itself, and
    // destroying it while joinable would terminate the process.
    mine->thread.detach();
    mine->sender.reset();
    if (s->log) s->log("native speech idle; engine released");
    // The sink given to load is used here, possibly minutes after that call returned, so it must
    // outlive the worker.
    if (events != nullptr) events->emit_all("native-speech-released", OrderedJson());
    break;
  }
}

}  // namespace

NativeAsrRuntime& process_native_asr_runtime() {
  static NativeAsrRuntime runtime;
  return runtime;
}

// Loads the libraries if none are kept yet, looks up the entry points and creates a recognizer on
// `device`. The caller owns the returned handle and must pass it to `destroy`.
Result<NativeAsrEngine> NativeAsrRuntime::open(const fs::path& library, const fs::path& model, std::int32_t device,
                                               const NativeRuntimeBuild& build) {
  std::shared_ptr<LoadedRuntime> loaded;
  {
    std::lock_guard hold(mu_);
    loaded = loaded_;
  }
  if (!loaded) {
    auto fresh = load_runtime_libraries(library, build, "The native ASR library has no directory.");
    if (!fresh) return std::move(fresh).error();
    std::lock_guard hold(mu_);
    // Loading ran without the lock, so another open may have finished first. Its libraries are
    // then used and this call's copies are closed.
    if (loaded_) {
      for (auto& lib : fresh->libraries) lib.close();
    } else {
      loaded_ = std::make_shared<LoadedRuntime>(std::move(*fresh));
    }
    loaded = loaded_;
  }
  if (loaded->libraries.empty()) return fail("The native speech runtime is unavailable.");
  const auto& lib = loaded->main();
  int (*create)(const NativeAsrCreateOptions*, void**) = nullptr;
  NativeAsrEngine engine;
  platform::Symbols need(lib);
  need("nemo_speech_asr_create", create);
  need("nemo_speech_asr_destroy", engine.destroy);
  need("nemo_speech_asr_result_transcript", engine.result_transcript);
  need("nemo_speech_asr_result_destroy", engine.result_destroy);
  need("nemo_speech_asr_last_error", engine.last_error);
  need("nemo_speech_asr_recognize_f32", engine.recognize);
  // One check covers the six lookups above; past this point the function pointers are called
  // without a null test.
  if (need.absent() != nullptr) return fail("dlsym failed");

  const std::string path = lossy_utf8(model.string());
  // The runtime takes a C string, which would silently end at an embedded NUL and name a different
  // file.
  if (auto nul = path.find('\0'); nul != std::string::npos)
    return fail(fmt::format("nul byte found in provided data at position: {}", nul));
  // These records and `path` are passed by pointer, so they have to stay alive until `create`
  // returns.
  NativeAsrDeviceOptions device_options;
  device_options.device = device;
  NativeAsrModelOptions model_options;
  model_options.path = path.c_str();
  NativeAsrCreateOptions options;
  options.device = &device_options;
  options.model = &model_options;
  void* handle = nullptr;
  const int status = create(&options, &handle);
  // A zero status with a null handle counts as a failure too.
  if (status == 0 && handle != nullptr) {
    engine.handle = handle;
    return engine;
  }
  const char* error = engine.last_error();
  return fail(fmt::format("Could not load the native speech model: {}",
                          error == nullptr ? std::string("Unknown native ASR error") : runtime_text(error)));
}

// Uses the engine without locking; here only the worker thread calls it, one passage at a time.
Result<std::string> recognize_native_asr(const NativeAsrEngine& engine, std::span<const float> samples) {
  NativeAsrRecognizeOptions options;
  void* result = nullptr;
  const int status = engine.recognize(engine.handle, &options, samples.data(), samples.size(), 16'000, &result);
  if (status != 0) {
    const char* error = engine.last_error();
    if (error != nullptr) return fail(runtime_text(error));
    return fail(fmt::format("Native ASR failed with status {}.", status));
  }
  if (result == nullptr) return fail("Session speech did not return a result.");
  // The text is copied into an owned string before the result is destroyed, so nothing refers to
  // the result afterwards.
  std::string text = runtime_text(engine.result_transcript(result, 0));
  engine.result_destroy(result);
  return text;
}

NativeSpeechSources default_native_speech_sources() {
  NativeSpeechSources s;
  s.model_folder = local_app_dir() / "speech-native";
  s.runtime_folder = diarization_dir();
  s.vulkan = vulkan_available();
  // The same flag picks the runtime build and decides whether the worker tries the GPU, so the two
  // agree.
  s.runtime = native_runtime_build(s.vulkan);
  s.model_url = fmt::format("https://huggingface.co/{}/resolve/541d1f99c6b0c3cd0b11a95167540bb8edefd82b/{}",
                            kNativeSpeechModelId, kNativeSpeechModelFile);
  // Not pinned: the model is not downloaded until its digest is built in.
  s.model_sha256 = "";
  return s;
}

Clock NativeSpeech::steady_clock_ms() {
  return Clock{[] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }};
}

NativeSpeech::NativeSpeech(NativeSpeechSources sources, Clock clock, std::function<void(std::string_view)> log,
                           NativeAsrRuntime* runtime, std::chrono::milliseconds wait_slice)
    : state_(std::make_shared<State>()) {
  state_->sources = std::move(sources);
  state_->clock = std::move(clock);
  state_->log = log ? std::move(log) : [](std::string_view line) { append_app_log(line); };
  state_->runtime = runtime;
  state_->slice = wait_slice;
}

NativeSpeech::~NativeSpeech() { (void)stop_worker(); }

// Prepares the runtime first, then the model file. It can be called without a load, which is why
// the file has a lock of its own besides `load_mu`.
Result<NativeSpeechPaths> NativeSpeech::ensure_model(std::string_view model_id, ipc::EventSink* events) {
  if (model_id != kNativeSpeechModelId) return fail(kChooseModel);
  auto& s = *state_;
  Result<fs::path> library = [&] {
    // Held only while the runtime is prepared, so a long model download does not hold up others
    // that need the runtime.
    std::lock_guard prepare(runtime_prepare_lock());
    return ensure_native_runtime(s.sources.runtime_folder, s.sources.runtime, s.sources.options);
  }();
  if (!library) return std::move(library).error();
  std::error_code ec;
  fs::create_directories(s.sources.model_folder, ec);
  if (ec) return fail(ec.message());
  const fs::path model = s.sources.model_folder / std::string(kNativeSpeechModelFile);
  // Two preparations would write one staging file at once; the second waits and then finds
  // the file in place.
  std::lock_guard file(s.model_file_mu);
  const bool present = fs::exists(model, ec);
  {
    qv::MutexLock hold(s.verified_mu);
    // Skips hashing the large file again. Both conditions matter: a file deleted since its check
    // is fetched again, and one left from an earlier run is checked once.
    if (present && s.verified.contains(model_id)) return NativeSpeechPaths{*library, model};
  }
  emit_progress(events, present ? std::string("Preparing the speech engine…")
                                : fmt::format("Downloading {}…", kNativeSpeechModelLabel));
  if (auto r = download_verified(s.sources.model_url, model, s.sources.model_sha256, kNativeSpeechModelLimit,
                                 s.sources.options);
      !r)
    return std::move(r).error();
  {
    qv::MutexLock hold(s.verified_mu);
    s.verified.insert(std::string(model_id));
  }
  return NativeSpeechPaths{*library, model};
}

// Takes the worker out of the slot, drops the slot's sender and joins the thread. Transcriptions
// in progress hold senders of their own, so the join also waits until the worker has dealt with
// them.
Result<void> NativeSpeech::stop_worker() {
  auto& s = *state_;
  std::optional<State::Worker> worker;
  {
    qv::MutexLock hold(s.slot_mu);
    worker = std::move(s.worker);
    s.worker.reset();
  }
  if (!worker) return ok();
  worker->sender.reset();
  // Waited for off the slot's lock: the worker's idle release takes it.
  if (worker->thread.joinable()) {
    // Joining from the worker's own thread, for example out of a callback it runs, would be a
    // deadlock, so it is detached instead.
    if (worker->thread.get_id() == std::this_thread::get_id()) worker->thread.detach();
    else worker->thread.join();
  }
  // The slot is already empty, so the failure is reported once and a repeated stop succeeds.
  if (worker->failed && worker->failed->load()) return fail("The native speech worker stopped unexpectedly.");
  return ok();
}

// Holds `load_mu` from the check to the stored worker, so of two simultaneous loads the second
// waits and then returns the first one's result.
Result<bool> NativeSpeech::load(std::string_view model_id, ipc::EventSink* events) {
  if (model_id != kNativeSpeechModelId) return fail(kChooseModel);
  auto& s = *state_;
  std::lock_guard load(s.load_mu);
  {
    qv::MutexLock hold(s.slot_mu);
    if (s.worker && s.worker->model_id == model_id) return s.worker->uses_gpu;
  }
  if (auto r = stop_worker(); !r) return std::move(r).error();
  auto paths = ensure_model(model_id, events);
  if (!paths) return std::move(paths).error();

  auto queue = std::make_shared<RequestQueue>();
  // Must exist before the thread starts: a worker that finds no sender takes the queue as closed
  // and ends.
  auto sender = std::make_shared<RequestSender>(queue);
  auto ready = std::make_shared<OneShot<Result<bool>>>();
  const std::uint64_t generation = s.generation.fetch_add(1) + 1;
  emit_progress(events, s.sources.vulkan ? "Loading native speech on the GPU…" : "Loading native speech on the CPU…");
  auto failed = std::make_shared<std::atomic<bool>>(false);
  std::thread thread(run_worker, state_, OneShotSender<Result<bool>>(ready), queue, *paths, generation, events, failed);

  std::optional<Result<bool>> answer;
  const auto waited = ready->wait(answer, s.clock.now_ms() + kNativeSpeechReadyWaitMs, s.clock, s.slice);
  if (waited == OneShot<Result<bool>>::Wait::value && answer->ok()) {
    const bool gpu = **answer;
    s.set_released(std::nullopt);
    qv::MutexLock hold(s.slot_mu);
    // Filled only after the ready signal, so a failed load leaves the slot empty. The slot has to
    // be empty before this too, since replacing an entry with a joinable thread would terminate
    // the process.
    s.worker = State::Worker{std::move(sender), std::string(model_id), std::move(thread), generation, gpu, failed};
    return gpu;
  }
  // Not waited for: a worker still loading finds its queue closed and ends by itself.
  thread.detach();
  if (waited == OneShot<Result<bool>>::Wait::value) return std::move(*answer).error();
  if (waited == OneShot<Result<bool>>::Wait::timeout) return fail(kTimedOut);
  return fail(kSenderGone);
}

// Takes a sender, reloading a released model if there is none, then queues the passage and waits
// up to 180 seconds. That time includes the passages queued ahead of it.
Result<std::string> NativeSpeech::transcribe(std::vector<float> samples, ipc::EventSink* events) {
  auto& s = *state_;
  auto take_sender = [&]() -> std::shared_ptr<RequestSender> {
    qv::MutexLock hold(s.slot_mu);
    if (!s.worker) return nullptr;
    // A counted copy of its own keeps the queue open until this call is finished, even if the slot
    // is emptied meanwhile.
    return std::make_shared<RequestSender>(*s.worker->sender);
  };
  auto sender = take_sender();
  if (!sender) {
    auto released = s.released_model();
    if (!released) return fail(kNotReady);
    if (auto loaded = load(*released, events); !loaded) return std::move(loaded).error();
    // Asked again because a reset or release may have emptied the slot since the load returned.
    sender = take_sender();
    if (!sender) return fail(kNotReady);
  }
  auto reply = std::make_shared<OneShot<Reply>>();
  const auto offered =
      sender->offer(Request{std::move(samples), std::make_shared<OneShotSender<Reply>>(reply)});
  // A full queue and a worker that has ended give the same answer.
  if (offered != RequestQueue::Offer::accepted) return fail(kBusy);
  std::optional<Reply> answer;
  const auto waited = reply->wait(answer, s.clock.now_ms() + kNativeSpeechReplyWaitMs, s.clock, s.slice);
  sender.reset();
  if (waited == OneShot<Reply>::Wait::value) return std::move(*answer);
  // The request is not withdrawn: the worker may still recognize it, and its answer then goes to a
  // channel nobody reads.
  if (waited == OneShot<Reply>::Wait::timeout) return fail(kTimedOut);
  return fail(kSenderGone);
}

Result<void> NativeSpeech::reset() {
  std::lock_guard load(state_->load_mu);
  state_->set_released(std::nullopt);
  return stop_worker();
}

Result<void> NativeSpeech::release() {
  std::lock_guard load(state_->load_mu);
  auto model = loaded_model();
  auto stopped = stop_worker();
  // The model is read before the stop, which empties the slot. After a failed stop it is not
  // marked for reloading. With no worker loaded, an earlier mark stays as it is.
  if (stopped && model) state_->set_released(std::move(model));
  return stopped;
}

std::optional<std::string> NativeSpeech::loaded_model() const {
  qv::MutexLock hold(state_->slot_mu);
  if (!state_->worker) return std::nullopt;
  return state_->worker->model_id;
}

void NativeSpeech::forget_verified(std::string_view model_id) {
  qv::MutexLock hold(state_->verified_mu);
  if (auto it = state_->verified.find(model_id); it != state_->verified.end()) state_->verified.erase(it);
}

// Reads the slot, the last use and the released model under separate locks, so the parts may come
// from slightly different moments.
NativeSpeechStatus NativeSpeech::status() const {
  auto& s = *state_;
  NativeSpeechStatus out;
  {
    qv::MutexLock hold(s.slot_mu);
    if (s.worker) {
      out.loaded = true;
      out.model = s.worker->model_id;
      out.gpu = s.worker->uses_gpu;
      out.queued = s.worker->sender->queued();
    }
  }
  if (out.loaded) {
    qv::MutexLock hold(s.last_use_mu);
    if (s.last_use) {
      const std::uint64_t now = s.clock.now_ms();
      // With a last use at 10,000 and the clock at 12,500 this gives 2,500. A clock that reads
      // earlier gives 0, where the unsigned subtraction would wrap.
      out.idle_ms = now > *s.last_use ? now - *s.last_use : 0;
    }
  } else {
    out.released = s.released_model().has_value();
  }
  return out;
}

}  // namespace qv::speech
