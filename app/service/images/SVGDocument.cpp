/*
 * Loads SVG bytes into a librsvg handle and draws them with cairo as a PDF or EPS page, an ARGB32
 * bitmap or a PNG. load inflates gzip input, caps the text's size, runs svgRefusalBeforeParsing,
 * parses, and then fixes an intrinsic size in points at 72 DPI; any failed step returns an error
 * in kSVGDocumentErrorDomain and no document. Each drawing goes through draw() while holding
 * drawing_, so const calls on one shared document use the handle one at a time. The variants
 * without OrError turn any error into empty bytes, nullopt or nullptr. encodePNG and decodePNG
 * move bitmaps to and from PNG through cairo image surfaces and the two byte-stream callbacks.
 */
#include "app/service/images/SVGDocument.h"

#include "app/service/images/SVGRefusals.h"

#include "platform/security/Gzip.h"

#include <cairo-pdf.h>
#include <cairo-ps.h>
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string_view>

namespace Vexelworks {

namespace {

// Physical units become points at this resolution: an inch is 72 points.
constexpr double kPointsPerInch = 72.0;
// Beyond this an intrinsic size is not an icon: refuse it rather than ask cairo for it. (Pages
// are scaled down further, to SVGDocument::kMaxPageEdge.)
constexpr double kMaxUsableEdge = 1.0e6;

// Lets unique_ptr, and the shared_ptr that bitmapSurface returns, destroy a cairo surface when the
// last owner goes.
struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDeleter>;

// cairo's write callback: appends each chunk it is given to the Bytes at `closure`, so the PDF,
// PostScript or PNG collects in memory.
cairo_status_t appendToBytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* bytes = static_cast<Bytes*>(closure);
  bytes->insert(bytes->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

struct ReadCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
};

// cairo's read callback for decodePNG: copies exactly `length` bytes and advances the cursor.
cairo_status_t readFromBytes(void* closure, unsigned char* data, unsigned int length) {
  auto* cursor = static_cast<ReadCursor*>(closure);
  // offset never passes the span's size, so the subtraction cannot wrap. With 10 bytes, offset 8
  // and length 4, only 2 remain, so the read fails and cairo's surface status shows it.
  if (cursor->bytes.size() - cursor->offset < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, cursor->bytes.data() + cursor->offset, length);
  cursor->offset += length;
  return CAIRO_STATUS_SUCCESS;
}

// A length in points; none for relative or font-based units.
std::optional<double> points(const RsvgLength& length) {
  switch (length.unit) {
    case RSVG_UNIT_PX:
      return length.length;
    case RSVG_UNIT_IN:
      return length.length * kPointsPerInch;
    case RSVG_UNIT_CM:
      return length.length * kPointsPerInch / 2.54;
    case RSVG_UNIT_MM:
      return length.length * kPointsPerInch / 25.4;
    case RSVG_UNIT_PT:
      return length.length * kPointsPerInch / 72.0;
    case RSVG_UNIT_PC:
      return length.length * kPointsPerInch / 6.0;
    default:
      return std::nullopt;
  }
}

// Refuses NaN, infinity, zero, negative edges and edges above kMaxUsableEdge.
bool usable(double edge) { return std::isfinite(edge) && edge > 0 && edge <= kMaxUsableEdge; }

std::optional<SVGSize> intrinsicSize(RsvgHandle* handle) {
  double width = 0;
  double height = 0;
  // librsvg gives pixels only when both lengths resolve to absolute units; at 72 DPI these equal
  // points. An out-of-range answer here is final and does not fall back to the viewBox.
  if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) {
    if (usable(width) && usable(height)) return SVGSize{width, height};
    return std::nullopt;
  }
  gboolean hasWidth = FALSE;
  gboolean hasHeight = FALSE;
  gboolean hasViewBox = FALSE;
  RsvgLength w{};
  RsvgLength h{};
  RsvgRectangle viewBox{};
  // Reached for relative or font-based lengths, which need a viewBox to size the document.
  rsvg_handle_get_intrinsic_dimensions(handle, &hasWidth, &w, &hasHeight, &h, &hasViewBox, &viewBox);
  if (!hasViewBox || !usable(viewBox.width) || !usable(viewBox.height)) return std::nullopt;
  // One absolute edge and a viewBox: the other edge follows the viewBox's proportions.
  SVGSize size{viewBox.width, viewBox.height};
  if (const auto width = hasWidth ? points(w) : std::nullopt) {
    size = {width.value(), width.value() * viewBox.height / viewBox.width};
  } else if (const auto height = hasHeight ? points(h) : std::nullopt) {
    size = {height.value() * viewBox.width / viewBox.height, height.value()};
  }
  // Checked again because the proportions can push an edge out of range. A width of 1e6 with a
  // viewBox of 1x10 makes the height 1e7.
  if (!usable(size.width) || !usable(size.height)) return std::nullopt;
  return size;
}

vx::Error documentError(SVGDocumentErrorCode code, std::string description) {
  return vx::Error(kSVGDocumentErrorDomain, code, std::move(description));
}

// Fits the whole document into a viewport at the origin. librsvg's message is dropped; the draw
// also fails when the cairo context ends in an error state.
bool draw(RsvgHandle* handle, cairo_t* cr, double width, double height) {
  const RsvgRectangle viewport{0, 0, width, height};
  GError* error = nullptr;
  const bool ok = rsvg_handle_render_document(handle, cr, &viewport, &error);
  if (error != nullptr) g_error_free(error);
  return ok && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
}

}  // namespace

