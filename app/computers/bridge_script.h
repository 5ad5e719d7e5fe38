#pragma once
// The desktop bridge's Python text, carried in the program and handed to the guest's
// /usr/bin/python3 as one argument, so nothing depends on a file inside the guest.

#include <string_view>

namespace qv::computers {

std::string_view desktop_bridge_script();

}  // namespace qv::computers
