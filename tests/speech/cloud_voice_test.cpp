// The cloud voice against a loopback ElevenLabs over TLS at its real host name: the
// speech-to-text form read back by Python's email parser, text-to-speech bodies, the paged
// voice list, the key test, and every failure sentence.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>

#include "app/core/base64.h"
#include "app/platform/credentials.h"
#include "app/settings/stored_keys.h"
#include "app/speech/cloud_voice.h"
#include "tests/support/served_hosts.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::RawReply;

// Drives a coroutine from the plain test thread: co_spawn starts it on the runtime's io context
// and the future's get() blocks until it ends, rethrowing whatever it threw. It must not be called
// from a thread of that context, which would then wait on itself.
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  // The optional gives co_spawn a result type that can be default-constructed even when T cannot.
  // The lambda captures nothing and takes the task as a parameter, so the task lives in the
  // coroutine frame and nothing dangles once the lambda object is gone. The optional is filled
  // whenever get() returns normally.
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
  return std::move(*asio::co_spawn(rt.io(), wrapped(std::move(task)), asio::use_future).get());
}

// ElevenLabs at api.elevenlabs.io on loopback; `reply` answers every request.
struct FakeElevenLabs {
  test::TestCa ca;
  std::mutex mu;
  std::function<RawReply(const test::RawRequest&)> reply = [](const test::RawRequest&) {
    return RawReply::text(200, R"({"text":"ok"})", {{"Content-Type", "application/json"}});
  };
  // Declared after mu and reply because the handler uses both through this: members die in reverse
  // order, so the server goes before what it reads. The handler holds mu while reply runs, so an
  // answer() call waits for a running handler, and a reply function that called answer() itself
  // would deadlock.
  test::ServedHosts served = test::serve_hosts(ca, {"api.elevenlabs.io"}, [this](const test::RawRequest& r) {
    std::lock_guard lock(mu);
    return reply(r);
  });
  std::optional<std::string> key = "xi-secret-key";
  settings::StoredKeys keys{settings::Credentials(platform::make_memory_credential_store()), {}};
  AsyncRuntime rt{2, 2};

  // The record with `key` stored as the ElevenLabs key (none or empty: nothing stored).
  speech::CloudVoice voice() {
    // Built afresh for each request, which is why a test can change key between two calls and see
    // the next one use it. The record keeps a pointer to this fixture's keys, so it must not
    // outlive the fixture.
    speech::CloudVoice v;
    v.options = served.options;
    // Short limits keep the stalled-reply cases down to about two seconds each. The expected
    // sentences do not change with them.
    v.limits = {2s, 2s, 2s};
    EXPECT_TRUE(keys.set("elevenlabs-api-key", key.value_or("")).ok());
    v.keys = &keys;
    return v;
  }
  void answer(std::function<RawReply(const test::RawRequest&)> f) {
    std::lock_guard lock(mu);
    reply = std::move(f);
  }
  // The inner lambda captures status and body by value, since it is kept in reply and runs on
  // later requests, long after this call has returned.
  void answer(int status, std::string body) {
    answer([status, body](const test::RawRequest&) { return RawReply::text(status, body); });
  }
  std::vector<test::RawRequest> requests() const { return served.server->requests(); }

  Result<std::string> transcribe(const std::vector<float>& samples, std::optional<std::string> language = std::nullopt,
                                 std::string window = "island") {
    // The samples are copied so that a test can still compare its own vector with what arrived.
    // The window defaults to one the command accepts; tests pass another name to see it refused.
    return run(rt, speech::transcribe_speech(voice(), rt, window, std::vector<float>(samples), std::move(language)));
  }
  Result<std::string> speak(speech::SpeakRequest req, std::string window = "island") {
    return run(rt, speech::speak_text(voice(), rt, window, std::move(req)));
  }
  Result<OrderedJson> voices(std::string window = "settings") { return run(rt, speech::list_voices(voice(), rt, window)); }
  Result<std::string> key_test(std::string key, std::string window = "settings") {
    // voice() still stores the fixture's key here, so a test can tell the pasted key from the
    // stored one by the header that arrives.
    return run(rt, speech::test_key(voice(), rt, window, std::move(key)));
  }
};

