// A stand-in for one library of the native speech runtime: it exports its own name, and the
// main library the diarization entry points, recording what it was given and answering what
// the test scripted.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" const char* qv_fake_runtime_library() { return QV_FAKE_NAME; }

#ifdef QV_FAKE_MAIN
namespace {
// These globals belong to the loaded library, not to one diarizer, so a script or count carries
// over to the next create until it is set again or the library is unloaded.
unsigned char g_options[56];
std::string g_model, g_mode;
int g_create_status = 0;
// The pointer is kept, not the text, so a test must pass a string that outlives its use, such as a
// literal.
const char* g_error = nullptr;
int g_handles = 0;  // diarizers open now
// 24 bytes: two doubles and two 32-bit integers. Tests hand in their records as raw bytes, so this
// layout must stay equal to theirs.
struct Raw {
  double start, end;
  std::int32_t speaker, pad;
};
std::vector<Raw> g_segments;
// The count told to a caller that reads records; it may differ from the number held in
// `g_segments`.
std::uint64_t g_reported = 0;
std::uint64_t g_pushed = 0;  // samples pushed into any stream
std::uint64_t g_pushes = 0;
std::thread::id g_push_thread;
bool g_one_thread = true;
}  // namespace

extern "C" {
void qv_fake_script(int create_status, const char* error) {
  g_create_status = create_status;
  g_error = error;
}
// `n` is how many records are copied in, and `reported` how many the library will claim to have.
void qv_fake_set_segments(const void* records, std::uint64_t n, std::uint64_t reported) {
  g_segments.assign(static_cast<const Raw*>(records), static_cast<const Raw*>(records) + n);
  g_reported = reported;
}
void qv_fake_options(unsigned char* out, const char** model, const char** mode) {
  std::memcpy(out, g_options, 56);
  *model = g_model.c_str();
  *mode = g_mode.c_str();
}
int qv_fake_open_diarizers() { return g_handles; }
std::uint64_t qv_fake_pushed_samples() { return g_pushed; }
bool qv_fake_pushes_on_one_thread() { return g_one_thread; }

// Records the options before it looks at the scripted status, so a test can inspect them after a
// failed create too. The model path pointer is read from byte 8 and the mode from byte 24. Both
// must be non-null, because the text is copied into strings that outlive the caller's record.
int nemo_speech_diar_create(const void* options, void** handle) {
  std::memcpy(g_options, options, 56);
  const char* model;
  const char* mode;
  std::memcpy(&model, static_cast<const unsigned char*>(options) + 8, 8);
  std::memcpy(&mode, static_cast<const unsigned char*>(options) + 24, 8);
  g_model = model;
  g_mode = mode;
  if (g_create_status != 0) return g_create_status;
  // Counted only on success. The handle is just a non-null address, the same for each diarizer, so
  // destroy has nothing to free and only lowers the count.
  ++g_handles;
  *handle = &g_handles;
  return 0;
}
void nemo_speech_diar_destroy(void*) { --g_handles; }
int nemo_speech_diar_stream_open(void*, void** stream) {
  *stream = &g_segments;
  return 0;
}
// A wrong rate is refused before anything is counted. The samples themselves are not read.
int nemo_speech_diar_stream_push_f32(void*, const float*, std::uint64_t n, std::uint32_t rate) {
  if (rate != 16000) return -9;
  // The first push fixes the thread that later ones are compared with. Once a push comes from
  // another thread, the flag stays false.
  if (g_pushes++ == 0) g_push_thread = std::this_thread::get_id();
  g_one_thread = g_one_thread && g_push_thread == std::this_thread::get_id();
  g_pushed += n;
  return 0;
}
int nemo_speech_diar_stream_finish(void*) { return 0; }
void nemo_speech_diar_stream_close(void*) {}
// Answers in two steps: a null `out` asks for the true number of records, and a buffer then
// receives at most `capacity` of them. The second count is the scripted one: with eight records
// and room for eight, 192 bytes are copied while the count may say 99.
int nemo_speech_diar_segments(void*, int, void* out, std::uint64_t capacity, std::uint64_t* count) {
  if (!out) {
    *count = g_segments.size();
    return 0;
  }
  std::memcpy(out, g_segments.data(), std::min<std::uint64_t>(capacity, g_segments.size()) * sizeof(Raw));
  *count = g_reported;
  return 0;
}
#ifndef QV_FAKE_MISSING
// A build with QV_FAKE_MISSING does not export this, so the library loads but looking up the name
// fails. The answer is the number of accepted pushes.
std::uint64_t nemo_speech_diar_frame_count(void*) { return g_pushes; }
#endif
// Null until a test scripts a message, which leaves the caller only the status to report.
const char* nemo_speech_asr_last_error() { return g_error; }
}

// Recognition: records what it was given and answers what the test scripted. A transcript's
// text is freed by the next recognition, so a caller that reads it late reads freed memory.
namespace {
// The functions below hold this lock while they read or set the recognition state, so a test can
// script, hold or count from one thread while a recognition runs on another.
std::mutex g_asr_mu;
std::condition_variable g_asr_cv;
unsigned char g_asr_create[80], g_asr_device[16], g_asr_model[24], g_asr_recognize[72];
std::string g_asr_model_path;
int g_asr_create_status = 0, g_asr_null_handle = 0, g_asr_gpu_fails = 0, g_asr_status = 0, g_asr_null_result = 0;
int g_asr_open = 0, g_asr_hold = 0, g_asr_held = 0;
std::uint64_t g_asr_count = 0, g_asr_recognitions = 0;
std::string g_asr_transcript;  // empty: "heard {count}"
char* g_asr_text = nullptr;
// Only borrows the text: `g_asr_text` owns it, and destroying a result does not free it.
struct AsrResult {
  const char* text;
};
}  // namespace

