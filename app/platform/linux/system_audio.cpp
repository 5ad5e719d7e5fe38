// The default sink's monitor through libpulse, loaded at the first capture. One private
// mainloop per source, iterated on the capture thread itself with bounded waits, so neither
// the connect nor the stream start can hang a caller that holds the capture slot.

#include "app/platform/system_audio.h"

#include <pulse/pulseaudio.h>

#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "app/platform/shared_library.h"
#include "app/platform/wording.h"

#include <algorithm>

namespace qv::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The libpulse functions used here, with their types taken from the header. decltype does not
// evaluate the names, so the program needs no link to libpulse; the pointers are null until
// pulse() fills them.
struct Pulse {
  decltype(&::pa_mainloop_new) mainloop_new = nullptr;
  decltype(&::pa_mainloop_free) mainloop_free = nullptr;
  decltype(&::pa_mainloop_get_api) mainloop_get_api = nullptr;
  decltype(&::pa_mainloop_prepare) mainloop_prepare = nullptr;
  decltype(&::pa_mainloop_poll) mainloop_poll = nullptr;
  decltype(&::pa_mainloop_dispatch) mainloop_dispatch = nullptr;
  decltype(&::pa_context_new) context_new = nullptr;
  decltype(&::pa_context_connect) context_connect = nullptr;
  decltype(&::pa_context_get_state) context_get_state = nullptr;
  decltype(&::pa_context_errno) context_errno = nullptr;
  decltype(&::pa_context_disconnect) context_disconnect = nullptr;
  decltype(&::pa_context_unref) context_unref = nullptr;
  decltype(&::pa_context_get_server_info) context_get_server_info = nullptr;
  decltype(&::pa_context_get_sink_info_by_name) context_get_sink_info_by_name = nullptr;
  decltype(&::pa_operation_get_state) operation_get_state = nullptr;
  decltype(&::pa_operation_unref) operation_unref = nullptr;
  decltype(&::pa_stream_new) stream_new = nullptr;
  decltype(&::pa_stream_connect_record) stream_connect_record = nullptr;
  decltype(&::pa_stream_get_state) stream_get_state = nullptr;
  decltype(&::pa_stream_readable_size) stream_readable_size = nullptr;
  decltype(&::pa_stream_peek) stream_peek = nullptr;
  decltype(&::pa_stream_drop) stream_drop = nullptr;
  decltype(&::pa_stream_disconnect) stream_disconnect = nullptr;
  decltype(&::pa_stream_unref) stream_unref = nullptr;
  decltype(&::pa_strerror) strerror = nullptr;
  decltype(&::pa_sample_format_to_string) sample_format_to_string = nullptr;
};

// Loads the library on the first call. The result is static, so a failure is remembered as well
// and later calls return it without another try. C++ makes concurrent first calls wait for the one
// that is loading.
Result<const Pulse*> pulse() {
  static const Result<const Pulse*> loaded = []() -> Result<const Pulse*> {
    auto lib = SharedLibrary::open("libpulse.so.0");
    if (!lib) return std::move(lib).error();
    // The pointers in `p` are valid only while the library stays loaded, so the handle is static
    // like the table.
    static const SharedLibrary kept = *lib;
    static Pulse p;
    Symbols need(kept);
    need("pa_mainloop_new", p.mainloop_new);
    need("pa_mainloop_free", p.mainloop_free);
    need("pa_mainloop_get_api", p.mainloop_get_api);
    need("pa_mainloop_prepare", p.mainloop_prepare);
    need("pa_mainloop_poll", p.mainloop_poll);
    need("pa_mainloop_dispatch", p.mainloop_dispatch);
    need("pa_context_new", p.context_new);
    need("pa_context_connect", p.context_connect);
    need("pa_context_get_state", p.context_get_state);
    need("pa_context_errno", p.context_errno);
    need("pa_context_disconnect", p.context_disconnect);
    need("pa_context_unref", p.context_unref);
    need("pa_context_get_server_info", p.context_get_server_info);
    need("pa_context_get_sink_info_by_name", p.context_get_sink_info_by_name);
    need("pa_operation_get_state", p.operation_get_state);
    need("pa_operation_unref", p.operation_unref);
    need("pa_stream_new", p.stream_new);
    need("pa_stream_connect_record", p.stream_connect_record);
    need("pa_stream_get_state", p.stream_get_state);
    need("pa_stream_readable_size", p.stream_readable_size);
    need("pa_stream_peek", p.stream_peek);
    need("pa_stream_drop", p.stream_drop);
    need("pa_stream_disconnect", p.stream_disconnect);
    need("pa_stream_unref", p.stream_unref);
    need("pa_strerror", p.strerror);
    need("pa_sample_format_to_string", p.sample_format_to_string);
    // One missing function fails the whole load, which is why PulseSource can call through the
    // table without testing pointers.
    if (need.absent()) return fail(fmt::format("libpulse lacks {}", need.absent()));
    return &p;
  }();
  return loaded;
}