// The parts of a multipart body as Python's email package reads them: name, file name,
// content type and payload, one JSON array.
Json parse_multipart(const std::string& content_type, const std::string& body) {
  test::TempDir dir;
  const auto file = dir / "form";
  // The email parser learns the boundary from a Content-Type header, which in HTTP travels apart
  // from the body, so the header is written in front with a blank line to end the header block.
  // Binary mode keeps the PCM bytes as they are, and the temporary stream closes at the end of
  // this statement, before Python opens the file.
  std::ofstream(file, std::ios::binary) << "Content-Type: " << content_type << "\r\nMIME-Version: 1.0\r\n\r\n" << body;
  // The script uses only double quotes because the shell receives it in single quotes. Payloads
  // are printed as hex, since raw PCM bytes would not fit in JSON text. A part without a file name
  // gives null, and one without its own content type is reported as text/plain.
  const std::string cmd = "python3 -c '"
                          "import sys,json,email,email.policy\n"
                          "m=email.message_from_binary_file(open(sys.argv[1],\"rb\"),policy=email.policy.HTTP)\n"
                          "print(json.dumps([[p.get_param(\"name\",header=\"content-disposition\"),p.get_filename(),"
                          "p.get_content_type(),p.get_payload(decode=True).hex()] for p in m.iter_parts()]))"
                          "' " +
                          file.string();
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A nonzero status means Python raised; the message then shows what it had printed. Its
  // traceback goes to the test's own stderr, as popen reads only standard output.
  EXPECT_EQ(::pclose(p), 0) << out;
  return Json::parse(out);
}

std::string hex(std::string_view bytes) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up do not format as negative numbers,
  // and the width of two keeps leading zeros. Byte 5 becomes 05, the same as Python's hex() gives.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

TEST(CloudVoiceForms, LanguageTagsReduceToTwoLetters) {
  // A tag is trimmed, lower-cased and read up to its first separator, and that first piece must be
  // exactly two letters. Longer pieces are refused, not shortened: fil does not turn into fi, nor
  // por into po. In p-t the first piece is a single letter, so there is no code.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"pt-BR", "pt"}, {"PT_br", "pt"}, {"en", "en"}, {" de ", "de"}, {"fil", std::nullopt},
      {"", std::nullopt}, {"1a", std::nullopt}, {"por", std::nullopt}, {"p-t", std::nullopt}};
  for (const auto& [tag, code] : cases) EXPECT_EQ(speech::two_letter_language(tag), code) << tag;
}

TEST(CloudVoiceForms, SamplesBecomeClampedRoundedLittleEndianPcm) {
  // The scale is 32767 on both sides, so -1.0 gives -32767 and -32768 is not reached. Values past
  // one are clamped first: 1.5 gives the same sample as 1.0 would.
  const std::string pcm = speech::pcm16_from_samples({1.5f, -1.5f, 0.5f, -0.5f, 0.0f, -1.0f});
  ASSERT_EQ(pcm.size(), 12u) << "two bytes a sample";
  // Joins the low byte and the shifted high byte. Both go through unsigned char first, because a
  // signed low byte would sign-extend and overwrite the high one. For -32767 the bytes are 01 and
  // 80, which join to 0x8001.
  auto at = [&](int i) { return static_cast<std::int16_t>(static_cast<unsigned char>(pcm[2 * i]) | (static_cast<unsigned char>(pcm[2 * i + 1]) << 8)); };
  EXPECT_EQ(at(0), 32767);
  EXPECT_EQ(at(1), -32767);
  EXPECT_EQ(at(2), 16384);  // 16383.5 rounds away from zero
  EXPECT_EQ(at(3), -16384);
  EXPECT_EQ(at(4), 0);
  EXPECT_EQ(at(5), -32767);
}

TEST(CloudVoiceForms, TheBoundaryFoldsTheClockAndCountsNothingBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(speech::multipart_boundary(system_clock::time_point{}), "quonvelli9e3779b97f4a7c15");
  // A clock set before 1970 counts as zero, so it gives the same boundary as the epoch itself.
  EXPECT_EQ(speech::multipart_boundary(system_clock::time_point{} - hours(1)), "quonvelli9e3779b97f4a7c15");
  // 0x15 equals the low byte of the epoch boundary, so folding it in clears that byte to 00, where
  // adding it would give 2a. The clock must tick in nanoseconds for this: a coarser one would cast
  // 21 ns to zero and give the epoch's boundary again.
  const auto t = system_clock::time_point{duration_cast<system_clock::duration>(nanoseconds(0x15))};
  EXPECT_EQ(speech::multipart_boundary(t), "quonvelli9e3779b97f4a7c00");
}

