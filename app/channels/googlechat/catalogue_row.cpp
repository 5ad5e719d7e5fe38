/*
 * Describes the Google Chat connection for the settings catalogue, with a required account key, an
 * optional project number and the public address field bundled with the channel's titles.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::googlechat {

namespace {

constexpr std::array kGooglechatFields{
    secret("service_account", "Service account key", "Paste the JSON key",
           "Paste the whole JSON key of the service account the Chat app uses.", kRequired),
    text("project_number", "Project number", "123456789012",
         "When Chat API → Configuration sets Authentication Audience to Project number, enter that number. Leave "
         "empty for HTTP endpoint URL.",
         kOptional),
    public_url()};

}  // namespace

ChannelProvider googlechat_catalogue_row() {
  // The first value must equal the id under which chat.cpp registers its runner and sender.
  return {"googlechat", "Google Chat", "Chat app · public HTTP endpoint", kGooglechatFields};
}

}  // namespace qv::channels::googlechat
