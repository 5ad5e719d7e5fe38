#pragma once
// What the agent-network end-to-end tests do around the real binary: save a connection from
// Settings, let its sender in as the owner, and read the connection back from the listing.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/channels/store.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/saved_channel.h"
#include "tests/support/ws_client.h"

namespace qv::test {

// The connection as `channel_list` shows it; null when it is not listed.
inline Json listed_connection(WsClient& settings, std::string_view id) {
  const Json listing = settings.call("channel_list");
  for (const auto& c : listing.value("ok", Json::array()))
    if (c["id"] == id) return c;
  return Json();
}

}  // namespace qv::test
