/*
 * Describes the SMS and voice call channels as constant data: the fields of each settings form and
 * the row that names the provider. The field keys tie the form to the rest of the adapter, since
 * client.cpp reads values such as `account_sid`, `number` and `voice` back by the same strings. A
 * key renamed only here would make its value look missing there.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::twilio {

namespace {

// The number may be typed with spaces, brackets, dashes or dots, which `sms_number` strips before
// it checks the length.
constexpr std::array kSmsFields{
    text("account_sid", "Account SID", "AC...", "From the Twilio Console's account info.", kRequired),
    secret("auth_token", "Auth token", "The Auth Token beside the Account SID", "From the Twilio Console.",
           kRequired),
    text("number", "Twilio number", "+15551234567", "The Twilio number people text, in international format.",
         kRequired),
    text("public_url", "Public URL", kTunnel,
         "Optional. The https:// address of a tunnel you run pointing at port 47390 on this computer: Twilio then "
         "tells Quonvelli the moment a text arrives instead of waiting for the next check.",
         kOptional)};

// The en-US named in the Language help is the fallback in `voice_call_language`, so both places
// have to change together.
constexpr std::array kVoiceCallFields{
    text("account_sid", "Account SID", "AC...", "From the Twilio Console's account info.", kRequired),
    secret("auth_token", "Auth token", "The Auth Token beside the Account SID", "From the Twilio Console.",
           kRequired),
    text("number", "Twilio number", "+15551234567",
         "The Twilio phone number people call, in international format. Quonvelli points its voice webhook here.",
         kRequired),
    public_url(),
    text("language", "Language", "en-US",
         "The language callers speak and hear, like en-US, pt-BR or fr-FR. Empty means en-US.", kOptional),
    text("voice", "Voice", "Polly.Joanna",
         "Optional Twilio voice name, like Polly.Camila for pt-BR. Empty uses Twilio's default voice.", kOptional),
    text("greeting", "Greeting", "Hello. How can I help?", "What a paired caller hears when the call is answered.",
         kOptional)};

}  // namespace

ChannelProvider sms_catalogue_row() {
  return {"sms", "SMS", "Twilio number · polling, webhook optional", kSmsFields};
}

ChannelProvider voice_call_catalogue_row() {
  ChannelProvider row{"voice-call", "Voice call", "Twilio number · speech webhook through a tunnel", kVoiceCallFields};
  row.written_outside_reply = false;
  return row;
}

}  // namespace qv::channels::twilio
