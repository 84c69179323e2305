#include "app/service/Images/SVGDocument.h"

#include "platform/security/Gzip.h"

#include <cairo-pdf.h>
#include <cairo-ps.h>
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace Vexelworks {

namespace {

// Physical units become points at this resolution: an inch is 72 points.
constexpr double kPointsPerInch = 72.0;
// Beyond this a page or bitmap size is not an icon: refuse it rather than ask cairo for it.
constexpr double kMaxPageEdge = 1.0e6;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using ContextPtr = std::unique_ptr<cairo_t, ContextDeleter>;

cairo_status_t appendToBytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* bytes = static_cast<Bytes*>(closure);
  bytes->insert(bytes->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

struct ReadCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
};

cairo_status_t readFromBytes(void* closure, unsigned char* data, unsigned int length) {
  auto* cursor = static_cast<ReadCursor*>(closure);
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

bool usable(double edge) { return std::isfinite(edge) && edge > 0 && edge <= kMaxPageEdge; }

std::optional<SVGSize> intrinsicSize(RsvgHandle* handle) {
  double width = 0;
  double height = 0;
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
  rsvg_handle_get_intrinsic_dimensions(handle, &hasWidth, &w, &hasHeight, &h, &hasViewBox, &viewBox);
  if (!hasViewBox || !usable(viewBox.width) || !usable(viewBox.height)) return std::nullopt;
  // One absolute edge and a viewBox: the other edge follows the viewBox's proportions.
  SVGSize size{viewBox.width, viewBox.height};
  if (const auto width = hasWidth ? points(w) : std::nullopt) {
    size = {width.value(), width.value() * viewBox.height / viewBox.width};
  } else if (const auto height = hasHeight ? points(h) : std::nullopt) {
    size = {height.value() * viewBox.width / viewBox.height, height.value()};
  }
  if (!usable(size.width) || !usable(size.height)) return std::nullopt;
  return size;
}

vx::Error documentError(SVGDocumentErrorCode code, std::string description) {
  return vx::Error(kSVGDocumentErrorDomain, code, std::move(description));
}

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Filter primitives ("<feGaussianBlur", "<svg:feFlood"), times the places that apply a filter
// (attribute or style property), times one plus the <use> instances that can repeat them: an
// upper bound of how often a drawn pixel goes through a primitive. Read from the text, before
// librsvg draws anything; 0 when the document has no filter primitive.
double filterFactorOf(std::string_view text) {
  double primitives = 0;
  double applications = 0;
  double uses = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c == '<' || c == ':') && i + 3 < text.size()) {
      if (text[i + 1] == 'f' && text[i + 2] == 'e' && isUpper(text[i + 3])) primitives += 1;
      if (text.compare(i + 1, 3, "use") == 0 && i + 4 < text.size() && isSpace(text[i + 4])) uses += 1;
    }
    if (c == 'f' && text.compare(i, 6, "filter") == 0) {
      std::size_t j = i + 6;
      while (j < text.size() && isSpace(text[j])) ++j;
      if (j < text.size() && (text[j] == '=' || text[j] == ':')) applications += 1;
    }
  }
  if (primitives == 0) return 0;
  return std::min(primitives * std::max(1.0, applications) * (1 + uses), 1.0e15);
}

// What the pre-scan of the XML found: its elements, and the elements drawing would visit once
// every <use> is replaced by a copy of what it references (saturated just past the bound).
struct ElementCounts {
  std::uint64_t elements = 0;
  std::uint64_t expanded = 0;
};

bool isNameChar(char c) { return !isSpace(c) && c != '>' && c != '/' && c != '=' && c != '<'; }

// One start tag's name and the attributes the count needs.
struct StartTag {
  std::string_view name;
  std::string_view id;
  std::string_view href;  // "href" or any "prefix:href"
  bool selfClosing = false;
};

