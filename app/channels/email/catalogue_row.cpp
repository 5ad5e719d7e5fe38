/*
 * Describes the email channel's settings as a constant table and returns it as the provider's
 * catalogue row. The field keys are the names email_settings in imap.cpp looks up, so a key
 * renamed on one side only would leave that setting unread.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::email {

namespace {

// The ports are required because email_settings fills in no default for them. It does not read
// authserv_id, the one optional field, so leaving that empty does not stop the settings from being
// accepted.
constexpr std::array kEmailFields{
    text("address", "Email address", "assistant@example.com",
         "The mailbox the companion reads and answers from.", kRequired),
    secret("password", "Password", "An app password",
           "The mailbox password, or an app password where the provider requires one.", kRequired),
    text("imap_host", "IMAP server", "imap.example.com", "Reads over implicit TLS.", kRequired),
    number("imap_port", "IMAP port", "993", "993 speaks TLS from the first byte.", kRequired),
    text("smtp_host", "SMTP server", "smtp.example.com", "465 uses TLS; 587 uses STARTTLS.", kRequired),
    number("smtp_port", "SMTP port", "587", "465 for implicit TLS, 587 for STARTTLS.", kRequired),
    text("authserv_id", "Receiving server's name", "mx.example.com",
         "The name your mail server writes in its Authentication-Results. Only its DKIM or DMARC pass proves that "
         "mail from the owner's address is the owner's. Empty means the IMAP server.",
         kOptional)};

}  // namespace

ChannelProvider email_catalogue_row() {
  return {"email", "Email", "IMAP and SMTP account", kEmailFields};
}

}  // namespace qv::channels::email
