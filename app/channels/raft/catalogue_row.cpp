/*
 * Describes the Raft channel for the catalogue: its name, its summary and the settings a person
 * can fill in, of which only the profile is required.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::raft {

namespace {

// The keys are the names the bridge and CLI code look up, so a renamed key here would leave its
// setting unread. The sample values for command, interval and both argument fields repeat the
// defaults used there and should change with them.
constexpr std::array kRaftFields{
    text("profile", "Agent profile", "my-agent",
         "The Raft CLI profile of your External Agent, already signed in with: raft agent login --profile-slug "
         "<slug>.",
         kRequired),
    text("command", "Raft command", "raft",
         "The Raft CLI on this computer. Quonvelli never installs it. Leave empty for raft on the PATH.", kOptional),
    text("check_args", "Check arguments", "message check",
         "What Quonvelli runs to read pending messages. Leave empty for message check.", kOptional),
    text("send_args", "Send arguments", "message send",
         "What Quonvelli runs to answer; the reply goes on standard input. Leave empty for message send.", kOptional),
    number("interval", "Check every (seconds)", "60",
           "Quonvelli also checks on this interval, so a missed wake is not lost. At least 15.", kOptional),
    toggle("trust", "Trust as owner",
           "Off: Raft messages run with guest permissions. On: with your own. Only turn it on if you alone can message "
           "this agent.")};

}  // namespace

ChannelProvider raft_catalogue_row() {
  return {"raft", "Raft", "Raft CLI profile · local wake bridge", kRaftFields};
}

}  // namespace qv::channels::raft
