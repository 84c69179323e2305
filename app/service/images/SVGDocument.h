// SVGDocument: one parsed SVG document and the forms it is exported in. Parsing and drawing are
// librsvg's; the PDF, EPS and bitmap surfaces are cairo's. The document's size is its intrinsic
// size in points (a CSS pixel is one point; physical units are taken at 72 per inch), falling
// back to the viewBox when width and height are relative or missing.
//
// A document is immutable once made and may be shared between threads: drawing takes a lock,
// because one librsvg handle must not draw on two threads at once.
#pragma once

#include "platform/foundation/Error.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

using RsvgHandle = struct _RsvgHandle;
using CairoSurface = struct _cairo_surface;

namespace Vexelworks {

using Bytes = std::vector<std::uint8_t>;

// Why a document was not made or not drawn.
inline constexpr const char* kSVGDocumentErrorDomain = "Vexelworks.SVGDocument";
enum SVGDocumentErrorCode : std::int64_t {
  kSVGDocumentUnreadable = 1,     // not a readable SVG
  kSVGDocumentNoUsableSize = 2,   // zero, negative, not finite or beyond any page
  kSVGDocumentTooCostly = 3,      // no longer given: kept so stored codes keep their meaning
  kSVGDocumentBadBitmapSize = 4,  // a bitmap edge below 1 or above kMaxBitmapEdge
  kSVGDocumentDrawingFailed = 5,  // librsvg or cairo failed
  kSVGDocumentTooComplex = 6,     // too large, or declaring, including or linking what is refused
};

struct SVGSize {
  double width = 0;
  double height = 0;
  bool operator==(const SVGSize&) const = default;
};

// Pixels as cairo and Qt both hold them: 32 bits per pixel, premultiplied alpha, native-endian
// 0xAARRGGBB words, rows `stride` bytes apart, top row first.
struct Bitmap {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> pixels;

  // The pixel at (x, y) as 0xAARRGGBB, premultiplied.
  std::uint32_t pixel(int x, int y) const;
};

// The application draws artwork only in render workers (RenderPool.h), whose deadline, memory
// ceiling and CPU allowance bound whatever librsvg does; this class is the drawing they do. Before
// librsvg reads anything, `load` refuses only what is certain and cheap to see (SVGRefusals.h):
// text beyond kMaxTextBytes (compressed documents once opened, or with its entities expanded),
// external and parameter entities, entities that refer to themselves, XInclude, and linked or
// imported style sheets; internal entities draw as librsvg expands them. Vector pages are at most
// kMaxPageEdge points (a larger document is scaled down to fit, keeping its proportions).
class SVGDocument {
 public:
  // The largest edge drawn into a bitmap, so a hostile size cannot ask for gigabytes.
  static constexpr int kMaxBitmapEdge = 16384;
  // The largest edge of a vector page, in points (about 71 cm): an icon is far smaller.
  static constexpr double kMaxPageEdge = 2048;
  // The text a document may have, compressed documents once opened.
  static constexpr std::size_t kMaxInflatedBytes = std::size_t{32} << 20;
  static constexpr std::size_t kMaxTextBytes = kMaxInflatedBytes;

  // A parsed document, or nullptr when the bytes are not a readable SVG, have no usable size
  // (zero, negative, not finite) or are too complex to build and draw.
  static std::shared_ptr<const SVGDocument> make(std::span<const std::uint8_t> bytes);
  // The same with the reason for a refusal (kSVGDocumentUnreadable, kSVGDocumentNoUsableSize,
  // kSVGDocumentTooComplex: beyond kMaxTextBytes, declaring external or parameter entities or
  // entities that refer to themselves, including documents or linking style sheets).
  static vx::Result<std::shared_ptr<const SVGDocument>> load(std::span<const std::uint8_t> bytes);

  ~SVGDocument();
  SVGDocument(const SVGDocument&) = delete;
  SVGDocument& operator=(const SVGDocument&) = delete;

  // The intrinsic size in points.
  SVGSize size() const { return size_; }
  // The size of the PDF and EPS page: the intrinsic size, scaled down to the drawing bounds.
  SVGSize pageSize() const;
  // One vector page of pageSize(), top-left origin: the document fills the page. Empty when
  // drawing fails or is refused.
  Bytes pdfData() const;
  vx::Result<Bytes> pdfDataOrError() const;
  // The same page as Encapsulated PostScript (bounding box of pageSize()).
  Bytes epsData() const;
  vx::Result<Bytes> epsDataOrError() const;
  // The whole document fitted into a `width` by `height` pixel bitmap (its own aspect rules,
  // centred by default), on a transparent background. None for an edge below 1 or above
  // kMaxBitmapEdge, or when drawing fails.
  std::optional<Bitmap> render(int width, int height) const;
  vx::Result<Bitmap> renderOrError(int width, int height) const;
  // render() drawn into `pixels`, zeroed memory of bitmapStride(width) * height bytes that the
  // caller owns (a worker's shared memory): no copy of the pixels is made. The reason when it
  // cannot be drawn.
  std::optional<vx::Error> renderInto(std::uint8_t* pixels, int width, int height) const;
  // Bytes per row of a bitmap `width` pixels wide.
  static int bitmapStride(int width);
  // render() encoded as PNG; empty when render() gives none.
  Bytes pngData(int width, int height) const;
  vx::Result<Bytes> pngDataOrError(int width, int height) const;

 private:
  SVGDocument(RsvgHandle* handle, SVGSize size);
  // The page for vector output, or why there is none.
  vx::Result<SVGSize> vectorPage() const;
  vx::Result<Bytes> vectorData(bool eps) const;
  // The document drawn into a new `width` by `height` ARGB32 image surface, flushed; into
  // `pixels` when given.
  vx::Result<std::shared_ptr<CairoSurface>> bitmapSurface(int width, int height, std::uint8_t* pixels = nullptr) const;

  RsvgHandle* handle_;
  SVGSize size_;
  mutable std::mutex drawing_;
};

// A bitmap as PNG bytes (empty when encoding fails).
Bytes encodePNG(const Bitmap& bitmap);
// PNG bytes back to a bitmap; none when they are not a readable PNG.
std::optional<Bitmap> decodePNG(std::span<const std::uint8_t> png);

}  // namespace Vexelworks