// How a sink's samples are read: at the sink's own width, little-endian (the sound server
// swaps the bytes of a big-endian sink for the stream), and 24-bit samples in 32-bit
// containers as 32-bit integers. A-law and mu-law are no PCM layout and are refused.
struct ReadLayout {
  SampleEncoding encoding;
  pa_sample_format_t stream_format;
};

// Picks the format to ask the server for and the matching decoder. An S16BE sink is requested as
// S16LE, for example, and then read as s16.
std::optional<ReadLayout> encoding_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return ReadLayout{SampleEncoding::u8, PA_SAMPLE_U8};
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return ReadLayout{SampleEncoding::s16, PA_SAMPLE_S16LE};
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE: return ReadLayout{SampleEncoding::s24, PA_SAMPLE_S24LE};
    // The stream is requested as full-range S32, so the server scales these 24-bit values up and
    // channel_value needs no case for them.
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return ReadLayout{SampleEncoding::s32, PA_SAMPLE_S32LE};
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return ReadLayout{SampleEncoding::f32, PA_SAMPLE_FLOAT32LE};
    default: return std::nullopt;
  }
}

// The size of one channel's sample as it lies in the buffer; s24 is packed in 3 bytes. encoding_of
// does not produce f64, but downmix_frames accepts it.
std::size_t bytes_of(SampleEncoding e) {
  switch (e) {
    case SampleEncoding::u8: return 1;
    case SampleEncoding::s16: return 2;
    case SampleEncoding::s24: return 3;
    case SampleEncoding::s32: case SampleEncoding::f32: return 4;
    case SampleEncoding::f64: return 8;
  }
  return 1;
}

// What the two server queries in open() report. The callbacks write here through their userdata
// pointer and set a done flag that ends the wait. They run while turn() dispatches the mainloop,
// on the same thread, so no lock is needed.
struct SinkFacts {
  std::string default_sink;
  std::string monitor;
  pa_sample_spec spec{};
  bool server_done = false, sink_done = false, sink_found = false;
};

// One recording of the default sink's monitor: open() once, then run(). The mainloop is not
// thread-safe, so both belong on one thread; the stop flag is what another thread may set during
// run().
class PulseSource final : public SystemAudioSource {
 public:
  explicit PulseSource(const Pulse& p) : p_(p) {}
  // Released in the reverse order of creation, because the stream needs the context and the
  // context needs the loop. The null tests let this clean up after an open() that failed at any
  // step.
  ~PulseSource() override {
    if (stream_) {
      p_.stream_disconnect(stream_);
      p_.stream_unref(stream_);
    }
    if (context_) {
      p_.context_disconnect(context_);
      p_.context_unref(context_);
    }
    if (loop_) p_.mainloop_free(loop_);
  }

  std::uint32_t sample_rate() const override { return rate_; }

  std::string error_text() const { return context_ ? p_.strerror(p_.context_errno(context_)) : "no connection"; }

