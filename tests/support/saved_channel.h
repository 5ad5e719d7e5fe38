#pragma once
// A connection saved through the running program's settings window, and a sender allowed on
// it as its owner or a guest: how the channels' end-to-end tests set a connection up, and the state the
// program keeps for it.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/channels/store.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv::test {

// The saved connection's id; empty, with the test failed, when the save was refused.
inline std::string save_channel(WsClient& settings, const Json& draft) {
  const Json saved = settings.call("channel_save", {{"draft", draft}});
  EXPECT_TRUE(saved.contains("ok")) << saved.dump();
  return saved.contains("ok") ? saved["ok"]["id"].get<std::string>() : std::string();
}

// Approves `sender` on the connection with `role` ("owner", "guest" or "blocked").
inline void allow_sender(const ProgramHome& home, std::string_view connection_id, std::string_view sender,
                         std::string_view role, std::string_view name = "Ana") {
  ScopedEnv appdata("APPDATA", home.data().string());
  auto db = channels::ChannelsStore().open();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->run("INSERT INTO channel_allowed (connection_id, sender_id, role, sender_name) VALUES (?1, ?2, "
                      "?3, ?4)",
                      connection_id, sender, role, name)
                  .ok());
}

inline void allow_owner(const ProgramHome& home, std::string_view connection_id, std::string_view sender,
                        std::string_view name = "Ana") {
  allow_sender(home, connection_id, sender, "owner", name);
}

// The connection's stored state as the program left it; null when it cannot be read.
inline OrderedJson connection_state(const ProgramHome& home, std::string_view connection_id) {
  ScopedEnv appdata("APPDATA", home.data().string());
  auto db = channels::ChannelsStore().open();
  if (!db) return OrderedJson();
  auto st = db->prepare("SELECT state FROM channel_connections WHERE id=?1");
  if (!st) return OrderedJson();
  st->bind(1, connection_id);
  auto row = st->step();
  if (!row || !*row) return OrderedJson();
  return OrderedJson::parse(st->text(0), nullptr, false);
}

}  // namespace qv::test
