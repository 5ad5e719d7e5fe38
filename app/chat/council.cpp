/*
 * Asks several models, the voices, for advice on the conversation and turns their answers into one
 * text of notes for the acting model. `consult_council` decides from the latest user text and the
 * cadence whether to ask again or to reuse the notes kept in `CouncilTurnState`. A round condenses
 * the messages into a plain transcript, runs the voices side by side, reports progress as events
 * and stores one record message. `attach_reference_text` puts the notes into a request in the form
 * its API takes. A voice that fails becomes a result with a status and an error and does not end
 * the round. The state has no lock, so one consultation at a time may use it.
 */
#include "app/chat/council.h"

#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "app/async/race.h"
#include "app/chat/append.h"
#include "app/chat/chat.h"
#include "app/chat/turn_texts.h"
#include "app/core/clock.h"
#include "app/core/mutex.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/providers/chat.h"
#include "app/providers/redact.h"

namespace qv::chat {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kUserTextChars = 2'000;
constexpr std::size_t kMessageChars = 4'000;
// Counted in bytes, unlike the character limits around it. One message of 4,000 four-byte
// characters fills it: 4,000 × 4 = 16,000.
constexpr std::size_t kTranscriptBytes = 16'000;
constexpr std::uint32_t kVoiceTokens = 900;
// Holds four full voice notes of 2,500 characters; a fifth gets what is left, less than 2,000 once
// the headings are counted.
constexpr std::size_t kNotesChars = 12'000;
constexpr std::size_t kVoiceNoteChars = 2'500;
constexpr std::size_t kUnavailableChars = 300;
constexpr std::size_t kEventTextChars = 2'500;
constexpr std::size_t kExcerptChars = 1'200;

// A missing key or a value that is not a boolean counts as false.
bool flag(const OrderedJson& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

std::string role_of(const OrderedJson& m) {
  auto it = m.find("role");
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The "tool_result" blocks of a user message's content list.
std::vector<const OrderedJson*> tool_result_blocks(const OrderedJson& m) {
  // The pointers lead into `m` and are valid only while it lives unchanged.
  std::vector<const OrderedJson*> out;
  auto content = m.find("content");
  if (content == m.end() || !content->is_array()) return out;
  for (const auto& block : *content)
    if (block.is_object() && block.value("type", std::string()) == "tool_result") out.push_back(&block);
  return out;
}

OrderedJson said(std::string role, std::string content) {
  OrderedJson m = OrderedJson::object();
  m["role"] = std::move(role);
  m["content"] = std::move(content);
  return m;
}

// Leaves a list that begins with a user message, or an empty one when it held only assistant
// messages.
void drop_leading_assistants(std::vector<OrderedJson>& list) {
  std::size_t i = 0;
  while (i < list.size() && role_of(list[i]) == "assistant") ++i;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i));
}

// The latest user text the council advises on: the newest real message of the person.
std::string latest_user_text(const std::vector<OrderedJson>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // Tool results can arrive as user messages. Taken for the person's text, each tool step would
    // look like a new question and start a new round.
    if (role_of(*it) != "user" || flag(*it, "quonvelli_goal_internal") || !tool_result_blocks(*it).empty()) continue;
    return cut_chars(value_plain_text(it->value("content", OrderedJson())), kUserTextChars);
  }
  return {};
}

// The steady clock keeps durations right when the system time is changed.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

std::uint64_t usage_at(const OrderedJson& reply, const char* pointer) {
  const auto p = OrderedJson::json_pointer(pointer);
  // The path is checked before `at`, which throws on a missing one. A count that is absent or not
  // an unsigned integer is reported as 0.
  if (!reply.is_object() || !reply.contains(p) || !reply.at(p).is_number_unsigned()) return 0;
  return reply.at(p).get<std::uint64_t>();
}

Task<void> wait_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

VoiceResult voice_base(const providers::CouncilReference& voice) {
  VoiceResult r;
  r.provider = voice.slot.provider;
  r.model = voice.slot.model;
  r.label = voice.label;
  r.accent = voice.accent;
  return r;
}

VoiceResult voice_failed(VoiceResult r, std::string error, std::chrono::steady_clock::time_point started) {
  r.status = "failed";
  r.error = std::move(error);
  r.ms = elapsed_ms(started);
  return r;
}

