/*
 * Carries each cloud voice operation from a front-end command to one or more HTTP requests and
 * back to JSON. The operations check the calling window and the input first and fetch the stored
 * key only then, so a bad request costs neither a key read nor a connection; the key test instead
 * takes its key from the caller. Requests go out through `send`, which keeps the reply's status
 * apart from its body, and a status outside 200-299 becomes a sentence for the user before the
 * body is read as a result. The operations only read the shared `CloudVoice`, but they hold
 * references to it across suspensions, so it must outlive every running call.
 */
#include "app/speech/cloud_voice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "app/core/base64.h"
#include "app/core/code_points.h"
#include "app/core/text.h"
#include "app/settings/stored_keys.h"
#include "app/core/utf8.h"
#include "app/http/url.h"
#include "app/speech/commands.h"

namespace qv::speech {

namespace {

constexpr const char* kUnreachable = "Could not reach ElevenLabs. Check your connection.";
constexpr const char* kNoKey = "Add your ElevenLabs API key in Settings → Speech.";

bool is_blank(std::string_view text) { return trim(text).empty(); }

// The last `n` characters of `text` (all of it when shorter).
std::string last_chars(std::string_view text, std::size_t n) {
  const std::size_t total = utf8_length(text);
  if (total <= n) return std::string(text);
  std::size_t skip = total - n, at = 0;
  while (skip > 0 && at < text.size()) {
    at += code_point_at(text, at).size;
    --skip;
  }
  return std::string(text.substr(at));
}

// Reads a text at `detail.<member>` of an error reply. A reply that is not an object, a `detail`
// that is plain text or a list, and a member that is not a string all give "", which matches none
// of the words `elevenlabs_error_text` looks for.
std::string detail_text(const Json& body, std::string_view member) {
  if (!body.is_object()) return "";
  auto detail = body.find("detail");
  if (detail == body.end() || !detail->is_object()) return "";
  auto value = detail->find(std::string(member));
  if (value == detail->end() || !value->is_string()) return "";
  return value->get<std::string>();
}

// `send` sets the total and the idle limit to the same length, so either may fire first; callers
// treat the two as one.
bool is_timeout(http::HttpFailure f) { return f == http::HttpFailure::timeout || f == http::HttpFailure::idle_timeout; }

// One request with the reply's status kept even when its body breaks off.
struct Sent {
  // When this holds a failure but `head_status` is set, the server did answer and only the body
  // was lost. When both are missing, no reply head arrived, and the failure kind tells a timeout
  // from an unreachable server.
  http::HttpResult result;
  std::optional<int> head_status;
};

// Returns transport failures inside `Sent` instead of raising them, so each caller picks its own
// wording. `limit` bounds this one request; `list_voices` gets a fresh limit for each page.
Task<Sent> send(const CloudVoice& voice, http::HttpRequest request, std::chrono::milliseconds limit) {
  // Built per call and dropped with it; a redirect comes back as the reply.
  http::HttpClientOptions options = voice.options;
  // Set on the copy, so it overrides whatever `voice.options` carries and leaves the shared record
  // as it was.
  options.user_agent = std::string(http::kDefaultUserAgent);
  auto client = std::make_shared<http::HttpClient>(co_await asio::this_coro::executor, std::move(options));
  // Shared with the callback, which records the status as soon as the head arrives; this is what
  // survives if the body fails later.
  auto head = std::make_shared<std::optional<int>>();
  request.total_timeout = limit;
  request.idle_timeout = limit;
  // A redirect therefore reaches the callers as a 3xx status and ends in the unexpected-status
  // sentence, and the key header is not sent on to another address.
  request.follow_redirects = false;
  request.on_head = [head](const http::HttpResponseHead& h) {
    *head = h.status;
    return true;
  };
  http::HttpResult result = co_await client->send(std::move(request));
  co_return Sent{std::move(result), *head};
}

// A missing store, a missing entry and an empty entry all give the same "add your key" message.
// The lookup runs on the blocking pool so that it does not hold up the async threads; the lambda
// copies the pointer, not the `CloudVoice`.
Task<Result<std::string>> read_key(const CloudVoice& voice, AsyncRuntime& runtime) {
  if (voice.keys == nullptr) co_return fail(kNoKey);
  auto read = [keys = voice.keys] { return keys->get("elevenlabs-api-key"); };
  std::optional<std::string> key = co_await runtime.run_blocking(std::move(read));
  if (!key || key->empty()) co_return fail(kNoKey);
  co_return std::move(*key);
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// Trimmed, "_" as a space, blanks left out, joined with " · ".
std::string voice_description(const Json& labels) {
  std::string out;
  if (!labels.is_object()) return out;
  // This list fixes the order of the parts, whatever order the reply has. Labels with gender
  // "female" and age "middle_aged" give "female · middle aged"; the absent accent leaves no stray
  // separator.
  for (const char* name : {"gender", "accent", "age", "use_case", "descriptive"}) {
    auto it = labels.find(name);
    if (it == labels.end() || !it->is_string()) continue;
    std::string value = it->get<std::string>();
    std::replace(value.begin(), value.end(), '_', ' ');
    // Trimming follows the replacement so that a value of underscores alone turns blank and is
    // left out.
    value = trim(value);
    if (value.empty()) continue;
    if (!out.empty()) out += " \u00B7 ";
    out += value;
  }
  return out;
}

// Adds a code only if it is two ASCII letters after trimming and lower-casing, and only once: " EN
// " adds "en", a second "en" changes nothing, and "eng" is ignored. Unlike `two_letter_language`,
// it does not cut a region off, so "en-US" is ignored too.
void add_language_code(std::vector<std::string>& codes, std::string_view language) {
  const std::string code = ascii_lower(trim(language));
  if (code.size() != 2 || code[0] < 'a' || code[0] > 'z' || code[1] < 'a' || code[1] > 'z') return;
  if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
}

struct Voice {
  std::string id, name, category, description;
  std::vector<std::string> languages, locales;
};

// Converts one entry of the voice list; `v` must be an object, which `voice_list_json` checks.
// Only a missing or malformed id drops the voice, because `speak_text` would refuse that id later.
// Other members fall back: the name to the id, the category to "premade", the description to
// empty.
std::optional<Voice> voice_from_json(const Json& v) {
  auto id = v.find("voice_id");
  if (id == v.end() || !id->is_string() || !is_voice_id(id->get_ref<const std::string&>())) return std::nullopt;
  Voice out;
  out.id = id->get<std::string>();
  auto name = v.find("name");
  out.name = cut_chars(name != v.end() && name->is_string() ? name->get_ref<const std::string&>() : out.id, 80);
  auto category = v.find("category");
  out.category = category != v.end() && category->is_string() ? category->get<std::string>() : "premade";
  auto labels = v.find("labels");
  if (labels != v.end()) out.description = voice_description(*labels);
  auto verified = v.find("verified_languages");
  if (verified != v.end() && verified->is_array()) {
    for (const auto& e : *verified) {
      if (!e.is_object()) continue;
      if (auto lang = e.find("language"); lang != e.end() && lang->is_string())
        add_language_code(out.languages, lang->get_ref<const std::string&>());
      // The locale is read separately from the language, so an entry with only one of them still
      // contributes it.
      auto loc = e.find("locale");
      if (loc == e.end() || !loc->is_string()) continue;
      std::string locale = trim(loc->get_ref<const std::string&>());
      // "en_US" becomes "en-US" before the shape and duplicate checks, so both spellings are kept
      // as one locale. The comparison is case-sensitive.
      std::replace(locale.begin(), locale.end(), '_', '-');
      const bool shaped = locale.size() >= 2 && locale.size() <= 12 &&
                          std::all_of(locale.begin(), locale.end(), [](char c) {
                            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
                          });
      if (shaped && std::find(out.locales.begin(), out.locales.end(), locale) == out.locales.end())
        out.locales.push_back(locale);
    }
  }
  // The label's language is added last, so verified languages stay in front and a repeat of one of
  // them is dropped.
  if (labels != v.end() && labels->is_object())
    if (auto lang = labels->find("language"); lang != labels->end() && lang->is_string())
      add_language_code(out.languages, lang->get_ref<const std::string&>());
  return out;
}

// Finds the control characters 0x00-0x1F and 0x7F-0x9F and Unicode spaces. The key becomes a
// header value, where a line break would end the header early. `test_key` trims first, so a space
// found here lies inside the key.
bool has_control_or_space(std::string_view key) {
  for (std::size_t at = 0; at < key.size();) {
    const CodePoint cp = code_point_at(key, at);
    if (cp.value >= 0 && (cp.value <= 0x1F || (cp.value >= 0x7F && cp.value <= 0x9F) || is_unicode_space(cp.value)))
      return true;
    at += cp.size;
  }
  return false;
}

}  // namespace

CloudVoice cloud_voice_from_env(const settings::StoredKeys* keys) {
  CloudVoice voice;
  if (const char* base = std::getenv("QUONVELLI_ELEVENLABS_URL"); base != nullptr && *base != '\0') {
    // Trailing slashes go because every request path is appended with its own leading "/"; keeping
    // them would give a double slash.
    voice.base = base;
    while (voice.base.ends_with('/')) voice.base.pop_back();
  }
  voice.keys = keys;
  return voice;
}

// Every operation but the key test uses this list; `test_key` has a narrower one that leaves out
// "island".
Result<void> require_cloud_voice_window(std::string_view label) {
  if (label == "island" || label == "settings" || label == "workspace") return {};
  return fail("Only Quonvelli's own windows can use the cloud voice.");
}

std::optional<std::string> two_letter_language(std::string_view tag) {
  std::string text = trim(tag);
  // The tag is cut at its first separator before the length check, so "pt-BR" becomes "pt" while
  // "fil" stays three letters long and gives none. A tag that starts with a separator becomes
  // empty and gives none as well.
  if (auto cut = text.find_first_of("-_"); cut != std::string::npos) text.resize(cut);
  text = ascii_lower(text);
  if (text.size() != 2 || text[0] < 'a' || text[0] > 'z' || text[1] < 'a' || text[1] > 'z') return std::nullopt;
  return text;
}

// Every sample must be finite, since converting NaN to an integer is undefined;
// `transcribe_speech` checks this before calling. For example, 0.5 scales to 16383.5, rounds to
// 16384 (0x4000) and is written as the bytes 00 40. An input of -1 gives -32767, so -32768 is
// never produced.
std::string pcm16_from_samples(const std::vector<float>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (float s : samples) {
    const double clamped = std::clamp(static_cast<double>(s), -1.0, 1.0);
    const double v = std::clamp(std::round(clamped * 32767.0), -32768.0, 32767.0);  // round: halves away from zero
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// Lays out the text fields first and the audio last. Names and values are inserted without
// escaping, so they must hold no quotes or line breaks; the caller passes fixed texts and a
// checked two-letter code. The boundary must not occur inside the audio.
std::string build_multipart_body(std::string_view boundary,
                                 const std::vector<std::pair<std::string, std::string>>& fields, std::string_view pcm) {
  std::string out;
  for (const auto& [name, value] : fields)
    out += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, name, value);
  out += fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.pcm\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary);
  out += pcm;
  // The leading line break belongs to the closing delimiter, not to the audio, so the receiver
  // gets exactly the PCM bytes.
  out += fmt::format("\r\n--{}--\r\n", boundary);
  return out;
}

// A time at or before the epoch counts as zero. The result depends on the clock alone, so equal
// times give equal boundaries. Zero padding keeps the length fixed: 9 letters and 16 digits make
// 25 characters.
std::string multipart_boundary(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  unsigned __int128 nanos = 0;
  if (since.count() > 0) nanos = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  const auto high = static_cast<std::uint64_t>(nanos >> 64);
  const auto low = static_cast<std::uint64_t>(nanos);
  return fmt::format("quonvelli{:016x}", high ^ low ^ 0x9E3779B97F4A7C15ull);
}

// The order of the tests matters: a word in the reply's `detail` says more than the status, so the
// words come before the general status checks. A 401 carrying "quota_exceeded" is reported as
// missing credits, not as a refused key. A body that is empty or not JSON falls through to the
// status alone.
std::string elevenlabs_error_text(int status, std::string_view body) {
  const Json parsed = parse_json_or_discarded(body);
  const Json json = parsed.is_discarded() ? Json(nullptr) : parsed;
  // The known words may stand in either member, so `either` compares both.
  const std::string code = detail_text(json, "code"), state = detail_text(json, "status");
  auto either = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return code == w || state == w; });
  };
  if (either({"quota_exceeded", "insufficient_credits"}) || status == 402)
    return "ElevenLabs: this account has no credits left this month.";
  if (either({"missing_permissions", "insufficient_permissions"}))
    return "ElevenLabs: this key lacks a permission it needs. Allow Text to Speech, Speech to Text and Voices (read) on "
           "the key.";
  if (either({"voice_not_found", "voice_access_denied"}))
    return "ElevenLabs: the chosen voice is not available to this account. Pick another in Settings → Speech.";
  if (either({"model_access_denied"}))
    return "ElevenLabs: this plan cannot use the chosen model. Pick another in Settings → Speech.";
  if (either({"concurrent_limit_exceeded", "too_many_concurrent_requests"}))
    return "ElevenLabs: too many requests at once for this plan.";
  if (status == 401 || status == 403) return "ElevenLabs refused the key. Check it in Settings → Speech.";
  if (status == 429) return "ElevenLabs is limiting requests right now.";
  if (status >= 500 && status <= 599) return "ElevenLabs had a problem answering. Try again in a moment.";
  return fmt::format("ElevenLabs answered with an unexpected status ({}).", status);
}