  // One turn of the mainloop, waiting at most `wait`. False when the loop failed.
  bool turn(std::chrono::milliseconds wait) {
    // The mainloop takes microseconds, so 20 ms is passed as 20000. Each stage runs only if the
    // one before it succeeded.
    return p_.mainloop_prepare(loop_, static_cast<int>(wait.count() * 1000)) >= 0 && p_.mainloop_poll(loop_) >= 0 &&
           p_.mainloop_dispatch(loop_) >= 0;
  }

  template <class Done>
  bool wait_until(Clock::time_point deadline, Done done) {
    // The condition is tested before the clock, so an answer that came in during the last turn
    // still counts.
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      // Waits in slices of at most 51 ms. The cast truncates, so with 0.4 ms left the wait would
      // be 0 and the loop would spin; the added millisecond prevents that and may overrun the
      // deadline slightly.
      if (!turn(std::min(left, std::chrono::milliseconds(50)) + std::chrono::milliseconds(1))) return false;
    }
    return true;
  }

  // Connects, asks for the default sink, asks for that sink's monitor and starts recording from
  // it. All the waits share one deadline, so `limit` bounds their total and not each step. On
  // failure the objects made so far are left to the destructor.
  Result<void> open(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    loop_ = p_.mainloop_new();
    if (!loop_) return fail("Could not enumerate playback devices: the sound server's event loop could not be made");
    context_ = p_.context_new(p_.mainloop_get_api(loop_), "Quonvelli");
    if (!context_) return fail("Could not enumerate playback devices: the sound server's connection could not be made");
    const PlatformWording& words = platform_wording();
    const std::string no_device =
        fmt::format("No default playback device is available; select an output in {}: ", words.sound_settings);
    if (p_.context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return fail(no_device + error_text());
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    const bool answered = wait_until(deadline, [&] {
      state = p_.context_get_state(context_);
      // A failed or closed connection ends the wait too, so a refusal is reported at once and not
      // as a timeout.
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!answered)
      return fail(no_device + fmt::format("the sound server did not answer within {} ms", limit.count()));
    if (state != PA_CONTEXT_READY) return fail(no_device + error_text());

    SinkFacts facts;
    pa_operation* op = p_.context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto* f = static_cast<SinkFacts*>(userdata);
          if (info && info->default_sink_name) f->default_sink = info->default_sink_name;
          // Set even when `info` is null; the name then stays empty and the check after the wait
          // reports it.
          f->server_done = true;
        },
        &facts);
    // This gives up our reference only; the request goes on and its callback still comes.
    if (op) p_.operation_unref(op);
    if (!op || !wait_until(deadline, [&] { return facts.server_done; }))
      return fail(no_device + "the sound server did not name its default output");
    if (facts.default_sink.empty()) return fail(no_device + "the sound server has no default output");
    op = p_.context_get_sink_info_by_name(
        context_, facts.default_sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          auto* f = static_cast<SinkFacts*>(userdata);
          // libpulse calls this once for the sink and then once more with a positive `eol` at the
          // end, or with a negative one on an error. Both end the wait, and sink_found tells them
          // apart.
          if (eol != 0) {
            f->sink_done = true;
            return;
          }
          if (!info) return;
          f->sink_found = true;
          if (info->monitor_source_name) f->monitor = info->monitor_source_name;
          f->spec = info->sample_spec;
        },
        &facts);
    if (op) p_.operation_unref(op);
    if (!op || !wait_until(deadline, [&] { return facts.sink_done; }) || !facts.sink_found || facts.monitor.empty())
      return fail("Could not open the playback device: " + error_text());

    auto encoding = encoding_of(facts.spec.format);
    if (!encoding)
      return fail(fmt::format("Unsupported playback sample format: {}",
                              p_.sample_format_to_string(facts.spec.format) ? p_.sample_format_to_string(facts.spec.format)
                                                                             : "unknown"));
    // At least one channel is required because run() divides by the frame size and downmix_frames
    // by the channel count. The upper bounds keep the buffer size below far inside 32 bits.
    if (facts.spec.channels < 1 || facts.spec.channels > 32 || facts.spec.rate < 8'000 || facts.spec.rate > 384'000)
      return fail(fmt::format("Unsupported {} playback channel count, rate, or frame layout", words.sound_capture));
    encoding_ = encoding->encoding;
    channels_ = facts.spec.channels;
    rate_ = facts.spec.rate;
    // Stereo s24 gives 3 * 2 = 6 bytes per frame.
    frame_bytes_ = bytes_of(encoding_) * channels_;

    // Only the format is replaced. The rate and channel count remain the sink's own, so
    // sample_rate() is the sink's rate and the mix to mono happens here.
    pa_sample_spec read_spec = facts.spec;
    read_spec.format = encoding->stream_format;
    stream_ = p_.stream_new(context_, "system audio", &read_spec, nullptr);
    const std::string no_loopback =
        fmt::format("Could not initialize {} loopback; check that the output is not in exclusive mode: ", words.sound_capture);
    if (!stream_) return fail(no_loopback + error_text());
    pa_buffer_attr attr{};
    // In libpulse the largest 32-bit value asks the server for its default. The fields on the next
    // line matter only for playback.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // At 48000 Hz in stereo f32 this is 8 * 48000 / 100 = 3840 bytes. PA_STREAM_ADJUST_LATENCY
    // below asks the server to fit the source's latency to this size.
    attr.fragsize = static_cast<std::uint32_t>(frame_bytes_ * rate_ / 100);  // 10 ms
    if (p_.stream_connect_record(stream_, facts.monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      return fail(no_loopback + error_text());
    pa_stream_state_t ss = PA_STREAM_UNCONNECTED;
    const bool started = wait_until(deadline, [&] {
      ss = p_.stream_get_state(stream_);
      return ss == PA_STREAM_READY || !PA_STREAM_IS_GOOD(ss);
    });
    if (!started)
      return fail(fmt::format("Could not start {} loopback capture: the stream did not start within {} ms",
                              words.sound_capture, limit.count()));
    if (ss != PA_STREAM_READY)
      return fail(fmt::format("Could not start {} loopback capture: {}", words.sound_capture, error_text()));
    return ok();
  }

  // Delivers mono samples until `stop` is set, which is the only way it returns success. A lost
  // stream, a failed read or an error from `on_samples` ends it with that error.
  Result<void> run(const std::atomic<bool>& stop,
                   const std::function<Result<void>(std::span<const float>)>& on_samples) override {
    const std::string lost = fmt::format("{} playback capture stopped; the output may have disconnected: ",
                                         platform_wording().sound_capture);
    for (;;) {
      if (stop.load()) return ok();
      // The short wait bounds how long a stop request goes unnoticed while no sound arrives.
      if (!turn(std::chrono::milliseconds(20))) return fail(lost + error_text());
      const pa_stream_state_t ss = p_.stream_get_state(stream_);
      // A stream that is no longer ready will deliver nothing more, so this ends the capture
      // instead of waiting for data.
      if (ss != PA_STREAM_READY) return fail(lost + (ss == PA_STREAM_TERMINATED ? std::string("the stream ended") : error_text()));
      while (p_.stream_readable_size(stream_) > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (p_.stream_peek(stream_, &data, &bytes) < 0) return fail(fmt::format("Could not read {} playback samples: {}", platform_wording().sound_capture, error_text()));
        // No bytes means the buffer is empty, and libpulse wants no drop in that case. A null
        // `data` with a byte count is a hole, which must be dropped like real data.
        if (bytes == 0) break;
        // Cleared but not freed, so later fragments reuse the memory.
        samples_.clear();
        const std::size_t frames = bytes / frame_bytes_;
        if (data)
          downmix_frames(encoding_, channels_, static_cast<const unsigned char*>(data), frames, samples_);
        else
          samples_.assign(frames, 0.0f);  // a hole in the stream is silence
        // The pointer from peek is valid only until this call. The samples are already copied into
        // samples_, so the fragment can be released before the callback takes its time.
        p_.stream_drop(stream_);
        // The span points into samples_, which the next fragment overwrites, so the callback has
        // to copy what it wants to keep.
        if (auto r = on_samples(samples_); !r) return r;
        // Tested after each fragment as well, so a backlog does not delay stopping.
        if (stop.load()) return ok();
      }
    }
  }

 private:
  // Refers to the static table in pulse(), which outlives the source.
  const Pulse& p_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  // The values here and in the next three fields are placeholders until open() sets them from the
  // sink.
  SampleEncoding encoding_ = SampleEncoding::f32;
  unsigned channels_ = 1;
  std::uint32_t rate_ = 0;
  std::size_t frame_bytes_ = 4;
  std::vector<float> samples_;
};