// One voice's request and its result; never fails.
Task<VoiceResult> ask_voice(providers::ProviderIo* io, providers::CouncilReference voice,
                            std::optional<double> temperature, std::uint64_t limit_secs,
                            std::shared_ptr<const std::vector<OrderedJson>> transcript) {
  const auto started = std::chrono::steady_clock::now();
  VoiceResult r = voice_base(voice);
  // A voice without an engine is answered without a request, with its own error when it has one.
  // It still yields a result, which the run needs to reach its total.
  if (!voice.engine)
    co_return voice_failed(std::move(r), voice.error.empty() ? "This voice is not configured." : voice.error, started);
  const providers::ResolvedEngine& engine = *voice.engine;
  if (io == nullptr || io->credentials == nullptr)
    co_return voice_failed(std::move(r), "This voice is not configured.", started);
  auto key = providers::provider_api_key(engine, *io->credentials);
  if (!key) co_return voice_failed(std::move(r), key.error().message, started);
  std::optional<std::string> session;
  // Each request to such a URL gets a random value of its own; other engines get none.
  if (providers::is_zen_gateway_url(engine.base_url)) session = random_hex(16);

  OrderedJson body = OrderedJson::object();
  body["model"] = engine.model;
  body["max_tokens"] = kVoiceTokens;
  OrderedJson messages = OrderedJson::array();
  // The OpenAI form takes the system prompt as the first message, the other form as a field of the
  // body.
  if (engine.openai_compatible()) {
    messages.push_back(said("system", std::string(kVoicePrompt)));
  } else {
    body["system"] = kVoicePrompt;
  }
  for (const auto& m : *transcript) messages.push_back(m);
  body["messages"] = std::move(messages);
  if (temperature) {
    // JSON has no NaN or infinity, so such a value is sent as null. Without a temperature the key
    // is left out altogether.
    if (std::isfinite(*temperature))
      body["temperature"] = *temperature;
    else
      body["temperature"] = nullptr;
  }
  providers::apply_reasoning_config(engine, body);

  // The cap keeps the later conversions from overflowing: 1,000,000,000 seconds are 10^18
  // nanoseconds, and a signed 64-bit count ends near 9.2 × 10^18.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(limit_secs, 1'000'000'000));
  // The voice's own limit decides: the request is given a second more, so its transport
  // timeout never wins the race with its own wording.
  auto sending = providers::send_chat_request(
      *io, std::chrono::duration_cast<std::chrono::milliseconds>(limit) + std::chrono::seconds(1), engine,
      std::move(*key), std::move(body), std::move(session));
  auto raced = co_await first_of(std::move(sending), wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit)));
  // Index 1 means the timer finished first; index 0 holds the answer or the request's error.
  if (raced.index() == 1)
    co_return voice_failed(std::move(r), fmt::format("{} did not answer within {} seconds.", voice.label, limit_secs),
                           started);
  auto& answered = std::get<0>(raced);
  if (!answered.ok()) co_return voice_failed(std::move(r), answered.error().message, started);
  const OrderedJson& reply = answered.value();
  const bool openai = engine.openai_compatible();
  std::string text = trim(providers::first_choice_message(openai, reply));
  r.ms = elapsed_ms(started);
  // An answer without text has a status of its own, "empty", and is no more usable than a failed
  // one.
  if (text.empty()) {
    r.status = "empty";
    r.error = "The voice returned no advice.";
    co_return r;
  }
  r.status = "ok";
  r.text = std::move(text);
  // The two API forms name their token counts differently.
  r.tokens_in = usage_at(reply, openai ? "/usage/prompt_tokens" : "/usage/input_tokens");
  r.tokens_out = usage_at(reply, openai ? "/usage/completion_tokens" : "/usage/output_tokens");
  co_return r;
}

// Used for the progress events and the stored record alike, so both describe the acting model with
// the same keys.
OrderedJson model_entry(const providers::CouncilPlan& c) {
  return OrderedJson{{"provider", c.speaker.provider},
                     {"model", c.speaker.model},
                     {"label", c.speaker_label},
                     {"accent", c.speaker_accent}};
}

std::string shown(const providers::CouncilPlan& c, std::string_view text, std::size_t chars) {
  std::string cut = cut_chars(text, chars);
  // Any privacy level but 0 redacts what is shown and stored. Level 2 also redacts the notes for
  // the acting model, which happens in `consult_council`.
  return c.privacy != 0 ? providers::redact_secrets(cut) : cut;
}