// Reads the start tag whose '<' is at `at`; returns the offset after its '>' (npos when the text
// ends first).
std::size_t readStartTag(std::string_view text, std::size_t at, StartTag* tag) {
  std::size_t i = at + 1;
  const std::size_t nameStart = i;
  while (i < text.size() && isNameChar(text[i])) ++i;
  tag->name = text.substr(nameStart, i - nameStart);
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i >= text.size()) break;
    if (text[i] == '>') return i + 1;
    if (text[i] == '/') {
      if (i + 1 < text.size() && text[i + 1] == '>') {
        tag->selfClosing = true;
        return i + 2;
      }
      ++i;
      continue;
    }
    const std::size_t attrStart = i;
    while (i < text.size() && isNameChar(text[i])) ++i;
    const std::string_view attr = text.substr(attrStart, i - attrStart);
    if (attr.empty()) {
      ++i;  // a stray character; the XML parser will judge it
      continue;
    }
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) continue;
    const char quote = text[i];
    const std::size_t close = text.find(quote, i + 1);
    if (close == std::string_view::npos) return std::string_view::npos;
    const std::string_view value = text.substr(i + 1, close - i - 1);
    i = close + 1;
    const auto colon = attr.rfind(':');
    const std::string_view local = colon == std::string_view::npos ? attr : attr.substr(colon + 1);
    if (attr == "id") tag->id = value;
    if (local == "href") tag->href = value;
  }
  return std::string_view::npos;
}

