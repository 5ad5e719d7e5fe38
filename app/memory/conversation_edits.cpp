/*
 * Edits the names and folders of stored conversations and clears up what deleted conversations
 * leave behind. Each method passes its work as a lambda to use(), which supplies the Db. Edits of
 * an existing conversation or folder first check that it belongs to the calling thread, because
 * the updates that follow match by id alone. Removal records are written by
 * conversation_action_steps, listed here while unfinished and deleted once the caller reports the
 * end.
 */
#include <utility>

#include "app/memory/chat_rows.h"
#include "app/memory/chat_store.h"
#include "app/memory/goals.h"

namespace qv::memory {

namespace {

// A failed read and a missing row both report "not found"; only a row with another provider gets
// the second message.
Result<void> check_conversation(Db& db, std::string_view thread_key, std::string_view id) {
  auto owner = single_text(db, "SELECT provider FROM conversations WHERE id=?1", id);
  if (!owner || !*owner) return fail("Conversation not found.");
  if (**owner != thread_key) return fail("Conversation belongs to another companion or provider.");
  return ok();
}

Result<void> check_folder(Db& db, std::string_view thread_key, std::string_view id) {
  auto owner = single_text(db, "SELECT provider FROM conversation_folders WHERE id=?1", id);
  if (!owner || !*owner) return fail("Folder not found.");
  if (**owner != thread_key) return fail("Folder belongs to another companion.");
  return ok();
}

}  // namespace

Result<void> ChatStore::rename_conversation(std::string_view thread_key, std::string_view conversation_id,
                                            std::string_view title) {
  return use([&](Db& db) -> Result<void> {
    if (auto r = check_conversation(db, thread_key, conversation_id); !r) return r;
    return db.run("UPDATE conversations SET title=?2 WHERE id=?1", conversation_id, title);
  });
}

// Without a folder the conversation is taken out of the one it is in. A given folder is checked as
// well, so a conversation cannot be filed under another thread's folder.
Result<void> ChatStore::move_conversation(std::string_view thread_key, std::string_view conversation_id,
                                          const std::optional<std::string>& folder) {
  return use([&](Db& db) -> Result<void> {
    if (auto r = check_conversation(db, thread_key, conversation_id); !r) return r;
    if (folder) {
      if (auto r = check_folder(db, thread_key, *folder); !r) return r;
      return db.run("UPDATE conversations SET folder=?2 WHERE id=?1", conversation_id, *folder);
    }
    return db.run("UPDATE conversations SET folder=NULL WHERE id=?1", conversation_id);
  });
}

// Puts the new folder last in its thread: positions 1, 2 and 5 give 6, and a thread without
// folders gives 0+1 = 1. Gaps are not filled.
Result<void> ChatStore::create_folder(std::string_view thread_key, std::string_view folder_id, std::string_view name) {
  return use([&](Db& db) -> Result<void> {
    std::int64_t position = 1;
    {
      auto st = db.cached("SELECT COALESCE(MAX(position),0)+1 FROM conversation_folders WHERE provider=?1");
      if (!st) return std::move(st).error();
      (*st)->bind(1, thread_key);
      auto row = (*st)->step();
      if (!row) return std::move(row).error();
      if (*row) position = (*st)->int64(0);
    }
    return db.run("INSERT INTO conversation_folders(id,provider,name,position) VALUES (?1,?2,?3,?4)", folder_id,
                  thread_key, name, position);
  });
}

Result<void> ChatStore::rename_folder(std::string_view thread_key, std::string_view folder_id, std::string_view name) {
  return use([&](Db& db) -> Result<void> {
    if (auto r = check_folder(db, thread_key, folder_id); !r) return r;
    return db.run("UPDATE conversation_folders SET name=?2 WHERE id=?1", folder_id, name);
  });
}

// Conversations in the folder are kept and only lose their folder. Both writes share a
// transaction, so a failed delete does not leave them unfiled beside a folder that still exists.
Result<void> ChatStore::delete_folder(std::string_view thread_key, std::string_view folder_id) {
  return use([&](Db& db) -> Result<void> {
    if (auto r = check_folder(db, thread_key, folder_id); !r) return r;
    auto tx = Transaction::begin(db);
    if (!tx) return std::move(tx).error();
    if (auto r = db.run("UPDATE conversations SET folder=NULL WHERE folder=?1", folder_id); !r) return r;
    if (auto r = db.run("DELETE FROM conversation_folders WHERE id=?1", folder_id); !r) return r;
    return tx->commit();
  });
}

void ChatStore::prune_orphan_goals() {
  log_write_failure(use([](Db& db) -> Result<void> {
                      // Must come before the delete, since SQLite refuses a statement that names a
                      // table it does not have.
                      if (auto r = ensure_goals_table(db); !r) return r;
                      return db.run("DELETE FROM goals WHERE conversation_id NOT IN (SELECT id FROM conversations)");
                    }),
                    "the removal of goals whose conversation is gone");
}

Result<std::vector<ConversationRemoval>> ChatStore::unfinished_conversation_removals() {
  return use([](Db& db) -> Result<std::vector<ConversationRemoval>> {
    // The conversation's row goes in the removal's own transaction: a record beside a row still
    // there was never a committed removal, and goes without touching the conversation.
    if (auto r = db.run("DELETE FROM conversation_removals WHERE conversation_id IN (SELECT id FROM conversations)"); !r)
      return std::move(r).error();
    // Oldest removal first; the id settles equal times, so the order is the same on each call.
    auto st = db.prepare("SELECT conversation_id, provider FROM conversation_removals ORDER BY started_at, conversation_id");
    if (!st) return std::move(st).error();
    std::vector<ConversationRemoval> out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      out.push_back(ConversationRemoval{st->text(0), st->text(1)});
    }
    return out;
  });
}

// To be called when the other stores have dropped the conversation; until then its record keeps
// appearing in unfinished_conversation_removals. Ending a removal that has no record deletes
// nothing.
Result<void> ChatStore::end_conversation_removal(std::string_view conversation_id) {
  return use([&](Db& db) { return db.run("DELETE FROM conversation_removals WHERE conversation_id=?1", conversation_id); });
}

}  // namespace qv::memory