// Decodes one little-endian sample at `b`, which need not be aligned: the bytes are either
// combined by hand or copied with memcpy. Integer formats come out from -1 up to just below 1;
// floating-point values pass through unlimited.
float channel_value(SampleEncoding e, const unsigned char* b) {
  switch (e) {
    case SampleEncoding::u8:
      // Unsigned samples have silence at 128: 0 gives -1.0, 128 gives 0.0 and 255 gives about
      // 0.992.
      return (static_cast<float>(b[0]) - 128.0f) * (1.0f / 128.0f);
    case SampleEncoding::s16: {
      // The cast to a signed type restores the sign: the bytes 00 80 form 0x8000, which is -32768
      // and gives -1.0.
      const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[0] | (b[1] << 8)));
      return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case SampleEncoding::s24: {
      // The three bytes go into the top of the 32-bit value, so the sign lands in bit 31 and the
      // s32 scale applies. The bytes 00 00 40 become 0x40000000, which gives 0.5.
      const auto v = static_cast<std::int32_t>((static_cast<std::uint32_t>(b[0]) << 8) |
                                               (static_cast<std::uint32_t>(b[1]) << 16) |
                                               (static_cast<std::uint32_t>(b[2]) << 24));
      return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
    }
    case SampleEncoding::s32: {
      std::int32_t v;
      std::memcpy(&v, b, 4);
      return static_cast<float>(static_cast<double>(v) * (1.0 / 2147483648.0));
    }
    case SampleEncoding::f32: {
      float v;
      std::memcpy(&v, b, 4);
      return v;
    }
    case SampleEncoding::f64: {
      double v;
      std::memcpy(&v, b, 8);
      return static_cast<float>(v);
    }
  }
  return 0.0f;
}

}  // namespace

