// The installation's client identifier, made once and kept in the user defaults.
#pragma once

#include "app/service/Settings.h"

#include <string>

namespace Vexelworks {

// The user-defaults key of the installation's client identifier.
inline constexpr const char* kClientIdKey = SettingTable::clientId.key;

// The installation's client identifier: the text under "ClientId" in the standard user
// defaults; on first use a new upper-case UUID text, stored (and written to disk) at once.
std::string clientId();

}  // namespace Vexelworks