// Statuses outside the listed cases, such as 302 or 400, keep the outcome "status" and `ok` false.
// A 429 counts as `ok` because it limits the rate of requests and does not say that the key was
// refused.
KeyTestOutcome key_test_outcome_name(std::string label, int s) {
  KeyTestOutcome out{std::move(label), "status", s, false};
  if (s >= 200 && s <= 299) out.outcome = "accepted", out.ok = true;
  else if (s == 401 || s == 403) out.outcome = "refused";
  else if (s == 404) out.outcome = "notFound";
  else if (s == 429) out.outcome = "limited", out.ok = true;
  else if (s >= 500 && s <= 599) out.outcome = "serverError";
  return out;
}

std::string key_test_outcome_json(const KeyTestOutcome& o) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = o.ok;
  j["outcome"] = o.outcome;
  // Null when no reply head arrived, as with the outcomes "timeout" and "unreachable".
  j["status"] = json_or_null(o.status);
  j["label"] = o.label;
  return j.dump();
}

// ---- speech-to-text ----

Task<Result<std::string>> transcribe_speech(const CloudVoice& voice, AsyncRuntime& runtime, std::string_view window,
                                            Result<std::vector<float>> samples, std::optional<std::string> language) {
  if (auto ok = require_cloud_voice_window(window); !ok) co_return std::move(ok).error();
  if (!samples) co_return std::move(samples).error();
  // An empty recording succeeds with an empty transcript, without needing a key or the network.
  if (samples->empty()) co_return std::string();
  // At two bytes a sample, the largest accepted recording makes 3,840,000 bytes of PCM. The finite
  // check is what `pcm16_from_samples` relies on.
  if (samples->size() > 1'920'000 || !std::all_of(samples->begin(), samples->end(), [](float v) { return std::isfinite(v); }))
    co_return fail("Invalid speech request.");
  // A language without a usable two-letter code is not an error; the `language_code` field is then
  // left out.
  const std::optional<std::string> code = language ? two_letter_language(*language) : std::nullopt;
  Result<std::string> key = co_await read_key(voice, runtime);
  if (!key) co_return std::move(key).error();

  const std::string boundary = multipart_boundary(std::chrono::system_clock::now());
  std::vector<std::pair<std::string, std::string>> fields = {
      {"model_id", "scribe_v2"}, {"file_format", "pcm_s16le_16"}, {"tag_audio_events", "false"}, {"timestamps_granularity", "none"}};
  if (code) fields.emplace_back("language_code", *code);
  http::HttpRequest request;
  request.method = "POST";
  request.url = voice.base + "/v1/speech-to-text";
  request.headers = {{"xi-api-key", *key},
                     {"accept", "application/json"},
                     {"content-type", "multipart/form-data; boundary=" + boundary}};
  request.body = build_multipart_body(boundary, fields, pcm16_from_samples(*samples));
  Sent sent = co_await send(voice, std::move(request), voice.limits.transcribe);

  std::string body;
  int status = 0;
  if (sent.result) {
    status = sent.result->status;
    body = std::move(sent.result->body);
  } else if (sent.head_status) {
    // Keeping the status still gives the right sentence for an error: a 401 whose body was lost is
    // reported as a refused key, not as a connection problem.
    status = *sent.head_status;  // the body broke off: it counts as empty
  } else {
    co_return fail(is_timeout(sent.result.failure()) ? "ElevenLabs took too long to transcribe." : http::unreachable(kUnreachable, sent.result));
  }
  // Error bodies may hold any bytes, so they are made valid UTF-8 before being parsed.
  if (!is_2xx(status)) co_return fail(elevenlabs_error_text(status, lossy_utf8(body)));
  const Json reply = parse_json_or_discarded(body);
  if (reply.is_discarded()) co_return fail("ElevenLabs sent a transcript Quonvelli could not read.");
  // From here on, JSON that parses but has no `text` string counts as an empty transcript; only a
  // body that is not JSON is an error.
  if (!reply.is_object()) co_return std::string();
  auto text = reply.find("text");
  if (text == reply.end() || !text->is_string()) co_return std::string();
  co_return trim(text->get_ref<const std::string&>());
}

