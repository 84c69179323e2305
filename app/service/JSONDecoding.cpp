#include "app/service/JSONDecoding.h"

#include "platform/foundation/JSONLimits.h"

#include <iostream>

namespace Vexelworks {

std::optional<nlohmann::json> decodeJSON(std::string_view bytes) {
  // A reply nested deeper than any real one is refused before anything recurses over it (the
  // icon parser logs rejected elements whole).
  if (!vx::jsonNestingWithin(bytes)) {
    std::cout << "JSON text nests deeper than " << vx::kMaxJSONNesting << " levels" << std::endl;
    return std::nullopt;
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(bytes.begin(), bytes.end());
  } catch (const nlohmann::json::exception& error) {
    std::cout << error.what() << std::endl;
    return std::nullopt;
  }
  if (value.is_object()) return value;
  if (value.is_array()) return std::nullopt;
  // A reply is an object or an array; a bare scalar is as malformed as broken text.
  std::cout << "JSON text did not start with array or object" << std::endl;
  return std::nullopt;
}

std::optional<nlohmann::json> decodeJSON(const vx::Bytes& bytes) {
  return decodeJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> textMember(const nlohmann::json& json, const char* key) {
  if (!json.is_object()) return std::nullopt;
  auto it = json.find(key);
  if (it == json.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace Vexelworks