// x and y must lie inside the bitmap. The result is one native-endian ARGB32 value, with colour
// premultiplied by alpha as cairo stores it.
std::uint32_t Bitmap::pixel(int x, int y) const {
  std::uint32_t value = 0;
  std::memcpy(&value, pixels.data() + static_cast<std::size_t>(y) * stride + x * 4, 4);
  return value;
}

std::shared_ptr<const SVGDocument> SVGDocument::make(std::span<const std::uint8_t> bytes) {
  auto document = load(bytes);
  return document.ok() ? std::move(*document) : nullptr;
}

vx::Result<std::shared_ptr<const SVGDocument>> SVGDocument::load(std::span<const std::uint8_t> bytes) {
  // Checked before the gzip test because that test reads two bytes.
  if (bytes.empty()) return documentError(kSVGDocumentUnreadable, "The SVG is empty.");
  // librsvg opens gzip-compressed SVG itself; it is opened here instead, so the checks below
  // read the very text librsvg builds.
  Bytes inflated;
  // The two bytes of the gzip magic number.
  if (bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
    // Inflation stops at kMaxInflatedBytes. Exceeding it means too complex; any other gzip failure
    // means unreadable.
    auto text = vx::gzipDecompress(vx::ByteView(bytes), kMaxInflatedBytes);
    if (!text.ok()) {
      if (text.error().code == vx::kGzipErrorTooLarge) {
        return documentError(kSVGDocumentTooComplex, "The compressed SVG expands to more than " +
                                                         std::to_string(kMaxInflatedBytes >> 20) + " MiB.");
      }
      return documentError(kSVGDocumentUnreadable, "The compressed SVG cannot be read: " + text.error().description);
    }
    inflated = std::move(*text);
    if (inflated.empty()) return documentError(kSVGDocumentUnreadable, "The SVG is empty.");
    // From here `bytes` views `inflated`, so the size check, the refusals and librsvg all read the
    // decompressed text.
    bytes = inflated;
  }
  // The message rounds the limit down to whole MiB (>> 20).
  if (bytes.size() > kMaxTextBytes) {
    return documentError(kSVGDocumentTooComplex,
                         "The SVG is larger than " + std::to_string(kMaxTextBytes >> 20) + " MiB.");
  }
  if (auto refusal = svgRefusalBeforeParsing(bytes, kMaxTextBytes)) return *refusal;
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(bytes.data(), bytes.size(), &error);
  // The message is copied before the GError is freed, because the error is freed even when a
  // handle was made.
  std::string reason = error != nullptr && error->message != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  if (handle == nullptr) {
    return documentError(kSVGDocumentUnreadable, "The SVG cannot be read" + (reason.empty() ? "." : ": " + reason));
  }
  // Sets 72 DPI, so librsvg's pixel sizes come out in points, matching points().
  rsvg_handle_set_dpi(handle, kPointsPerInch);
  const auto size = intrinsicSize(handle);
  if (!size) {
    // On this path the handle is released here. On success, ownership moves to the document, whose
    // destructor releases it.
    g_object_unref(handle);
    return documentError(kSVGDocumentNoUsableSize, "The SVG has no usable size.");
  }
  return std::shared_ptr<const SVGDocument>(new SVGDocument(handle, *size));
}