// ---- text-to-speech ----

bool is_voice_id(std::string_view text) {
  return text.size() >= 8 && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// An unknown or empty model name falls back to the flash model instead of failing. A new model has
// to be added to this list before a request can use it.
std::string speech_model(std::string_view model) {
  for (std::string_view known : {"eleven_flash_v2_5", "eleven_v4_turbo", "eleven_v4", "eleven_multilingual_v2", "eleven_v3"})
    if (model == known) return std::string(model);
  return "eleven_flash_v2_5";
}

// A missing `text`, `voice` or `model`, or a value of the wrong type, throws. The last three
// members stay empty when absent or null, which the later steps read as no language and no
// context.
void from_json(const Json& j, SpeakRequest& out) {
  j.at("text").get_to(out.text);
  j.at("voice").get_to(out.voice);
  j.at("model").get_to(out.model);
  for (auto [name, into] : {std::pair{"locale", &out.locale}, std::pair{"previous", &out.previous}, std::pair{"next", &out.next}})
    if (auto it = j.find(name); it != j.end() && !it->is_null()) it->get_to(*into);
}

OrderedJson speech_request_body(std::string_view text, std::string_view model, const std::optional<std::string>& language,
                                std::string_view previous, std::string_view next) {
  OrderedJson body = OrderedJson::object();
  body["text"] = std::string(text);
  body["model_id"] = std::string(model);
  // The language code is left out for this one model, even when the caller gave a usable locale.
  if (language && model != "eleven_multilingual_v2") body["language_code"] = *language;
  // Of the names `speech_model` returns, "eleven_flash_v2_5" and "eleven_multilingual_v2" contain
  // "_v2" and get the surrounding text; the v3 and v4 names do not. The previous text keeps its
  // last 600 characters, those nearest the spoken text.
  if (model.find("_v2") != std::string_view::npos) {
    if (!is_blank(previous)) body["previous_text"] = last_chars(previous, 600);
    if (!is_blank(next)) body["next_text"] = cut_chars(next, 600);
  }
  return body;
}

Task<Result<std::string>> speak_text(const CloudVoice& voice, AsyncRuntime& runtime, std::string_view window,
                                     SpeakRequest req) {
  if (auto ok = require_cloud_voice_window(window); !ok) co_return std::move(ok).error();
  const std::string text = trim(req.text);
  // The limit counts characters after trimming, not bytes, so 2000 accented letters still pass.
  if (text.empty() || utf8_length(text) > 2000) co_return fail("Nothing to read aloud.");
  if (!is_voice_id(req.voice)) co_return fail("Pick an ElevenLabs voice in Settings → Speech.");
  const std::string model = speech_model(req.model);
  Result<std::string> key = co_await read_key(voice, runtime);
  if (!key) co_return std::move(key).error();
  const auto language = two_letter_language(req.locale);

  http::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/v1/text-to-speech/{}/stream?output_format=pcm_24000", voice.base, req.voice);
  request.headers = {{"xi-api-key", *key}, {"accept", "audio/pcm"}, {"content-type", "application/json"}};
  request.body = speech_request_body(text, model, language, req.previous, req.next).dump();
  Sent sent = co_await send(voice, std::move(request), voice.limits.speak);
  // Three cases: no head means a timeout or no connection, an error status with a lost body is
  // explained by its status, and a good status with a lost body is cut-off audio. Partial audio is
  // never returned.
  if (!sent.result) {
    if (!sent.head_status)
      co_return fail(is_timeout(sent.result.failure()) ? "ElevenLabs took too long to answer." : http::unreachable(kUnreachable, sent.result));
    if (!is_2xx(*sent.head_status)) co_return fail(elevenlabs_error_text(*sent.head_status, ""));
    co_return fail("The ElevenLabs audio was cut off.");
  }
  if (!is_2xx(sent.result->status)) co_return fail(elevenlabs_error_text(sent.result->status, lossy_utf8(sent.result->body)));
  std::string pcm = std::move(sent.result->body);
  // A sample takes two bytes, so an odd last byte is half a sample: 4801 bytes become 4800. This
  // keeps the even count the header promises.
  if (pcm.size() % 2 != 0) pcm.pop_back();
  co_return pcm;
}

// ---- the voice list ----

OrderedJson voice_list_json(const std::vector<Json>& pages) {
  std::vector<Voice> voices;
  for (const auto& page : pages) {
    if (!page.is_object()) continue;
    auto list = page.find("voices");
    if (list == page.end() || !list->is_array()) continue;
    for (const auto& v : *list)
      if (v.is_object())
        if (auto voice = voice_from_json(v)) voices.push_back(std::move(*voice));
  }
  std::vector<std::pair<std::string, std::size_t>> keys;  // lower-cased name per voice
  std::vector<std::size_t> order(voices.size());
  // Names are lower-cased once here instead of in every comparison. `keys[i]` belongs to
  // `voices[i]`; sorting moves only the indexes in `order`, so the pairing holds.
  for (std::size_t i = 0; i < voices.size(); ++i) order[i] = i, keys.emplace_back(to_lower(voices[i].name), i);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool pa = voices[a].category == "premade", pb = voices[b].category == "premade";
    // Voices that are not premade come first: a cloned "Zoe" stands before a premade "Adam".
    // Within each group the lower-cased name decides, and equal names keep the order in which they
    // were fetched.
    if (pa != pb) return pb;
    return keys[a].first < keys[b].first;
  });
  OrderedJson out = OrderedJson::array();
  const std::string* previous = nullptr;
  for (std::size_t i : order) {
    const Voice& v = voices[i];
    // Compares with the last voice written, so an id repeated directly after itself in sorted
    // order appears once and the first copy stays. `previous` points into `voices`, which must not
    // change during this loop.
    if (previous && *previous == v.id) continue;
    previous = &v.id;
    OrderedJson j = OrderedJson::object();
    j["id"] = v.id;
    j["name"] = v.name;
    j["category"] = v.category;
    j["description"] = v.description;
    j["languages"] = v.languages;
    j["locales"] = v.locales;
    out.push_back(std::move(j));
  }
  return out;
}

