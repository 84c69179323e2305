// The cache of drawn artwork bitmaps: found by equal content (not the same buffer), size and
// tint only; bounded by bytes with the least recently used entries out first.
#include "app/views/DrawnArtworkCache.h"

#include <gtest/gtest.h>

#include <string>

namespace Vexelworks {
namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

QImage square(int pixels, QColor fill = Qt::black) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(fill);
  return image;
}

const std::string kArtwork =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><rect width="8" height="4"/></svg>)";

TEST(DrawnArtworkCacheTest, ABitmapIsFoundOnlyForEqualContentAtTheSameSizeAndTint) {
  DrawnArtworkCache cache;
  const QImage drawn = square(60);
  const QImage red = square(60, Qt::red);
  cache.insert(text(kArtwork), 60, QColor(), drawn);
  cache.insert(text(kArtwork), 60, QColor(Qt::red), red);
  ASSERT_EQ(cache.count(), 2u);

  // Another copy of the same text finds it: the key is the content, not the buffer.
  const Bytes copy = text(kArtwork);
  EXPECT_EQ(cache.find(copy, 60).cacheKey(), drawn.cacheKey());
  EXPECT_EQ(cache.find(copy, 60, QColor(Qt::red)).cacheKey(), red.cacheKey());

  std::string oneByteOff = kArtwork;
  oneByteOff[oneByteOff.find("height=\"4\"") + 8] = '5';  // same length, other artwork
  const struct {
    const char* what;
    Bytes svg;
    int pixels;
    QColor tint;
  } misses[] = {
      {"another size", text(kArtwork), 61, QColor()},
      {"a tint never drawn", text(kArtwork), 60, QColor(Qt::blue)},
      {"tinted black is not the bitmap as drawn", text(kArtwork), 60, QColor(Qt::black)},
      {"other text of the same length", text(oneByteOff), 60, QColor()},
      {"a prefix of the text", text(kArtwork.substr(0, 20)), 60, QColor()},
      {"no text at all", Bytes{}, 60, QColor()},
  };
  for (const auto& miss : misses) EXPECT_TRUE(cache.find(miss.svg, miss.pixels, miss.tint).isNull()) << miss.what;
  // A null image is never kept.
  cache.insert(text(kArtwork), 62, QColor(), QImage());
  EXPECT_EQ(cache.count(), 2u);
}

TEST(DrawnArtworkCacheTest, TheBytesStayWithinTheLimitAndTheLeastRecentlyUsedGoFirst) {
  const Bytes a = text(kArtwork + "<!--a-->");
  const Bytes b = text(kArtwork + "<!--b-->");
  const Bytes c = text(kArtwork + "<!--c-->");
  const Bytes d = text(kArtwork + "<!--d-->");
  const std::size_t each = DrawnArtworkCache::costOf(a, square(40));
  DrawnArtworkCache cache(3 * each);
  cache.insert(a, 40, QColor(), square(40));
  cache.insert(b, 40, QColor(), square(40));
  cache.insert(c, 40, QColor(), square(40));
  EXPECT_EQ(cache.totalCost(), 3 * each);
  // Reading a counts as a use: b is now the oldest, and makes way for d.
  EXPECT_FALSE(cache.find(a, 40).isNull());
  cache.insert(d, 40, QColor(), square(40));
  EXPECT_EQ(cache.count(), 3u);
  EXPECT_LE(cache.totalCost(), cache.costLimit());
  EXPECT_TRUE(cache.find(b, 40).isNull());
  for (const Bytes* kept : {&a, &c, &d}) EXPECT_FALSE(cache.find(*kept, 40).isNull());

  // Drawing the same again replaces the entry instead of counting it twice.
  cache.insert(c, 40, QColor(), square(40, Qt::green));
  EXPECT_EQ(cache.count(), 3u);
  EXPECT_EQ(cache.totalCost(), 3 * each);
  EXPECT_EQ(cache.find(c, 40).pixelColor(0, 0), QColor(Qt::green));

  // A bitmap larger than the whole limit is not kept, and evicts nothing.
  cache.insert(b, 400, QColor(), square(400));
  EXPECT_TRUE(cache.find(b, 400).isNull());
  EXPECT_EQ(cache.count(), 3u);

  // A lower limit evicts at once, oldest first: a, then d; c was used last.
  cache.find(c, 40);
  cache.setCostLimit(each);
  EXPECT_EQ(cache.count(), 1u);
  EXPECT_FALSE(cache.find(c, 40).isNull());
  cache.clear();
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_EQ(cache.totalCost(), 0u);
}

}  // namespace
}  // namespace Vexelworks
