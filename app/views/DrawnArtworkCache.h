// DrawnArtworkCache: bitmaps of icon artwork that the grid's cells drew lately, by the artwork's
// content (its SVG text), pixel size and tint. A cell that comes into view with artwork drawn
// lately (the same text at the same size and colour, under any icon) paints from here at once,
// without a render worker's job or a thread woken for it; only what is missing is drawn.
//
// Bounded by bytes, least recently used entries first out: the grid's working set (a screenful
// and the rows either side, both as drawn and tinted) fits many times over at the usual zoom
// levels, while the largest bitmaps (hundreds of kilobytes each at the highest zoom on a dense
// screen) cannot push the application past its resident memory goal; what is evicted is simply
// drawn again when it is next shown.
//
// Threads: main thread only, like the cells that use it.
#pragma once

#include "app/service/images/SVGDocument.h"

#include <QColor>
#include <QImage>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

namespace Vexelworks {

class DrawnArtworkCache {
 public:
  // 16 MiB: at the default zoom a 60-pixel icon, drawn and tinted, costs about 34 KB, so about
  // 500 distinct artworks (several large screenfuls); at 200% about 140 KB, over a hundred.
  static constexpr std::size_t kDefaultCostLimit = 16u << 20;
  // Bookkeeping per entry beyond the pixels and the text (nodes, image header).
  static constexpr std::size_t kEntryOverhead = 256;

  explicit DrawnArtworkCache(std::size_t costLimit = kDefaultCostLimit) : costLimit_(costLimit) {}
  DrawnArtworkCache(const DrawnArtworkCache&) = delete;
  DrawnArtworkCache& operator=(const DrawnArtworkCache&) = delete;

  // The one the grid's cells share.
  static DrawnArtworkCache& shared();

  // The bitmap of `svg` drawn at `pixels` in `tint` (an invalid colour: as the worker drew it),
  // marked as just used; null when there is none.
  QImage find(const Bytes& svg, int pixels, const QColor& tint = QColor()) const;
  // Keeps `image` as that bitmap, then evicts the least recently used others while the total is
  // over the limit. A null image, or one larger than the whole limit, is not kept. The entry
  // shares `svg` (the icon image's own text), so sizes and tints of one artwork hold it once.
  void insert(std::shared_ptr<const Bytes> svg, int pixels, const QColor& tint, QImage image);
  // The same with a copy of the text.
  void insert(const Bytes& svg, int pixels, const QColor& tint, QImage image) {
    insert(std::make_shared<const Bytes>(svg), pixels, tint, std::move(image));
  }

  std::size_t count() const { return index_.size(); }
  // Pixels, text and overhead of the entries held.
  std::size_t totalCost() const { return totalCost_; }
  std::size_t costLimit() const { return costLimit_; }
  // A lower limit evicts at once.
  void setCostLimit(std::size_t limit);
  void clear();

  // Pixels are counted in whole pages: a bitmap from a render worker stays in a mapping of its
  // own, so a small one still holds a page.
  static constexpr std::size_t kPageSize = 4096;
  static std::size_t costOf(const Bytes& svg, const QImage& image) {
    const auto pixels = static_cast<std::size_t>(image.sizeInBytes());
    return (pixels + kPageSize - 1) / kPageSize * kPageSize + svg.size() + kEntryOverhead;
  }

 private:
  struct Key {
    std::uint64_t hash = 0;
    std::size_t length = 0;
    int pixels = 0;
    QRgb tint = 0;
    bool tinted = false;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  struct Entry {
    Key key;
    // The text itself: a hit needs equal content, not only an equal hash, so no crafted artwork
    // can show as another's.
    std::shared_ptr<const Bytes> svg;
    QImage image;
    std::size_t cost = 0;
  };
  using Order = std::list<Entry>;  // most recently used first

  static Key keyFor(const Bytes& svg, int pixels, const QColor& tint);
  void evict();

  mutable Order order_;
  std::unordered_multimap<Key, Order::iterator, KeyHash> index_;
  std::size_t totalCost_ = 0;
  std::size_t costLimit_;
};

}  // namespace Vexelworks