OrderedJson error_json(const std::optional<std::string>& error) {
  return error ? OrderedJson(*error) : OrderedJson(nullptr);
}

void emit(const CouncilTurn& turn, const providers::CouncilPlan& c, std::string_view phase, OrderedJson rest) {
  // Without a sink, a turn that reports progress and a conversation id, the event is dropped
  // silently; the round itself goes on.
  if (turn.events == nullptr || !turn.reports_progress || turn.conversation_id.empty()) return;
  OrderedJson payload = OrderedJson::object();
  payload["phase"] = phase;
  payload["preset"] = c.preset_name;
  payload["round"] = turn.round;
  for (auto& [k, v] : rest.items()) payload[k] = v;
  // The ids are written after `rest`, so a key of the same name there cannot replace them.
  payload["conversationId"] = turn.conversation_id;
  payload["runId"] = turn.run_id;
  turn.events->emit_all("moa-progress", payload);
}

const char* fanout_name(providers::CouncilCadence cadence) {
  switch (cadence) {
    case providers::CouncilCadence::kPerIteration: return "perIteration";
    case providers::CouncilCadence::kEveryN: return "everyN";
    default: return "userTurn";
  }
}

// The voices' results as they finish, handed from their requests to the run.
struct Fanout {
  // The run and each voice's coroutine share ownership of this object, so a voice still winding
  // down after a stop finds it alive.
  qv::Mutex mu;
  std::deque<std::pair<std::size_t, VoiceResult>> finished GUARDED_BY(mu);
  // Raised with each result and lowered only when the queue is found empty under `mu`.
  StopSignal arrived;
  // Raised when the turn stops; it ends the requests still under way.
  StopSignal cancel;
};

// The coroutine runs detached, so it takes its arguments by value and shares the transcript. `io`
// is a plain pointer and must outlive every voice, also after a stopped run has returned.
Task<void> run_voice(std::shared_ptr<Fanout> fanout, std::size_t index, providers::ProviderIo* io,
                     providers::CouncilReference voice, std::optional<double> temperature, std::uint64_t limit_secs,
                     std::shared_ptr<const std::vector<OrderedJson>> transcript) {
  auto asked = ask_voice(io, std::move(voice), temperature, limit_secs, std::move(transcript));
  auto result = co_await until_stopped(std::move(asked), fanout->cancel);
  // A cancelled voice hands over nothing, as the run has stopped collecting by then.
  if (!result) co_return;
  // The result is queued and the signal raised under the same lock the run holds to check the
  // queue and lower the signal. Otherwise a result could arrive between that check and the reset,
  // and its wake-up would be lost.
  qv::MutexLock lock(fanout->mu);
  fanout->finished.emplace_back(index, std::move(*result));
  fanout->arrived.request();
}

