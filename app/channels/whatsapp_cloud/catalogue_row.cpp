/*
 * Supplies the row that describes the WhatsApp Cloud channel and the settings a person fills in
 * for it; the runner, webhook and sender later read those settings back by the same field names.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::whatsapp_cloud {

namespace {

// The first argument of each field is the key the adapter looks up, such as "phone_number_id" or
// "mark_read", so renaming one here alone makes that lookup miss.
constexpr std::array kWhatsappCloudFields{
    text("phone_number_id", "Phone number ID", "106540352242922",
         "Shown under WhatsApp → API Setup in the Meta developer console.", kRequired),
    secret("access_token", "Access token", "EAAG...",
           "A permanent token of a system user with the whatsapp_business_messaging permission.", kRequired),
    secret("app_secret", "App secret", "The app secret from App settings → Basic",
           "Quonvelli checks the signature of every webhook call with it.", kRequired),
    secret("verify_token", "Verify token", "Any phrase you choose",
           "Type the same phrase as the webhook's verify token in the Meta console.", kRequired),
    toggle("mark_read", "Mark messages read", "Show read ticks when the companion picks up a message."),
    public_url()};

}  // namespace

ChannelProvider whatsapp_cloud_catalogue_row() {
  return {"whatsapp-cloud", "WhatsApp Cloud", "Meta Cloud API · public webhook", kWhatsappCloudFields};
}

}  // namespace qv::channels::whatsapp_cloud