// Counts the elements of the XML text and their expansion through <use> references by id, each
// element's expansion computed once. A reference to an unknown id, or one that leads back to
// itself (librsvg refuses those), adds nothing. Tolerant of malformed text: librsvg judges that.
ElementCounts countElements(std::string_view text, std::uint64_t bound) {
  struct Element {
    std::int64_t parent = -1;
    std::int64_t firstChild = -1;
    std::int64_t nextSibling = -1;
    std::int64_t lastChild = -1;
    std::string_view href;
  };
  ElementCounts counts;
  std::vector<Element> elements;
  std::unordered_map<std::string_view, std::int64_t> ids;
  std::vector<std::int64_t> open;
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    if (text.compare(i, 4, "<!--") == 0) {
      const auto end = text.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
    } else if (text.compare(i, 9, "<![CDATA[") == 0) {
      const auto end = text.find("]]>", i + 9);
      if (end == std::string_view::npos) break;
      i = end + 3;
    } else if (text.compare(i, 2, "<?") == 0) {
      const auto end = text.find("?>", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 2;
    } else if (text.compare(i, 2, "<!") == 0) {
      // A document type: its internal subset, in brackets, may hold '>'.
      std::size_t j = i + 2;
      int brackets = 0;
      while (j < text.size() && (text[j] != '>' || brackets > 0)) {
        if (text[j] == '[') ++brackets;
        if (text[j] == ']' && brackets > 0) --brackets;
        ++j;
      }
      i = j + 1;
    } else if (text.compare(i, 2, "</") == 0) {
      if (!open.empty()) open.pop_back();
      const auto end = text.find('>', i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
    } else {
      StartTag tag;
      const auto end = readStartTag(text, i, &tag);
      if (end == std::string_view::npos) break;
      i = end;
      if (tag.name.empty()) continue;
      if (++counts.elements > bound) return {counts.elements, counts.elements};
      const auto index = static_cast<std::int64_t>(elements.size());
      Element element;
      element.parent = open.empty() ? -1 : open.back();
      const auto colon = tag.name.rfind(':');
      const auto local = colon == std::string_view::npos ? tag.name : tag.name.substr(colon + 1);
      if (local == "use" && tag.href.size() > 1 && tag.href[0] == '#') element.href = tag.href.substr(1);
      elements.push_back(element);
      if (element.parent >= 0) {
        auto& parent = elements[static_cast<std::size_t>(element.parent)];
        if (parent.lastChild < 0) {
          parent.firstChild = index;
        } else {
          elements[static_cast<std::size_t>(parent.lastChild)].nextSibling = index;
        }
        parent.lastChild = index;
      }
      if (!tag.id.empty()) ids.emplace(tag.id, index);
      if (!tag.selfClosing) open.push_back(index);
    }
  }
  // expanded(e) = 1 + the expansion of its children + that of the element it references; an
  // explicit stack rather than recursion, since nesting depth is the document's to choose.
  enum : std::uint8_t { kUnseen, kInProgress, kDone };
  std::vector<std::uint8_t> state(elements.size(), kUnseen);
  std::vector<std::uint64_t> expanded(elements.size(), 0);
  auto target = [&](const Element& element) -> std::int64_t {
    if (element.href.empty()) return -1;
    const auto found = ids.find(element.href);
    return found == ids.end() ? -1 : found->second;
  };
  const auto limit = bound + 1;
  std::vector<std::int64_t> stack;
  for (std::size_t root = 0; root < elements.size(); ++root) {
    if (elements[root].parent >= 0 || state[root] != kUnseen) continue;
    stack.push_back(static_cast<std::int64_t>(root));
    while (!stack.empty()) {
      const auto at = static_cast<std::size_t>(stack.back());
      const Element& element = elements[at];
      if (state[at] == kUnseen) {
        state[at] = kInProgress;
        for (auto child = element.firstChild; child >= 0;
             child = elements[static_cast<std::size_t>(child)].nextSibling) {
          if (state[static_cast<std::size_t>(child)] == kUnseen) stack.push_back(child);
        }
        const auto referenced = target(element);
        if (referenced >= 0 && state[static_cast<std::size_t>(referenced)] == kUnseen) stack.push_back(referenced);
        continue;
      }
      stack.pop_back();
      if (state[at] == kDone) continue;
      std::uint64_t total = 1;
      for (auto child = element.firstChild; child >= 0; child = elements[static_cast<std::size_t>(child)].nextSibling) {
        total = std::min(limit, total + expanded[static_cast<std::size_t>(child)]);
      }
      const auto referenced = target(element);
      if (referenced >= 0 && state[static_cast<std::size_t>(referenced)] == kDone) {
        total = std::min(limit, total + expanded[static_cast<std::size_t>(referenced)]);
      }
      expanded[at] = total;
      state[at] = kDone;
    }
    counts.expanded = std::min(limit, counts.expanded + expanded[root]);
  }
  return counts;
}

// The text in a form the scans above read: UTF-8 and other encodings that write markup in ASCII
// as they are; UTF-16 (by its byte-order mark, or "<" as its first code unit, as the XML parser
// tells it) narrowed to one byte per ASCII code unit, with every other unit written as a marker
// byte and four hex digits, so names stay distinct. None for text with NUL bytes in any other
// encoding (UCS-4), whose markup the scans would not see. The usual text is read in place;
// only a narrowed one is written to `narrow`.
std::optional<std::string_view> scannableText(std::string_view text, std::string& narrow) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  bool bigEndian = false;
  std::size_t start = 0;
  if (text.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    start = 2;
  } else if (text.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
    bigEndian = true;
    start = 2;
  } else if (text.size() >= 4 && text.compare(0, 4, std::string_view("<\0?\0", 4)) == 0) {
  } else if (text.size() >= 4 && text.compare(0, 4, std::string_view("\0<\0?", 4)) == 0) {
    bigEndian = true;
  } else {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return text;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  narrow.clear();
  narrow.reserve(text.size() / 2);
  for (std::size_t i = start; i + 1 < text.size(); i += 2) {
    const unsigned unit = bigEndian ? (byte(i) << 8 | byte(i + 1)) : (byte(i + 1) << 8 | byte(i));
    if (unit != 0 && unit < 0x80) {
      narrow += static_cast<char>(unit);
    } else {
      narrow += '\x80';
      for (int shift = 12; shift >= 0; shift -= 4) narrow += kHex[(unit >> shift) & 0xF];
    }
  }
  return std::string_view(narrow);
}

bool draw(RsvgHandle* handle, cairo_t* cr, double width, double height) {
  const RsvgRectangle viewport{0, 0, width, height};
  GError* error = nullptr;
  const bool ok = rsvg_handle_render_document(handle, cr, &viewport, &error);
  if (error != nullptr) g_error_free(error);
  return ok && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
}

}  // namespace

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
  if (bytes.empty()) return documentError(kSVGDocumentUnreadable, "The SVG is empty.");
  // librsvg opens gzip-compressed SVG itself; it is opened here instead, so the checks below
  // read the very text librsvg builds.
  Bytes inflated;
  if (bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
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
    bytes = inflated;
  }
  std::string narrowed;
  const auto text =
      scannableText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), narrowed);
  if (!text) {
    return documentError(kSVGDocumentUnreadable,
                         "The SVG is in a text encoding other than UTF-8, UTF-16 or one "
                         "that writes markup in ASCII.");
  }
  // librsvg builds every element and every <use> copy before it draws: a few kilobytes of
  // nested references can ask it for billions. Counted from the text first, and refused.
  const auto counts = countElements(*text, std::max(kMaxElements, kMaxExpandedElements));
  if (counts.elements > kMaxElements) {
    return documentError(kSVGDocumentTooComplex,
                         "The SVG has more than " + std::to_string(kMaxElements) + " elements.");
  }
  if (counts.expanded > kMaxExpandedElements) {
    return documentError(kSVGDocumentTooComplex, "The SVG's <use> references expand to more than " +
                                                     std::to_string(kMaxExpandedElements) + " elements.");
  }
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(bytes.data(), bytes.size(), &error);
  std::string reason = error != nullptr && error->message != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  if (handle == nullptr) {
    return documentError(kSVGDocumentUnreadable, "The SVG cannot be read" + (reason.empty() ? "." : ": " + reason));
  }
  rsvg_handle_set_dpi(handle, kPointsPerInch);
  const auto size = intrinsicSize(handle);
  if (!size) {
    g_object_unref(handle);
    return documentError(kSVGDocumentNoUsableSize, "The SVG has no usable size.");
  }
  return std::shared_ptr<const SVGDocument>(new SVGDocument(handle, *size, filterFactorOf(*text)));
}

