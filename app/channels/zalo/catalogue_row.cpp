/*
 * Builds the catalogue rows of the two Zalo providers, each with one required secret stored under
 * "token", the key their runners and senders read.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::zalo {

namespace {

constexpr std::array kZaloFields{secret("token", "Bot token", "123456789:abc-xyz",
                                        "The token the Zalo Bot Platform (bot.zaloplatforms.com) gave your bot.",
                                        kRequired)};

constexpr std::array kZaloClawbotFields{
    secret("token", "ClawBot token", "123456789:abc…",
           "The bot token your ClawBot pairing issued (numeric id, colon, secret). Quonvelli cannot run the ClawBot "
           "Mini App QR pairing itself: that exchange is not public.",
           kRequired)};

}  // namespace

// The row can refer to the field array after the return, since the array has static storage.
ChannelProvider zalo_catalogue_row() {
  return {"zalo", "Zalo", "Bot token · long polling", kZaloFields};
}

// The id must stay equal to the one the ClawBot runner and sender are registered under.
ChannelProvider zalo_clawbot_catalogue_row() {
  return {"zalo-clawbot", "Zalo ClawBot", "ClawBot token · Bot Platform long polling", kZaloClawbotFields};
}

}  // namespace qv::channels::zalo