// Any page that fails ends the call with an error; the pages already fetched are dropped rather
// than shown as a complete list.
Task<Result<OrderedJson>> list_voices(const CloudVoice& voice, AsyncRuntime& runtime, std::string_view window) {
  if (auto ok = require_cloud_voice_window(window); !ok) co_return std::move(ok).error();
  Result<std::string> key = co_await read_key(voice, runtime);
  if (!key) co_return std::move(key).error();
  std::vector<Json> pages;
  std::optional<std::string> token;
  // At most 5 pages of 100 are requested, so the list stops at 500 voices even if the server
  // reports more. This also ends the loop if the server keeps sending a next page.
  for (int page = 0; page < 5; ++page) {
    http::HttpRequest request;
    request.url = voice.base + "/v2/voices?page_size=100";
    // The token comes from the server and may hold characters with a meaning in a query, so it is
    // encoded.
    if (token) request.url += "&next_page_token=" + http::form_encode_part(*token);
    request.headers = {{"xi-api-key", *key}, {"accept", "application/json"}};
    Sent sent = co_await send(voice, std::move(request), voice.limits.voices);
    std::string body;
    int status = 0;
    if (sent.result) {
      status = sent.result->status;
      body = std::move(sent.result->body);
    } else if (sent.head_status) {
      status = *sent.head_status;
    } else {
      // The sentence repeats the default of `CloudVoiceLimits::voices`; changing that limit means
      // changing this text too.
      co_return fail(is_timeout(sent.result.failure()) ? "ElevenLabs did not answer within 10 seconds." : http::unreachable(kUnreachable, sent.result));
    }
    if (!is_2xx(status)) co_return fail(elevenlabs_error_text(status, lossy_utf8(body)));
    Json parsed = parse_json_or_discarded(body);
    if (parsed.is_discarded()) co_return fail("ElevenLabs sent a voice list Quonvelli could not read.");
    token.reset();
    bool more = false;
    if (parsed.is_object()) {
      auto next = parsed.find("next_page_token");
      auto has_more = parsed.find("has_more");
      // Another page needs both a token string and `has_more` set to true; either one alone ends
      // the loop.
      more = next != parsed.end() && next->is_string() && has_more != parsed.end() && has_more->is_boolean() &&
             has_more->get<bool>();
      // Copied out before `parsed` is moved into `pages`, since `next` points into it.
      if (more) token = next->get<std::string>();
    }
    pages.push_back(std::move(parsed));
    if (!more) break;
  }
  co_return voice_list_json(pages);
}