Task<CouncilOutcome> run_council(CouncilTurnState& state, const providers::CouncilPlan& c,
                                 const std::vector<OrderedJson>& messages, const CouncilTurn& turn) {
  const auto started = std::chrono::steady_clock::now();
  const std::size_t total = c.references.size();
  // Indexed by the voice's place in the plan, so the results keep that order whichever voice
  // finishes first.
  std::vector<std::optional<VoiceResult>> slots(total);
  auto transcript = std::make_shared<const std::vector<OrderedJson>>(council_transcript(messages));

  OrderedJson voices = OrderedJson::array();
  // A voice without an engine is announced as failed at once, with the same text `ask_voice` will
  // return. It is still started below and counted.
  for (std::size_t i = 0; i < total; ++i) {
    const auto& v = c.references[i];
    voices.push_back(OrderedJson{{"index", i},
                                 {"provider", v.slot.provider},
                                 {"model", v.slot.model},
                                 {"label", v.label},
                                 {"accent", v.accent},
                                 {"status", v.engine ? "waiting" : "failed"},
                                 {"error", v.engine ? OrderedJson(nullptr)
                                                    : OrderedJson(v.error.empty() ? "This voice is not configured."
                                                                                  : v.error)}});
  }
  // Sent before the voices are started, so it precedes every "voice" event.
  emit(turn, c, "started",
       OrderedJson{{"cached", false}, {"total", total}, {"done", 0}, {"aggregator", model_entry(c)}, {"voices", voices}});

  auto fanout = std::make_shared<Fanout>();
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < total; ++i)
    asio::co_spawn(executor,
                   run_voice(fanout, i, turn.io, c.references[i], c.reference_temperature, c.reference_timeout_secs,
                             transcript),
                   asio::detached);

  std::size_t done = 0;
  while (done < total) {
    std::deque<std::pair<std::size_t, VoiceResult>> taken;
    {
      qv::MutexLock lock(fanout->mu);
      // Takes all waiting results at once, so the events are sent without holding the lock.
      taken.swap(fanout->finished);
      if (taken.empty()) fanout->arrived.reset();
    }
    for (auto& [index, result] : taken) {
      ++done;
      OrderedJson voice{{"index", index},
                        {"provider", result.provider},
                        {"model", result.model},
                        {"label", result.label},
                        {"accent", result.accent},
                        {"status", result.status},
                        {"ms", result.ms},
                        {"tokensIn", result.tokens_in},
                        {"tokensOut", result.tokens_out},
                        {"error", error_json(result.error)},
                        {"text", shown(c, result.text, kEventTextChars)}};
      emit(turn, c, "voice", OrderedJson{{"done", done}, {"total", total}, {"voice", std::move(voice)}});
      slots[index] = std::move(result);
    }
    if (done >= total) break;
    if (taken.empty()) {
      // The wait ends when a result arrives or after 200 ms, whichever is first. The limit lets
      // the loop notice a stop while no voice answers.
      auto tick = wait_for(200ms);
      (void)co_await until_stopped(std::move(tick), fanout->arrived);
      if (turn.stop && turn.stop->requested()) {
        // The voices still under way are dropped; nothing is shown or stored.
        fanout->cancel.request();
        co_return CouncilOutcome{true, std::nullopt};
      }
    }
  }

  std::vector<VoiceResult> results;
  for (auto& slot : slots)
    if (slot) results.push_back(std::move(*slot));
  // In the "aggregating" event `done` counts the usable voices, not the finished ones: of three
  // voices with one failed it says 2 of 3.
  std::size_t usable = 0;
  for (const auto& r : results)
    if (r.usable()) ++usable;
  emit(turn, c, "aggregating",
       OrderedJson{{"done", usable}, {"total", total}, {"elapsedMs", elapsed_ms(started)}, {"aggregator", model_entry(c)}});
  // Becomes none when no voice was usable, replacing earlier notes; under the default cadence the
  // next step then asks again.
  state.reference = council_reference_text(c, results);

  // One record per state: later rounds with the same state change the notes but store no further
  // message.
  if (!state.record_stored && turn.chat != nullptr) {
    OrderedJson listed = OrderedJson::array();
    for (const auto& r : results)
      listed.push_back(OrderedJson{{"provider", r.provider},
                                   {"model", r.model},
                                   {"label", r.label},
                                   {"accent", r.accent},
                                   {"status", r.status},
                                   {"ms", r.ms},
                                   {"tokensIn", r.tokens_in},
                                   {"tokensOut", r.tokens_out},
                                   {"error", error_json(r.error)},
                                   {"excerpt", shown(c, r.text, kExcerptChars)}});
    OrderedJson record = OrderedJson::object();
    record["preset"] = c.preset_name;
    record["aggregator"] = model_entry(c);
    record["voices"] = std::move(listed);
    record["fanout"] = fanout_name(c.cadence);
    record["everyN"] = c.cadence == providers::CouncilCadence::kEveryN ? OrderedJson(c.every_n) : OrderedJson(nullptr);
    record["elapsedMs"] = elapsed_ms(started);
    record["redacted"] = c.privacy != 0;
    // `turn.time` is used without a check, so it must be set whenever `turn.chat` is.
    record["at"] = turn.time->unix_ms();
    OrderedJson message = OrderedJson::object();
    // This role is one `council_transcript` skips, so the record never reaches the voices.
    message["role"] = "custom";
    message["customType"] = "quonvelli.moa";
    message["content"] = "";
    message["quonvelli_run_id"] = turn.run_id;
    message["quonvelli_moa"] = std::move(record);
    (void)co_await append_message_on(turn.runtime, *turn.chat, turn.thread_key, std::move(message));
    // Set whatever the append answered, so it is tried once.
    state.record_stored = true;
  }
  co_return CouncilOutcome{false, state.reference};
}

}  // namespace

