// Fixed values of the common-schema log shape, and the user id as that shape carries it.
#pragma once

#include <optional>
#include <string>

namespace MSCSModelConstants {
inline constexpr const char* kSchemaVersion = "3.0";
inline constexpr const char* kDataBaseType = "baseType";
inline constexpr const char* kDataBaseData = "baseData";
inline constexpr const char* kUserIdPrefix = "c";
inline constexpr const char* kAppIdPrefix = "I:";

// The user id with the "c:" prefix when it has no prefix of its own (no ':'); none stays none.
inline std::optional<std::string> prefixedUserId(const std::optional<std::string>& userId) {
  if (!userId || userId->find(':') != std::string::npos) return userId;
  return std::string(kUserIdPrefix) + ":" + *userId;
}
}  // namespace MSCSModelConstants
