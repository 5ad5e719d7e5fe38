#pragma once
// The chat engine's managed state and the conversation-store operations that the chat
// store's opening and the start-up sequence need.
//
// Thread safety: `Chat` is shared by every command and turn. The chat store keeps its own
// lock inside; each of the four maps has its own mutex. A map's lock may be held while a
// store operation runs (map first, then the store), never the other way round. The thread
// records, the thread states, the turn queue and the kept walks keep their own locks inside;
// a walk's lock is taken under the histories' lock and nothing is taken under it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/approvals/seen_addresses.h"
#include "app/companions/peer_messages.h"
#include "app/companions/subagents.h"
#include "app/chat/history_views.h"
#include "app/chat/saved_mcp_connections.h"
#include "app/chat/thread_history.h"
#include "app/chat/thread_access.h"
#include "app/chat/thread_states.h"
#include "app/chat/turn_queue.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/core/mutex.h"
#include "app/memory/chat_store.h"

namespace qv::chat {

using memory::kChatStorageUnavailable;

// A thread's context summary: its text and how many messages it covers.
struct ThreadSummary {
  std::string text;
  std::size_t covered = 0;
};

// Where the newest messages that take a slot of the recent companion discussion are in a
// thread's history, newest first, seven at most.
struct DiscussionPlaces {
  std::vector<std::size_t> newest_first;
};

// What the capture after a turn reads in every message: whether one makes the conversation
// private, and the latest time ("quonvelli_at", as a signed integer) that a message with a
// run id carries.
struct CaptureMarks {
  bool private_conversation = false;
  std::optional<std::int64_t> latest_run_at;
};

// What the walk over a thread's history found of its shared-memory consent.
struct SharedMemoryRefusal {
  bool refused = false;
  bool allowed_seen = false;  // a user text message carried the allowance
};

// The managed state of the chat engine; created once at start and kept until exit.
struct Chat {
  // `connection` is the open chat store, or nullopt when it could not be opened.
  explicit Chat(std::optional<Db> connection) : store(std::move(connection)) {}
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  // memory.db; closed when it could not be opened.
  memory::ChatStore store;

  // Thread key -> the thread's live messages, oldest first; a thread's entry is read from
  // the store when it is first used (`thread_history_locked`).
  mutable qv::Mutex histories_mutex;
  std::map<std::string, ThreadHistory> histories GUARDED_BY(histories_mutex);
  // What the walks over a history found so far, for the next walk to go on from.
  HistoryWalks<DiscussionPlaces> discussion_walks;
  HistoryWalks<CaptureMarks> capture_walks;
  HistoryWalks<SharedMemoryRefusal> shared_memory_walks;

  // The provider's view of the threads that ran turns lately, for their next turn.
  HistoryViews history_views;

  // Thread key -> the provider API session id of its conversation.
  mutable qv::Mutex api_sessions_mutex;
  std::map<std::string, std::string> api_sessions GUARDED_BY(api_sessions_mutex);

  // Thread key -> its current context summary.
  mutable qv::Mutex summaries_mutex;
  std::map<std::string, ThreadSummary> summaries GUARDED_BY(summaries_mutex);

  // Thread key -> id of the conversation a running turn writes into.
  mutable qv::Mutex turn_sessions_mutex;
  std::map<std::string, std::string> turn_sessions GUARDED_BY(turn_sessions_mutex);

  // Texts waiting for running turns, run parents and outside-content marks.
  ThreadRecords threads;
  // The web addresses each run met in what it read, by run key.
  approvals::SeenAddresses seen_addresses;
  // The live state and withheld tools of threads whose turn runs.
  ThreadStates thread_states;
  // The queued turns and the worker's pass flag.
  TurnQueue queue;
  // Companion-to-companion messages waiting for the receiver's answer, by its run's task id.
  companions::PeerMessages peer_messages;
  // The foreground subagents running now, which may still move to the background.
  companions::SubagentRuns subagent_runs;
  // The saved MCP connections the history names their tools' calls after.
  SavedMcpConnections mcp_connections;
};

// Puts every stored exchange turn (companions.db) that its origin companion's conversation
// lacks back into that conversation: the exchange's own one (for an exchange stored without
// one, the conversation live now, which is then recorded for it), after the messages present,
// never twice. A turn whose conversation is gone is logged and skipped. With the chat store
// closed the turns go only into this run's in-memory history. Fails only when companions.db
// cannot be read; no file means nothing to restore. `companions` is a connection on
// companions.db the caller already has (the start's own, which the repairs opened); without
// one, a connection of its own is opened.
Result<void> restore_exchanges_at_start(Chat& chat, Db* companions = nullptr);

using memory::conversation_title_from_message;
using memory::parse_stored_message;

}  // namespace qv::chat
