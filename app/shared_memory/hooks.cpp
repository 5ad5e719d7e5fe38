#include "app/shared_memory/hooks.h"

#include "app/async/runtime.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/shared_memory/capture.h"
#include "app/shared_memory/grants.h"
#include "app/shared_memory/redaction.h"
#include "app/shared_memory/retrieval.h"
#include "app/shared_memory/runtime.h"

namespace qv::shared_memory {
namespace {

constexpr std::size_t kHookTextChars = 8'000;
constexpr std::size_t kHookBudget = 8'000;

std::string text_of(const Json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool grant_flags(const Preferences& p, std::string_view harness_id,
                 bool (*wanted)(const HarnessPermission&)) {
  auto grant = p.harnesses.find(std::string(harness_id));
  return grant != p.harnesses.end() && wanted(grant->second);
}

}  // namespace

Task<std::optional<std::string>> shared_memory_harness_turn(Runtime& runtime, AsyncRuntime& async, Json event,
                                                            ipc::EventSink* events) {
  if (!event.is_object() || event.contains("quonvelli_agent")) co_return std::nullopt;
  auto harness = event.find("quonvelli_harness");
  const std::string harness_id = harness != event.end() && harness->is_string() ? harness->get<std::string>() : "claude";
  if (harness_id != "claude" && harness_id != "codex") co_return std::nullopt;
  const std::string name = text_of(event, "hook_event_name");
  const std::string session = text_of(event, "session_id");

  if (name == "Stop" || name == "SessionEnd" || name == "StopFailure") {
    auto noted = runtime.take_turn(harness_id, session);
    auto reply = event.find("last_assistant_message");
    if (name == "Stop" && noted && noted->generation == runtime.generation() && reply != event.end() &&
        reply->is_string() && !reply->get_ref<const std::string&>().empty()) {
      ObservedTurn turn{.harness_id = harness_id,
                        .folder = std::move(noted->folder),
                        .session_id = session,
                        .prompt = std::move(noted->prompt),
                        .reply = cut_chars(reply->get_ref<const std::string&>(), kHookTextChars),
                        .consent_revision = noted->consent_revision};
      shared_memory_observe_turn(runtime, async, events, std::move(turn));
    }
    co_return std::nullopt;
  }
  if (name != "UserPromptSubmit") co_return std::nullopt;

  auto cwd = event.find("cwd");
  auto prompt = event.find("prompt");
  if (cwd == event.end() || !cwd->is_string() || prompt == event.end() || !prompt->is_string()) co_return std::nullopt;
  const auto revision = runtime.consent_revision();
  auto preferences = runtime.preferences();
  if (!revision || !preferences) co_return std::nullopt;
  const Preferences& p = *preferences;
  if (!p.enabled || p.paused || !grant_flags(p, harness_id, [](const HarnessPermission& g) { return g.enabled; }) ||
      !(p.extraction || p.injection))
    co_return std::nullopt;
  const std::uint64_t generation = runtime.generation();

  const std::string folder = cwd->get<std::string>();
  auto check = [folder, projects = p.projects, harness_id] { return project_grant_for_folder(projects, harness_id, folder).has_value(); };
  bool inside = false;
  try {
    inside = co_await async.run_blocking(std::move(check));
  } catch (const std::exception&) {
    inside = false;
  }
  if (!p.auto_projects && !inside) co_return std::nullopt;
  if (runtime.generation() != generation) co_return std::nullopt;

  const std::string text = prompt->get<std::string>();
  const bool capture = p.extraction && grant_flags(p, harness_id, [](const HarnessPermission& g) {
                         return g.enabled && g.read_sessions && g.extract_memories && g.contribute;
                       }) && !must_not_remember(to_lower(text)) && !session.empty();
  if (capture)
    runtime.remember_turn(harness_id, session,
                          PendingHookTurn{.folder = folder,
                                          .prompt = cut_chars(text, kHookTextChars),
                                          .generation = generation,
                                          .consent_revision = *revision});
  if (!inside) co_return std::nullopt;
  std::string recalled =
      co_await shared_memory_recall_context(runtime, async, events, harness_id, folder, text, kHookBudget);
  if (recalled.empty()) co_return std::nullopt;
  co_return recalled;
}

}  // namespace qv::shared_memory
