/*
 * Constexpr helpers that fill a ChannelField by position, one per field kind, plus a ready-made
 * public address field built on text().
 */
#pragma once
// The builders of the catalogue's setting fields, for the adapters' catalogue rows
// (`<folder>/catalogue_row.cpp`), and the tunnel field that the webhook platforms share.
//
// Thread safety: constant data.

#include <string_view>

#include "app/channels/catalog.h"

namespace qv::channels {

// The arguments are all string views and go in by position, so two swapped ones still compile.
// Nothing is copied: the characters must outlive the field, as literals do.
constexpr ChannelField text(std::string_view key, std::string_view label, std::string_view placeholder,
                            std::string_view help, bool required) {
  return {key, label, placeholder, help, ChannelFieldKind::text, required};
}
constexpr ChannelField secret(std::string_view key, std::string_view label, std::string_view placeholder,
                              std::string_view help, bool required) {
  return {key, label, placeholder, help, ChannelFieldKind::secret, required};
}
constexpr ChannelField number(std::string_view key, std::string_view label, std::string_view placeholder,
                              std::string_view help, bool required) {
  return {key, label, placeholder, help, ChannelFieldKind::number, required};
}
// Takes no placeholder and is never required, since a switch left alone already has a meaning:
// off.
constexpr ChannelField toggle(std::string_view key, std::string_view label, std::string_view help) {
  return {key, label, "", help, ChannelFieldKind::toggle, false};
}

// Names for the last argument, so a row does not end in a bare true or false.
inline constexpr bool kRequired = true;
inline constexpr bool kOptional = false;

inline constexpr std::string_view kTunnel = "https://quonvelli.example.com";
inline constexpr std::string_view kTunnelHelp =
    "The https:// address of a tunnel you run (cloudflared, ngrok, Tailscale Funnel) pointing at port 47390 on this "
    "computer. Settings then shows the exact address to paste in the service.";
// Required unless the caller passes kOptional; key, label and help stay the same for each platform
// using it.
constexpr ChannelField public_url(bool required = kRequired) {
  return text("public_url", "Public URL", kTunnel, kTunnelHelp, required);
}

}  // namespace qv::channels