extern "C" {
// Sets the whole script at once, so a call also clears earlier failures. A null transcript counts
// as an empty one and brings back the default text.
void qv_fake_asr_script(int create_status, int null_handle, int gpu_fails, int status, int null_result,
                        const char* transcript) {
  std::lock_guard hold(g_asr_mu);
  g_asr_create_status = create_status;
  g_asr_null_handle = null_handle;
  g_asr_gpu_fails = gpu_fails;
  g_asr_status = status;
  g_asr_null_result = null_result;
  g_asr_transcript = transcript == nullptr ? "" : transcript;
}
// While held, a recognition waits; `held` counts the recognitions waiting now.
void qv_fake_asr_hold(int on) {
  std::lock_guard hold(g_asr_mu);
  g_asr_hold = on;
  // Wakes each waiting recognition, which checks the flag again and goes on only if it is now 0.
  g_asr_cv.notify_all();
}
int qv_fake_asr_held() {
  std::lock_guard hold(g_asr_mu);
  return g_asr_held;
}
void qv_fake_asr_record(unsigned char* create, unsigned char* device, unsigned char* model, unsigned char* recognize,
                        const char** model_path, std::uint64_t* count, int* open, std::uint64_t* recognitions) {
  std::lock_guard hold(g_asr_mu);
  std::memcpy(create, g_asr_create, 80);
  std::memcpy(device, g_asr_device, 16);
  std::memcpy(model, g_asr_model, 24);
  std::memcpy(recognize, g_asr_recognize, 72);
  *model_path = g_asr_model_path.c_str();
  *count = g_asr_count;
  *open = g_asr_open;
  *recognitions = g_asr_recognitions;
}

// The options hold pointers to a device record at byte 8 and a model record at byte 16, whose own
// byte 8 points to the path. All are copied, since the caller's records may be gone when a test
// looks.
int nemo_speech_asr_create(const void* options, void** handle) {
  std::lock_guard hold(g_asr_mu);
  std::memcpy(g_asr_create, options, 80);
  const unsigned char* device;
  const unsigned char* model;
  std::memcpy(&device, static_cast<const unsigned char*>(options) + 8, 8);
  std::memcpy(&model, static_cast<const unsigned char*>(options) + 16, 8);
  std::memcpy(g_asr_device, device, 16);
  std::memcpy(g_asr_model, model, 24);
  const char* path;
  std::memcpy(&path, model + 8, 8);
  g_asr_model_path = path;
  std::int32_t which;
  std::memcpy(&which, device + 8, 4);
  // Device value 0 alone is hit by the scripted GPU failure, so a second create with another value
  // can succeed.
  if (which == 0 && g_asr_gpu_fails) return -7;
  if (g_asr_create_status != 0) return g_asr_create_status;
  // Reports success without setting the handle or counting an open recognizer, for callers that
  // must check both.
  if (g_asr_null_handle) return 0;
  ++g_asr_open;
  *handle = &g_asr_open;
  return 0;
}
void nemo_speech_asr_destroy(void*) {
  std::lock_guard hold(g_asr_mu);
  --g_asr_open;
}
#ifndef QV_FAKE_MISSING
int nemo_speech_asr_recognize_f32(void*, const void* options, const float* samples, std::uintptr_t count,
                                  std::int32_t rate, void** result) {
  // Reads every sample once, as a recognizer would at the least.
  volatile float energy = 0;
  // Runs before the lock is taken, so reading a long buffer does not block the test's own calls.
  for (std::uintptr_t i = 0; i < count; ++i) energy = energy + samples[i] * samples[i];
  std::unique_lock hold(g_asr_mu);
  ++g_asr_held;
  // The wait gives up the lock, so a test can see this recognition in `qv_fake_asr_held` and
  // release it.
  g_asr_cv.wait(hold, [] { return g_asr_hold == 0; });
  --g_asr_held;
  std::memcpy(g_asr_recognize, options, 72);
  g_asr_count = count;
  ++g_asr_recognitions;
  // Freed before the early returns below, so a failed recognition also ends the life of the
  // earlier text. The null that follows prevents a second free.
  std::free(g_asr_text);
  g_asr_text = nullptr;
  if (rate != 16000) return -9;
  // A scripted 777 throws instead of returning a status.
  if (g_asr_status == 777) throw std::runtime_error("the stand-in fails");
  if (g_asr_status != 0) return g_asr_status;
  if (g_asr_null_result) return 0;
  // With no scripted transcript, 16000 samples give "heard 16000", so the text shows how much
  // audio arrived.
  const std::string text = g_asr_transcript.empty() ? "heard " + std::to_string(count) : g_asr_transcript;
  g_asr_text = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(g_asr_text, text.c_str(), text.size() + 1);
  *result = new AsrResult{g_asr_text};
  return 0;
}
#endif
const char* nemo_speech_asr_result_transcript(void* result, int) { return static_cast<AsrResult*>(result)->text; }
void nemo_speech_asr_result_destroy(void* result) { delete static_cast<AsrResult*>(result); }
}
#endif
