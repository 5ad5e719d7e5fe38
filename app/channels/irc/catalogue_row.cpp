/*
 * Describes the IRC channel for the catalogue: a table of setting fields, and a function that
 * wraps it in a provider row under the id "irc".
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::irc {

namespace {

// run_irc looks up server, nickname, tls, password, nickserv_password and channels by these exact
// keys, so a key renamed here must be renamed there too, or the stored setting is no longer found.
constexpr std::array kIrcFields{
    text("server", "Server", "irc.libera.chat", "The IRC network's server name.", kRequired),
    number("port", "Port", "6697", "6697 is the usual TLS port; 6667 is the usual plaintext port.", kRequired),
    toggle("tls", "TLS", "Turn off only for a plaintext port such as 6667."),
    text("nickname", "Nickname", "quonvelli-bot", "The bot's nickname on the network.", kRequired),
    secret("password", "Server password", "", "Server password (PASS). Leave empty if none.", kOptional),
    secret("nickserv_password", "NickServ password", "",
           "NickServ password; sent as IDENTIFY after connect. Leave empty if none.", kOptional),
    text("channels", "Channels", "#mychannel, #other",
         "Optional comma-separated channels. In channels the bot answers only when addressed.", kOptional)};

}  // namespace

ChannelProvider irc_catalogue_row() {
  ChannelProvider row{"irc", "IRC", "Server, nickname and channels", kIrcFields};
  row.written_outside_reply = false;
  return row;
}

}  // namespace qv::channels::irc
