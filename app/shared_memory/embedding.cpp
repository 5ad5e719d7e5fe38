/*
 * Gets embedding vectors from the settings page and pairs each reply with the caller waiting for
 * it. The blocking and the coroutine path both start in ask_for_vectors, which checks consent and
 * size, files a request in the runtime and emits the event; they differ in how they wait.
 * answer_embedding takes the request out again, decides the outcome and delivers it to the waiting
 * side. Whoever takes the request first ends it, so a reply that comes after the caller gave up
 * finds nothing.
 */
#include "app/shared_memory/embedding.h"

#include "app/async/runtime.h"
#include "app/async/stop_signal.h"
#include "app/core/json.h"
#include "app/ipc/events.h"
#include "app/shared_memory/vectors.h"

namespace qv::shared_memory {
namespace {

constexpr std::size_t kMaxTexts = 32;
constexpr std::size_t kMaxTextBytes = 8'000;
// Counted in bytes: eight texts of the full 8,000 already fill a batch, so 32 texts pass only when
// they average 2,000 or less.
constexpr std::size_t kMaxBatchBytes = 64'000;

bool within_batch_limits(const std::vector<std::string>& texts) {
  if (texts.size() > kMaxTexts) return false;
  std::size_t total = 0;
  for (const auto& t : texts) {
    if (t.size() > kMaxTextBytes) return false;
    total += t.size();
  }
  return total <= kMaxBatchBytes;
}

// Forgets the request however the wait ends.
struct ForgetRequest {
  Runtime& runtime;
  std::string id;
  // The result is dropped because the answer may already have taken the entry. In a coroutine this
  // object lives in the frame, so destroying a suspended wait forgets the request too.
  ~ForgetRequest() { (void)runtime.take_request(id); }
};

struct Asked {
  std::string id;
  std::future<EmbeddingOutcome> answer;
};

// Checks the switches and the batch, files the request and sends it to the settings page;
// none when there is nothing to embed.
Result<std::optional<Asked>> ask_for_vectors(Runtime& runtime, ipc::EventSink* events,
                                             const std::vector<std::string>& texts) {
  ASSIGN_OR_RETURN(const Preferences preferences, runtime.preferences());
  // Tested before the empty batch, so even a call without texts fails while the model is switched
  // off.
  if (!preferences.enabled || !preferences.semantic_model) return fail("The local semantic model is disabled.");
  if (texts.empty()) return std::optional<Asked>();
  if (!within_batch_limits(texts)) return fail("The semantic batch exceeded its local limit.");
  std::string id = runtime.next_request_id();
  // Filed before the event goes out, so that a quick reply finds its entry; the count lets
  // answer_embedding refuse a reply of the wrong length.
  ASSIGN_OR_RETURN(auto answer, runtime.add_request(id, texts.size()));
  // The callers' ForgetRequest does not exist yet at this point, so the entry has to be taken back
  // by hand.
  if (events == nullptr) {
    (void)runtime.take_request(id);
    return fail("Settings could not reach the local semantic model.");
  }
  OrderedJson payload = OrderedJson::object();
  payload["id"] = id;
  payload["texts"] = texts;
  events->emit_to("settings", "shared-memory-embed", payload);
  return std::optional<Asked>(Asked{std::move(id), std::move(answer)});
}

// The answer, once it is there; the model is not ready while it is not.
Result<EmbeddingVectors> answer_of(std::future<EmbeddingOutcome>& answer) {
  // A zero wait only looks at the state, so the coroutine path can call this without blocking its
  // thread.
  if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return fail(std::string(kModelNotReady));
  EmbeddingOutcome outcome;
  try {
    // This throws when the promise was destroyed without an answer, which counts as a model that
    // is not ready.
    outcome = answer.get();
  } catch (const std::future_error&) {
    return fail(std::string(kModelNotReady));
  }
  if (auto* refused = std::get_if<std::string>(&outcome)) return fail(std::move(*refused));
  return std::get<EmbeddingVectors>(std::move(outcome));
}

}  // namespace

Result<EmbeddingVectors> embed_texts(Runtime& runtime, ipc::EventSink* events, const std::vector<std::string>& texts,
                                     std::chrono::milliseconds wait) {
  ASSIGN_OR_RETURN(auto asked, ask_for_vectors(runtime, events, texts));
  if (!asked) return EmbeddingVectors{};
  ForgetRequest forget{runtime, asked->id};
  if (!runtime.embed_wait()(asked->answer, wait)) return fail(std::string(kModelNotReady));
  return answer_of(asked->answer);
}

Task<Result<EmbeddingVectors>> await_embedding(Runtime& runtime, ipc::EventSink* events, std::vector<std::string> texts,
                                               std::chrono::milliseconds wait) {
  auto asked = ask_for_vectors(runtime, events, texts);
  if (!asked) co_return std::move(asked).error();
  if (!*asked) co_return EmbeddingVectors{};
  ForgetRequest forget{runtime, (*asked)->id};
  // An answer that came before this look finds no signal, and its slot is already filled.
  if (std::shared_ptr<StopSignal> answered = runtime.answered_signal((*asked)->id)) {
    // Which side wins the race is ignored: answer_of looks at the future itself, and a timeout
    // shows there as no answer.
    Task<void> limit = sleep_for(wait);
    (void)co_await until_stopped(std::move(limit), *answered);
  }
  co_return answer_of((*asked)->answer);
}

Task<Result<EmbeddingVectors>> runtime_embed(Runtime& runtime, ipc::EventSink* events, AsyncRuntime& async,
                                             std::vector<std::string> texts, std::chrono::milliseconds wait) {
  (void)async;
  auto preferences = runtime.preferences();
  if (!preferences) co_return std::move(preferences).error();
  if (preferences->paused) co_return fail("Shared memory is paused.");
  try {
    co_return co_await await_embedding(runtime, events, std::move(texts), wait);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

void answer_embedding(Runtime& runtime, const std::string& id, const std::vector<std::vector<double>>& vectors,
                      const std::optional<std::string>& error) {
  auto request = runtime.take_request(id);
  if (!request) return;
  auto preferences = runtime.preferences();
  EmbeddingOutcome outcome;
  // Consent is read again because it may have changed during the wait, and its loss outranks both
  // an error and good vectors.
  if (request->generation != runtime.generation() || !preferences || !preferences->enabled ||
      !preferences->semantic_model) {
    outcome = std::string("Shared-memory semantic consent was revoked.");
  } else if (error) {
    outcome = std::string("The local semantic model could not finish its request.");
  } else {
    EmbeddingVectors converted;
    converted.reserve(vectors.size());
    for (const auto& v : vectors) converted.emplace_back(v.begin(), v.end());
    // Sixteen texts answered with fifteen vectors are refused whole, since vectors are matched to
    // texts by position.
    if (converted.size() == request->count && embedding_vectors_valid(converted))
      outcome = std::move(converted);
    else
      outcome = std::string("The local semantic model returned invalid vectors.");
  }
  deliver_embedding_outcome(*request, std::move(outcome));
}

}  // namespace qv::shared_memory
