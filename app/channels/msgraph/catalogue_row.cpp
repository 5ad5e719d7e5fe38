/*
 * Describes the Microsoft Graph webhook channel for the catalogue: the fields a person fills in
 * and the row that carries them.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::msgraph {

namespace {

// The keys `tenant_id`, `client_id`, `client_secret` and `resource` are looked up by the same
// names in graph.cpp, so renaming one here alone makes that lookup miss the saved value.
constexpr std::array kMsgraphWebhookFields{
    text("tenant_id", "Tenant ID", "contoso.onmicrosoft.com", "Your Directory (tenant) ID or domain.", kRequired),
    text("client_id", "Client ID", "00000000-0000-0000-0000-000000000000",
         "The Application (client) ID of your app registration.", kRequired),
    secret("client_secret", "Client secret", "The client secret value",
           "Certificates & secrets of the same app registration.", kRequired),
    text("resource", "Resource", "/users/you@contoso.com/mailFolders/inbox/messages",
         "What to watch: a mailbox folder's messages or a Teams chat's messages "
         "(/chats/{id}/messages). Grant the matching application permission (Mail.Read, "
         "ChatMessage.Read.All) with admin consent.",
         kRequired),
    toggle("trust_owner", "Trust as owner",
           "Run with the owner's permissions. Off, the companion reads each email or message as a guest: anyone can "
           "write to a mailbox."),
    public_url()};

}  // namespace

ChannelProvider msgraph_webhook_catalogue_row() {
  ChannelProvider row{"msgraph-webhook", "Microsoft Graph webhook", "Graph subscription · replies stay in Quonvelli",
                      kMsgraphWebhookFields};
  // Matches the row's text that replies stay in Quonvelli: this channel does not send them back to
  // the mailbox or chat.
  row.written_outside_reply = false;
  return row;
}

}  // namespace qv::channels::msgraph
