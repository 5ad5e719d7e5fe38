#pragma once
// Twitch chat: the bot speaks Twitch's IRC dialect over a WebSocket, logs in with its access
// token, joins one channel after the welcome and answers the messages that mention it with
// "@login", in pieces of 480 characters 1.3 seconds apart.
//
// Thread safety: the helpers are plain functions; one run per connection owns its socket.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/traits.h"
#include "app/core/result.h"

namespace qv::channels::twitch {

inline constexpr std::string_view kTwitchTokenRejected = "Twitch rejected this access token.";

// Where the chat service is; only tests point it elsewhere.
struct TwitchChat {
  std::string url = "wss://irc-ws.chat.twitch.tv:443";
  std::string host = "tmi.twitch.tv";  // the prefix of the server's own lines
};

struct TwitchPrivmsg {
  std::string login;    // as in the prefix
  std::string channel;  // with its "#", lower case
  std::string text;
  std::map<std::string, std::string> tags;  // unescaped
};

// A line of `host` with the numeric 001, 002, 003 or 376.
bool twitch_is_welcome(std::string_view line, std::string_view host);
std::optional<TwitchPrivmsg> twitch_parse_privmsg(std::string_view line);
// The text without its "@login" mention, white space squashed; none when it does not
// mention the bot as a whole word or holds nothing else.
std::optional<std::string> twitch_strip_mention(std::string_view text, std::string_view login);
// "[label](address)" becomes "label address".
std::string markdown_links_to_text(std::string_view text);
// Runs of white space become one space; none at either end.
std::string squash_whitespace(std::string_view text);
// Pieces of at most 480 characters; none for "".
std::vector<std::string> twitch_split_reply(std::string_view text);

// One chat run; success when the server closed after the welcome.
Task<Result<void>> run_twitch(TransportPass& pass, TwitchChat chat);

RunnerFrame twitch_frame();

// Twitch chat answers only while a message is being replied to.
std::shared_ptr<const ChannelTraits> twitch_traits();

// Enters the Twitch runner at `chat`.
Result<void> add_twitch_channel(ChannelsState& state, TwitchChat chat = {});

}  // namespace qv::channels::twitch
