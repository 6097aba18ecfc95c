// The provider's id: the name the node agent knows this plugin by. It is the
// plugin id of the handshake and of the host's task records, the providerId
// of the exported bridge contracts, the value of the io.zelk.provider label,
// the owner marker's file name and the prefix of a terminal run reference.
#pragma once

#include <string_view>

namespace vantreel {

inline constexpr std::string_view kProviderId = "vantreel";

}  // namespace vantreel
