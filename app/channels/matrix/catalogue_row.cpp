/*
 * Describes the Matrix channel for the catalogue: its names, its summary line and the two required
 * fields of its setup form.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::matrix {

namespace {

// The session, the sender and the traits look the token up as "access_token", so that key must
// change together with them.
constexpr std::array kMatrixFields{
    text("homeserver", "Homeserver", "https://matrix.example.org", "The bot account's homeserver, with https://.",
         kRequired),
    secret("access_token", "Access token", "syt_...",
           "The bot account's access token (Settings → Help & About in Element).", kRequired)};

}  // namespace

ChannelProvider matrix_catalogue_row() {
  ChannelProvider row{"matrix", "Matrix", "Homeserver and access token", kMatrixFields};
  row.busy_routing = true;
  return row;
}

}  // namespace qv::channels::matrix
