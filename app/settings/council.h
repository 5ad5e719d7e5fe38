#pragma once
// One council member of the settings, as the council presets' normalisation keeps it.

#include "app/settings/records.h"

namespace qv::settings {

// The member with its provider, model and effort trimmed of Unicode white space at both ends.
MoaSlot trim_council_member(MoaSlot member);

}  // namespace qv::settings
