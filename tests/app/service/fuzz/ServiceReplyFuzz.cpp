// Service replies as the client reads them: the JSON decoder, the icon pages of every paged
// request (with the related-icons collection), the signed-in user, the token exchange, the
// minimum build and the search completions' shapes. Whatever the bytes, each reader gives a
// record or nothing.
#include "app/service/auth/WebClient.h"
#include "app/service/JSONDecoding.h"
#include "app/service/Icon.h"
#include "app/service/IconPageReader.h"
#include "app/service/IconsOperations.h"
#include "app/service/VexelUser.h"
#include "tests/app/service/fuzz/ServiceFuzz.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace {

void checkIcons(const std::optional<std::vector<Vexelworks::IconPtr>>& icons) {
  if (!icons) return;
  for (const auto& icon : *icons) {
    if (!icon || !icon->creator) std::abort();  // a made icon is complete
    (void)icon->title();
  }
}

bool sameIcon(const Vexelworks::Icon& a, const Vexelworks::Icon& b) {
  const bool sameCollection =
      (a.collection == nullptr) == (b.collection == nullptr) && (!a.collection || *a.collection == *b.collection);
  return a.id == b.id && a.termSlug == b.termSlug && a.name == b.name && a.svgURL == b.svgURL &&
         a.iconURL == b.iconURL && *a.creator == *b.creator && sameCollection;
}

// A page read straight from the bytes is the page the general way gives: the same icons, total
// and related collection.
void checkPageReader(std::string_view text, const std::optional<nlohmann::json>& json) {
  using namespace Vexelworks;
  for (const char* member : {"icons", "recent_uploads"}) {
    const auto page = readIconPage(text, member);
    if (!page) continue;
    if (!json) std::abort();  // taken bytes the general parser refuses
    auto it = json->find(member);
    if (it == json->end() || !it->is_array()) std::abort();
    const auto icons = parseIcons(*it);
    if (icons.size() != page->icons.size() || icons.size() != it->size()) std::abort();
    for (std::size_t i = 0; i < icons.size(); ++i) {
      if (!sameIcon(*icons[i], *page->icons[i])) std::abort();
    }
    std::int64_t total = 0;
    if (auto t = json->find("total"); t != json->end() && t->is_number_integer()) total = t->get<std::int64_t>();
    if (total != page->total) std::abort();
    auto c = json->find("collection");
    const bool hasCollection = c != json->end() && c->is_object();
    if (hasCollection != page->collection.has_value()) std::abort();
    if (hasCollection) {
      const auto collection = Collection::make(*c);
      if ((collection == nullptr) != (*page->collection == nullptr)) std::abort();
      if (collection && !(*collection == **page->collection)) std::abort();
    }
  }
}

}  // namespace

VX_FUZZ_DEFINE(vx_fuzz_service_reply) {
  using namespace Vexelworks;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::uint8_t> bytes(data, data + size);
  (void)WebClient::parseExchangeReply(bytes, vx::WallTime(std::chrono::seconds(1'700'000'000)));

  const auto json = decodeJSON(text);
  checkPageReader(text, json);
  if (!json) return 0;
  if (!json->is_object()) std::abort();  // only objects are handed on
  checkIcons(std::make_shared<FreeIconsOperation>(nullptr, 1)->parseResponse(*json));
  checkIcons(std::make_shared<RecentIconsOperation>(nullptr, 1)->parseResponse(*json));
  const auto related = std::make_shared<RelatedIconsOperation>(nullptr, 1);
  checkIcons(related->parseResponse(*json));
  (void)related->collection();
  if (auto user = json->find("user"); user != json->end()) (void)VexelUser::make(*user);
  (void)Icon::make(*json);
  (void)Collection::make(*json);
  return 0;
}
