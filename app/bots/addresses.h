#pragma once
// Which addresses a bot's phone may open, and which of them point at this computer or the
// local network.

#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv::bots {

struct PhoneLink {
  std::string url;   // as given
  std::string host;  // lower case; an IPv6 address without its brackets
};

// An http or https address with a host; anything else is refused with a sentence.
Result<PhoneLink> check_phone_url(std::string_view url);

// localhost and names ending in .localhost, .local or .internal (trailing dots removed,
// compared in lower case).
bool is_local_host_name(std::string_view host);

// False for loopback, private, link-local, shared, documentation, multicast, reserved and
// broadcast ranges, and for a text that is no IP address.
bool is_public_ip(std::string_view address);

// Whether the text is an IPv4 or IPv6 address.
bool is_ip_address(std::string_view text);

}  // namespace qv::bots
