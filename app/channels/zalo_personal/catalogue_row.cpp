/*
 * Describes the personal Zalo account for the channel catalogue, with two optional settings.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::zalo_personal {

namespace {

// The keys "command" and "profile" are the ones zca_invocation reads. Both may stay unset: it then
// runs "zca" and passes no profile argument.
constexpr std::array kZaloPersonalFields{
    text("command", "zca command", "zca",
         "The zca-cli helper (npm package zca-cli); log in once with: zca auth login. It signs in as your personal "
         "account, which Zalo does not support officially and may suspend or ban.",
         kOptional),
    text("profile", "zca profile", "default", "The zca profile to use, if you keep several accounts.", kOptional)};

}  // namespace

ChannelProvider zalo_personal_catalogue_row() {
  return {"zalo-personal", "Zalo personal", "zca-cli helper · personal account QR login", kZaloPersonalFields};
}

}  // namespace qv::channels::zalo_personal