SVGDocument::SVGDocument(RsvgHandle* handle, SVGSize size) : handle_(handle), size_(size) {}

SVGDocument::~SVGDocument() { g_object_unref(handle_); }

// Scales the page down, never up, until its longer edge is at most kMaxPageEdge, keeping its
// proportions. A size twice the limit on its longer edge is halved on both edges.
vx::Result<SVGSize> SVGDocument::vectorPage() const {
  const double longer = std::max(size_.width, size_.height);
  const double scale = std::min(1.0, kMaxPageEdge / longer);
  return SVGSize{size_.width * scale, size_.height * scale};
}

SVGSize SVGDocument::pageSize() const {
  const auto page = vectorPage();
  return page.ok() ? *page : size_;
}

// cairo streams the page into `out` as it writes. The inner scope destroys the surface before
// `out` is returned.
vx::Result<Bytes> SVGDocument::vectorData(bool eps) const {
  const auto page = vectorPage();
  if (!page.ok()) return page.error();
  Bytes out;
  {
    SurfacePtr surface(eps ? cairo_ps_surface_create_for_stream(appendToBytes, &out, page->width, page->height)
                           : cairo_pdf_surface_create_for_stream(appendToBytes, &out, page->width, page->height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
      return documentError(kSVGDocumentDrawingFailed, "cairo cannot make the page.");
    }
    // Set on the fresh surface before anything is drawn on it.
    if (eps) cairo_ps_surface_set_eps(surface.get(), TRUE);
    ContextPtr cr(cairo_create(surface.get()));
    std::lock_guard lock(drawing_);
    if (!draw(handle_, cr.get(), page->width, page->height)) {
      return documentError(kSVGDocumentDrawingFailed, "The SVG cannot be drawn.");
    }
    // The order matters. show_page emits the page, the context's reference is dropped, and finish
    // flushes the remaining output into `out`. Write errors show only in the status after finish.
    cairo_show_page(cr.get());
    cr.reset();
    cairo_surface_finish(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
      return documentError(kSVGDocumentDrawingFailed, "cairo cannot finish the page.");
    }
  }
  return out;
}

vx::Result<Bytes> SVGDocument::pdfDataOrError() const { return vectorData(false); }
vx::Result<Bytes> SVGDocument::epsDataOrError() const { return vectorData(true); }

Bytes SVGDocument::pdfData() const {
  auto data = pdfDataOrError();
  return data.ok() ? std::move(*data) : Bytes{};
}

Bytes SVGDocument::epsData() const {
  auto data = epsDataOrError();
  return data.ok() ? std::move(*data) : Bytes{};
}

std::optional<Bitmap> SVGDocument::render(int width, int height) const {
  auto bitmap = renderOrError(width, height);
  if (!bitmap.ok()) return std::nullopt;
  return std::move(*bitmap);
}

// With `pixels`, cairo draws into the caller's buffer. That buffer must hold bitmapStride(width) *
// height bytes and outlive the surface. Without `pixels`, cairo allocates the buffer itself.
vx::Result<std::shared_ptr<CairoSurface>> SVGDocument::bitmapSurface(int width, int height,
                                                                     std::uint8_t* pixels) const {
  if (width < 1 || height < 1 || width > kMaxBitmapEdge || height > kMaxBitmapEdge) {
    return documentError(kSVGDocumentBadBitmapSize, "A bitmap of " + std::to_string(width) + "x" +
                                                        std::to_string(height) + " pixels cannot be drawn.");
  }
  std::shared_ptr<CairoSurface> surface(
      pixels != nullptr
          ? cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, width, height, bitmapStride(width))
          : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height),
      SurfaceDeleter());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return documentError(kSVGDocumentDrawingFailed, "cairo cannot make the bitmap.");
  }
  {
    ContextPtr cr(cairo_create(surface.get()));
    std::lock_guard lock(drawing_);
    // The document is scaled to fill a width by height viewport.
    if (!draw(handle_, cr.get(), width, height)) {
      return documentError(kSVGDocumentDrawingFailed, "The SVG cannot be drawn.");
    }
  }
  // Flushed so the memory holds every drawn pixel before anyone reads it.
  cairo_surface_flush(surface.get());
  return surface;
}