TEST(CloudVoiceForms, FailedRepliesGiveOneSentenceFirstRowWins) {
  struct Case {
    int status;
    std::string body;
    std::string sentence;
  };
  const std::string credits = "ElevenLabs: this account has no credits left this month.";
  // A known code or status in the body outranks the HTTP status: 401 with voice_not_found speaks
  // of the voice, not of the key. The row with both insufficient_credits and voice_not_found shows
  // that credits win over the voice. Codes match by exact case and only inside a detail object, so
  // Voice_Not_Found and a plain string detail fall back to the sentence for their HTTP status.
  const std::vector<Case> cases = {
      {400, R"({"detail":{"status":"quota_exceeded"}})", credits},
      {402, "", credits},
      {400, R"({"detail":{"code":"insufficient_credits","status":"voice_not_found"}})", credits},
      {403, R"({"detail":{"code":"missing_permissions"}})",
       "ElevenLabs: this key lacks a permission it needs. Allow Text to Speech, Speech to Text and Voices (read) on the key."},
      {401, R"({"detail":{"code":"voice_not_found"}})",
       "ElevenLabs: the chosen voice is not available to this account. Pick another in Settings → Speech."},
      {400, R"({"detail":{"status":"model_access_denied"}})",
       "ElevenLabs: this plan cannot use the chosen model. Pick another in Settings → Speech."},
      {429, R"({"detail":{"code":"too_many_concurrent_requests"}})", "ElevenLabs: too many requests at once for this plan."},
      {401, R"({"detail":{"code":"Voice_Not_Found"}})", "ElevenLabs refused the key. Check it in Settings → Speech."},
      {403, R"({"detail":"quota_exceeded"})", "ElevenLabs refused the key. Check it in Settings → Speech."},
      {429, "<html>", "ElevenLabs is limiting requests right now."},
      {503, "", "ElevenLabs had a problem answering. Try again in a moment."},
      {418, "", "ElevenLabs answered with an unexpected status (418)."},
      {302, "", "ElevenLabs answered with an unexpected status (302)."},
  };
  for (const auto& c : cases) EXPECT_EQ(speech::elevenlabs_error_text(c.status, c.body), c.sentence) << c.status << " " << c.body;
}

TEST(CloudVoiceForms, KeyTestOutcomesAnswerInTheProvidersForm) {
  // ok is true for 429 as well as for the 2xx rows, so a rate-limited key passes the test. A
  // status without an outcome of its own, such as 302, is named status. The comparison is on text,
  // so the order of the members counts too.
  const std::vector<std::pair<int, std::string>> cases = {
      {200, R"({"ok":true,"outcome":"accepted","status":200,"label":"ElevenLabs"})"},
      {204, R"({"ok":true,"outcome":"accepted","status":204,"label":"ElevenLabs"})"},
      {401, R"({"ok":false,"outcome":"refused","status":401,"label":"ElevenLabs"})"},
      {403, R"({"ok":false,"outcome":"refused","status":403,"label":"ElevenLabs"})"},
      {404, R"({"ok":false,"outcome":"notFound","status":404,"label":"ElevenLabs"})"},
      {429, R"({"ok":true,"outcome":"limited","status":429,"label":"ElevenLabs"})"},
      {500, R"({"ok":false,"outcome":"serverError","status":500,"label":"ElevenLabs"})"},
      {302, R"({"ok":false,"outcome":"status","status":302,"label":"ElevenLabs"})"},
  };
  for (const auto& [status, json] : cases)
    EXPECT_EQ(speech::key_test_outcome_json(speech::key_test_outcome_name("ElevenLabs", status)), json);
}

