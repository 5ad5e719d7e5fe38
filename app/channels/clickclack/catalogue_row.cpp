/*
 * Describes the ClickClack entry of the channel catalogue: its id, title, summary line and the
 * settings fields offered for it.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::clickclack {

namespace {

// The url, token, setup_code and workspace keys are the ones clickclack.cpp reads, so a rename
// must happen in both places. The text and secret fields are marked optional because a token or a
// setup code suffices; check_clickclack_settings rejects settings that have neither.
constexpr std::array kClickclackFields{
    text("url", "Server URL", "https://clickclack.example.com",
         "Your ClickClack server. Leave empty when the setup code is a link.", kOptional),
    secret("token", "Bot token", "Bot token", "From the bot's settings in ClickClack. Or use a setup code instead.",
           kOptional),
    secret("setup_code", "Setup code", "XXXX-XXXX-XXXX or the setup link",
           "A one-time code from ClickClack's Add bot sheet. Quonvelli claims it once and keeps the token in the "
           "system keychain.",
           kOptional),
    text("workspace", "Workspace", "Workspace slug or wsp_… id", "Leave empty when the bot belongs to one workspace.",
         kOptional),
    toggle("every_message", "Answer in channels without a mention",
           "Off: in channels, only messages that mention the bot's @handle get an answer. Direct messages always do. "
           "Every sender still needs your approval first.")};

}  // namespace

ChannelProvider clickclack_catalogue_row() {
  return {"clickclack", "ClickClack", "Bot token or setup code · realtime events", kClickclackFields};
}

}  // namespace qv::channels::clickclack
