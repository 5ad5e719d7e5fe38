/*
 * Joins the shared memory runtime to the chat: it offers the search tool, fetches recalled context
 * for a message, and gives the chat commands hooks for observing turns and embedding excerpts. The
 * tool and the hooks share ownership of the runtime, but the async runtime and event sinks are
 * borrowed.
 */
#include "app/program/shared_memory_tools.h"

#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/memory/learning_capture.h"
#include "app/settings/settings.h"
#include "app/shared_memory/excerpt_vectors.h"
#include "app/core/log.h"
#include "app/shared_memory/capture.h"
#include "app/shared_memory/grants.h"
#include "app/shared_memory/retrieval.h"
#include "app/shared_memory/runtime.h"
#include "app/shared_memory/search.h"
#include "app/tools/shared_memory_tool.h"
#include "app/tools/tools.h"

namespace qv::program {

void add_shared_memory_tools(tools::ToolsState& state, std::shared_ptr<shared_memory::Runtime> runtime,
                             AsyncRuntime* async) {
  tools::SharedMemorySearch services;
  // Evaluated at each question, so switching shared memory on or off needs no new registration.
  services.on = [runtime] { return shared_memory::own_harness_shared_memory_on(*runtime); };
  services.search = [runtime, async](ipc::EventSink* events, Json input) {
    return shared_memory::run_shared_memory_search(*runtime, *async, events, std::move(input));
  };
  // A refused registration is logged and the program goes on without the tool.
  if (auto added = state.families->add(tools::shared_memory_tool_family(std::move(services))); !added)
    append_app_log("ui  shared memory: " + added.error().message);
}

Task<std::string> recall_for_message(std::shared_ptr<shared_memory::Runtime> runtime, AsyncRuntime& async,
                                     ipc::EventSink& events, std::string message) {
  std::optional<std::string> folder;
  // Unreadable preferences and a missing project folder end alike, in an empty context and not an
  // error.
  if (auto p = runtime->preferences()) folder = shared_memory::app_memory_project(*p);
  if (!folder) co_return std::string();
  co_return co_await shared_memory::shared_memory_recall_context(*runtime, async, &events,
                                                                 std::string(shared_memory::kOwnHarness), *folder,
                                                                 std::move(message), 6'000);
}

void wire_shared_memory_capture(chat::ChatCommandsState& commands, std::shared_ptr<chat::Chat> chat,
                                std::shared_ptr<shared_memory::Runtime> runtime) {
  commands.shared_memory_revision = [runtime] { return runtime->consent_revision(); };
  // The revision comes in as an argument and is not read here, so the caller can pass the one it
  // took earlier through the hook above.
  commands.observe_shared_memory = [runtime](AsyncRuntime& async, ipc::EventSink& events, std::string session,
                                             std::string prompt, std::string reply, std::uint64_t revision) {
    shared_memory::observe_companion_turn(*runtime, async, &events, std::move(session), std::move(prompt),
                                          std::move(reply), revision);
  };
  commands.embed_excerpts = [runtime, chat](AsyncRuntime& async, ipc::EventSink& events, std::string companion_id) {
    // Gives the embedding work access to the chat database through the store's own `use`, and
    // keeps the chat alive for as long as that work holds the function.
    shared_memory::UseChatStore use = [chat](const std::function<Result<void>(Db&)>& work) {
      return chat->store.use([&](Db& db) { return work(db); });
    };
    // Read from the saved settings at each call and before the spawn, so one embedding keeps one
    // mode from start to end.
    std::string mode = memory::learning_mode(settings::load_settings().memory_learning);
    // Spawned, so the hook does not wait for the vectors; `events` must stay valid until the work
    // has ended.
    async.spawn(shared_memory::embed_companion_excerpts(*runtime, async, &events, std::move(use), std::move(companion_id),
                                                        std::move(mode)),
                "the companion excerpt vectors");
  };
}

}  // namespace qv::program
