#pragma once
// A web chat seeded into a home's channels.db before the program starts, and the wait for
// its endpoint once the program listens.

#include <string>
#include <string_view>

#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv::test {

// One enabled web chat `name` of the built-in companion, `visitor` allowed as a guest, and
// the ingress port. False (with the test failed and the reason given) when a write fails.
bool seed_web_chat(const ProgramHome& home, std::string_view connection, std::string_view visitor, int port,
                   std::string_view name = "Site");

// Before the start: the built-in companion answers with "scripted-model" through the custom
// gateway at `provider_base_url` (an OpenAI-style loopback peer, without "/v1"). False (with
// the test failed) when a write fails.
bool seed_loopback_companion(const ProgramHome& home, std::string_view provider_base_url);

// Whether a listed connection's status is `status`, as it stands or with the note that its
// secrets live in memory for this run (a program without a Secret Service).
bool channel_status_is(const Json& connection, std::string_view status);

// The endpoint of `connection` once `channel_list` shows it listening; empty, with the test
// failed and the last listing given, when it does not within 30 s.
std::string wait_for_channel_endpoint(WsClient& settings, std::string_view connection);

// For tests whose channel messages a decision model routes by their mode. Before the start:
// decision models on and the reply route through "openrouter::morph/reflex"; the program
// must then be started with its decision host pointed at a peer, and `store_reply_route_keys`
// called once it runs. False (with the test failed) when the write fails.
bool seed_reply_route(const ProgramHome& home);
// The same for the decision model's `purpose` ("reply", "routing", ...) alone.
bool seed_decision_route(const ProgramHome& home, std::string_view purpose);
// The keys of the loopback and OpenRouter providers, stored through the settings window.
bool store_reply_route_keys(WsClient& settings);
// The decision model's answer to the reply-mode question: `mode` ("direct", "quick_work",
// "long_work" or "desktop") with a clear lead.
std::string reply_mode_answer(std::string_view mode);

// For tests whose web-chat messages a decision model routes by their mode. Before the start:
// decision models on, the reply route through "openrouter::morph/reflex", and the web chat
// seeded. The program must then be started with its decision host pointed at a peer.
bool seed_routed_web_chat(const ProgramHome& home, std::string_view connection, std::string_view visitor, int port);
// Once it runs: the keys of the loopback and OpenRouter providers, and guests allowed
// background work (the decision model routes a guest's message only then); gives the chat's
// endpoint, empty (with the test failed) when a step fails.
std::string open_routed_web_chat(WsClient& settings, std::string_view connection);

}  // namespace qv::test