TEST(CloudVoiceTranscription, TheFormArrivesAsElevenLabsReadsIt) {
  FakeElevenLabs fake;
  fake.answer(200, R"({"language_code":"pt","text":"  olá, mundo \n"})");
  // 2.0 lies outside the sample range on purpose: it is finite, so it is accepted and clamped,
  // where a NaN or an infinity is refused.
  const std::vector<float> samples = {0.25f, -1.0f, 2.0f, 0.0f};
  auto text = fake.transcribe(samples, "pt-BR");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "olá, mundo");
  // requests() returns a copy, kept in a local here because r below is a reference into it.
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/speech-to-text");
  EXPECT_EQ(r.header("xi-api-key"), "xi-secret-key");
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_EQ(r.header("user-agent"), "Quonvelli/0.1.1");
  const std::string ct = r.header("content-type").value_or("");
  ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary=quonvelli")) << ct;
  // The prefix check alone would let anything follow. The size adds that exactly 16 characters
  // come after quonvelli, the length of the suffix that multipart_boundary gives.
  EXPECT_EQ(ct.size(), std::string("multipart/form-data; boundary=quonvelli").size() + 16);

  const Json parts = parse_multipart(ct, r.body);
  // Arrays compare element by element, so this fixes the order of the parts as well as their
  // contents, and an extra field would fail too. The audio row is built with pcm16_from_samples,
  // so it checks the transport of the bytes; their values have a test of their own.
  const Json expected = Json::parse(R"([
    ["model_id", null, "text/plain", "7363726962655f7632"],
    ["file_format", null, "text/plain", "70636d5f7331366c655f3136"],
    ["tag_audio_events", null, "text/plain", "66616c7365"],
    ["timestamps_granularity", null, "text/plain", "6e6f6e65"],
    ["language_code", null, "text/plain", "7074"],
    ["file", "audio.pcm", "application/octet-stream", ")" + hex(speech::pcm16_from_samples(samples)) + R"("]
  ])");
  EXPECT_EQ(parts, expected) << parts.dump();
}

TEST(CloudVoiceTranscription, LanguageHeadersThatGiveNoCodeAddNoField) {
  FakeElevenLabs fake;
  for (std::optional<std::string> language : {std::optional<std::string>("por"), std::optional<std::string>(""),
                                              std::optional<std::string>()}) {
    // The assertion also keeps the loop below meaningful: without successful calls there might be
    // no recorded requests to look through.
    ASSERT_TRUE(fake.transcribe({0.1f}, language));
  }
  for (const auto& r : fake.requests()) EXPECT_EQ(r.body.find("language_code"), std::string::npos);
}

TEST(CloudVoiceTranscription, SampleLimitsAndTheEmptyBodyAreDecidedBeforeAnyRequest) {
  FakeElevenLabs fake;
  // With no key stored, each answer below shows what is decided ahead of the key: the empty input,
  // the sample count, the finite check and the window. Only a request that passes all of them gets
  // as far as the missing key.
  fake.key.reset();
  EXPECT_EQ(fake.transcribe({}).value(), "") << "no samples need no key";
  EXPECT_EQ(fake.transcribe(std::vector<float>(1'920'001, 0.f)).error().message, "Invalid speech request.");
  EXPECT_EQ(fake.transcribe({0.f, std::numeric_limits<float>::quiet_NaN()}).error().message, "Invalid speech request.");
  EXPECT_EQ(fake.transcribe({std::numeric_limits<float>::infinity()}).error().message, "Invalid speech request.");
  EXPECT_EQ(fake.transcribe({0.f}).error().message, "Add your ElevenLabs API key in Settings → Speech.");
  EXPECT_EQ(fake.transcribe({0.f}, std::nullopt, "transcript").error().message,
            "Only Quonvelli's own windows can use the cloud voice.");
  EXPECT_TRUE(fake.requests().empty());
  // An empty key gives the same sentence as no key at all.
  fake.key = "";
  EXPECT_EQ(fake.transcribe({0.f}).error().message, "Add your ElevenLabs API key in Settings → Speech.");

  fake.key = "k";
  // 1,920,000 samples are still accepted and one more was refused above. At two bytes a sample
  // they take 3,840,000 bytes, and the form around them makes the body larger than that.
  auto full = fake.transcribe(std::vector<float>(1'920'000, 0.5f));
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_GT(fake.requests()[0].body.size(), 3'840'000u);
}