bool VoiceResult::usable() const { return status == "ok" && !trim(text).empty(); }

// Builds what the voices read. Goal-internal messages and private exchanges are left out, and tool
// calls and results become short lines of assistant text, as the voices are sent no tools. The
// result is then cut to the byte budget from the newest message backwards and made to end with a
// user message.
std::vector<OrderedJson> council_transcript(const std::vector<OrderedJson>& messages) {
  std::vector<OrderedJson> out;
  // A note joins an assistant message right before it, so a call and its result read as one:
  // "[called tool: search]" with the result's note on the next line.
  auto add_note = [&out](std::string note) {
    if (!out.empty() && role_of(out.back()) == "assistant")
      out.back()["content"] = fmt::format("{}\n{}", out.back()["content"].get<std::string>(), note);
    else
      out.push_back(said("assistant", std::move(note)));
  };
  bool in_private = false;
  for (const auto& m : messages) {
    const std::string role = role_of(m);
    if (role != "user" && role != "tool" && role != "assistant") continue;
    if (flag(m, "quonvelli_goal_internal")) continue;
    const auto results = role == "user" ? tool_result_blocks(m) : std::vector<const OrderedJson*>();
    // Only a real message of the person starts or ends a private stretch. The answer and tool
    // results after a private question are skipped even without a flag of their own, until the
    // next question that is not private.
    if (role == "user" && results.empty()) in_private = flag(m, "quonvelli_private");
    if (in_private || flag(m, "quonvelli_private")) continue;
    if (role == "tool") {
      add_note(tool_result_note(m.value("content", OrderedJson())));
    } else if (!results.empty()) {
      for (const auto* block : results) add_note(tool_result_note(block->value("content", OrderedJson())));
    } else if (role == "user") {
      const OrderedJson content = m.value("content", OrderedJson());
      std::string text = value_plain_text(content);
      // A message of images alone leaves a placeholder, so the voices still see that the person
      // wrote at that point.
      if (trim(text).empty() && content.is_array() && !content.empty()) text = "[user sent non-text content]";
      if (trim(text).empty()) continue;
      out.push_back(said("user", cut_chars(text, kMessageChars)));
    } else {
      // The text comes first, then one line for each call. A message with neither is skipped.
      std::vector<std::string> lines;
      const std::string text = value_plain_text(m.value("content", OrderedJson()));
      if (!trim(text).empty()) lines.push_back(cut_chars(text, kMessageChars));
      if (auto calls = m.find("tool_calls"); calls != m.end() && calls->is_array())
        for (const auto& call : *calls) {
          std::string name = "tool";
          if (auto f = call.find("function"); f != call.end() && f->is_object())
            if (auto n = f->find("name"); n != f->end() && n->is_string()) name = n->get<std::string>();
          lines.push_back(fmt::format("[called tool: {}]", name));
        }
      if (lines.empty()) continue;
      std::string joined;
      for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + line;
      out.push_back(said("assistant", std::move(joined)));
    }
  }
  drop_leading_assistants(out);
  std::size_t bytes = 0;
  std::size_t keep = 0;
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    const std::size_t size = (*it)["content"].get<std::string>().size();
    // The newest message stays even when it is over the budget alone. With sizes of 6,000, 9,000
    // and 3,000 bytes from the newest back, the first two make 15,000 and stay; the third would
    // make 18,000 and is dropped.
    if (keep > 0 && bytes + size > kTranscriptBytes) break;
    bytes += size;
    ++keep;
  }
  out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
  // Needed a second time: the cut may have removed a user message and left the answer to it in
  // front.
  drop_leading_assistants(out);
  // Gives the voices a user message to respond to when the conversation ends with the assistant,
  // as it does after a tool step.
  if (!out.empty() && role_of(out.back()) == "assistant") out.push_back(said("user", std::string(kAdvisoryPrompt)));
  return out;
}

