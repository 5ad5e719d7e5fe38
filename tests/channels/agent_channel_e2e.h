#pragma once
// What the agent-network end-to-end tests do around the real binary: save a connection from
// Settings, let its sender in as the owner, and read the connection back from the listing.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/channels/store.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv::test {

// The saved connection's id; empty (with the test failed) when the save was refused.
inline std::string save_connection(WsClient& settings, const nlohmann::json& draft) {
  const Json saved = settings.call("channel_save", {{"draft", draft}});
  EXPECT_TRUE(saved.contains("ok")) << saved.dump();
  return saved.contains("ok") ? saved["ok"]["id"].get<std::string>() : std::string();
}

inline void allow_owner(const ProgramHome& home, std::string_view connection_id, std::string_view sender_id) {
  ScopedEnv appdata("APPDATA", home.data().string());
  auto db = channels::ChannelsStore().open();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->run("INSERT INTO channel_allowed (connection_id, sender_id, role, sender_name) VALUES (?1, ?2, "
                      "'owner', 'Ana')",
                      connection_id, sender_id)
                  .ok());
}

// The connection as `channel_list` shows it; null when it is not listed.
inline Json listed_connection(WsClient& settings, std::string_view id) {
  const Json listing = settings.call("channel_list");
  for (const auto& c : listing.value("ok", Json::array()))
    if (c["id"] == id) return c;
  return Json();
}

}  // namespace qv::test
