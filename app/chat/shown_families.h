#pragma once
// The tools whose answer the person sees at once, as the chat offers them: the reaction, the
// GIF and the weather and place cards.

namespace qv::extension {
class Modules;
}

namespace qv::chat {

// Adds the three families, in that order, and manages their shared pieces (the parked room
// reactions, the GIPHY service, the card services and tile cache) for the commands that use
// them. The services' addresses may be replaced through QUONVELLI_*_URL variables
// (geocoding, forecast, photon, routing, tiles, giphy), for loopback peers. Requires the chat
// and the credentials; the cards' switches read the live settings at each offer.
void install_shown_tools(extension::Modules& modules);

}  // namespace qv::chat