TEST(CloudVoiceTranscription, RepliesAndTransportFailuresGiveTheirSentences) {
  FakeElevenLabs fake;
  struct Case {
    std::function<RawReply(const test::RawRequest&)> reply;
    Result<std::string> answer;
  };
  // Makes a reply function for a fixed status and body, captured by value because the table keeps
  // it until its case runs.
  auto text = [](int s, std::string b) { return [s, b](const test::RawRequest&) { return RawReply::text(s, b); }; };
  // JSON that parses but holds no text string, such as a number or an array, counts as an empty
  // transcript and not as a failure. Only a body that is not JSON gives the unreadable sentence.
  const std::vector<Case> cases = {
      {text(200, R"({"text":42})"), std::string()},
      {text(200, R"(["text"])"), std::string()},
      {text(200, "not json"), fail("ElevenLabs sent a transcript Quonvelli could not read.")},
      {text(400, R"({"detail":{"status":"quota_exceeded"}})"), fail("ElevenLabs: this account has no credits left this month.")},
      {text(401, R"({"detail":{"code":"voice_not_found"}})"),
       fail("ElevenLabs: the chosen voice is not available to this account. Pick another in Settings → Speech.")},
      {text(418, ""), fail("ElevenLabs answered with an unexpected status (418).")},
      {[](const test::RawRequest&) { return RawReply::redirect(302, "https://api.elevenlabs.io/elsewhere"); },
       fail("ElevenLabs answered with an unexpected status (302).")},
      {[](const test::RawRequest&) { return RawReply().stall(); }, fail("ElevenLabs took too long to transcribe.")},
      {[](const test::RawRequest&) { return RawReply().drop(); }, fail("Could not reach ElevenLabs. Check your connection.")},
  };
  // Counts the cases run so far: it labels a failing row, starting from 1, and at the end is the
  // number of requests expected.
  std::size_t n = 0;
  for (const auto& c : cases) {
    fake.answer(c.reply);
    auto got = fake.transcribe({0.2f});
    ++n;
    // Compared before either side is dereferenced, because a failed Result has no value and a
    // successful one no error. The assertion stops the test on a mismatch.
    ASSERT_EQ(bool(got), bool(c.answer)) << n;
    if (got) {
      EXPECT_EQ(*got, *c.answer) << n;
    } else {
      EXPECT_EQ(got.error().message, c.answer.error().message) << n;
    }
  }
  // One request for each case also means that the stalled and dropped ones were not tried again.
  EXPECT_EQ(fake.requests().size(), n) << "the redirect was not followed";
  for (const auto& r : fake.requests()) EXPECT_EQ(r.target.find("xi-secret"), std::string::npos);
}

// Fills the request by position, so the order here must follow the members of SpeakRequest. The
// voice id is a valid one; a test that needs another sets req.voice afterwards.
speech::SpeakRequest speak(std::string text, std::string model = "eleven_v3", std::string locale = "",
                           std::string previous = "", std::string next = "") {
  return {std::move(text), "Voice1234", std::move(model), std::move(locale), std::move(previous), std::move(next)};
}

TEST(CloudVoiceSpeech, BodiesFollowTheModelsContextRules) {
  FakeElevenLabs fake;
  // 4801 bytes cannot be whole two-byte samples, so each answer is expected to be 4800 long.
  fake.answer(200, std::string(4801, 'a'));
  // Different letters show which end is kept. The previous text loses its 400 leading x and keeps
  // the 600 characters nearest the spoken text, while the next text keeps its first 600 of 700.
  const std::string previous = std::string(400, 'x') + std::string(600, 'p');
  struct Case {
    speech::SpeakRequest request;
    std::string body;
  };
  // eleven_multilingual_v2 gets the surrounding text but no language code, eleven_v3 the code but
  // no surrounding text, and eleven_flash_v2_5 can carry both. A request for eleven_turbo_v2_5
  // goes out as eleven_flash_v2_5. Blank context and an empty locale leave their fields out
  // entirely.
  const std::vector<Case> cases = {
      {speak("  Guten Tag  ", "eleven_multilingual_v2", "de-DE", "Vorher.", "Nachher."),
       R"({"text":"Guten Tag","model_id":"eleven_multilingual_v2","previous_text":"Vorher.","next_text":"Nachher."})"},
      {speak("Guten Tag", "eleven_v3", "de-DE", "Vorher.", "Nachher."), R"({"text":"Guten Tag","model_id":"eleven_v3","language_code":"de"})"},
      {speak("Hi", "eleven_turbo_v2_5", "en_US", "   ", "\n"), R"({"text":"Hi","model_id":"eleven_flash_v2_5","language_code":"en"})"},
      {speak("Hi", "eleven_flash_v2_5", "", previous, std::string(700, 'n')),
       R"({"text":"Hi","model_id":"eleven_flash_v2_5","previous_text":")" + std::string(600, 'p') + R"(","next_text":")" +
           std::string(600, 'n') + R"("})"},
  };
  for (const auto& c : cases) {
    auto pcm = fake.speak(c.request);
    ASSERT_TRUE(pcm) << pcm.error().message;
    EXPECT_EQ(pcm->size(), 4800u) << "an odd count loses its last byte";
  }
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), cases.size());
  // The calls ran one after another, so request i belongs to case i. Bodies are compared as text,
  // which fixes the order of the fields.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(requests[i].target, "/v1/text-to-speech/Voice1234/stream?output_format=pcm_24000");
    EXPECT_EQ(requests[i].header("accept"), "audio/pcm");
    EXPECT_EQ(requests[i].header("xi-api-key"), "xi-secret-key");
    EXPECT_EQ(requests[i].body, cases[i].body) << i;
  }
}

