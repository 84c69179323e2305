// A page reply read straight from its bytes into Icon records, without building the JSON
// document first: pages are the largest and most frequent replies, and the document cost more
// than the records made from it.
//
// The reader takes only the plain case: a well-formed JSON object whose icon list holds objects
// that each make an icon, with no member of interest given twice. Anything else gives
// std::nullopt, and the caller reads the reply the general way (decodeJSON, then the records'
// factories), which decides the same replies the same way and says why where it should. What
// the reader accepts is exactly what that way would give.
#pragma once

#include "app/service/Icon.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace Vexelworks {

struct IconPage {
  std::vector<std::shared_ptr<const Icon>> icons;  // in reply order
  std::int64_t total = 0;                          // the integer "total", or 0
  // Present when the reply has a "collection" object: the collection it makes (null when it is
  // incomplete).
  std::optional<std::shared_ptr<const Collection>> collection;
};

// The page whose icons are the list under `member`, permalinks resolved against `webBase`;
// std::nullopt when the reply is not the plain case above.
std::optional<IconPage> readIconPage(std::string_view bytes, std::string_view member, const vx::URL& webBase);
// The same against the configured web site (webBaseURL()), asked for once, at the first icon.
std::optional<IconPage> readIconPage(std::string_view bytes, std::string_view member);

}  // namespace Vexelworks
