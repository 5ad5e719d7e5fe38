// A stand-in for one library of the native speech runtime: it exports its own name, and the
// main library the diarization entry points, recording what it was given and answering what
// the test scripted.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" const char* qv_fake_runtime_library() { return QV_FAKE_NAME; }

#ifdef QV_FAKE_MAIN
namespace {
unsigned char g_options[56];
std::string g_model, g_mode;
int g_create_status = 0;
const char* g_error = nullptr;
int g_handles = 0;  // diarizers open now
struct Raw {
  double start, end;
  std::int32_t speaker, pad;
};
std::vector<Raw> g_segments;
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

int nemo_speech_diar_create(const void* options, void** handle) {
  std::memcpy(g_options, options, 56);
  const char* model;
  const char* mode;
  std::memcpy(&model, static_cast<const unsigned char*>(options) + 8, 8);
  std::memcpy(&mode, static_cast<const unsigned char*>(options) + 24, 8);
  g_model = model;
  g_mode = mode;
  if (g_create_status != 0) return g_create_status;
  ++g_handles;
  *handle = &g_handles;
  return 0;
}
void nemo_speech_diar_destroy(void*) { --g_handles; }
int nemo_speech_diar_stream_open(void*, void** stream) {
  *stream = &g_segments;
  return 0;
}
int nemo_speech_diar_stream_push_f32(void*, const float*, std::uint64_t n, std::uint32_t rate) {
  if (rate != 16000) return -9;
  if (g_pushes++ == 0) g_push_thread = std::this_thread::get_id();
  g_one_thread = g_one_thread && g_push_thread == std::this_thread::get_id();
  g_pushed += n;
  return 0;
}
int nemo_speech_diar_stream_finish(void*) { return 0; }
void nemo_speech_diar_stream_close(void*) {}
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
std::uint64_t nemo_speech_diar_frame_count(void*) { return g_pushes; }
#endif
const char* nemo_speech_asr_last_error() { return g_error; }
void* nemo_speech_asr_create(const void*) { return nullptr; }
}
#endif