TEST(CloudVoiceSpeech, TextVoiceAndReplyFailures) {
  FakeElevenLabs fake;
  fake.answer(200, "abcd");
  std::string two_thousand;
  // Each é is two bytes in UTF-8, so this text is 4,000 bytes but 2,000 characters. It passes with
  // spaces around it, and one more é is refused: the limit counts characters, after trimming.
  for (int i = 0; i < 2000; ++i) two_thousand += "é";
  EXPECT_EQ(fake.speak(speak("  " + two_thousand + "  ")).value(), "abcd");
  EXPECT_EQ(fake.speak(speak(two_thousand + "é")).error().message, "Nothing to read aloud.");
  EXPECT_EQ(fake.speak(speak(" \n\t ")).error().message, "Nothing to read aloud.");
  // Too short at 7 characters, too long at 65, and a hyphen where only letters and digits may
  // stand. The 64-character id further down is accepted.
  for (const std::string& id : {std::string("Voice12"), std::string(65, 'v'), std::string("Voice-1234")}) {
    auto req = speak("Hi");
    req.voice = id;
    EXPECT_EQ(fake.speak(req).error().message, "Pick an ElevenLabs voice in Settings → Speech.") << id;
  }
  auto long_id = speak("Hi");
  long_id.voice = std::string(63, 'v') + "1";
  EXPECT_TRUE(fake.speak(long_id));
  EXPECT_EQ(fake.speak(speak("Hi"), "transcript").error().message, "Only Quonvelli's own windows can use the cloud voice.");
  // Only the 2,000-character text and the 64-character id reached the server; the refusals were
  // all decided locally.
  EXPECT_EQ(fake.requests().size(), 2u);

  fake.answer(401, R"({"detail":{"code":"voice_access_denied"}})");
  EXPECT_EQ(fake.speak(speak("Hi")).error().message,
            "ElevenLabs: the chosen voice is not available to this account. Pick another in Settings → Speech.");
  fake.answer([](const test::RawRequest&) { return RawReply().stall(); });
  EXPECT_EQ(fake.speak(speak("Hi")).error().message, "ElevenLabs took too long to answer.");
  // The head promises 100 bytes, 10 arrive and the connection goes.
  fake.answer([](const test::RawRequest&) {
    return RawReply().send(test::raw_head(200, {{"Content-Length", "100"}}) + std::string(10, 'a')).drop();
  });
  EXPECT_EQ(fake.speak(speak("Hi")).error().message, "The ElevenLabs audio was cut off.");
  fake.key.reset();
  EXPECT_EQ(fake.speak(speak("Hi")).error().message, "Add your ElevenLabs API key in Settings → Speech.");
}

Json voice(std::string id, std::string name, std::optional<std::string> category = std::nullopt) {
  Json v = {{"voice_id", id}, {"name", name}};
  // Without a category the member is left out, which differs from an empty one: the list shows a
  // missing category as premade and keeps an empty one empty, and that changes where the voice is
  // sorted.
  if (category) v["category"] = *category;
  return v;
}

