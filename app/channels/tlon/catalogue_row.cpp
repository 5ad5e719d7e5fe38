/*
 * Builds the catalogue row of the Tlon provider from a fixed table of setup fields: the ship URL
 * and the login code are required, the ship name is optional.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::tlon {

namespace {

// tlon_login looks these values up by the same keys, so a key renamed here must change there too.
constexpr std::array kTlonFields{
    text("url", "Ship URL", "https://sampel-palnet.tlon.network", "The address your ship's web interface answers on.",
         kRequired),
    text("ship", "Ship", "~sampel-palnet", "Optional. Checked against the ship the login code signs in to.",
         kOptional),
    secret("code", "Login code", "dozmar-binwes-namlur-fodtic",
           "Run +code in the ship's dojo and paste what it prints.", kRequired)};

}  // namespace

ChannelProvider tlon_catalogue_row() {
  return {"tlon", "Tlon", "Ship URL and +code · Eyre channel", kTlonFields};
}

}  // namespace qv::channels::tlon