// ---- the key test ----

Task<Result<std::string>> test_key(const CloudVoice& voice, AsyncRuntime&, std::string_view window, std::string key) {
  if (window != "settings" && window != "workspace") co_return fail("Only Settings can test a key.");
  key = trim(key);
  if (key.empty()) co_return fail("Paste a key first.");
  if (key.size() > 512 || has_control_or_space(key)) co_return fail("That does not look like an API key.");
  http::HttpRequest request;
  request.url = voice.base + "/v2/voices?page_size=1";
  request.headers = {{"xi-api-key", key}, {"accept", "application/json"}};
  // The body is not needed: stop at the head.
  request.on_body = [](std::string_view) { return true; };
  request.max_body_bytes = 1 << 20;
  Sent sent = co_await send(voice, std::move(request), voice.limits.voices);
  // Not a fault of the key or of the network: say what is missing here.
  if (!sent.result && !sent.head_status && sent.result.failure() == http::HttpFailure::unavailable)
    co_return fail(sent.result.error().message);
  // Starts as "unreachable" and is replaced when a status or a timeout is known. The status alone
  // decides, so a reply whose body failed still counts.
  KeyTestOutcome outcome{"ElevenLabs", "unreachable", std::nullopt, false};
  if (sent.result) outcome = key_test_outcome_name("ElevenLabs", sent.result->status);
  else if (sent.head_status) outcome = key_test_outcome_name("ElevenLabs", *sent.head_status);
  else if (is_timeout(sent.result.failure())) outcome.outcome = "timeout";
  co_return key_test_outcome_json(outcome);
}

