/*
 * Describes the Photon channel as a catalogue row: its id, its labels and two required fields, the
 * sidecar address and a secret token. Photon's runner and sender look the secret up under the key
 * "token".
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::photon {

namespace {

constexpr std::array kPhotonFields{
    text("url", "Sidecar address", "http://127.0.0.1:8789",
         "The Photon sidecar you run on this computer, started with: photon-sidecar --port 8789",
         kRequired),
    secret("token", "Sidecar token", "The PHOTON_SIDECAR_TOKEN value",
           "The shared token the sidecar was started with. The Photon project secret stays with the sidecar.",
           kRequired)};

}  // namespace

ChannelProvider photon_catalogue_row() {
  return {"photon", "Photon", "Photon sidecar · iMessage line", kPhotonFields};
}

}  // namespace qv::channels::photon
