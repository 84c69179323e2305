// Decoding the service's JSON replies: the top-level object or nothing, and text members of it.
#pragma once

#include "platform/foundation/Value.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace Vexelworks {

// Parses the bytes as JSON and returns the top-level object. When parsing fails, or the
// top-level value is a scalar (a bare number, string, true/false/null), the parse error's
// description is written to standard output and std::nullopt returned; a top-level array gives
// std::nullopt without a word.
std::optional<nlohmann::json> decodeJSON(std::string_view bytes);
std::optional<nlohmann::json> decodeJSON(const vx::Bytes& bytes);

// The member `key` of a JSON object as text; std::nullopt when `json` is not an object, or the
// member is absent or of another JSON type.
std::optional<std::string> textMember(const nlohmann::json& json, const char* key);

}  // namespace Vexelworks