// ---- the commands ----

namespace {

Task<Result<OrderedJson>> elevenlabs_transcribe(const ipc::Caller& caller, CloudVoice& voice, const ipc::RawRequest& raw) {
  // The body and headers live only until the first suspension.
  Result<std::vector<float>> samples = read_audio_body(raw);
  std::optional<std::string> language;
  if (auto h = raw.header("x-language")) language = std::string(*h);
  // Copied because `transcribe_speech` takes a view and goes on reading after suspensions; this
  // string lives in the coroutine frame until the call ends. The other handlers do the same.
  const std::string window(caller.label());
  // A failure to read the audio is passed on inside `samples`, so the window check comes first and
  // a wrong window gets its own message.
  Result<std::string> text = co_await transcribe_speech(voice, caller.runtime(), window, std::move(samples), std::move(language));
  if (!text) co_return std::move(text).error();
  co_return OrderedJson(*text);
}

Task<Result<OrderedJson>> elevenlabs_speak(const ipc::Caller& caller, CloudVoice& voice, SpeakRequest request) {
  const std::string window(caller.label());
  Result<std::string> pcm = co_await speak_text(voice, caller.runtime(), window, std::move(request));
  if (!pcm) co_return std::move(pcm).error();
  // The IPC answers JSON only, so the PCM travels as Base64.
  co_return OrderedJson(base64_encode(*pcm));
}

Task<Result<OrderedJson>> elevenlabs_voices(const ipc::Caller& caller, CloudVoice& voice) {
  const std::string window(caller.label());
  // Awaited here rather than handing the task back, because `window` must stay alive until
  // `list_voices` has finished.
  co_return co_await list_voices(voice, caller.runtime(), window);
}

Task<Result<OrderedJson>> elevenlabs_key_test(const ipc::Caller& caller, CloudVoice& voice, std::string key) {
  const std::string window(caller.label());
  Result<std::string> answer = co_await test_key(voice, caller.runtime(), window, std::move(key));
  if (!answer) co_return std::move(answer).error();
  // `test_key` returns JSON text; parsing it into an ordered value sends an object to the front
  // end, with its members in the order they were written.
  co_return parse_ordered_json_or_discarded(*answer);
}

}  // namespace

// The names in braces match the handler parameters after `caller` and `voice`: "request" is filled
// by `from_json` and "key" is a plain text. The transcribe command has no names because it takes
// the raw request, with audio in the body and the language in a header.
void register_cloud_voice_commands(ipc::CommandRegistry& r) {
  r.async<&elevenlabs_transcribe>("elevenlabs_transcribe");
  r.async<&elevenlabs_speak>("elevenlabs_speak", {"request"});
  r.async<&elevenlabs_voices>("elevenlabs_voices", {});
  r.async<&elevenlabs_key_test>("elevenlabs_key_test", {"key"});
}

}  // namespace qv::speech
