#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::whatsapp {

namespace {

constexpr std::array kWhatsappFields{
    text("url", "WAHA address", "http://127.0.0.1:3000",
         "The WAHA server you run, for example: docker run -p 3000:3000 devlikeapro/waha. Quonvelli shows its pairing "
         "QR here.",
         kRequired),
    secret("api_key", "WAHA API key", "The WHATSAPP_API_KEY of your WAHA server",
           "Only when your WAHA server asks for an API key.", kOptional),
    text("session", "Session name", "default", "The WAHA session to use. Created and started if it does not exist.",
         kOptional)};

}  // namespace

ChannelProvider whatsapp_catalogue_row() {
  return {"whatsapp", "WhatsApp", "WAHA helper · linked device QR", kWhatsappFields};
}

}  // namespace qv::channels::whatsapp