TEST(CloudVoiceVoices, FivePagesAtMostEachAskingForTheNextToken) {
  FakeElevenLabs fake;
  fake.answer([](const test::RawRequest& r) {
    const auto at = r.target.find("next_page_token=");
    // Skips the 16 characters of next_page_token= and the 3 of tok to read the number. A request
    // without a token is page 1, and one with tok1 is page 2, which answers with tok2. has_more
    // stays true, so only the caller's own limit can end the loop.
    const int page = at == std::string::npos ? 1 : std::stoi(r.target.substr(at + 16 + 3)) + 1;  // "tok" + n
    // Each page has a voice id of its own, so dropping duplicates cannot hide a missing page from
    // the count of five.
    Json body = {{"voices", Json::array({voice("Voice0000" + std::to_string(page), "Voice " + std::to_string(page), "cloned")})},
                 {"has_more", true},
                 {"next_page_token", "tok" + std::to_string(page)}};
    return RawReply::text(200, body.dump());
  });
  auto list = fake.voices();
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), 5u);
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].target, "/v2/voices?page_size=100");
  EXPECT_EQ(requests[1].target, "/v2/voices?page_size=100&next_page_token=tok1");
  EXPECT_EQ(requests[4].target, "/v2/voices?page_size=100&next_page_token=tok4");
  for (const auto& r : requests) EXPECT_EQ(r.header("xi-api-key"), "xi-secret-key");

  fake.answer([](const test::RawRequest&) {
    return RawReply::text(200, Json({{"voices", Json::array()}, {"has_more", false}, {"next_page_token", "t"}}).dump());
  });
  ASSERT_TRUE(fake.voices());
  // Five requests came from the first list, so only one was added, although the reply carried a
  // token.
  EXPECT_EQ(fake.requests().size(), 6u) << "has_more false ends the list";
}

TEST(CloudVoiceVoices, VoicesAreConvertedOrderedAndListedOnce) {
  Json labelled = voice("Labelled01", "zed");
  // Without a name the voice is listed under its id.
  labelled.erase("name");
  // Labels are trimmed, their underscores become spaces and the empty age is skipped, which gives
  // british · narrative story. The language label joins the languages instead of the description.
  labelled["labels"] = {{"accent", " british "}, {"use_case", "narrative_story"}, {"age", ""}, {"language", "pt"}};
  // EN and en are one language, and en_US and en-US one locale, so each is listed once. The
  // three-letter eng and the locale x are dropped, as is the entry that is no object.
  labelled["verified_languages"] = Json::array({{{"language", "EN"}, {"locale", "en_US"}},
                                                "not an object",
                                                {{"language", "en"}, {"locale", "en-US"}},
                                                {{"language", "eng"}, {"locale", "x"}}});
  const Json page1 = {{"voices", Json::array({voice("PremadeA1", "alpha"), labelled, voice("bad-id", "bad"),
                                               voice("Shared001", "Émile", "generated"), voice("LongName1", std::string(100, 'n'), ""),
                                               "not an object"})}};
  const Json page2 = {{"voices", Json::array({voice("Shared001", "émile", "generated"), voice("Beta00001", "beta", "cloned")})}};
  // A page that is not an object, or whose voices member is not an array, adds nothing and does
  // not disturb the pages around it. Within a page, bad-id is dropped for its hyphen.
  const OrderedJson list = speech::voice_list_json({page1, Json::array(), Json{{"voices", "no"}}, page2});
  std::vector<std::string> ids;
  for (const auto& v : list) ids.push_back(v["id"]);
  // Others first by lower-cased name, bytewise ("beta" < "nnn.." < "émile"), premade last;
  // the voice of two pages once.
  EXPECT_EQ(ids, (std::vector<std::string>{"Beta00001", "LongName1", "Shared001", "PremadeA1", "Labelled01"}));
  ASSERT_EQ(list.size(), 5u);
  // A name of 100 characters is cut to 80.
  EXPECT_EQ(list[1]["name"], std::string(80, 'n'));
  EXPECT_EQ(list[1]["category"], "");
  EXPECT_EQ(list[4].dump(),
            R"({"id":"Labelled01","name":"Labelled01","category":"premade","description":"british · narrative story","languages":["en","pt"],"locales":["en-US"]})");
}

