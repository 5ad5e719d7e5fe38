/*
 * Offers BlueBubbles in the channel catalogue as one provider row with a server address and a
 * password, both required.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::bluebubbles {

namespace {

constexpr std::array kBluebubblesFields{
    text("server", "Server address", "http://192.168.1.20:1234",
         "The BlueBubbles server running on your Mac.", kRequired),
    secret("password", "Server password", "", "The password set in the BlueBubbles server app.", kRequired)};

}  // namespace

ChannelProvider bluebubbles_catalogue_row() {
  ChannelProvider row{"bluebubbles", "BlueBubbles", "macOS BlueBubbles server · polling", kBluebubblesFields};
  // Set on the finished row because the four initializers do not cover it.
  row.busy_routing = true;
  return row;
}

}  // namespace qv::channels::bluebubbles
