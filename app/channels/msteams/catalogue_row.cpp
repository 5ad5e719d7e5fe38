/*
 * Describes the Microsoft Teams entry of the channel catalogue: its name, its subtitle and the
 * settings a user fills in.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::msteams {

namespace {

constexpr std::array kMsteamsFields{
    text("app_id", "App ID", "00000000-0000-0000-0000-000000000000",
         "The Microsoft App ID of your Azure Bot (Configuration page).", kRequired),
    secret("app_password", "App password", "Paste the client secret",
           "A client secret of that app registration (Certificates & secrets).", kRequired),
    text("tenant_id", "Tenant ID", "Only for a single-tenant bot",
         "Your Directory (tenant) ID when the Azure Bot is single-tenant. Leave empty for a multi-tenant bot.",
         kOptional),
    public_url()};

}  // namespace

// The field key app_id is also read from the settings in teams.cpp, so renaming it there or here
// alone breaks the reply address lookup.
ChannelProvider msteams_catalogue_row() {
  return {"msteams", "Microsoft Teams", "Azure Bot · public messaging endpoint", kMsteamsFields};
}

}  // namespace qv::channels::msteams