vx::Result<Bitmap> SVGDocument::renderOrError(int width, int height) const {
  const auto surface = bitmapSurface(width, height);
  if (!surface.ok()) return surface.error();
  Bitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.stride = cairo_image_surface_get_stride(surface->get());
  const auto* data = cairo_image_surface_get_data(surface->get());
  // Copies whole rows including padding, because cairo's stride can be larger than width * 4.
  bitmap.pixels.assign(data, data + static_cast<std::size_t>(bitmap.stride) * height);
  return bitmap;
}

// Buffers passed to renderInto must use this stride, since bitmapSurface wraps them with it.
int SVGDocument::bitmapStride(int width) { return cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width); }

// Returns nullopt on success. The pixels stay in the caller's buffer after the wrapping surface is
// released.
std::optional<vx::Error> SVGDocument::renderInto(std::uint8_t* pixels, int width, int height) const {
  const auto surface = bitmapSurface(width, height, pixels);
  if (!surface.ok()) return surface.error();
  return std::nullopt;
}

Bytes SVGDocument::pngData(int width, int height) const {
  auto png = pngDataOrError(width, height);
  return png.ok() ? std::move(*png) : Bytes{};
}

vx::Result<Bytes> SVGDocument::pngDataOrError(int width, int height) const {
  // Encoded straight from the surface drawn into: the same pixels encodePNG(render()) would
  // see, without copying them out and wrapping them again.
  const auto surface = bitmapSurface(width, height);
  if (!surface.ok()) return surface.error();
  Bytes out;
  if (cairo_surface_write_to_png_stream(surface->get(), appendToBytes, &out) != CAIRO_STATUS_SUCCESS) {
    return documentError(kSVGDocumentDrawingFailed, "cairo cannot encode the PNG.");
  }
  return out;
}

// Returns empty bytes on any failure. Example: a stride of 40 and a height of 5 need at least 200
// bytes. A stride cairo cannot use makes surface creation fail at the status check.
Bytes encodePNG(const Bitmap& bitmap) {
  if (bitmap.width < 1 || bitmap.height < 1 ||
      bitmap.pixels.size() < static_cast<std::size_t>(bitmap.stride) * bitmap.height) {
    return {};
  }
  // cairo reads the pixels in place; it never writes through this pointer when encoding.
  auto* data = const_cast<unsigned char*>(bitmap.pixels.data());
  SurfacePtr surface(
      cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, bitmap.width, bitmap.height, bitmap.stride));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return {};
  Bytes out;
  if (cairo_surface_write_to_png_stream(surface.get(), appendToBytes, &out) != CAIRO_STATUS_SUCCESS) {
    return {};
  }
  return out;
}

std::optional<Bitmap> decodePNG(std::span<const std::uint8_t> png) {
  ReadCursor cursor{png, 0};
  SurfacePtr surface(cairo_image_surface_create_from_png_stream(readFromBytes, &cursor));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  // PNGs without alpha decode as RGB24; hand every bitmap back in one format.
  const int width = cairo_image_surface_get_width(surface.get());
  const int height = cairo_image_surface_get_height(surface.get());
  SurfacePtr argb(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
  if (cairo_surface_status(argb.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  {
    ContextPtr cr(cairo_create(argb.get()));
    // SOURCE copies the pixels instead of blending them onto the blank surface. RGB24 pixels
    // therefore arrive as opaque ARGB32.
    cairo_set_source_surface(cr.get(), surface.get(), 0, 0);
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr.get());
  }
  // Flushed so the copied data is complete before it is read.
  cairo_surface_flush(argb.get());
  Bitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.stride = cairo_image_surface_get_stride(argb.get());
  const auto* data = cairo_image_surface_get_data(argb.get());
  bitmap.pixels.assign(data, data + static_cast<std::size_t>(bitmap.stride) * height);
  return bitmap;
}

}  // namespace Vexelworks
