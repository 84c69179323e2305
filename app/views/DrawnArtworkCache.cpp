/*
 * A byte-bounded least-recently-used cache of drawn artwork bitmaps, keyed by the SVG text, pixel
 * size and optional tint. Lookups hash those into a Key and pick from the multimap's bucket the
 * entry whose stored text equals the query. Every hit or insert splices the entry to the front of
 * order_, so the back is always the least recently used. evict then trims from the back until
 * totalCost_ fits costLimit_.
 */
#include "app/views/DrawnArtworkCache.h"

#include <functional>
#include <string_view>

namespace Vexelworks {

namespace {

// Comparing addresses first lets entries that share one text buffer match without a byte-by-byte
// compare.
bool sameText(const Bytes& a, const Bytes& b) { return &a == &b || a == b; }

}  // namespace

DrawnArtworkCache& DrawnArtworkCache::shared() {
  static DrawnArtworkCache cache;
  return cache;
}

// Folds the text hash with the length, size and tint. An untinted key mixes 0, and a tint mixes
// its rgba value plus 1, so a tint of rgba 0 mixes 1 and stays apart from no tint.
std::size_t DrawnArtworkCache::KeyHash::operator()(const Key& key) const noexcept {
  std::size_t seed = static_cast<std::size_t>(key.hash);
  const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); };
  mix(key.length);
  mix(static_cast<std::size_t>(key.pixels));
  mix(key.tinted ? static_cast<std::size_t>(key.tint) + 1 : 0);
  return seed;
}

// Equal keys can still come from different texts, because only a hash and a length are kept. That
// is why find and insert also compare the text itself.
DrawnArtworkCache::Key DrawnArtworkCache::keyFor(const Bytes& svg, int pixels, const QColor& tint) {
  Key key;
  key.hash = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(svg.data()), svg.size()));
  key.length = svg.size();
  key.pixels = pixels;
  key.tinted = tint.isValid();
  key.tint = key.tinted ? tint.rgba() : 0;
  return key;
}

// Marks the hit as most recent through the mutable order_, although the method is const.
QImage DrawnArtworkCache::find(const Bytes& svg, int pixels, const QColor& tint) const {
  const Key key = keyFor(svg, pixels, tint);
  const auto [first, last] = index_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    const Order::iterator entry = it->second;
    if (!sameText(*entry->svg, svg)) continue;
    order_.splice(order_.begin(), order_, entry);
    return entry->image;
  }
  return {};
}

void DrawnArtworkCache::insert(std::shared_ptr<const Bytes> svg, int pixels, const QColor& tint, QImage image) {
  if (image.isNull() || !svg) return;
  const std::size_t cost = costOf(*svg, image);
  if (cost > costLimit_) return;
  const Key key = keyFor(*svg, pixels, tint);
  const auto [first, last] = index_.equal_range(key);
  for (auto it = first; it != last; ++it) {
    const Order::iterator entry = it->second;
    if (!sameText(*entry->svg, *svg)) continue;
    // Replacing an entry moves its cost out of the total before the new cost goes in, so
    // totalCost_ stays the sum over all entries.
    totalCost_ -= entry->cost;
    entry->image = std::move(image);
    entry->cost = cost;
    totalCost_ += cost;
    order_.splice(order_.begin(), order_, entry);
    evict();
    return;
  }
  order_.push_front(Entry{key, std::move(svg), std::move(image), cost});
  index_.emplace(key, order_.begin());
  totalCost_ += cost;
  evict();
}

void DrawnArtworkCache::evict() {
  // The newest entry always stays: it fits the limit on its own (insert checked).
  while (totalCost_ > costLimit_ && order_.size() > 1) {
    const Order::iterator oldest = std::prev(order_.end());
    const auto [first, last] = index_.equal_range(oldest->key);
    for (auto it = first; it != last; ++it) {
      if (it->second == oldest) {
        index_.erase(it);
        break;
      }
    }
    totalCost_ -= oldest->cost;
    order_.erase(oldest);
  }
}

void DrawnArtworkCache::setCostLimit(std::size_t limit) {
  costLimit_ = limit;
  evict();
  // evict always leaves one entry. If that entry alone is over the new limit, clear empties the
  // cache.
  if (totalCost_ > costLimit_) clear();
}

void DrawnArtworkCache::clear() {
  index_.clear();
  order_.clear();
  totalCost_ = 0;
}

}  // namespace Vexelworks