SVGDocument::SVGDocument(RsvgHandle* handle, SVGSize size, double filterFactor)
    : handle_(handle), size_(size), filterFactor_(filterFactor) {}

SVGDocument::~SVGDocument() { g_object_unref(handle_); }

vx::Result<SVGSize> SVGDocument::vectorPage() const {
  const double longer = std::max(size_.width, size_.height);
  double scale = std::min(1.0, kMaxPageEdge / longer);
  const double work = filterFactor_ * size_.width * size_.height * scale * scale;
  if (work > kMaxFilterWork) {
    scale *= std::sqrt(kMaxFilterWork / work);
    if (longer * scale < kMinPageEdge) {
      return documentError(kSVGDocumentTooCostly, "The SVG's filters are too costly to draw (" +
                                                      std::to_string(static_cast<long long>(filterFactor_)) +
                                                      " filter passes over each point).");
    }
  }
  return SVGSize{size_.width * scale, size_.height * scale};
}

SVGSize SVGDocument::pageSize() const {
  const auto page = vectorPage();
  return page.ok() ? *page : size_;
}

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
    if (eps) cairo_ps_surface_set_eps(surface.get(), TRUE);
    ContextPtr cr(cairo_create(surface.get()));
    std::lock_guard lock(drawing_);
    if (!draw(handle_, cr.get(), page->width, page->height)) {
      return documentError(kSVGDocumentDrawingFailed, "The SVG cannot be drawn.");
    }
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

vx::Result<std::shared_ptr<CairoSurface>> SVGDocument::bitmapSurface(int width, int height) const {
  if (width < 1 || height < 1 || width > kMaxBitmapEdge || height > kMaxBitmapEdge) {
    return documentError(kSVGDocumentBadBitmapSize, "A bitmap of " + std::to_string(width) + "x" +
                                                        std::to_string(height) + " pixels cannot be drawn.");
  }
  if (filterFactor_ * width * height > kMaxFilterWork) {
    return documentError(kSVGDocumentTooCostly, "The SVG's filters are too costly to draw at " + std::to_string(width) +
                                                    "x" + std::to_string(height) + " pixels.");
  }
  std::shared_ptr<CairoSurface> surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height),
                                        SurfaceDeleter());
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return documentError(kSVGDocumentDrawingFailed, "cairo cannot make the bitmap.");
  }
  {
    ContextPtr cr(cairo_create(surface.get()));
    std::lock_guard lock(drawing_);
    if (!draw(handle_, cr.get(), width, height)) {
      return documentError(kSVGDocumentDrawingFailed, "The SVG cannot be drawn.");
    }
  }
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
  bitmap.pixels.assign(data, data + static_cast<std::size_t>(bitmap.stride) * height);
  return bitmap;
}

Bytes SVGDocument::pngData(int width, int height) const {
  // Encoded straight from the surface drawn into: the same pixels encodePNG(render()) would
  // see, without copying them out and wrapping them again.
  const auto surface = bitmapSurface(width, height);
  if (!surface.ok()) return {};
  Bytes out;
  if (cairo_surface_write_to_png_stream(surface->get(), appendToBytes, &out) != CAIRO_STATUS_SUCCESS) return {};
  return out;
}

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
    cairo_set_source_surface(cr.get(), surface.get(), 0, 0);
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr.get());
  }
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
