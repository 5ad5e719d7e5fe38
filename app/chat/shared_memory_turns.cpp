/*
 * Connects the shared memory to chat in two ways: as a search tool offered to the model, and as
 * the port that companion turns call around an exchange. Before a turn, the port gives a query
 * vector and a recall text; after it, the port takes the finished exchange and starts vectors for
 * new excerpts. The tool adapter and the port hold plain pointers to the same managed runtime, so
 * neither owns it. The installer looks up the managed pieces and registers both.
 */
#include "app/chat/shared_memory_turns.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/async/runtime.h"
#include "app/chat/chat.h"
#include "app/chat/ports.h"
#include "app/extension/modules.h"
#include "app/memory/learning_capture.h"
#include "app/settings/settings.h"
#include "app/shared_memory/capture.h"
#include "app/shared_memory/embedding.h"
#include "app/shared_memory/excerpt_vectors.h"
#include "app/shared_memory/grants.h"
#include "app/shared_memory/retrieval.h"
#include "app/shared_memory/runtime.h"
#include "app/shared_memory/search.h"
#include "app/tools/shared_memory_tool.h"

namespace qv::chat {

namespace {

// The vector of one chat message, within the chat path's wait; none when the model gives none.
Task<std::optional<std::vector<float>>> embed_chat_query(shared_memory::Runtime& runtime, ipc::EventSink& events,
                                                         AsyncRuntime& async, std::string text) {
  // The embedding call works on batches, so the message goes in as a batch of one and the answer
  // must hold one vector.
  std::vector<std::string> texts{std::move(text)};
  auto vectors = co_await shared_memory::runtime_embed(runtime, &events, async, std::move(texts),
                                                       shared_memory::kChatQueryWait);
  // A failed or timed out call and a batch of the wrong size end the same way, with no vector, so
  // the caller has a single case to handle.
  if (!vectors || vectors->size() != 1) co_return std::nullopt;
  co_return std::move(vectors->front());
}

// Fits the shared memory to the interface the search tool expects. Both pointers are borrowed: the
// runtime and the async runtime must outlive the tool family that holds this object.
class MemorySearch : public tools::SharedMemorySearch {
 public:
  MemorySearch(shared_memory::Runtime* runtime, AsyncRuntime* async) : runtime_(runtime), async_(async) {}
  // Asked anew on each call and not stored, so a change of the setting shows without installing
  // the tool again.
  bool on() const override { return shared_memory::own_harness_shared_memory_on(*runtime_); }
  Task<std::string> search(ipc::EventSink* events, Json input) const override {
    // Hands on the inner task without being a coroutine itself. The pointers are read here, so the
    // returned task does not need this adapter, though it still needs what they point to.
    return shared_memory::run_shared_memory_search(*runtime_, *async_, events, std::move(input));
  }

 private:
  shared_memory::Runtime* runtime_;
  AsyncRuntime* async_;
};

// The family receives shared ownership of the adapter, which therefore lives as long as the family
// keeps it.
std::unique_ptr<extension::ToolFamily> search_family(shared_memory::Runtime* runtime, AsyncRuntime* async) {
  return tools::shared_memory_tool_family(std::make_shared<const MemorySearch>(runtime, async));
}

// The recall before a companion turn: the memories of the program's own project for the
// message, within 6,000 bytes; "" without such a project.
Task<std::string> recall_for_message(shared_memory::Runtime* runtime, AsyncRuntime& async, ipc::EventSink& events,
                                     std::string message) {
  // Stays empty both when the preferences cannot be had and when they name no project; either way
  // the recall ends below without a search.
  std::optional<std::string> folder;
  if (auto p = runtime->preferences()) folder = shared_memory::app_memory_project(*p);
  if (!folder) co_return std::string();
  // Awaited here and not returned as a bare task, because `folder` is a local of this coroutine
  // and must stay alive while the recall runs.
  co_return co_await shared_memory::shared_memory_recall_context(*runtime, async, &events,
                                                                 std::string(shared_memory::kOwnHarness), *folder,
                                                                 std::move(message), 6'000);
}

// Companion turns note the consent revision when they start and hand their finished
// exchanges to the shared memory's capture. After a turn the companion's new memory excerpts
// get their vectors, in the learning mode of `shared`, which outlives every turn.
class SharedMemoryPort final : public SharedMemoryTurns {
 public:
  // Keeps addresses, not copies, so all three objects must outlive the port and the work it
  // spawns.
  SharedMemoryPort(shared_memory::Runtime& runtime, Chat& chat, const settings::Shared& shared)
      : runtime_(&runtime), chat_(&chat), shared_(&shared) {}

  Task<std::optional<std::vector<float>>> embed_query(AsyncRuntime& async, ipc::EventSink& events,
                                                      std::string text) const override {
    return embed_chat_query(*runtime_, events, async, std::move(text));
  }
  Task<std::string> recall(AsyncRuntime& async, ipc::EventSink& events, std::string text) const override {
    return recall_for_message(runtime_, async, events, std::move(text));
  }
  // A turn reads this at its start and gives the value back to `observe` when the exchange is
  // done.
  std::optional<std::uint64_t> consent_revision() const override { return runtime_->consent_revision(); }
  void observe(AsyncRuntime& async, ipc::EventSink& events, std::string session, std::string prompt, std::string reply,
               std::uint64_t revision) const override {
    // Passes on the caller's revision instead of reading the current one. Read here, the number
    // would belong to the end of the turn and hide a consent change made while it ran.
    shared_memory::observe_companion_turn(*runtime_, async, &events, std::move(session), std::move(prompt),
                                          std::move(reply), revision);
  }
  void embed_excerpts(AsyncRuntime& async, ipc::EventSink& events, std::string companion_id) const override {
    // Captures the chat pointer by value, not `this` or a local, because the function moves into a
    // spawned task that may run after this call has returned.
    shared_memory::UseChatStore use = [chat = chat_](const std::function<Result<void>(Db&)>& work) {
      return chat->store.use([&](Db& db) { return work(db); });
    };
    // Loaded on each call, so a changed learning mode counts from the next turn on. The same value
    // serves the check and the spawned work, which cannot disagree within one call.
    std::string mode = memory::learning_mode(shared_->load().memory_learning);
    // This follows every turn: no task is started while it would end at once.
    if (!shared_memory::excerpt_vectors_wanted(*runtime_, mode)) return;
    // The caller does not wait for the vectors. The strings and the store function are moved in,
    // while the runtime, `async` and the event sink go by address and must outlive the task.
    async.spawn(shared_memory::embed_companion_excerpts(*runtime_, async, &events, std::move(use), std::move(companion_id),
                                                        std::move(mode)),
                "the companion excerpt vectors");
  }

 private:
  shared_memory::Runtime* runtime_;
  Chat* chat_;
  const settings::Shared* shared_;
};

}  // namespace

void install_shared_memory(extension::Modules& m) {
  auto& runtime = m.require<shared_memory::Runtime>();
  m.add_family(search_family(&runtime, m.runtime()));
  // Managed under the interface type, since the class itself is local to this file: other code has
  // to look it up as `SharedMemoryTurns`.
  m.manage<SharedMemoryTurns>(
      std::make_shared<SharedMemoryPort>(runtime, m.require<Chat>(), m.require<settings::Shared>()));
}

}  // namespace qv::chat
