/*
 * Seeds a program home before the program starts, then drives the running program over its
 * WebSocket until a web chat can be reached. The seeding half points the environment at the home
 * and writes through the app's own channel store and settings code, so it must finish before the
 * start. The other half sends commands through a `WsClient` and needs the program up. Failed
 * writes and refused commands are reported as test failures here, so callers only check the
 * returned value.
 */
#include "tests/support/web_chat_home.h"

#include <chrono>
#include <gtest/gtest.h>

#include "app/channels/connections.h"
#include "app/channels/store.h"
#include "app/settings/settings.h"
#include "tests/support/seeded_home.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

bool seed_web_chat(const ProgramHome& home, std::string_view connection, std::string_view visitor, int port,
                   std::string_view name) {
  // Both variables must be set before the store opens, since they direct the app's own path lookup
  // into this home.
  ScopedEnv appdata("APPDATA", home.data().string());
  ScopedEnv local("LOCALAPPDATA", home.local().string());
  auto db = channels::ChannelsStore().open();
  if (!db) {
    ADD_FAILURE() << "channels.db: " << db.error().message;
    return false;
  }
  auto seeded = db->run("INSERT INTO channel_connections (id, provider, name, companion_id, enabled, config) "
                        "VALUES (?1, 'webchat', ?2, 'quon', 1, '{}')",
                        connection, name);
  // Each insert runs only if the one before succeeded, so `seeded` ends up holding the first
  // error.
  if (seeded) seeded = db->run("INSERT INTO channel_allowed VALUES (?1, ?2, 'guest', 'Visitor')", connection, visitor);
  if (seeded)
    seeded = db->run("INSERT OR REPLACE INTO channel_prefs (key, value) VALUES ('ingress_port', ?1)",
                     std::to_string(port));
  if (!seeded) ADD_FAILURE() << "seeding the web chat: " << seeded.error().message;
  return seeded.ok();
}

bool seed_loopback_companion(const ProgramHome& home, std::string_view provider_base_url) {
  return seed_companion(home).has_value() && seed_gateway_settings(home, provider_base_url);
}

bool channel_status_is(const Json& connection, std::string_view status) {
  if (!connection.is_object() || !connection["status"].is_string()) return false;
  const std::string shown = connection["status"];
  return shown == status || shown == std::string(status) + std::string(channels::kSecretsInMemoryNote);
}

std::string wait_for_channel_endpoint(WsClient& settings, std::string_view connection) {
  std::string endpoint;
  Json listing;
  // `listing` lives outside the lambda so that the failure message can show the last poll. A
  // connection that is listening but has an empty endpoint keeps the wait going.
  const bool listening = eventually([&] {
    listing = settings.call("channel_list");
    for (const auto& c : listing.value("ok", Json::array()))
      if (c["id"] == connection && channel_status_is(c, "Listening") && c["endpoint"].is_string()) endpoint = c["endpoint"];
    return !endpoint.empty();
  }, std::chrono::seconds(30));
  if (!listening) ADD_FAILURE() << connection << " does not listen: " << listing.dump();
  return endpoint;
}

bool seed_reply_route(const ProgramHome& home) { return seed_decision_route(home, "reply"); }

bool seed_decision_route(const ProgramHome& home, std::string_view purpose) {
  ScopedEnv appdata("APPDATA", home.data().string());
  ScopedEnv local("LOCALAPPDATA", home.local().string());
  // Loading first keeps the settings already in the home. `active` and `routes` are assigned
  // whole, though: seeding "reply" and then "routing" leaves only the "routing" route.
  settings::Settings s = settings::load_settings();
  s.decision_models.enabled = true;
  s.decision_models.active = {{"openrouter", "morph/reflex"}};
  s.decision_models.routes = {{std::string(purpose), "openrouter::morph/reflex"}};
  if (auto written = settings::write_settings(s); !written) {
    ADD_FAILURE() << "settings.json: " << written.error().message;
    return false;
  }
  return true;
}

bool store_reply_route_keys(WsClient& settings) {
  // A null answer after a timeout has no "ok" either, so it counts as a failure just like an error
  // answer.
  for (const auto& [key, value] : {std::pair{"provider-custom", "sk-loopback"}, std::pair{"provider-openrouter", "sk-or"}})
    if (Json set = settings.call("secret_set", {{"key", key}, {"value", value}}); !set.contains("ok")) {
      ADD_FAILURE() << "secret_set " << key << ": " << set.dump();
      return false;
    }
  return true;
}

std::string reply_mode_answer(std::string_view mode) {
  OrderedJson probabilities = OrderedJson::object();
  // The four shares add up to one: 0.94 for the chosen mode and 3 × 0.02 for the rest.
  for (std::string_view m : {"direct", "quick_work", "long_work", "desktop"})
    probabilities[std::string(m)] = m == mode ? 0.94 : 0.02;
  OrderedJson answer{
      {"model", "morph/reflex"},
      {"answers",
       {{"mode", {{"type", "choice"}, {"choice", mode}, {"probabilities", probabilities}, {"confidence", 0.94}}}}}};
  return answer.dump();
}

bool seed_routed_web_chat(const ProgramHome& home, std::string_view connection, std::string_view visitor, int port) {
  return seed_reply_route(home) && seed_web_chat(home, connection, visitor, port);
}

std::string open_routed_web_chat(WsClient& settings, std::string_view connection) {
  // Keys and guard come before the wait, so a refused step returns at once instead of after the 30
  // s limit.
  if (!store_reply_route_keys(settings)) return "";
  if (Json guard = settings.call("channel_guard_set", {{"guard", {{"guest", {{"background", true}}}}}});
      !guard.contains("ok")) {
    ADD_FAILURE() << "channel_guard_set: " << guard.dump();
    return "";
  }
  return wait_for_channel_endpoint(settings, connection);
}

}  // namespace qv::test