// Usable voices come first and share one numbering with the unavailable ones after them, so advice
// gets the space before error notes do. Without a usable voice there is no text at all.
std::optional<std::string> council_reference_text(const providers::CouncilPlan& c,
                                                  const std::vector<VoiceResult>& results) {
  std::string notes;
  std::size_t number = 0;
  for (const auto& r : results) {
    if (!r.usable()) continue;
    // Measured in characters, as `cut_chars` counts. With 11,000 used, the next voice gets
    // min(2,500, 12,000 − 11,000) = 1,000; its heading comes on top of that.
    const std::size_t length = utf8_length(notes);
    if (length >= kNotesChars) break;
    ++number;
    notes += fmt::format("Voice {} — {}:\n{}\n\n", number, provider_model_label(r.provider, r.model),
                         cut_chars(r.text, std::min(kVoiceNoteChars, kNotesChars - length)));
  }
  if (number == 0) return std::nullopt;
  for (const auto& r : results) {
    if (r.usable()) continue;
    if (utf8_length(notes) >= kNotesChars) break;
    ++number;
    notes += fmt::format("Voice {} — {}: [unavailable: {}]\n\n", number, provider_model_label(r.provider, r.model),
                         r.error ? cut_chars(*r.error, kUnavailableChars) : std::string("unavailable"));
  }
  return fmt::format(
      "[Mixture of Agents reference context]\nPreset: {}\nSpeaker/acting model: {} · {}\n\nUse the notes below as "
      "private advice. You are the speaker and acting model: answer the user directly or call tools as needed. Do not "
      "mention the council unless it helps the user.\n\n{}",
      c.preset_name, c.speaker_label, c.speaker.model, notes);
}

void attach_reference_text(std::vector<OrderedJson>& messages, bool openai_compatible, std::string_view text) {
  if (trim(text).empty()) return;
  // In the OpenAI form the notes are a user message of their own at the end.
  if (openai_compatible) {
    messages.push_back(said("user", std::string(text)));
    return;
  }
  OrderedJson block{{"type", "text"}, {"text", text}};
  // In the other form the notes join the last user message, which avoids two user messages in a
  // row and leaves tool results in that message where they are.
  if (!messages.empty() && role_of(messages.back()) == "user") {
    OrderedJson& content = messages.back()["content"];
    // Plain text is first turned into a block list, since a string cannot hold a second block; the
    // person's text stays in front.
    if (content.is_string()) {
      OrderedJson list = OrderedJson::array();
      list.push_back(OrderedJson{{"type", "text"}, {"text", content.get<std::string>()}});
      list.push_back(std::move(block));
      content = std::move(list);
      return;
    }
    if (content.is_array()) {
      content.push_back(std::move(block));
      return;
    }
  }
  // Reached when the list is empty, its last message is not the user's, or that content is neither
  // text nor a list.
  OrderedJson message = OrderedJson::object();
  message["role"] = "user";
  message["content"] = OrderedJson::array({std::move(block)});
  messages.push_back(std::move(message));
}

Task<CouncilOutcome> consult_council(CouncilTurnState& state, const providers::CouncilPlan& council,
                                     const std::vector<OrderedJson>& messages, const CouncilTurn& turn) {
  if (council.references.empty()) co_return CouncilOutcome{};
  const std::string latest = latest_user_text(messages);
  bool ask = false;
  // A new user text asks under every cadence and restarts the count of repeats.
  if (latest != state.last_user_text) {
    state.last_user_text = latest;
    state.repeats = 0;
    ask = true;
  } else {
    // Stops at the maximum instead of wrapping to 0, which would disturb the count.
    if (state.repeats < std::numeric_limits<std::uint32_t>::max()) ++state.repeats;
    switch (council.cadence) {
      case providers::CouncilCadence::kPerIteration: ask = true; break;
      case providers::CouncilCadence::kEveryN:
        // With `every_n` 3 the council is asked on the new text and again at repeats 3 and 6;
        // repeats 1, 2, 4 and 5 reuse the notes. The check for 0 also prevents a division by zero.
        ask = council.every_n > 0 && state.repeats % council.every_n == 0;
        break;
      // Once per user text, unless the last round left no notes.
      default: ask = !state.reference.has_value(); break;
    }
  }
  CouncilOutcome out;
  if (ask) {
    out = co_await run_council(state, council, messages, turn);
    // A stopped round returns before any notes are passed on.
    if (out.stopped) co_return out;
  } else {
    out.reference = state.reference;
  }
  // Only the returned copy is redacted. The state keeps the text as the voices gave it, so reused
  // notes pass through here each time.
  if (out.reference && council.privacy == 2) out.reference = providers::redact_secrets(*out.reference);
  co_return out;
}

}  // namespace qv::chat