TEST(CloudVoiceVoices, FailuresFailTheWholeList) {
  FakeElevenLabs fake;
  fake.answer(200, "<html>");
  EXPECT_EQ(fake.voices().error().message, "ElevenLabs sent a voice list Quonvelli could not read.");
  fake.answer(401, "");
  EXPECT_EQ(fake.voices().error().message, "ElevenLabs refused the key. Check it in Settings → Speech.");
  fake.answer([](const test::RawRequest&) { return RawReply().stall(); });
  // The sentence names 10 seconds although this fixture allows only 2, so its number is fixed text
  // and does not follow the configured limit.
  EXPECT_EQ(fake.voices().error().message, "ElevenLabs did not answer within 10 seconds.");
  EXPECT_EQ(fake.voices("transcript").error().message, "Only Quonvelli's own windows can use the cloud voice.");
  // A good first page and a broken second: no partial list.
  fake.answer([](const test::RawRequest& r) {
    if (r.target.find("next_page_token") != std::string::npos) return RawReply::text(500, "");
    // The space in the token must be encoded before it goes into the query; the last request shows
    // it arriving as a plus sign.
    return RawReply::text(200, Json({{"voices", Json::array({voice("Voice0001", "v")})}, {"has_more", true}, {"next_page_token", "a b"}}).dump());
  });
  EXPECT_EQ(fake.voices().error().message, "ElevenLabs had a problem answering. Try again in a moment.");
  EXPECT_EQ(fake.requests().back().target, "/v2/voices?page_size=100&next_page_token=a+b");
}

TEST(CloudVoiceKeyTest, PastedKeysAreCheckedThenTriedOnce) {
  FakeElevenLabs fake;
  fake.key = "stored-key-plays-no-part";
  fake.answer(429, "");
  // The key is trimmed before it is checked and sent. A reply of any status is a successful call
  // with an outcome in its value; errors are kept for input that is never sent.
  EXPECT_EQ(fake.key_test("  pasted-key \n").value(), R"({"ok":true,"outcome":"limited","status":429,"label":"ElevenLabs"})");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].target, "/v2/voices?page_size=1");
  EXPECT_EQ(fake.requests()[0].header("xi-api-key"), "pasted-key");

  fake.answer(401, R"({"detail":{"status":"invalid_api_key"}})");
  EXPECT_EQ(fake.key_test("pasted-key").value(), R"({"ok":false,"outcome":"refused","status":401,"label":"ElevenLabs"})");
  fake.answer([](const test::RawRequest&) { return RawReply().stall(); });
  // No reply came, so there is no HTTP status to report and the field is null.
  EXPECT_EQ(fake.key_test("pasted-key").value(), R"({"ok":false,"outcome":"timeout","status":null,"label":"ElevenLabs"})");
  fake.answer([](const test::RawRequest&) { return RawReply().drop(); });
  EXPECT_EQ(fake.key_test("pasted-key").value(), R"({"ok":false,"outcome":"unreachable","status":null,"label":"ElevenLabs"})");
  fake.answer([](const test::RawRequest&) { return RawReply::redirect(301, "https://example.com/"); });
  EXPECT_EQ(fake.key_test("pasted-key").value(), R"({"ok":false,"outcome":"status","status":301,"label":"ElevenLabs"})");
  const std::size_t sent = fake.requests().size();

  // Spaces, control characters and the non-breaking space are refused inside a key, since trimming
  // reaches only its ends. The whitespace-only input trims to nothing and gets its own sentence.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"   ", "Paste a key first."},
      {"pasted key", "That does not look like an API key."},
      {"pasted\u00A0key", "That does not look like an API key."},
      {"pasted\x01key", "That does not look like an API key."},
      {"pasted\u0085key", "That does not look like an API key."},
      {std::string(513, 'k'), "That does not look like an API key."},
  };
  for (const auto& [key, sentence] : refused) EXPECT_EQ(fake.key_test(key).error().message, sentence) << key;
  // The server still answers with the redirect, so this checks only that a key of 512 characters
  // is accepted and sent, not that its outcome is good.
  EXPECT_TRUE(fake.key_test(std::string(512, 'k')));
  EXPECT_EQ(fake.key_test("pasted-key", "island").error().message, "Only Settings can test a key.");
  // The one extra request is the 512-character key; neither the refused keys nor the call from the
  // wrong window reached the server.
  EXPECT_EQ(fake.requests().size(), sent + 1);
}

}  // namespace
}  // namespace qv
