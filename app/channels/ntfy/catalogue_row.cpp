/*
 * Describes the ntfy channel for the catalogue: its name, its short description and the three
 * settings a connection is filled in with.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::ntfy {

namespace {

// The key `token` must stay the one ntfy_auth_header looks up in ntfy.cpp, or a saved token would
// no longer be sent.
constexpr std::array kNtfyFields{
    text("server", "Server", "https://ntfy.sh", "Leave empty for the public ntfy service at ntfy.sh.", kOptional),
    text("topic", "Topic", "quonvelli-yourname", "Subscribe and publish topic, e.g. quonvelli-yourname.",
         kRequired),
    secret("token", "Access token", "tk_... or user:password",
           "Only for protected topics: an ntfy access token, or user:password. Without one, anyone who knows the topic "
           "can write on it, so its messages run as a guest.",
           kOptional)};

}  // namespace

ChannelProvider ntfy_catalogue_row() {
  return {"ntfy", "ntfy", "Topic and server endpoint", kNtfyFields};
}

}  // namespace qv::channels::ntfy