// Appends one mono sample per frame to `out`, the average of its channels. `channels` must be at
// least 1, and `data` must hold frames * channels * width bytes.
void downmix_frames(SampleEncoding encoding, unsigned channels, const unsigned char* data, std::size_t frames,
                    std::vector<float>& out) {
  const std::size_t width = bytes_of(encoding);
  out.reserve(out.size() + frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    for (unsigned c = 0; c < channels; ++c) {
      // Samples are interleaved: in stereo s16, channel 1 of frame 3 starts at byte (3 * 2 + 1) *
      // 2 = 14.
      const float v = channel_value(encoding, data + (f * channels + c) * width);
      // A NaN would spoil the whole sum, and the clamp would not remove it. A skipped value still
      // counts in the divisor, so NaN and 0.5 average to 0.25.
      if (std::isfinite(v)) sum += v;
    }
    // Floating-point streams may go beyond full scale: 1.5 and 1.1 average to 1.3, which is cut to
    // 1.0.
    out.push_back(static_cast<float>(std::clamp(sum / channels, -1.0, 1.0)));
  }
}

// The source returned is already recording, so run() should follow soon. `limit` covers the
// connection and the stream start, but not the loading of the library.
Result<std::unique_ptr<SystemAudioSource>> open_system_audio_source(std::chrono::milliseconds limit) {
  auto p = pulse();
  if (!p) return fail("Could not enumerate playback devices: " + p.error().message);
  auto source = std::make_unique<PulseSource>(**p);
  // On failure `source` is destroyed here, and its destructor releases whatever open() had made.
  if (auto r = source->open(limit); !r) return std::move(r).error();
  return std::unique_ptr<SystemAudioSource>(std::move(source));
}

}  // namespace qv::platform
