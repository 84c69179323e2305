#include "app/service/images/SVGCost.h"

#include "app/service/images/SVGDocument.h"
#include "platform/foundation/UTF8.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <list>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace Vexelworks {

namespace {

// ---------------------------------------------------------------------------------------------
// Coefficients, in nanoseconds and bytes, measured with librsvg 2.54 and cairo 1.16 on the
// project's build machine under load (bench/images/HostileSVGBench prints the figures they come
// from). Each is rounded towards the costly side.

// Building: per element, per byte of text, per byte of path data and of style sheet, per rule,
// and per rule checked against an element (the style sheet is matched against every element).
constexpr double kElementBuildNs = 4000;
constexpr double kElementBuildBytes = 2800;
constexpr double kTextByteBuildNs = 2;
constexpr double kTextByteBuildBytes = 3;
constexpr double kGeometryByteBuildNs = 35;
constexpr double kGeometryByteBuildBytes = 18;
constexpr double kStyleByteBuildNs = 100;
constexpr double kStyleByteBuildBytes = 60;
constexpr double kRuleBuildNs = 1100;
constexpr double kRuleBuildBytes = 700;
constexpr double kRuleMatchNs = 25;

// Drawing: per element drawn, per segment before flattening, per edge flattening adds, per
// pixel row an edge crosses, per pair of segments of one path that may cross, per pixel
// covered, per pixel of a layer, per pixel and filter pass, per dash, per character and per
// square of the characters laid out in one text element, per decoded image pixel.
constexpr double kInstanceNs = 2000;
constexpr double kSegmentNs = 200;
constexpr double kFlattenedEdgeNs = 30;
constexpr double kEdgeRowNs = 2;
constexpr double kCrossingNs = 0.3;
constexpr double kCoverPixelNs = 0.35;
// Pixels filled with a linear gradient, a radial one, or a pattern (sampled through any
// transform) cost more than flat colour.
constexpr double kLinearGradientPixelNs = 1.5;
constexpr double kRadialGradientPixelNs = 15;
constexpr double kPatternPixelNs = 90;
constexpr double kLayerPixelNs = 3;
constexpr double kMaskLayers = 4;
constexpr double kFilterPassPixelNs = 100;
// Each application of a blur, morphology, convolution, lighting or turbulence primitive also
// starts work across threads, whatever its size.
constexpr double kHeavyPrimitiveNs = 1'300'000;
constexpr double kDashNs = 600;
constexpr double kCharacterNs = 2000;
constexpr double kCharacterPairNs = 30;
constexpr double kImagePixelNs = 10;
// Text: each text element laid out, and each font description looked up (per family named).
constexpr double kTextElementNs = 100'000;
constexpr double kFontLookupNs = 2'500'000;
constexpr double kFontFamilyNs = 40'000;
constexpr double kFontLookupBytes = 100'000;
// Memory while drawing: per edge of the polygon one element builds, per dash of one element,
// per pixel of a surface, per decoded image pixel (the decoder's and cairo's copy).
constexpr double kEdgeBytes = 48;
constexpr double kDashBytes = 300;
constexpr double kPixelBytes = 4;
constexpr double kImagePixelBytes = 8;
// A vector page writes each segment and each element into the page's stream.
constexpr double kVectorSegmentBytes = 40;
constexpr double kVectorInstanceBytes = 200;

// cairo's tolerance in device pixels: a curve is flattened into about 1 + sqrt(length / 4t)
// edges, a round pen of radius r has about pi * sqrt(r / t) vertices, and a dash pattern whose
// period is below it is drawn solid.
constexpr double kTolerance = 0.1;
constexpr double kFlattening = 0.5;
// Embedded raster images: the largest decoded image the budget allows.
constexpr double kMaxImagePixels = 4096.0 * 4096.0;
// librsvg ends the process on larger convolution kernels.
constexpr double kMaxConvolveOrder = 16;
// The font size the document starts with, in user units.
constexpr double kDefaultFontSize = 16;
// Bounds that keep the arithmetic finite; anything near them is refused by the budget anyway.
constexpr double kHuge = 1.0e30;

double saturate(double value) { return std::isfinite(value) ? std::min(value, kHuge) : kHuge; }

vx::Error tooComplex(const std::string& why) {
  return vx::Error(kSVGDocumentErrorDomain, kSVGDocumentTooComplex, "The SVG " + why + ".");
}

vx::Error unreadable(const std::string& why) {
  return vx::Error(kSVGDocumentErrorDomain, kSVGDocumentUnreadable, "The SVG " + why + ".");
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// `text` equal to `lowerWord` ignoring ASCII case.
bool equalsNoCase(std::string_view text, std::string_view lowerWord) {
  return text.size() == lowerWord.size() && startsWithNoCase(text, lowerWord);
}

// ---------------------------------------------------------------------------------------------
// Text encodings

// The encoding named by an XML declaration at the start of ASCII-compatible text, lower-cased;
// empty when there is none.
std::string declaredEncoding(std::string_view text) {
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.remove_prefix(3);
  if (text.compare(0, 5, "<?xml") != 0) return {};
  const auto end = text.find("?>");
  if (end == std::string_view::npos) return {};
  const auto decl = text.substr(0, end);
  const auto at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  std::size_t i = at + 8;
  while (i < decl.size() && isSpace(decl[i])) ++i;
  if (i >= decl.size() || decl[i] != '=') return {};
  ++i;
  while (i < decl.size() && isSpace(decl[i])) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
  const auto close = decl.find(decl[i], i + 1);
  if (close == std::string_view::npos) return {};
  return lowered(decl.substr(i + 1, close - i - 1));
}

// Text in `encoding` converted to UTF-8 by iconv; none when iconv does not know the encoding or
// the text is not valid in it.
std::optional<std::string> convertToUTF8(std::string_view text, const std::string& encoding) {
  iconv_t cd = iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.resize(text.size() * 2 + 16);
  auto* in = const_cast<char*>(text.data());
  std::size_t inLeft = text.size();
  std::size_t written = 0;
  bool ok = true;
  while (inLeft > 0) {
    char* outPtr = out.data() + written;
    std::size_t outLeft = out.size() - written;
    const auto result = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    written = out.size() - outLeft;
    if (result != static_cast<std::size_t>(-1)) break;
    if (errno != E2BIG) {
      ok = false;
      break;
    }
    out.resize(out.size() * 2);
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace

vx::Result<std::string_view> svgTextAsUTF8(std::string_view bytes, std::string& storage) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  bool utf16 = false;
  bool bigEndian = false;
  std::size_t start = 0;
  // How the XML parser tells the encoding before any declaration: a byte-order mark, or "<?"
  // written in UTF-16 code units.
  if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    utf16 = true;
    start = 2;
  } else if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) {
    utf16 = bigEndian = true;
    start = 2;
  } else if (bytes.size() >= 4 && bytes.compare(0, 4, std::string_view("<\0?\0", 4)) == 0) {
    utf16 = true;
  } else if (bytes.size() >= 4 && bytes.compare(0, 4, std::string_view("\0<\0?", 4)) == 0) {
    utf16 = bigEndian = true;
  }
  if (utf16) {
    if ((bytes.size() - start) % 2 != 0) return unreadable("is UTF-16 text with an odd number of bytes");
    storage.clear();
    storage.reserve(bytes.size() - start);
    for (std::size_t i = start; i + 1 < bytes.size(); i += 2) {
      std::uint32_t unit = bigEndian ? (byte(i) << 8 | byte(i + 1)) : (byte(i + 1) << 8 | byte(i));
      if (unit == 0) return unreadable("has a NUL character");
      if (unit >= 0xDC00 && unit <= 0xDFFF) return unreadable("is malformed UTF-16");
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (i + 3 >= bytes.size()) return unreadable("is malformed UTF-16");
        const std::uint32_t low = bigEndian ? (byte(i + 2) << 8 | byte(i + 3)) : (byte(i + 3) << 8 | byte(i + 2));
        if (low < 0xDC00 || low > 0xDFFF) return unreadable("is malformed UTF-16");
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
      vx::utf8::append(storage, unit);
    }
    return std::string_view(storage);
  }
  // Other encodings whose markup is not ASCII (UCS-4, EBCDIC) would hide the markup from the
  // scan; they are refused, as NUL bytes are.
  if (bytes.find('\0') != std::string_view::npos) {
    return unreadable("is in a text encoding other than UTF-8, UTF-16 or one that writes markup in ASCII");
  }
  if (bytes.size() >= 4 && bytes.compare(0, 4, "\x4C\x6F\xA7\x94") == 0) {
    return unreadable("is in an EBCDIC encoding");
  }
  const auto encoding = declaredEncoding(bytes);
  // UTF-16 and UTF-32 named in ASCII-compatible text are taken as UTF-8, as the parser does.
  if (encoding.empty() || encoding == "utf-8" || encoding == "utf8" || encoding == "us-ascii" || encoding == "ascii" ||
      encoding.compare(0, 6, "utf-16") == 0 || encoding.compare(0, 5, "utf16") == 0 ||
      encoding.compare(0, 6, "utf-32") == 0 || encoding.compare(0, 3, "ucs") == 0) {
    return bytes;
  }
  auto converted = convertToUTF8(bytes, encoding);
  if (!converted) return unreadable("is in the encoding \"" + encoding + "\", which cannot be read");
  storage = std::move(*converted);
  return std::string_view(storage);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Elements and the attributes the estimate reads

// A fixed set of names looked up by an FNV-1a hash with linear probing: the scan looks up every
// tag and attribute name, and the general hash tables cost more than the scan around them.
template <class V, std::size_t Size>
class NameTable {
  static_assert((Size & (Size - 1)) == 0, "a power of two");

 public:
  void insert(std::string_view key, V value) {
    std::size_t at = hash(key) & (Size - 1);
    while (used_[at]) at = (at + 1) & (Size - 1);
    keys_[at] = key;
    values_[at] = value;
    used_[at] = true;
  }
  const V* find(std::string_view key) const {
    for (std::size_t at = hash(key) & (Size - 1); used_[at]; at = (at + 1) & (Size - 1)) {
      if (keys_[at] == key) return &values_[at];
    }
    return nullptr;
  }

 private:
  static std::uint32_t hash(std::string_view key) {
    std::uint32_t h = 2166136261u;
    for (const char c : key) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return h;
  }
  std::array<std::string_view, Size> keys_{};
  std::array<V, Size> values_{};
  std::array<bool, Size> used_{};
};

// The properties the estimate follows, whether written as attributes, in a style attribute or
// in a style sheet.
enum class Prop : std::uint8_t {
  fill,
  stroke,
  marker,
  markerStart,
  markerMid,
  markerEnd,
  mask,
  clipPath,
  filter,
  opacity,
  mixBlendMode,
  isolation,
  transform,
  strokeDasharray,
  strokeWidth,
  strokeLinecap,
  strokeLinejoin,
  fontSize,
  font,
  fontFamily,
  fontWeight,
  fontStyle,
  fontStretch,
  fontVariant,
};

std::optional<Prop> followedProperty(std::string_view lowerName) {
  static const auto* table = [] {
    auto* names = new NameTable<Prop, 64>;
    const std::pair<const char*, Prop> all[] = {
        {"fill", Prop::fill},
        {"stroke", Prop::stroke},
        {"marker", Prop::marker},
        {"marker-start", Prop::markerStart},
        {"marker-mid", Prop::markerMid},
        {"marker-end", Prop::markerEnd},
        {"mask", Prop::mask},
        {"clip-path", Prop::clipPath},
        {"filter", Prop::filter},
        {"opacity", Prop::opacity},
        {"mix-blend-mode", Prop::mixBlendMode},
        {"isolation", Prop::isolation},
        {"transform", Prop::transform},
        {"stroke-dasharray", Prop::strokeDasharray},
        {"stroke-width", Prop::strokeWidth},
        {"stroke-linecap", Prop::strokeLinecap},
        {"stroke-linejoin", Prop::strokeLinejoin},
        {"font-size", Prop::fontSize},
        {"font", Prop::font},
        {"font-family", Prop::fontFamily},
        {"font-weight", Prop::fontWeight},
        {"font-style", Prop::fontStyle},
        {"font-stretch", Prop::fontStretch},
        {"font-variant", Prop::fontVariant},
    };
    for (const auto& [name, prop] : all) names->insert(name, prop);
    return names;
  }();
  const auto* found = table->find(lowerName);
  if (found == nullptr) return std::nullopt;
  return *found;
}

bool isFontProperty(Prop prop) { return prop >= Prop::fontSize; }

enum class Kind : std::uint8_t {
  other,
  defs,
  svg,
  symbol,
  use,
  path,
  rect,
  circle,
  ellipse,
  line,
  polyline,
  polygon,
  text,
  tspan,
  textPath,
  tref,
  image,
  pattern,
  marker,
  mask,
  clipPath,
  filter,
  feImage,
  feConvolveMatrix,
  feMorphology,
  feTurbulence,
  feDropShadow,
  feLighting,
  fePrimitive,
  linearGradient,
  radialGradient,
  style,
};

Kind kindOf(std::string_view local) {
  static const auto* table = [] {
    auto* kinds = new NameTable<Kind, 128>;
    const std::pair<const char*, Kind> all[] = {
        {"defs", Kind::defs},
        {"svg", Kind::svg},
        {"symbol", Kind::symbol},
        {"use", Kind::use},
        {"path", Kind::path},
        {"rect", Kind::rect},
        {"circle", Kind::circle},
        {"ellipse", Kind::ellipse},
        {"line", Kind::line},
        {"polyline", Kind::polyline},
        {"polygon", Kind::polygon},
        {"text", Kind::text},
        {"tspan", Kind::tspan},
        {"textPath", Kind::textPath},
        {"tref", Kind::tref},
        {"image", Kind::image},
        {"pattern", Kind::pattern},
        {"marker", Kind::marker},
        {"mask", Kind::mask},
        {"clipPath", Kind::clipPath},
        {"filter", Kind::filter},
        {"feImage", Kind::feImage},
        {"feConvolveMatrix", Kind::feConvolveMatrix},
        {"feMorphology", Kind::feMorphology},
        {"feTurbulence", Kind::feTurbulence},
        {"feDropShadow", Kind::feDropShadow},
        {"feDiffuseLighting", Kind::feLighting},
        {"feSpecularLighting", Kind::feLighting},
        {"linearGradient", Kind::linearGradient},
        {"radialGradient", Kind::radialGradient},
        {"style", Kind::style},
    };
    for (const auto& [name, kind] : all) kinds->insert(name, kind);
    return kinds;
  }();
  if (const auto* found = table->find(local)) return *found;
  if (local.size() > 2 && local[0] == 'f' && local[1] == 'e' && local[2] >= 'A' && local[2] <= 'Z') {
    return Kind::fePrimitive;
  }
  return Kind::other;
}

bool isShape(Kind kind) {
  return kind == Kind::path || kind == Kind::rect || kind == Kind::circle || kind == Kind::ellipse ||
         kind == Kind::line || kind == Kind::polyline || kind == Kind::polygon;
}
bool isText(Kind kind) {
  return kind == Kind::text || kind == Kind::tspan || kind == Kind::textPath || kind == Kind::tref;
}
bool hasMarkers(Kind kind) {
  return kind == Kind::path || kind == Kind::line || kind == Kind::polyline || kind == Kind::polygon;
}
// Elements librsvg never draws where they stand, only through a reference (or not at all).
bool drawnOnlyByReference(Kind kind) {
  return kind == Kind::defs || kind == Kind::symbol || kind == Kind::pattern || kind == Kind::marker ||
         kind == Kind::mask || kind == Kind::clipPath || kind == Kind::filter || kind == Kind::linearGradient ||
         kind == Kind::radialGradient || kind == Kind::style;
}

bool isGradient(Kind kind) { return kind == Kind::linearGradient || kind == Kind::radialGradient; }
bool isPaintServer(Kind kind) { return kind == Kind::pattern || isGradient(kind); }
bool establishesViewport(Kind kind) {
  return kind == Kind::svg || kind == Kind::symbol || kind == Kind::pattern || kind == Kind::marker;
}

// Attributes read by local name, whatever their prefix: taking a foreign attribute for librsvg's
// own only overestimates.
enum class Attr : std::uint8_t {
  cls,
  style,
  transform,
  d,
  points,
  x,
  y,
  dx,
  dy,
  width,
  height,
  r,
  rx,
  ry,
  cx,
  cy,
  x1,
  y1,
  x2,
  y2,
  viewBox,
  patternUnits,
  patternContentUnits,
  patternTransform,
  maskContentUnits,
  clipPathUnits,
  markerUnits,
  markerWidth,
  markerHeight,
  order,
  numOctaves,
  type,
};

std::optional<Attr> attrOf(std::string_view local) {
  static const std::unordered_map<std::string_view, Attr> attrs = {
      {"class", Attr::cls},
      {"style", Attr::style},
      {"transform", Attr::transform},
      {"d", Attr::d},
      {"points", Attr::points},
      {"x", Attr::x},
      {"y", Attr::y},
      {"dx", Attr::dx},
      {"dy", Attr::dy},
      {"width", Attr::width},
      {"height", Attr::height},
      {"r", Attr::r},
      {"rx", Attr::rx},
      {"ry", Attr::ry},
      {"cx", Attr::cx},
      {"cy", Attr::cy},
      {"x1", Attr::x1},
      {"y1", Attr::y1},
      {"x2", Attr::x2},
      {"y2", Attr::y2},
      {"viewBox", Attr::viewBox},
      {"patternUnits", Attr::patternUnits},
      {"patternContentUnits", Attr::patternContentUnits},
      {"patternTransform", Attr::patternTransform},
      {"maskContentUnits", Attr::maskContentUnits},
      {"clipPathUnits", Attr::clipPathUnits},
      {"markerUnits", Attr::markerUnits},
      {"markerWidth", Attr::markerWidth},
      {"markerHeight", Attr::markerHeight},
      {"order", Attr::order},
      {"numOctaves", Attr::numOctaves},
      {"type", Attr::type},
  };
  const auto found = attrs.find(local);
  if (found == attrs.end()) return std::nullopt;
  return found->second;
}

// What the scan does with an attribute, by its local name: one lookup per attribute.
struct NameInfo {
  bool id = false;
  bool href = false;
  bool property = false;
  std::optional<Attr> attr;
};

const NameInfo& nameInfo(std::string_view local) {
  static const auto* table = [] {
    auto* names = new NameTable<NameInfo, 128>;
    std::vector<std::pair<std::string_view, NameInfo>> all;
    for (const auto* name : {"class",
                             "style",
                             "transform",
                             "d",
                             "points",
                             "x",
                             "y",
                             "dx",
                             "dy",
                             "width",
                             "height",
                             "r",
                             "rx",
                             "ry",
                             "cx",
                             "cy",
                             "x1",
                             "y1",
                             "x2",
                             "y2",
                             "viewBox",
                             "patternUnits",
                             "patternContentUnits",
                             "patternTransform",
                             "maskContentUnits",
                             "clipPathUnits",
                             "markerUnits",
                             "markerWidth",
                             "markerHeight",
                             "order",
                             "numOctaves",
                             "type",
                             "fill",
                             "stroke",
                             "marker",
                             "marker-start",
                             "marker-mid",
                             "marker-end",
                             "mask",
                             "clip-path",
                             "filter",
                             "opacity",
                             "mix-blend-mode",
                             "isolation",
                             "stroke-dasharray",
                             "stroke-linecap",
                             "stroke-linejoin",
                             "stroke-width",
                             "font-size",
                             "font",
                             "font-family",
                             "font-weight",
                             "font-style",
                             "font-stretch",
                             "font-variant"}) {
      NameInfo info;
      info.attr = attrOf(name);
      info.property = followedProperty(name).has_value();
      all.emplace_back(name, info);
    }
    NameInfo id;
    id.id = true;
    all.emplace_back("id", id);
    NameInfo href;
    href.href = true;
    all.emplace_back("href", href);
    for (const auto& [name, info] : all) names->insert(name, info);
    return names;
  }();
  static const NameInfo none;
  const auto* found = table->find(local);
  return found == nullptr ? none : *found;
}

// A property and its value, a view into the text or the scan's arena.
struct Declaration {
  Prop name = Prop::fill;
  std::string_view value;
};

// A few values kept in place, any more on the heap: most elements have a handful of attributes,
// and the scan makes one of these per element.
template <class T, std::size_t N>
class Few {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    Iterator() = default;
    Iterator(const Few* few, std::size_t at) : few_(few), at_(at) {}
    const T& operator*() const { return (*few_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++at_;
      return before;
    }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const Few* few_ = nullptr;
    std::size_t at_ = 0;
  };

  void push_back(const T& value) {
    if (size_ < N) {
      inline_[size_] = value;
    } else {
      more_.push_back(value);
    }
    ++size_;
  }
  template <class... Args>
  void emplace_back(Args&&... args) {
    push_back(T(std::forward<Args>(args)...));
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](std::size_t i) const { return i < N ? inline_[i] : more_[i - N]; }
  const T& front() const { return (*this)[0]; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size_); }

 private:
  std::array<T, N> inline_{};
  std::vector<T> more_;
  std::size_t size_ = 0;
};

struct Element {
  Kind kind = Kind::other;
  std::int32_t parent = -1;
  std::string_view name;  // in the text scanned
  Few<std::pair<Attr, std::string_view>, 6> attrs;
  Few<std::string_view, 1> ids;
  Few<std::string_view, 1> hrefs;
  Few<Declaration, 3> declarations;  // presentation attributes
  Few<std::string_view, 2> classes;
  double textBytes = 0;  // character data directly inside
};

const std::string_view* attr(const Element& element, Attr which) {
  for (const auto& [name, value] : element.attrs) {
    if (name == which) return &value;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The XML scan: well-formed XML as the parser reads it, or a refusal. Anything the parser would
// reject is refused here too, so the elements and attribute values below are the parser's.

class XMLScan {
 public:
  XMLScan(std::string_view text, std::vector<Element>& elements, std::list<std::string>& sheets,
          std::list<std::string>& arena)
      : t_(text), elements_(elements), sheets_(sheets), arena_(arena) {}

  vx::Result<void> run() {
    if (t_.compare(0, 3, "\xEF\xBB\xBF") == 0) i_ = 3;
    // Prolog: declaration, processing instructions, comments, a document type without an
    // internal subset.
    for (;;) {
      while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
      if (i_ >= t_.size()) return unreadable("has no root element");
      if (t_[i_] != '<') return unreadable("has text before its root element");
      if (t_.compare(i_, 2, "<?") == 0) {
        if (auto skipped = skipProcessingInstruction(); !skipped.ok()) return skipped;
      } else if (t_.compare(i_, 4, "<!--") == 0) {
        if (auto skipped = skipComment(); !skipped.ok()) return skipped;
      } else if (t_.compare(i_, 9, "<!DOCTYPE") == 0) {
        if (auto skipped = skipDocumentType(); !skipped.ok()) return skipped;
      } else if (t_.compare(i_, 2, "<!") == 0) {
        return unreadable("has a declaration that is not XML");
      } else {
        break;
      }
    }
    if (auto root = startTag(); !root.ok()) return root;
    while (!open_.empty()) {
      const auto lt = t_.find('<', i_);
      if (lt == std::string_view::npos) return unreadable("ends inside an element");
      if (auto text = characters(t_.substr(i_, lt - i_), false); !text.ok()) return text;
      i_ = lt;
      if (t_.compare(i_, 4, "<!--") == 0) {
        if (auto skipped = skipComment(); !skipped.ok()) return skipped;
      } else if (t_.compare(i_, 9, "<![CDATA[") == 0) {
        const auto end = t_.find("]]>", i_ + 9);
        if (end == std::string_view::npos) return unreadable("ends inside a CDATA section");
        if (auto text = characters(t_.substr(i_ + 9, end - i_ - 9), true); !text.ok()) return text;
        i_ = end + 3;
      } else if (t_.compare(i_, 2, "<?") == 0) {
        if (auto skipped = skipProcessingInstruction(); !skipped.ok()) return skipped;
      } else if (t_.compare(i_, 2, "</") == 0) {
        const auto end = t_.find('>', i_ + 2);
        if (end == std::string_view::npos) return unreadable("ends inside an end tag");
        const auto name = trim(t_.substr(i_ + 2, end - i_ - 2));
        if (name != elements_[static_cast<std::size_t>(open_.back())].name) {
          return unreadable("has an end tag that does not match its start tag");
        }
        open_.pop_back();
        i_ = end + 1;
      } else if (t_.compare(i_, 2, "<!") == 0) {
        return unreadable("has a declaration inside its content");
      } else if (auto element = startTag(); !element.ok()) {
        return element;
      }
    }
    // Epilog: comments, processing instructions and white space only.
    for (;;) {
      while (i_ < t_.size() && isSpace(t_[i_])) ++i_;
      if (i_ >= t_.size()) return vx::Result<void>::success();
      if (t_.compare(i_, 4, "<!--") == 0) {
        if (auto skipped = skipComment(); !skipped.ok()) return skipped;
      } else if (t_.compare(i_, 2, "<?") == 0) {
        if (auto skipped = skipProcessingInstruction(); !skipped.ok()) return skipped;
      } else {
        return unreadable("has content after its root element");
      }
    }
  }

 private:
  vx::Result<void> skipComment() {
    const auto end = t_.find("-->", i_ + 4);
    if (end == std::string_view::npos) return unreadable("ends inside a comment");
    i_ = end + 3;
    return vx::Result<void>::success();
  }

  vx::Result<void> skipProcessingInstruction() {
    const auto end = t_.find("?>", i_ + 2);
    if (end == std::string_view::npos) return unreadable("ends inside a processing instruction");
    std::size_t j = i_ + 2;
    while (j < end && !isSpace(t_[j])) ++j;
    // librsvg loads the style sheet such an instruction names, data: URLs included.
    if (t_.substr(i_ + 2, j - i_ - 2) == "xml-stylesheet") return tooComplex("asks for a style sheet of its own");
    i_ = end + 2;
    return vx::Result<void>::success();
  }

  // <!DOCTYPE name [SYSTEM "x" | PUBLIC "x" "y"] >: an internal subset can declare entities
  // whose text holds markup the scan would not see, so a document that has one is refused.
  vx::Result<void> skipDocumentType() {
    std::size_t j = i_ + 9;
    for (;;) {
      if (j >= t_.size()) return unreadable("ends inside its document type");
      const char c = t_[j];
      if (c == '>') {
        i_ = j + 1;
        return vx::Result<void>::success();
      }
      if (c == '[') return tooComplex("declares entities or markup of its own in its document type");
      if (c == '"' || c == '\'') {
        const auto close = t_.find(c, j + 1);
        if (close == std::string_view::npos) return unreadable("ends inside its document type");
        j = close + 1;
        continue;
      }
      ++j;
    }
  }

  // Character data of the open element: counted for text, kept for style sheets, and its
  // references checked.
  vx::Result<void> characters(std::string_view raw, bool cdata) {
    if (raw.empty()) return vx::Result<void>::success();
    auto& element = elements_[static_cast<std::size_t>(open_.back())];
    const bool keep = element.kind == Kind::style;
    std::string decoded;
    if (cdata) {
      if (keep) decoded.assign(raw);
    } else if (raw.find('&') != std::string_view::npos || keep) {
      if (!decode(raw, false, decoded)) return unreadable("has an entity or character reference it does not define");
    }
    if (isText(element.kind)) element.textBytes += static_cast<double>(raw.size());
    if (keep) sheets_.back() += decoded;
    return vx::Result<void>::success();
  }

  vx::Result<void> startTag() {
    std::size_t j = i_ + 1;
    const std::size_t nameStart = j;
    while (j < t_.size() && !isSpace(t_[j]) && t_[j] != '/' && t_[j] != '>') ++j;
    if (j == nameStart) return unreadable("has a tag without a name");
    if (elements_.size() >= SVGCost::kMaxElements) {
      return tooComplex("has more than " + std::to_string(SVGCost::kMaxElements) + " elements");
    }
    Element element;
    element.name = t_.substr(nameStart, j - nameStart);
    const auto colon = element.name.rfind(':');
    const std::string_view local = colon == std::string_view::npos ? element.name : element.name.substr(colon + 1);
    // XInclude pulls in documents (data: URLs included) the scan never sees.
    if (local == "include") return tooComplex("includes other documents");
    element.kind = kindOf(local);
    element.parent = open_.empty() ? -1 : open_.back();
    bool selfClosing = false;
    for (;;) {
      while (j < t_.size() && isSpace(t_[j])) ++j;
      if (j >= t_.size()) return unreadable("ends inside a tag");
      if (t_[j] == '>') {
        ++j;
        break;
      }
      if (t_[j] == '/') {
        if (j + 1 < t_.size() && t_[j + 1] == '>') {
          selfClosing = true;
          j += 2;
          break;
        }
        return unreadable("has a malformed tag");
      }
      const std::size_t attrStart = j;
      while (j < t_.size() && !isSpace(t_[j]) && t_[j] != '=' && t_[j] != '>' && t_[j] != '/') ++j;
      const auto attrName = t_.substr(attrStart, j - attrStart);
      while (j < t_.size() && isSpace(t_[j])) ++j;
      if (attrName.empty() || j >= t_.size() || t_[j] != '=') return unreadable("has a malformed attribute");
      ++j;
      while (j < t_.size() && isSpace(t_[j])) ++j;
      if (j >= t_.size() || (t_[j] != '"' && t_[j] != '\'')) return unreadable("has an attribute without quotes");
      const auto close = t_.find(t_[j], j + 1);
      if (close == std::string_view::npos) return unreadable("ends inside an attribute");
      const auto raw = t_.substr(j + 1, close - j - 1);
      j = close + 1;
      if (raw.find('<') != std::string_view::npos) return unreadable("has '<' in an attribute");
      if (auto read = attribute(element, attrName, raw); !read.ok()) return read;
    }
    i_ = j;
    const auto index = static_cast<std::int32_t>(elements_.size());
    if (element.kind == Kind::style) sheets_.emplace_back();
    elements_.push_back(std::move(element));
    if (!selfClosing) open_.push_back(index);
    return vx::Result<void>::success();
  }

  vx::Result<void> attribute(Element& element, std::string_view name, std::string_view raw) {
    const auto colon = name.rfind(':');
    const auto prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
    const auto local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (prefix == "xmlns" || name == "xmlns") return vx::Result<void>::success();
    const auto& info = nameInfo(local);
    const bool followed = info.id || info.href || info.attr || info.property;
    // The value as the parser gives it: the text itself unless it has references or white space
    // the parser rewrites, which are decoded into the arena.
    std::string_view value = raw;
    if (std::any_of(raw.begin(), raw.end(), [](char c) { return c == '&' || c == '\t' || c == '\n' || c == '\r'; })) {
      arena_.emplace_back();
      if (!decode(raw, true, arena_.back()))
        return unreadable("has an entity or character reference it does not define");
      value = arena_.back();
    }
    if (!followed) {
      // Any other attribute naming a data: URL may be one librsvg loads; the followed ones are
      // judged where they are used.
      if (value.find(':') != std::string_view::npos && startsWithNoCase(trim(value), "data:")) {
        element.hrefs.push_back(value);
      }
      return vx::Result<void>::success();
    }
    if (info.id) {
      element.ids.push_back(value);
    } else if (info.href) {
      element.hrefs.push_back(value);
    } else if (local == "class") {
      std::size_t k = 0;
      while (k < value.size()) {
        while (k < value.size() && isSpace(value[k])) ++k;
        const std::size_t start = k;
        while (k < value.size() && !isSpace(value[k])) ++k;
        if (k > start) element.classes.push_back(value.substr(start, k - start));
      }
      element.attrs.emplace_back(Attr::cls, value);
    } else if (local == "style") {
      element.attrs.emplace_back(Attr::style, value);
    } else {
      if (info.property) element.declarations.push_back({*followedProperty(local), value});
      if (info.attr) element.attrs.emplace_back(*info.attr, value);
    }
    return vx::Result<void>::success();
  }

  // XML references decoded: the five predefined entities and character references; any other
  // entity is undefined (there is no internal subset), which the parser rejects. In attributes,
  // literal white space becomes a space, after line ends are normalised.
  static bool decode(std::string_view raw, bool inAttribute, std::string& out) {
    out.clear();
    out.reserve(raw.size());
    for (std::size_t k = 0; k < raw.size(); ++k) {
      const char c = raw[k];
      if (c == '\r') {
        if (k + 1 < raw.size() && raw[k + 1] == '\n') ++k;
        out += inAttribute ? ' ' : '\n';
        continue;
      }
      if (inAttribute && (c == '\n' || c == '\t')) {
        out += ' ';
        continue;
      }
      if (c != '&') {
        out += c;
        continue;
      }
      const auto semicolon = raw.find(';', k + 1);
      if (semicolon == std::string_view::npos) return false;
      const auto ref = raw.substr(k + 1, semicolon - k - 1);
      k = semicolon;
      if (ref == "lt") {
        out += '<';
      } else if (ref == "gt") {
        out += '>';
      } else if (ref == "amp") {
        out += '&';
      } else if (ref == "apos") {
        out += '\'';
      } else if (ref == "quot") {
        out += '"';
      } else if (ref.size() >= 2 && ref[0] == '#') {
        const bool hex = ref[1] == 'x';
        const auto digits = ref.substr(hex ? 2 : 1);
        if (digits.empty() || digits.size() > 8) return false;
        std::uint32_t cp = 0;
        for (const char d : digits) {
          int v = -1;
          if (d >= '0' && d <= '9') v = d - '0';
          if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
          if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
          if (v < 0) return false;
          cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
        }
        const bool legal = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!legal) return false;
        vx::utf8::append(out, cp);
      } else {
        return false;
      }
    }
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::vector<Element>& elements_;
  std::list<std::string>& sheets_;
  std::list<std::string>& arena_;
  std::vector<std::int32_t> open_;
};

// ---------------------------------------------------------------------------------------------
// Numbers, lengths, transforms

bool readNumber(std::string_view s, std::size_t& p, double& value) {
  std::size_t k = p;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  const std::size_t digitsStart = k;
  while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
  bool any = k > digitsStart;
  if (k < s.size() && s[k] == '.') {
    ++k;
    const std::size_t fraction = k;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    any = any || k > fraction;
  }
  if (!any) return false;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    std::size_t e = k + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    const std::size_t expStart = e;
    while (e < s.size() && s[e] >= '0' && s[e] <= '9') ++e;
    if (e > expStart) k = e;
  }
  // The usual short number exactly enough for an estimate without the general conversion: up to
  // 15 digits and no exponent.
  if (k - p <= 16 && (k - p) > 0) {
    std::uint64_t digits = 0;
    int count = 0;
    int scale = 0;
    bool fraction = false;
    bool plain = true;
    for (std::size_t i = p; i < k; ++i) {
      const char c = s[i];
      if (c >= '0' && c <= '9') {
        digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
        ++count;
        if (fraction) ++scale;
      } else if (c == '.') {
        fraction = true;
      } else if (c != '+' && c != '-') {
        plain = false;
        break;
      }
    }
    if (plain && count <= 15) {
      static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
      value = static_cast<double>(digits) / kPowers[scale];
      if (s[p] == '-') value = -value;
      p = k;
      return true;
    }
  }
  const char* first = s.data() + p + (s[p] == '+' ? 1 : 0);
  const auto parsed = std::from_chars(first, s.data() + k, value);
  if (parsed.ec == std::errc::result_out_of_range) {
    value = s[p] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    // An exponent too small gives zero, not infinity.
    const auto e = s.find_first_of("eE", p);
    if (e != std::string_view::npos && e < k && s.compare(e + 1, 1, "-") == 0) value = 0;
  }
  p = k;
  return true;
}

void skipSeparators(std::string_view s, std::size_t& p) {
  while (p < s.size() && (isSpace(s[p]) || s[p] == ',')) ++p;
}

// Every number in the text, in order.
std::vector<double> numbersIn(std::string_view s) {
  std::vector<double> numbers;
  std::size_t p = 0;
  while (p < s.size()) {
    double v = 0;
    if (readNumber(s, p, v)) {
      numbers.push_back(v);
    } else {
      ++p;
    }
  }
  return numbers;
}

enum class Unit : std::uint8_t { none, absolute, em, ex, percent, unknown };

struct Length {
  double value = 0;  // in user units for absolute lengths, else the number
  Unit unit = Unit::none;
};

// A length with its unit; none when the text does not start with a number.
std::optional<Length> readLength(std::string_view s, std::size_t& p) {
  double v = 0;
  if (!readNumber(s, p, v)) return std::nullopt;
  Length length{v, Unit::none};
  std::size_t k = p;
  while (k < s.size() && ((s[k] >= 'a' && s[k] <= 'z') || (s[k] >= 'A' && s[k] <= 'Z'))) ++k;
  const auto unit = lowered(s.substr(p, k - p));
  if (k < s.size() && s[k] == '%' && unit.empty()) {
    length.unit = Unit::percent;
    ++k;
  } else if (unit.empty() || unit == "px") {
    length.unit = Unit::absolute;
  } else if (unit == "pt") {
    length.unit = Unit::absolute;  // 72 per inch, as the document is read
  } else if (unit == "pc") {
    length = {v * 12, Unit::absolute};
  } else if (unit == "in") {
    length = {v * 72, Unit::absolute};
  } else if (unit == "cm") {
    length = {v * 72 / 2.54, Unit::absolute};
  } else if (unit == "mm") {
    length = {v * 72 / 25.4, Unit::absolute};
  } else if (unit == "q") {
    length = {v * 72 / 101.6, Unit::absolute};
  } else if (unit == "em") {
    length.unit = Unit::em;
  } else if (unit == "ex") {
    length.unit = Unit::ex;
  } else {
    length.unit = Unit::unknown;
  }
  p = k;
  return length;
}

// A length in user units, as large as it can be for the font size and viewport it is read in
// (an unknown unit is taken at the largest of them).
double resolve(const Length& length, double fontSize, double viewport) {
  const double v = std::fabs(length.value);
  switch (length.unit) {
    case Unit::none:
    case Unit::absolute:
      return saturate(v);
    case Unit::em:
      return saturate(v * fontSize);
    case Unit::ex:
      return saturate(v * fontSize / 2);
    case Unit::percent:
      return saturate(v / 100 * viewport);
    case Unit::unknown:
      return saturate(v * std::max({72.0, fontSize, viewport / 100}));
  }
  return saturate(v);
}

// The largest length in a list ("1 2em 30%"), 0 when there is none.
double largestLength(std::string_view s, double fontSize, double viewport) {
  double largest = 0;
  std::size_t p = 0;
  while (p < s.size()) {
    if (const auto length = readLength(s, p)) {
      largest = std::max(largest, resolve(*length, fontSize, viewport));
    } else {
      ++p;
    }
  }
  return largest;
}

std::optional<double> lengthAttr(const Element& element, Attr which, double fontSize, double viewport) {
  const auto* text = attr(element, which);
  if (text == nullptr) return std::nullopt;
  std::size_t p = 0;
  skipSeparators(*text, p);
  const auto length = readLength(*text, p);
  if (!length) return std::nullopt;
  return resolve(*length, fontSize, viewport);
}

// A coordinate: the length with its sign.
double coordinateAttr(const Element& element, Attr which, double fontSize, double viewport) {
  const auto* text = attr(element, which);
  if (text == nullptr) return 0;
  std::size_t p = 0;
  skipSeparators(*text, p);
  const auto length = readLength(*text, p);
  if (!length) return 0;
  return std::copysign(resolve(*length, fontSize, viewport), length->value);
}

// The largest singular value of a 2x2 matrix: how far it can stretch a length.
double stretch(double a, double b, double c, double d) {
  const double sum = a * a + b * b + c * c + d * d;
  const double det = a * d - b * c;
  const double root = std::sqrt(std::max(0.0, sum * sum - 4 * det * det));
  return saturate(std::sqrt(std::max(0.0, (sum + root) / 2)));
}

// How far a transform list (attribute or property) can stretch lengths; a list it cannot read
// is taken as the product of its numbers' sizes.
double transformStretch(std::string_view s) {
  double factor = 1;
  std::size_t p = 0;
  bool readable = true;
  for (;;) {
    skipSeparators(s, p);
    if (p >= s.size()) break;
    const std::size_t nameStart = p;
    while (p < s.size() &&
           ((s[p] >= 'a' && s[p] <= 'z') || (s[p] >= 'A' && s[p] <= 'Z') || s[p] == '3' || s[p] == 'd')) {
      ++p;
    }
    const auto name = lowered(s.substr(nameStart, p - nameStart));
    while (p < s.size() && isSpace(s[p])) ++p;
    if (name.empty() || p >= s.size() || s[p] != '(') {
      readable = false;
      break;
    }
    const auto close = s.find(')', p);
    if (close == std::string_view::npos) {
      readable = false;
      break;
    }
    const auto args = numbersIn(s.substr(p + 1, close - p - 1));
    p = close + 1;
    const auto arg = [&](std::size_t i, double fallback) { return i < args.size() ? args[i] : fallback; };
    const double degrees = std::numbers::pi / 180;
    if (name == "matrix") {
      factor *= stretch(arg(0, 1), arg(1, 0), arg(2, 0), arg(3, 1));
    } else if (name == "scale" || name == "scalex" || name == "scaley") {
      double largest = 0;
      for (const double v : args) largest = std::max(largest, std::fabs(v));
      factor *= std::max(largest, name == "scale" ? 0.0 : 1.0);
    } else if (name == "skewx" || name == "skewy") {
      factor *= stretch(1, 0, std::tan(arg(0, 0) * degrees), 1);
    } else if (name == "skew") {
      factor *= stretch(1, std::tan(arg(1, 0) * degrees), std::tan(arg(0, 0) * degrees), 1);
    } else if (name == "rotate" || name == "translate" || name == "translatex" || name == "translatey") {
    } else {
      readable = false;
      break;
    }
    factor = saturate(factor);
  }
  if (readable) return factor;
  double product = 1;
  for (const double v : numbersIn(s)) product = saturate(product * std::max(1.0, std::fabs(v)));
  return product;
}

// ---------------------------------------------------------------------------------------------
// References: "#id" in href attributes, url(#id) in property values. A reference to another
// document can only be a data: URL (there is no base to resolve any other against), and librsvg
// loads those whole: they are refused, except embedded raster images.

// CSS escapes decoded ("\23 a" is "#a").
std::string cssUnescaped(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (s[k] != '\\' || k + 1 >= s.size()) {
      out += s[k];
      continue;
    }
    ++k;
    std::uint32_t cp = 0;
    std::size_t digits = 0;
    while (k < s.size() && digits < 6 && std::isxdigit(static_cast<unsigned char>(s[k]))) {
      const char d = lower(s[k]);
      cp = cp * 16 + static_cast<std::uint32_t>(d <= '9' ? d - '0' : d - 'a' + 10);
      ++k;
      ++digits;
    }
    if (digits > 0) {
      if (k < s.size() && isSpace(s[k])) ++k;
      --k;
      vx::utf8::append(out, cp == 0 || cp > 0x10FFFF ? 0xFFFD : cp);
    } else if (s[k] != '\n') {
      out += s[k];
    }
  }
  return out;
}

// A URL as the URL parser reads it: tabs and line breaks removed, surrounding spaces trimmed.
std::string urlText(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  std::size_t start = 0;
  while (start < out.size() && static_cast<unsigned char>(out[start]) <= 0x20) ++start;
  std::size_t end = out.size();
  while (end > start && static_cast<unsigned char>(out[end - 1]) <= 0x20) --end;
  return out.substr(start, end - start);
}

struct URLRef {
  std::string target;  // the id for a fragment; the URL otherwise
  bool fragment = false;
};

// Every url(...) in a property value.
std::vector<URLRef> urlRefs(std::string_view rawValue) {
  std::vector<URLRef> refs;
  const auto value = cssUnescaped(rawValue);
  const auto lowerValue = lowered(value);
  std::size_t p = 0;
  while ((p = lowerValue.find("url(", p)) != std::string::npos) {
    std::size_t k = p + 4;
    while (k < value.size() && isSpace(value[k])) ++k;
    std::string inside;
    if (k < value.size() && (value[k] == '"' || value[k] == '\'')) {
      const auto close = value.find(value[k], k + 1);
      inside = value.substr(k + 1, (close == std::string::npos ? value.size() : close) - k - 1);
      p = close == std::string::npos ? value.size() : close + 1;
    } else {
      const auto close = value.find(')', k);
      inside = value.substr(k, (close == std::string::npos ? value.size() : close) - k);
      p = close == std::string::npos ? value.size() : close + 1;
    }
    const auto url = urlText(inside);
    if (!url.empty() && url[0] == '#') {
      refs.push_back({url.substr(1), true});
    } else {
      refs.push_back({url, false});
    }
  }
  return refs;
}

bool isDataURL(std::string_view url) { return startsWithNoCase(urlText(url), "data:"); }

// The pixels of an embedded PNG or JPEG image as its header gives them; none for anything else
// (librsvg would open SVG and any other format its image loaders know, at any size).
std::optional<double> embeddedImagePixels(std::string_view url) {
  const auto text = urlText(url);
  const auto comma = text.find(',');
  if (comma == std::string::npos) return std::nullopt;
  const auto header = lowered(std::string_view(text).substr(0, comma));
  const auto payload = std::string_view(text).substr(comma + 1);
  // The first bytes are enough to find the size; a JPEG's frame header may follow other
  // segments, so up to 1 MiB is read.
  constexpr std::size_t kPrefix = 1u << 20;
  std::string bytes;
  if (header.size() >= 7 && header.compare(header.size() - 7, 7, ";base64") == 0) {
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const char c : payload) {
      int v = -1;
      if (c >= 'A' && c <= 'Z') v = c - 'A';
      if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
      if (c >= '0' && c <= '9') v = c - '0' + 52;
      if (c == '+' || c == '-') v = 62;
      if (c == '/' || c == '_') v = 63;
      if (v < 0) continue;
      accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes += static_cast<char>((accumulator >> bits) & 0xFF);
        if (bytes.size() >= kPrefix) break;
      }
    }
  } else {
    for (std::size_t k = 0; k < payload.size() && bytes.size() < kPrefix; ++k) {
      if (payload[k] == '%' && k + 2 < payload.size() && std::isxdigit(static_cast<unsigned char>(payload[k + 1])) &&
          std::isxdigit(static_cast<unsigned char>(payload[k + 2]))) {
        bytes += static_cast<char>(std::stoi(std::string(payload.substr(k + 1, 2)), nullptr, 16));
        k += 2;
      } else {
        bytes += payload[k];
      }
    }
  }
  const auto b = [&](std::size_t i) { return static_cast<double>(static_cast<unsigned char>(bytes[i])); };
  if (bytes.size() >= 24 && bytes.compare(0, 8, "\x89PNG\r\n\x1A\n") == 0 && bytes.compare(12, 4, "IHDR") == 0) {
    const double width = b(16) * 16777216 + b(17) * 65536 + b(18) * 256 + b(19);
    const double height = b(20) * 16777216 + b(21) * 65536 + b(22) * 256 + b(23);
    return width * height;
  }
  if (bytes.size() >= 4 && b(0) == 0xFF && b(1) == 0xD8) {
    std::size_t k = 2;
    while (k + 9 < bytes.size()) {
      if (b(k) != 0xFF) return std::nullopt;
      const auto marker = static_cast<int>(b(k + 1));
      if (marker == 0xFF) {
        ++k;
        continue;
      }
      const auto length = static_cast<std::size_t>(b(k + 2) * 256 + b(k + 3));
      const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (frame) return (b(k + 5) * 256 + b(k + 6)) * (b(k + 7) * 256 + b(k + 8));
      if (length < 2) return std::nullopt;
      k += 2 + length;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Style sheets: rules whose selectors are a tag, classes and an id are matched as librsvg
// matches them; any other selector is taken to match every element.

struct SimpleSelector {
  std::string tag;  // empty or "*": any
  std::vector<std::string> classes;
  std::string id;
};

struct Rule {
  std::vector<SimpleSelector> selectors;
  bool matchesEverything = false;
  std::vector<Declaration> declarations;
};

bool isIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::optional<SimpleSelector> simpleSelector(std::string_view s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  SimpleSelector selector;
  std::size_t p = 0;
  if (s[0] == '*') {
    selector.tag = "*";
    p = 1;
  } else {
    while (p < s.size() && isIdentChar(s[p])) ++p;
    selector.tag = std::string(s.substr(0, p));
  }
  while (p < s.size()) {
    const char kind = s[p];
    if (kind != '.' && kind != '#') return std::nullopt;
    const std::size_t start = ++p;
    while (p < s.size() && isIdentChar(s[p])) ++p;
    if (p == start) return std::nullopt;
    const auto name = std::string(s.substr(start, p - start));
    if (kind == '.') {
      selector.classes.push_back(name);
    } else if (selector.id.empty() || selector.id == name) {
      selector.id = name;
    } else {
      return std::nullopt;
    }
  }
  return selector;
}

// The end of a block or string starting at `p` (the index after its closing character).
std::size_t skipBalanced(std::string_view s, std::size_t p, char open, char close) {
  int depth = 0;
  for (; p < s.size(); ++p) {
    const char c = s[p];
    if (c == '"' || c == '\'') {
      const auto end = s.find(c, p + 1);
      if (end == std::string_view::npos) return s.size();
      p = end;
    } else if (c == '\\') {
      ++p;
    } else if (c == open) {
      ++depth;
    } else if (c == close) {
      if (--depth == 0) return p + 1;
    }
  }
  return s.size();
}

std::vector<Declaration> parseDeclarations(std::string_view block) {
  std::vector<Declaration> out;
  std::size_t p = 0;
  while (p < block.size()) {
    std::size_t end = p;
    int parens = 0;
    while (end < block.size() && (block[end] != ';' || parens > 0)) {
      const char c = block[end];
      if (c == '"' || c == '\'') {
        const auto close = block.find(c, end + 1);
        end = close == std::string_view::npos ? block.size() : close + 1;
        continue;
      }
      if (c == '\\') ++end;
      if (c == '(') ++parens;
      if (c == ')' && parens > 0) --parens;
      ++end;
    }
    const auto declaration = block.substr(p, std::min(end, block.size()) - p);
    p = end + 1;
    const auto colon = declaration.find(':');
    if (colon == std::string_view::npos) continue;
    const auto rawName = trim(declaration.substr(0, colon));
    std::optional<Prop> name;
    if (rawName.find('\\') == std::string_view::npos &&
        std::none_of(rawName.begin(), rawName.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      name = followedProperty(rawName);
    } else {
      name = followedProperty(lowered(trim(cssUnescaped(rawName))));
    }
    if (!name) continue;
    auto value = trim(declaration.substr(colon + 1));
    const auto bang = value.rfind('!');
    if (bang != std::string_view::npos && equalsNoCase(trim(value.substr(bang + 1)), "important")) {
      value = trim(value.substr(0, bang));
    }
    out.push_back({*name, value});
  }
  return out;
}

std::string withoutComments(std::string_view sheet) {
  std::string out;
  out.reserve(sheet.size());
  for (std::size_t p = 0; p < sheet.size(); ++p) {
    const char c = sheet[p];
    if (c == '"' || c == '\'') {
      const auto end = sheet.find(c, p + 1);
      const auto stop = end == std::string_view::npos ? sheet.size() : end + 1;
      out.append(sheet.substr(p, stop - p));
      p = stop - 1;
    } else if (c == '/' && p + 1 < sheet.size() && sheet[p + 1] == '*') {
      const auto end = sheet.find("*/", p + 2);
      if (end == std::string_view::npos) break;
      out += ' ';
      p = end + 1;
    } else {
      out += c;
    }
  }
  return out;
}

vx::Result<void> parseRules(std::string_view sheet, std::vector<Rule>& rules, double& ruleCount) {
  std::size_t p = 0;
  while (p < sheet.size()) {
    while (p < sheet.size() && isSpace(sheet[p])) ++p;
    if (p >= sheet.size()) break;
    if (sheet.compare(p, 4, "<!--") == 0) {
      p += 4;
      continue;
    }
    if (sheet.compare(p, 3, "-->") == 0) {
      p += 3;
      continue;
    }
    if (sheet[p] == '@') {
      std::size_t k = p + 1;
      while (k < sheet.size() && isIdentChar(sheet[k])) ++k;
      const auto name = lowered(cssUnescaped(sheet.substr(p + 1, k - p - 1)));
      if (name == "import") return tooComplex("imports a style sheet");
      // Up to the rule's end: a ';' or its block, whose rules are read as if they always apply.
      std::size_t j = k;
      while (j < sheet.size() && sheet[j] != ';' && sheet[j] != '{') {
        if (sheet[j] == '"' || sheet[j] == '\'') {
          const auto close = sheet.find(sheet[j], j + 1);
          j = close == std::string_view::npos ? sheet.size() : close;
        }
        ++j;
      }
      if (j >= sheet.size()) break;
      if (sheet[j] == ';') {
        p = j + 1;
        continue;
      }
      const auto end = skipBalanced(sheet, j, '{', '}');
      const auto inner = sheet.substr(j + 1, end > j + 1 ? end - j - 2 : 0);
      if (auto nested = parseRules(inner, rules, ruleCount); !nested.ok()) return nested;
      p = end;
      continue;
    }
    std::size_t open = p;
    while (open < sheet.size() && sheet[open] != '{') {
      if (sheet[open] == '"' || sheet[open] == '\'') {
        const auto close = sheet.find(sheet[open], open + 1);
        open = close == std::string_view::npos ? sheet.size() : close;
      }
      ++open;
    }
    if (open >= sheet.size()) break;
    const auto end = skipBalanced(sheet, open, '{', '}');
    const auto prelude = sheet.substr(p, open - p);
    const auto block = sheet.substr(open + 1, end > open + 1 ? end - open - 2 : 0);
    p = end;
    ruleCount += 1;
    Rule rule;
    rule.declarations = parseDeclarations(block);
    if (rule.declarations.empty()) continue;
    std::size_t start = 0;
    int depth = 0;
    for (std::size_t k = 0; k <= prelude.size(); ++k) {
      if (k < prelude.size()) {
        const char c = prelude[k];
        if (c == '(' || c == '[') ++depth;
        if ((c == ')' || c == ']') && depth > 0) --depth;
        if (c != ',' || depth > 0) continue;
      }
      if (auto selector = simpleSelector(prelude.substr(start, k - start))) {
        rule.selectors.push_back(std::move(*selector));
      } else {
        rule.matchesEverything = true;
      }
      start = k + 1;
    }
    rules.push_back(std::move(rule));
  }
  return vx::Result<void>::success();
}

bool matches(const SimpleSelector& selector, const Element& element) {
  if (!selector.tag.empty() && selector.tag != "*") {
    const auto colon = element.name.rfind(':');
    const auto local = colon == std::string_view::npos ? element.name : element.name.substr(colon + 1);
    if (local != selector.tag) return false;
  }
  if (!selector.id.empty() && std::find(element.ids.begin(), element.ids.end(), selector.id) == element.ids.end()) {
    return false;
  }
  for (const auto& cls : selector.classes) {
    if (std::find(element.classes.begin(), element.classes.end(), cls) == element.classes.end()) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Geometry: what one element's outline amounts to, in its own user units.

struct Geometry {
  double lines = 0;
  double curves = 0;
  double curveRoots = 0;  // sum over curves of sqrt(their length)
  double length = 0;      // the outline's length, at most
  double vertices = 0;
  double minX = std::numeric_limits<double>::infinity();
  double minY = std::numeric_limits<double>::infinity();
  double maxX = -std::numeric_limits<double>::infinity();
  double maxY = -std::numeric_limits<double>::infinity();

  void add(double x, double y) {
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }
  double width() const { return maxX >= minX ? saturate(maxX - minX) : 0; }
  double height() const { return maxY >= minY ? saturate(maxY - minY) : 0; }
  void curve(double polygonLength) {
    curves += 1;
    curveRoots += std::sqrt(saturate(polygonLength));
    length = saturate(length + polygonLength);
  }
  void line(double segmentLength) {
    lines += 1;
    length = saturate(length + segmentLength);
  }
};

double distance(double x0, double y0, double x1, double y1) { return saturate(std::hypot(x1 - x0, y1 - y0)); }

// Path data, up to its first error (where librsvg stops drawing it too).
Geometry pathGeometry(std::string_view d) {
  Geometry g;
  double cx = 0, cy = 0, sx = 0, sy = 0;
  double lastControlX = 0, lastControlY = 0;
  char command = 0;
  char previous = 0;
  std::size_t p = 0;
  const auto number = [&](double& v) {
    skipSeparators(d, p);
    return readNumber(d, p, v) && std::isfinite(v);
  };
  const auto flag = [&](double& v) {
    skipSeparators(d, p);
    if (p >= d.size() || (d[p] != '0' && d[p] != '1')) return false;
    v = d[p++] - '0';
    return true;
  };
  for (;;) {
    skipSeparators(d, p);
    if (p >= d.size()) break;
    const char c = d[p];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      command = c;
      ++p;
      if (command == 'Z' || command == 'z') {
        g.line(distance(cx, cy, sx, sy));
        g.vertices += 1;
        cx = sx;
        cy = sy;
        previous = command;
        continue;
      }
    } else if (command == 0 || command == 'Z' || command == 'z') {
      break;
    }
    const bool relative = command >= 'a' && command <= 'z';
    const double ox = relative ? cx : 0;
    const double oy = relative ? cy : 0;
    const char upper = static_cast<char>(relative ? command - 'a' + 'A' : command);
    double v[7] = {};
    bool ok = true;
    switch (upper) {
      case 'M':
        ok = number(v[0]) && number(v[1]);
        if (!ok) break;
        cx = sx = saturate(ox + v[0]);
        cy = sy = saturate(oy + v[1]);
        g.add(cx, cy);
        g.vertices += 1;
        command = relative ? 'l' : 'L';
        break;
      case 'L':
        ok = number(v[0]) && number(v[1]);
        if (!ok) break;
        g.line(distance(cx, cy, ox + v[0], oy + v[1]));
        cx = saturate(ox + v[0]);
        cy = saturate(oy + v[1]);
        break;
      case 'H':
        ok = number(v[0]);
        if (!ok) break;
        g.line(std::fabs(ox + v[0] - cx));
        cx = saturate(ox + v[0]);
        break;
      case 'V':
        ok = number(v[0]);
        if (!ok) break;
        g.line(std::fabs(oy + v[0] - cy));
        cy = saturate(oy + v[0]);
        break;
      case 'C':
      case 'S':
      case 'Q':
      case 'T': {
        double x1 = cx, y1 = cy, x2, y2, x, y;
        const char prev = static_cast<char>(previous >= 'a' ? previous - 'a' + 'A' : previous);
        if (upper == 'C') {
          ok = number(v[0]) && number(v[1]) && number(v[2]) && number(v[3]) && number(v[4]) && number(v[5]);
          x1 = ox + v[0], y1 = oy + v[1], x2 = ox + v[2], y2 = oy + v[3], x = ox + v[4], y = oy + v[5];
        } else if (upper == 'S') {
          ok = number(v[0]) && number(v[1]) && number(v[2]) && number(v[3]);
          if (prev == 'C' || prev == 'S') x1 = 2 * cx - lastControlX, y1 = 2 * cy - lastControlY;
          x2 = ox + v[0], y2 = oy + v[1], x = ox + v[2], y = oy + v[3];
        } else if (upper == 'Q') {
          ok = number(v[0]) && number(v[1]) && number(v[2]) && number(v[3]);
          x1 = x2 = ox + v[0], y1 = y2 = oy + v[1], x = ox + v[2], y = oy + v[3];
        } else {
          ok = number(v[0]) && number(v[1]);
          if (prev == 'Q' || prev == 'T') x1 = 2 * cx - lastControlX, y1 = 2 * cy - lastControlY;
          x2 = x1, y2 = y1, x = ox + v[0], y = oy + v[1];
        }
        if (!ok) break;
        g.curve(distance(cx, cy, x1, y1) + distance(x1, y1, x2, y2) + distance(x2, y2, x, y));
        g.add(x1, y1);
        g.add(x2, y2);
        g.add(x, y);
        lastControlX = saturate(x2);
        lastControlY = saturate(y2);
        cx = saturate(x);
        cy = saturate(y);
        break;
      }
      case 'A': {
        ok = number(v[0]) && number(v[1]) && number(v[2]) && flag(v[3]) && flag(v[4]) && number(v[5]) && number(v[6]);
        if (!ok) break;
        const double x = ox + v[5];
        const double y = oy + v[6];
        double rx = std::fabs(v[0]);
        double ry = std::fabs(v[1]);
        if (rx == 0 || ry == 0) {
          g.line(distance(cx, cy, x, y));
        } else {
          // Radii too small to reach the end point are scaled up, as the SVG rules say.
          const double angle = v[2] * std::numbers::pi / 180;
          const double hx = (cx - x) / 2;
          const double hy = (cy - y) / 2;
          const double x1p = std::cos(angle) * hx + std::sin(angle) * hy;
          const double y1p = -std::sin(angle) * hx + std::cos(angle) * hy;
          const double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
          if (lambda > 1) {
            rx *= std::sqrt(lambda);
            ry *= std::sqrt(lambda);
          }
          const double radius = saturate(std::max(rx, ry));
          // At most a whole ellipse, drawn as up to four curves.
          const double perimeter = saturate(2 * std::numbers::pi * radius);
          for (int quarter = 0; quarter < 4; ++quarter) g.curve(perimeter / 4 * 1.5);
          g.length = saturate(g.length - perimeter * 1.5 + perimeter);
          g.add(cx - 2 * radius, cy - 2 * radius);
          g.add(cx + 2 * radius, cy + 2 * radius);
        }
        g.add(x, y);
        cx = saturate(x);
        cy = saturate(y);
        break;
      }
      default:
        ok = false;
    }
    if (!ok) break;
    g.vertices += 1;
    previous = command;
  }
  return g;
}

Geometry pointsGeometry(std::string_view points, bool closed) {
  Geometry g;
  const auto numbers = numbersIn(points);
  for (std::size_t k = 0; k + 1 < numbers.size(); k += 2) {
    g.add(numbers[k], numbers[k + 1]);
    if (k > 0) g.line(distance(numbers[k - 2], numbers[k - 1], numbers[k], numbers[k + 1]));
    g.vertices += 1;
  }
  if (closed && numbers.size() >= 4)
    g.line(distance(numbers[0], numbers[1], numbers[numbers.size() - 2], numbers[numbers.size() - 1]));
  return g;
}

// An ellipse (or a rectangle's rounded corners) as four curves.
void addEllipse(Geometry& g, double rx, double ry) {
  const double radius = std::max(rx, ry);
  const double perimeter = saturate(2 * std::numbers::pi * radius);
  for (int quarter = 0; quarter < 4; ++quarter) g.curve(perimeter / 4);
}

// ---------------------------------------------------------------------------------------------
// The graph: one node per element; edges for children and for every reference, each with how
// many times the target is drawn per drawing of the source and how far it may be scaled.

enum class EdgeKind : std::uint8_t { child, use, paint, marker, mask, clip, filter, feImage, pattern, text };

struct Edge {
  std::int32_t to = 0;
  EdgeKind kind = EdgeKind::child;
  double times = 1;
  double scale = 1;
};

// What an element's properties come to, from its attributes, style attribute and style rules.
struct Properties {
  std::vector<std::string> inheritedRefs;  // fill, stroke, markers
  std::vector<std::string> markerRefs;
  std::vector<std::string> ownRefs;  // mask, clip-path, filter
  std::vector<std::string> maskRefs;
  std::vector<std::string> clipRefs;
  std::vector<std::string> filterRefs;
  std::vector<std::string> paintRefs;
  bool layer = false;
  bool stroked = false;  // a stroke other than none is set
  double filterFunctionPasses = 0;
  std::vector<std::string_view> strokeWidths;
  std::vector<std::string_view> dashArrays;
  std::vector<std::pair<bool, std::string_view>> fontSizes;  // (from the font shorthand, value)
  double transform = 1;
};

void apply(Properties& props, const Declaration& declaration) {
  const auto value = declaration.value;
  const auto fragments = [&](std::vector<std::string>& out) {
    for (auto& ref : urlRefs(value)) {
      if (ref.fragment) out.push_back(std::move(ref.target));
    }
  };
  switch (declaration.name) {
    case Prop::fill:
    case Prop::stroke:
      if (value.find('(') != std::string_view::npos) fragments(props.paintRefs);
      if (declaration.name == Prop::stroke && !equalsNoCase(trim(value), "none")) props.stroked = true;
      break;
    case Prop::marker:
    case Prop::markerStart:
    case Prop::markerMid:
    case Prop::markerEnd:
      fragments(props.markerRefs);
      break;
    case Prop::mask:
      fragments(props.maskRefs);
      if (!equalsNoCase(trim(value), "none")) props.layer = true;
      break;
    case Prop::clipPath:
      fragments(props.clipRefs);
      break;
    case Prop::filter: {
      if (equalsNoCase(trim(value), "none")) break;
      props.layer = true;
      fragments(props.filterRefs);
      // Filter functions (blur(), drop-shadow(), ...): a drop shadow is five primitives.
      const auto functions = static_cast<std::size_t>(std::count(value.begin(), value.end(), '('));
      const std::size_t urls = urlRefs(value).size();
      props.filterFunctionPasses += 5.0 * static_cast<double>(functions > urls ? functions - urls : 0);
      break;
    }
    case Prop::opacity: {
      const auto text = trim(value);
      std::size_t p = 0;
      double v = 0;
      const bool number = readNumber(text, p, v);
      if (!(number && p == text.size() && v >= 1) && !(number && text.substr(p) == "%" && v >= 100)) props.layer = true;
      break;
    }
    case Prop::mixBlendMode:
      if (!equalsNoCase(trim(value), "normal")) props.layer = true;
      break;
    case Prop::isolation:
      if (equalsNoCase(trim(value), "isolate")) props.layer = true;
      break;
    case Prop::transform:
      props.transform = saturate(props.transform * transformStretch(value));
      break;
    case Prop::strokeWidth:
      props.strokeWidths.push_back(value);
      break;
    case Prop::strokeDasharray:
      props.dashArrays.push_back(value);
      break;
    case Prop::fontSize:
    case Prop::font:
      props.fontSizes.emplace_back(declaration.name == Prop::font, value);
      break;
    default:
      break;
  }
}

// Per-element state of the passes.
struct Node {
  Properties props;
  std::vector<Edge> edges;
  // Inherited along children and <use>: font size, viewport, stroke width, dash period, and the
  // patterns and markers fill, stroke and the marker properties name.
  double fontSize = 0;
  double viewport = 0;
  double strokeWidth = 0;
  double dashPeriod = std::numeric_limits<double>::infinity();
  bool stroked = false;
  std::vector<std::int32_t> inheritedTargets;
  // How far the element's user space may be scaled relative to the root's.
  double scale = 0;
  Geometry geometry;
  double textCharacters = 0;  // in the text element and its descendants (for the root text)
  double ownPasses = 0;       // filter passes of the filters it applies
  double ownHeavy = 0;        // their heavy primitives
  double imagePixels = 0;
  double box = 0;                  // the larger side of its bounds, stroke included
  double pixelNs = kCoverPixelNs;  // per pixel its paint covers
};

// What a pattern drawn for an element amounts to, in the element's user units.
struct PatternUse {
  double tileWidth = 0;
  double tileHeight = 0;
  double contentScale = 1;
};

// A graph's edges in compressed rows: node v's successors are to[start[v] .. start[v + 1]).
struct Adjacency {
  std::vector<std::uint32_t> start;
  std::vector<std::int32_t> to;
  // True when every edge goes to a later node, as a child follows its parent in the text.
  bool forward = true;

  std::size_t size() const { return start.empty() ? 0 : start.size() - 1; }
  std::span<const std::int32_t> of(std::size_t v) const {
    return std::span<const std::int32_t>(to).subspan(start[v], start[v + 1] - start[v]);
  }
};

// Rows from `list(v, add)`, which calls add(w) for each successor w of v.
template <class List>
Adjacency adjacency(std::size_t n, List&& list) {
  Adjacency graph;
  graph.start.assign(n + 1, 0);
  for (std::size_t v = 0; v < n; ++v) list(v, [&](std::int32_t) { ++graph.start[v + 1]; });
  for (std::size_t v = 0; v < n; ++v) graph.start[v + 1] += graph.start[v];
  graph.to.resize(graph.start[n]);
  std::vector<std::uint32_t> next(graph.start.begin(), graph.start.end() - 1);
  for (std::size_t v = 0; v < n; ++v) {
    list(v, [&](std::int32_t w) {
      graph.to[next[v]++] = w;
      if (static_cast<std::size_t>(w) <= v) graph.forward = false;
    });
  }
  return graph;
}

// The same edges, each turned around.
Adjacency reversed(const Adjacency& graph) {
  const auto n = graph.size();
  Adjacency out;
  out.forward = false;
  out.start.assign(n + 1, 0);
  for (const auto w : graph.to) ++out.start[static_cast<std::size_t>(w) + 1];
  for (std::size_t v = 0; v < n; ++v) out.start[v + 1] += out.start[v];
  out.to.resize(graph.to.size());
  std::vector<std::uint32_t> next(out.start.begin(), out.start.end() - 1);
  for (std::size_t v = 0; v < n; ++v) {
    for (const auto w : graph.of(v)) out.to[next[static_cast<std::size_t>(w)]++] = static_cast<std::int32_t>(v);
  }
  return out;
}

// Strongly connected components, in reverse topological order (what a node reaches comes before
// it). A graph whose edges all go forward has only single nodes, in reverse order; any other is
// split by Tarjan's algorithm, without recursion.
struct Components {
  std::vector<std::int32_t> nodes;
  std::vector<std::uint32_t> starts;

  std::vector<std::span<const std::int32_t>> list() const {
    std::vector<std::span<const std::int32_t>> out;
    out.reserve(starts.size() - 1);
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
      out.push_back(std::span<const std::int32_t>(nodes).subspan(starts[k], starts[k + 1] - starts[k]));
    }
    return out;
  }
};

Components components(const Adjacency& next) {
  const auto n = next.size();
  Components out;
  out.nodes.reserve(n);
  out.starts.reserve(n + 1);
  out.starts.push_back(0);
  if (next.forward) {
    for (std::size_t v = n; v-- > 0;) {
      out.nodes.push_back(static_cast<std::int32_t>(v));
      out.starts.push_back(static_cast<std::uint32_t>(out.nodes.size()));
    }
    return out;
  }
  std::vector<std::int32_t> index(n, -1);
  std::vector<std::int32_t> low(n, 0);
  std::vector<char> onStack(n, 0);
  std::vector<std::int32_t> stack;
  std::int32_t counter = 0;
  struct Frame {
    std::int32_t node;
    std::size_t edge;
  };
  std::vector<Frame> frames;
  for (std::size_t root = 0; root < n; ++root) {
    if (index[root] >= 0) continue;
    frames.push_back({static_cast<std::int32_t>(root), 0});
    while (!frames.empty()) {
      auto& frame = frames.back();
      const auto v = static_cast<std::size_t>(frame.node);
      if (frame.edge == 0 && index[v] < 0) {
        index[v] = low[v] = counter++;
        stack.push_back(frame.node);
        onStack[v] = 1;
      }
      const auto successors = next.of(v);
      if (frame.edge < successors.size()) {
        const auto w = successors[frame.edge++];
        const auto wi = static_cast<std::size_t>(w);
        if (index[wi] < 0) {
          frames.push_back({w, 0});
        } else if (onStack[wi]) {
          low[v] = std::min(low[v], index[wi]);
        }
        continue;
      }
      if (low[v] == index[v]) {
        std::int32_t w = -1;
        do {
          w = stack.back();
          stack.pop_back();
          onStack[static_cast<std::size_t>(w)] = 0;
          out.nodes.push_back(w);
        } while (w != frame.node);
        out.starts.push_back(static_cast<std::uint32_t>(out.nodes.size()));
      }
      const auto finished = frame.node;
      frames.pop_back();
      if (!frames.empty()) {
        const auto parent = static_cast<std::size_t>(frames.back().node);
        low[parent] = std::min(low[parent], low[static_cast<std::size_t>(finished)]);
      }
    }
  }
  return out;
}

bool isLoop(std::span<const std::int32_t> component, const Adjacency& next) {
  if (component.size() > 1) return true;
  const auto v = component.front();
  const auto out = next.of(static_cast<std::size_t>(v));
  return std::find(out.begin(), out.end(), v) != out.end();
}

// What drawing an element once comes to, its references drawn as many times as they are.
struct Totals {
  double instances = 0;
  double coverNsPerPixel = 0;  // if each thing drawn covered the whole canvas
  double textInstances = 0;
  // The largest polygon of one drawing, before and after flattening (not summed).
  double peakSegments = -1;
  double peakFlattened = -1;
  double segments = 0;
  double flattenedPerSqrtScale = 0;
  double edgeRowsPerScale = 0;
  double coverNsPerSquaredScale = 0;
  double tilePerSquaredScale = 0;
  double crossings = 0;
  double dashes = 0;
  double characters = 0;
  double characterPairs = 0;
  double layers = 0;
  double maskLayers = 0;
  double filterPasses = 0;
  double heavyPrimitives = 0;
  double imagePixels = 0;

  void add(const Totals& other, double times) {
    instances = saturate(instances + times * other.instances);
    coverNsPerPixel = saturate(coverNsPerPixel + times * other.coverNsPerPixel);
    textInstances = saturate(textInstances + times * other.textInstances);
    segments = saturate(segments + times * other.segments);
    flattenedPerSqrtScale = saturate(flattenedPerSqrtScale + times * other.flattenedPerSqrtScale);
    edgeRowsPerScale = saturate(edgeRowsPerScale + times * other.edgeRowsPerScale);
    coverNsPerSquaredScale = saturate(coverNsPerSquaredScale + times * other.coverNsPerSquaredScale);
    tilePerSquaredScale = saturate(tilePerSquaredScale + times * other.tilePerSquaredScale);
    crossings = saturate(crossings + times * other.crossings);
    dashes = saturate(dashes + times * other.dashes);
    characters = saturate(characters + times * other.characters);
    characterPairs = saturate(characterPairs + times * other.characterPairs);
    layers = saturate(layers + times * other.layers);
    maskLayers = saturate(maskLayers + times * other.maskLayers);
    filterPasses = saturate(filterPasses + times * other.filterPasses);
    heavyPrimitives = saturate(heavyPrimitives + times * other.heavyPrimitives);
    imagePixels = saturate(imagePixels + times * other.imagePixels);
  }
};

// A loop of references is drawn until librsvg finds an element it is already drawing through a
// reference. Loops of a few elements (a group that uses itself) are unrolled that way; larger
// ones could unroll into more drawings than can be counted and are refused.
constexpr std::size_t kMaxLoopElements = 4;
constexpr int kMaxLoopSteps = 10'000;

class Estimator {
 public:
  Estimator(std::vector<Element>& elements, const std::vector<Rule>& rules) : elements_(elements), rules_(rules) {}

  vx::Result<SVGCost> run(SVGCost cost);

 private:
  vx::Result<void> resolveProperties();
  vx::Result<void> inheritedPass();
  vx::Result<void> shapePass();
  vx::Result<void> referenceEdges();
  vx::Result<void> scalePass();
  vx::Result<Totals> totals(SVGCost& cost);
  Totals own(std::int32_t e) const;
  double filterPasses(std::int32_t filter) const;
  double heavyPrimitives(std::int32_t filter) const;
  PatternUse patternUse(std::int32_t pattern, double box) const;
  double ownStretch(std::size_t e, double width, double height) const;
  // True while no element has an edge other than to its children.
  bool tree() const {
    return std::all_of(nodes_.begin(), nodes_.end(), [](const Node& node) { return node.edges.empty(); });
  }
  double timesInPlace(std::int32_t child) const {
    return drawnOnlyByReference(elements_[static_cast<std::size_t>(child)].kind) ? 0 : 1;
  }
  std::vector<std::int32_t> targets(const std::vector<std::string>& ids, Kind kind) const;
  std::vector<std::int32_t> anyTargets(std::string_view id) const;

  std::vector<Element>& elements_;
  const std::vector<Rule>& rules_;
  std::vector<Node> nodes_;
  std::unordered_map<std::string_view, std::vector<std::int32_t>> ids_;
  Adjacency children_;
  // Font declarations: the distinct values of each font property, whether any size is relative,
  // and the longest family list.
  std::array<std::vector<std::string_view>, static_cast<std::size_t>(Prop::fontVariant) + 1> fontValues_;
  bool relativeFontSize_ = false;
  double longestFamilyList_ = 1;
  void noteFont(const Declaration& declaration);
  // Whether any stroke may have round caps or joins (cairo's own are butt and miter, whose
  // outlines add no curves).
  bool roundPen_ = false;
  void notePen(const Declaration& declaration) {
    if ((declaration.name == Prop::strokeLinecap || declaration.name == Prop::strokeLinejoin) &&
        lowered(declaration.value).find("round") != std::string::npos) {
      roundPen_ = true;
    }
  }
};

void Estimator::noteFont(const Declaration& declaration) {
  if (!isFontProperty(declaration.name)) return;
  auto& values = fontValues_[static_cast<std::size_t>(declaration.name)];
  if (std::find(values.begin(), values.end(), declaration.value) == values.end()) values.push_back(declaration.value);
  const auto value = lowered(declaration.value);
  if (declaration.name == Prop::fontSize || declaration.name == Prop::font) {
    for (const auto* relative : {"em", "ex", "%", "larger", "smaller"}) {
      if (value.find(relative) != std::string::npos) relativeFontSize_ = true;
    }
  }
  if (declaration.name == Prop::fontFamily || declaration.name == Prop::font) {
    longestFamilyList_ =
        std::max(longestFamilyList_, 1.0 + static_cast<double>(std::count(value.begin(), value.end(), ',')));
  }
}

std::vector<std::int32_t> Estimator::anyTargets(std::string_view id) const {
  const auto found = ids_.find(id);
  return found == ids_.end() ? std::vector<std::int32_t>{} : found->second;
}

std::vector<std::int32_t> Estimator::targets(const std::vector<std::string>& ids, Kind kind) const {
  std::vector<std::int32_t> out;
  for (const auto& id : ids) {
    for (const auto target : anyTargets(id)) {
      if (elements_[static_cast<std::size_t>(target)].kind == kind) out.push_back(target);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

vx::Result<void> Estimator::resolveProperties() {
  const auto n = elements_.size();
  nodes_.resize(n);
  // Children in compressed rows: each element's children, in the order of the text.
  children_.start.assign(n + 1, 0);
  for (const auto& element : elements_) {
    if (element.parent >= 0) ++children_.start[static_cast<std::size_t>(element.parent) + 1];
  }
  for (std::size_t v = 0; v < n; ++v) children_.start[v + 1] += children_.start[v];
  children_.to.resize(children_.start[n]);
  std::vector<std::uint32_t> nextChild(children_.start.begin(), children_.start.end() - 1);
  for (std::size_t e = 0; e < n; ++e) {
    const auto& element = elements_[e];
    if (element.parent >= 0)
      children_.to[nextChild[static_cast<std::size_t>(element.parent)]++] = static_cast<std::int32_t>(e);
    for (const auto& id : element.ids) ids_[id].push_back(static_cast<std::int32_t>(e));
  }
  // Rules that match everything, applied once.
  Properties everywhere;
  bool hasEverywhere = false;
  for (const auto& rule : rules_) {
    if (!rule.matchesEverything) continue;
    for (const auto& declaration : rule.declarations) apply(everywhere, declaration);
    hasEverywhere = true;
  }
  for (const auto& rule : rules_) {
    for (const auto& declaration : rule.declarations) {
      noteFont(declaration);
      notePen(declaration);
    }
  }
  // Through selectors other than tags, classes and ids, a pattern, mask, marker, clip path or
  // filter could reach any element, and the loops that would make could not be told apart
  // from those librsvg draws.
  for (const auto* refs : {&everywhere.paintRefs, &everywhere.markerRefs, &everywhere.maskRefs, &everywhere.clipRefs,
                           &everywhere.filterRefs}) {
    for (const auto& id : *refs) {
      for (const auto target : anyTargets(id)) {
        const auto kind = elements_[static_cast<std::size_t>(target)].kind;
        if (kind == Kind::pattern || kind == Kind::marker || kind == Kind::mask || kind == Kind::clipPath ||
            kind == Kind::filter) {
          return tooComplex(
              "applies a pattern, marker, mask, clip path or filter through a style rule it cannot follow");
        }
      }
    }
  }
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::size_t>>> ruleIndex;
  for (std::size_t r = 0; r < rules_.size(); ++r) {
    for (std::size_t k = 0; k < rules_[r].selectors.size(); ++k) {
      const auto& selector = rules_[r].selectors[k];
      std::string key = !selector.id.empty()                          ? "#" + selector.id
                        : !selector.classes.empty()                   ? "." + selector.classes.front()
                        : selector.tag.empty() || selector.tag == "*" ? std::string("*")
                                                                      : "<" + selector.tag;
      ruleIndex[key].emplace_back(r, k);
    }
  }
  for (std::size_t e = 0; e < n; ++e) {
    auto& element = elements_[e];
    auto& props = nodes_[e].props;
    if (hasEverywhere) props = everywhere;
    for (const auto& declaration : element.declarations) {
      apply(props, declaration);
      noteFont(declaration);
      notePen(declaration);
    }
    if (const auto* style = attr(element, Attr::style)) {
      for (const auto& declaration : parseDeclarations(*style)) {
        apply(props, declaration);
        noteFont(declaration);
        notePen(declaration);
      }
    }
    // Rules by the most particular part of their selectors, so each element is checked only
    // against rules that could match it.
    std::vector<std::size_t> matched;
    if (!ruleIndex.empty()) {
      const auto check = [&](const std::string& key) {
        const auto found = ruleIndex.find(key);
        if (found == ruleIndex.end()) return;
        for (const auto& [rule, selector] : found->second) {
          if (matches(rules_[rule].selectors[selector], element)) matched.push_back(rule);
        }
      };
      for (const auto& id : element.ids) check("#" + std::string(id));
      for (const auto& cls : element.classes) check("." + std::string(cls));
      const auto colon = element.name.rfind(':');
      check("<" + std::string(colon == std::string_view::npos ? element.name : element.name.substr(colon + 1)));
      check("*");
      std::sort(matched.begin(), matched.end());
      matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
    }
    for (const auto rule : matched) {
      for (const auto& declaration : rules_[rule].declarations) apply(props, declaration);
    }
    if (const auto* transform = attr(element, Attr::transform)) {
      props.transform = saturate(props.transform * transformStretch(*transform));
    }
    if (element.kind == Kind::pattern) {
      if (const auto* transform = attr(element, Attr::patternTransform)) {
        props.transform = saturate(props.transform * transformStretch(*transform));
      }
    }
    // A reference to another document is a data: URL librsvg would load whole.
    for (const auto& href : element.hrefs) {
      if (!isDataURL(href)) continue;
      if (element.kind != Kind::image && element.kind != Kind::feImage) {
        return tooComplex("refers to a document embedded in a data: URL");
      }
      const auto pixels = embeddedImagePixels(href);
      if (!pixels) return tooComplex("embeds an image that is not a PNG or JPEG image of a size it can read");
      if (*pixels > kMaxImagePixels) return tooComplex("embeds an image larger than 4096 by 4096 pixels");
      nodes_[e].imagePixels += *pixels;
    }
    for (const auto& declaration : element.declarations) {
      for (const auto& ref : urlRefs(declaration.value)) {
        if (!ref.fragment && isDataURL(ref.target)) return tooComplex("refers to a document embedded in a data: URL");
      }
    }
  }
  for (const auto& rule : rules_) {
    for (const auto& declaration : rule.declarations) {
      for (const auto& ref : urlRefs(declaration.value)) {
        if (!ref.fragment && isDataURL(ref.target)) return tooComplex("refers to a document embedded in a data: URL");
      }
    }
  }
  for (std::size_t e = 0; e < n; ++e) {
    if (const auto* style = attr(elements_[e], Attr::style)) {
      for (const auto& ref : urlRefs(*style)) {
        if (!ref.fragment && isDataURL(ref.target)) return tooComplex("refers to a document embedded in a data: URL");
      }
    }
  }
  return vx::Result<void>::success();
}

// Font size, viewport, stroke width, dash period and the patterns and markers named by
// inherited properties, along children and <use> (whose copy inherits from the <use>).
vx::Result<void> Estimator::inheritedPass() {
  const auto n = elements_.size();
  for (std::size_t e = 0; e < n; ++e) {
    if (elements_[e].kind != Kind::use) continue;
    for (const auto& href : elements_[e].hrefs) {
      const auto text = urlText(href);
      if (text.empty() || text[0] != '#') continue;
      for (const auto target : anyTargets(text.substr(1))) nodes_[e].edges.push_back({target, EdgeKind::use, 1, 1});
    }
  }
  // Sources first: without <use> the elements in the order of the text, each reached from its
  // parent alone; otherwise the components of the graph.
  const bool tree = this->tree();
  Adjacency next;
  Adjacency previous;
  Components parts;
  std::vector<std::span<const std::int32_t>> order;
  std::vector<std::int32_t> indices;
  if (tree) {
    indices.resize(n);
    order.reserve(n);
    for (std::size_t e = 0; e < n; ++e) {
      indices[e] = static_cast<std::int32_t>(e);
      order.push_back(std::span<const std::int32_t>(indices).subspan(e, 1));
    }
  } else {
    next = adjacency(n, [&](std::size_t e, auto add) {
      for (const auto child : children_.of(e)) add(child);
      for (const auto& edge : nodes_[e].edges) add(edge.to);
    });
    parts = components(next);
    order = parts.list();
    std::reverse(order.begin(), order.end());
    previous = reversed(next);
  }
  const auto sourcesOf = [&](std::size_t e) {
    if (!tree) return previous.of(e);
    const auto& parent = elements_[e].parent;
    return std::span<const std::int32_t>(&parent, parent >= 0 ? 1 : 0);
  };
  // The root's viewport: its viewBox, else its width and height.
  for (const auto& component : order) {
    if (component.size() > kMaxLoopElements) return tooComplex("has references that lead back to themselves");
    // A loop is entered with the largest of what reaches it and repeats at most twice; its
    // members share what any of them has.
    const int rounds = !tree && isLoop(component, next) ? 3 : 1;
    for (int round = 0; round < rounds; ++round) {
      for (const auto e : component) {
        const auto ei = static_cast<std::size_t>(e);
        auto& node = nodes_[ei];
        const auto& element = elements_[ei];
        double fontSize = 0, viewport = 0, strokeWidth = 0;
        double dashPeriod = std::numeric_limits<double>::infinity();
        bool stroked = node.props.stroked || (round > 0 && node.stroked);
        std::vector<std::int32_t> inherited;
        bool any = false;
        for (const auto from : sourcesOf(ei)) {
          const auto& source = nodes_[static_cast<std::size_t>(from)];
          if (source.fontSize == 0) continue;  // not reached yet
          any = true;
          fontSize = std::max(fontSize, source.fontSize);
          viewport = std::max(viewport, source.viewport);
          strokeWidth = std::max(strokeWidth, source.strokeWidth);
          dashPeriod = std::min(dashPeriod, source.dashPeriod);
          stroked = stroked || source.stroked;
          inherited.insert(inherited.end(), source.inheritedTargets.begin(), source.inheritedTargets.end());
          // A <use> of an <svg> or <symbol> sets its viewport.
          if (elements_[static_cast<std::size_t>(from)].kind == Kind::use && establishesViewport(element.kind)) {
            const auto& use = elements_[static_cast<std::size_t>(from)];
            viewport = std::max({viewport, lengthAttr(use, Attr::width, source.fontSize, source.viewport).value_or(0),
                                 lengthAttr(use, Attr::height, source.fontSize, source.viewport).value_or(0)});
          }
        }
        if (!any) {
          fontSize = kDefaultFontSize;
          viewport = 0;
          strokeWidth = 1;
        }
        if (round > 0) {
          fontSize = std::max(fontSize, node.fontSize);
          viewport = std::max(viewport, node.viewport);
          strokeWidth = std::max(strokeWidth, node.strokeWidth);
          dashPeriod = std::min(dashPeriod, node.dashPeriod);
        }
        // Font size: absolute, or relative to the inherited one.
        for (const auto& [shorthand, text] : node.props.fontSizes) {
          const auto lowerText = lowered(text);
          for (const auto* keyword : {"xx-large", "x-large", "large", "medium", "small", "x-small", "xx-small"}) {
            if (lowerText.find(keyword) != std::string::npos) fontSize = std::max(fontSize, 48.0);
          }
          if (lowerText.find("larger") != std::string::npos) fontSize = saturate(fontSize * 1.5);
          double largest = 0;
          std::size_t p = 0;
          while (p < text.size()) {
            const std::size_t at = p;
            if (const auto length = readLength(text, p)) {
              // In the shorthand, a number without a unit is a weight or a line height.
              const bool unitless = p < text.size() + 1 && length->unit == Unit::absolute &&
                                    (p == at || !std::isalpha(static_cast<unsigned char>(text[p - 1])));
              if (shorthand && unitless) continue;
              if (length->unit == Unit::em || length->unit == Unit::ex || length->unit == Unit::percent) {
                largest = std::max(largest, resolve(*length, fontSize, fontSize));
              } else {
                largest = std::max(largest, resolve(*length, fontSize, viewport));
              }
            } else {
              ++p;
            }
          }
          fontSize = std::max(fontSize, largest);
        }
        // Viewport: an element that establishes one with a viewBox, or the root's size.
        if (establishesViewport(element.kind) || !any) {
          double own = 0;
          if (const auto* viewBox = attr(element, Attr::viewBox)) {
            const auto numbers = numbersIn(*viewBox);
            if (numbers.size() >= 4) own = std::max(std::fabs(numbers[2]), std::fabs(numbers[3]));
          }
          if (own == 0) {
            own = std::max(lengthAttr(element, Attr::width, fontSize, viewport).value_or(0),
                           lengthAttr(element, Attr::height, fontSize, viewport).value_or(0));
          }
          if (own == 0 && !any) own = 100;
          viewport = std::max(viewport, own);
        }
        if (viewport == 0) viewport = 100;
        for (const auto& text : node.props.strokeWidths) {
          strokeWidth = std::max(strokeWidth, largestLength(text, fontSize, viewport));
        }
        for (const auto& text : node.props.dashArrays) {
          if (lowered(trim(text)) == "none") continue;
          double sum = 0;
          std::size_t count = 0;
          std::size_t p = 0;
          while (p < text.size()) {
            if (const auto length = readLength(text, p)) {
              if (length->unit == Unit::em || length->unit == Unit::ex || length->unit == Unit::percent ||
                  length->unit == Unit::unknown) {
                return tooComplex("has a dash pattern in relative units");
              }
              sum += std::fabs(length->value);
              ++count;
            } else {
              ++p;
            }
          }
          if (count == 0 || sum == 0) continue;
          if (count % 2 == 1) sum *= 2;
          dashPeriod = std::min(dashPeriod, sum);
        }
        for (const auto target : targets(node.props.paintRefs, Kind::pattern)) inherited.push_back(target);
        for (const auto target : targets(node.props.paintRefs, Kind::linearGradient)) inherited.push_back(target);
        for (const auto target : targets(node.props.paintRefs, Kind::radialGradient)) inherited.push_back(target);
        for (const auto target : targets(node.props.markerRefs, Kind::marker)) inherited.push_back(target);
        if (round > 0) inherited.insert(inherited.end(), node.inheritedTargets.begin(), node.inheritedTargets.end());
        std::sort(inherited.begin(), inherited.end());
        inherited.erase(std::unique(inherited.begin(), inherited.end()), inherited.end());
        if (inherited.size() > 64) return tooComplex("applies too many patterns and markers to one element");
        node.fontSize = saturate(fontSize);
        node.viewport = saturate(viewport);
        node.strokeWidth = saturate(strokeWidth);
        node.dashPeriod = dashPeriod;
        node.stroked = stroked;
        node.inheritedTargets = std::move(inherited);
      }
    }
  }
  return vx::Result<void>::success();
}

// Each element's outline in its own user units.
vx::Result<void> Estimator::shapePass() {
  const auto n = elements_.size();
  for (std::size_t e = 0; e < n; ++e) {
    const auto& element = elements_[e];
    auto& node = nodes_[e];
    const double f = node.fontSize;
    const double vp = node.viewport;
    const auto len = [&](Attr which) { return lengthAttr(element, which, f, vp).value_or(0); };
    Geometry g;
    switch (element.kind) {
      case Kind::path:
        if (const auto* d = attr(element, Attr::d)) g = pathGeometry(*d);
        break;
      case Kind::polyline:
      case Kind::polygon:
        if (const auto* points = attr(element, Attr::points))
          g = pointsGeometry(*points, element.kind == Kind::polygon);
        break;
      case Kind::rect: {
        const double w = len(Attr::width), h = len(Attr::height);
        g.add(0, 0);
        g.add(w, h);
        for (int side = 0; side < 4; ++side) g.line(side % 2 == 0 ? w : h);
        if (attr(element, Attr::rx) != nullptr || attr(element, Attr::ry) != nullptr) {
          addEllipse(g, std::min(w, std::max(len(Attr::rx), len(Attr::ry))),
                     std::min(h, std::max(len(Attr::rx), len(Attr::ry))));
        }
        g.vertices = 4;
        break;
      }
      case Kind::circle:
      case Kind::ellipse: {
        const double rx = element.kind == Kind::circle ? len(Attr::r) : len(Attr::rx);
        const double ry = element.kind == Kind::circle ? len(Attr::r) : len(Attr::ry);
        g.add(0, 0);
        g.add(2 * rx, 2 * ry);
        addEllipse(g, rx, ry);
        g.vertices = 4;
        break;
      }
      case Kind::line: {
        const auto coordinate = [&](Attr which) { return coordinateAttr(element, which, f, vp); };
        const double dx = saturate(std::fabs(coordinate(Attr::x2) - coordinate(Attr::x1)));
        const double dy = saturate(std::fabs(coordinate(Attr::y2) - coordinate(Attr::y1)));
        g.add(0, 0);
        g.add(dx, dy);
        g.line(saturate(std::hypot(dx, dy)));
        g.vertices = 2;
        break;
      }
      case Kind::image:
      case Kind::feImage: {
        const double w = std::max(len(Attr::width), vp), h = std::max(len(Attr::height), vp);
        g.add(0, 0);
        g.add(w, h);
        g.vertices = 4;
        break;
      }
      default:
        break;
    }
    // Text: each character an outline of about ten lines and twenty curves the size of the font,
    // spread over its positions.
    if (isText(element.kind)) {
      double chars = element.textBytes;
      // tref draws the text of another element: at most all the text there is.
      if (element.kind == Kind::tref) {
        for (const auto& other : elements_) chars += other.textBytes;
      }
      double spread = 0;
      for (const auto which : {Attr::x, Attr::y, Attr::dx, Attr::dy}) {
        if (const auto* list = attr(element, which)) spread = saturate(spread + largestLength(*list, f, vp) * 2);
      }
      node.textCharacters = chars;
      g.lines += 10 * chars;
      g.curveRoots += 20 * chars * std::sqrt(f);
      g.curves += 20 * chars;
      g.length = saturate(g.length + chars * f * 10);
      g.vertices += 0;
      g.add(0, 0);
      g.add(saturate(spread + chars * f * 1.5), saturate(spread + f * 1.5));
    }
    node.geometry = g;
  }
  // The characters laid out together: those of a <text> element and its descendants.
  for (std::size_t e = n; e-- > 0;) {
    const auto& element = elements_[e];
    if (element.parent >= 0 && isText(element.kind)) {
      const auto parent = static_cast<std::size_t>(element.parent);
      if (isText(elements_[parent].kind)) nodes_[parent].textCharacters += nodes_[e].textCharacters;
    }
  }
  return vx::Result<void>::success();
}

double Estimator::heavyPrimitives(std::int32_t filter) const {
  double heavy = 0;
  for (const auto child : children_.of(static_cast<std::size_t>(filter))) {
    const auto& element = elements_[static_cast<std::size_t>(child)];
    const auto colon = element.name.rfind(':');
    const auto local = colon == std::string_view::npos ? element.name : element.name.substr(colon + 1);
    if (element.kind == Kind::feConvolveMatrix || element.kind == Kind::feMorphology ||
        element.kind == Kind::feTurbulence || element.kind == Kind::feDropShadow || element.kind == Kind::feLighting ||
        local == "feGaussianBlur") {
      heavy += 1;
    }
  }
  return heavy;
}

double Estimator::filterPasses(std::int32_t filter) const {
  double passes = 0;
  for (const auto child : children_.of(static_cast<std::size_t>(filter))) {
    const auto& element = elements_[static_cast<std::size_t>(child)];
    switch (element.kind) {
      case Kind::feConvolveMatrix: {
        double order = 9;
        if (const auto* text = attr(element, Attr::order)) {
          const auto numbers = numbersIn(*text);
          const double ox = numbers.empty() ? 3 : std::fabs(numbers[0]);
          const double oy = numbers.size() > 1 ? std::fabs(numbers[1]) : ox;
          if (ox > kMaxConvolveOrder || oy > kMaxConvolveOrder) {
            return std::numeric_limits<double>::infinity();
          }
          order = ox * oy;
        }
        passes += std::max(1.0, order / 12);
        break;
      }
      case Kind::feMorphology:
        passes += 30;
        break;
      case Kind::feTurbulence: {
        double octaves = 1;
        if (const auto* text = attr(element, Attr::numOctaves)) {
          const auto numbers = numbersIn(*text);
          if (!numbers.empty()) octaves = std::fabs(numbers[0]);
        }
        passes += std::max(1.0, octaves / 3);
        break;
      }
      case Kind::feDropShadow:
        passes += 5;
        break;
      case Kind::feLighting:
        passes += 3;
        break;
      case Kind::feImage:
      case Kind::fePrimitive:
        passes += 1;
        break;
      default:
        break;
    }
  }
  return saturate(passes);
}

// The reference edges, each with how often its target is drawn and how far it is scaled.
vx::Result<void> Estimator::referenceEdges() {
  const auto n = elements_.size();
  for (std::size_t e = 0; e < n; ++e) {
    const auto& element = elements_[e];
    auto& node = nodes_[e];
    const auto& g = node.geometry;
    const double box = saturate(std::max(g.width(), g.height()) + 2 * node.strokeWidth);
    node.box = box;
    const bool drawsPaint = isShape(element.kind) || isText(element.kind);
    // Patterns and gradients through fill and stroke, own or inherited: each drawing resolves
    // them again, stops and all.
    if (drawsPaint) {
      std::vector<std::int32_t> servers;
      for (const auto kind : {Kind::pattern, Kind::linearGradient, Kind::radialGradient}) {
        for (const auto target : targets(node.props.paintRefs, kind)) servers.push_back(target);
      }
      for (const auto target : node.inheritedTargets) {
        if (isPaintServer(elements_[static_cast<std::size_t>(target)].kind)) servers.push_back(target);
      }
      std::sort(servers.begin(), servers.end());
      servers.erase(std::unique(servers.begin(), servers.end()), servers.end());
      for (const auto target : servers) {
        const auto kind = elements_[static_cast<std::size_t>(target)].kind;
        // Fill and stroke: up to two per drawing.
        const double scale = kind == Kind::pattern ? patternUse(target, box).contentScale : 1.0;
        node.edges.push_back({target, EdgeKind::paint, 2, scale});
        const double pixelNs = kind == Kind::pattern          ? kPatternPixelNs
                               : kind == Kind::radialGradient ? kRadialGradientPixelNs
                                                              : kLinearGradientPixelNs;
        node.pixelNs = std::max(node.pixelNs, pixelNs);
      }
    }
    if (hasMarkers(element.kind)) {
      auto markers = targets(node.props.markerRefs, Kind::marker);
      for (const auto target : node.inheritedTargets) {
        if (elements_[static_cast<std::size_t>(target)].kind == Kind::marker) markers.push_back(target);
      }
      std::sort(markers.begin(), markers.end());
      markers.erase(std::unique(markers.begin(), markers.end()), markers.end());
      for (const auto target : markers) {
        const auto& marker = elements_[static_cast<std::size_t>(target)];
        double scale = 1;
        const auto* units = attr(marker, Attr::markerUnits);
        if (units == nullptr || trim(*units) != "userSpaceOnUse") scale = node.strokeWidth;
        node.edges.push_back({target, EdgeKind::marker, g.vertices + 2, scale});
      }
    }
    const bool objectUnitsNeedBox = !drawsPaint && element.kind != Kind::image;
    for (const auto target : targets(node.props.maskRefs, Kind::mask)) {
      const auto* units = attr(elements_[static_cast<std::size_t>(target)], Attr::maskContentUnits);
      const bool objectUnits = units != nullptr && trim(*units) == "objectBoundingBox";
      if (objectUnits && objectUnitsNeedBox) return tooComplex("scales a mask by the bounds of a group");
      node.edges.push_back({target, EdgeKind::mask, 1, objectUnits ? box : 1});
    }
    for (const auto target : targets(node.props.clipRefs, Kind::clipPath)) {
      const auto* units = attr(elements_[static_cast<std::size_t>(target)], Attr::clipPathUnits);
      const bool objectUnits = units != nullptr && trim(*units) == "objectBoundingBox";
      if (objectUnits && objectUnitsNeedBox) return tooComplex("scales a clip path by the bounds of a group");
      node.edges.push_back({target, EdgeKind::clip, 1, objectUnits ? box : 1});
    }
    for (const auto target : targets(node.props.filterRefs, Kind::filter)) {
      const double passes = filterPasses(target);
      if (std::isinf(passes)) return tooComplex("has a convolution kernel larger than 16 by 16");
      node.ownPasses = saturate(node.ownPasses + passes);
      node.ownHeavy = saturate(node.ownHeavy + heavyPrimitives(target));
      node.edges.push_back({target, EdgeKind::filter, 1, std::max(1.0, box)});
    }
    node.ownPasses = saturate(node.ownPasses + node.props.filterFunctionPasses);
    node.ownHeavy = saturate(node.ownHeavy + node.props.filterFunctionPasses / 5);
    // Elements other than <use> that draw what they reference: feImage, tref, textPath, and
    // patterns whose content may come from the pattern they name.
    if (element.kind == Kind::feImage || element.kind == Kind::tref || element.kind == Kind::textPath ||
        isPaintServer(element.kind)) {
      for (const auto& href : element.hrefs) {
        const auto text = urlText(href);
        if (text.empty() || text[0] != '#') continue;
        const auto kind = isPaintServer(element.kind)     ? EdgeKind::pattern
                          : element.kind == Kind::feImage ? EdgeKind::feImage
                                                          : EdgeKind::text;
        for (const auto target : anyTargets(text.substr(1))) {
          if (isPaintServer(element.kind) && !isPaintServer(elements_[static_cast<std::size_t>(target)].kind)) continue;
          node.edges.push_back({target, kind, 1, 1});
        }
      }
    }
  }
  return vx::Result<void>::success();
}

// A pattern as an element of `box` user units draws it: its tile in the element's user space and
// how far its content is scaled, taking any attribute from the patterns it names as librsvg does
// (each at its worst).
PatternUse Estimator::patternUse(std::int32_t pattern, double box) const {
  std::vector<std::int32_t> chain{pattern};
  for (std::size_t k = 0; k < chain.size() && chain.size() < 16; ++k) {
    for (const auto& href : elements_[static_cast<std::size_t>(chain[k])].hrefs) {
      const auto text = urlText(href);
      if (text.empty() || text[0] != '#') continue;
      for (const auto target : anyTargets(text.substr(1))) {
        if (elements_[static_cast<std::size_t>(target)].kind == Kind::pattern &&
            std::find(chain.begin(), chain.end(), target) == chain.end()) {
          chain.push_back(target);
        }
      }
    }
  }
  double width = 0, height = 0, transform = 1;
  double smallestViewBox = std::numeric_limits<double>::infinity();
  bool objectTile = false, objectContent = false;
  for (const auto q : chain) {
    const auto& element = elements_[static_cast<std::size_t>(q)];
    const auto& node = nodes_[static_cast<std::size_t>(q)];
    width = std::max(width, lengthAttr(element, Attr::width, node.fontSize, node.viewport).value_or(0));
    height = std::max(height, lengthAttr(element, Attr::height, node.fontSize, node.viewport).value_or(0));
    transform = std::max(transform, node.props.transform);
    const auto* tileUnits = attr(element, Attr::patternUnits);
    if (tileUnits == nullptr || trim(*tileUnits) != "userSpaceOnUse") objectTile = true;
    const auto* contentUnits = attr(element, Attr::patternContentUnits);
    if (contentUnits != nullptr && trim(*contentUnits) == "objectBoundingBox") objectContent = true;
    if (const auto* viewBox = attr(element, Attr::viewBox)) {
      const auto numbers = numbersIn(*viewBox);
      if (numbers.size() >= 4 && numbers[2] > 0 && numbers[3] > 0) {
        smallestViewBox = std::min({smallestViewBox, numbers[2], numbers[3]});
      }
    }
  }
  const double tileScale = objectTile ? std::max(1.0, box) : 1.0;
  PatternUse use;
  use.tileWidth = saturate(width * tileScale * transform);
  use.tileHeight = saturate(height * tileScale * transform);
  double content = objectContent ? std::max(1.0, box) : 1.0;
  if (std::isfinite(smallestViewBox)) {
    content = std::max(content, saturate(std::max(width, height) * tileScale / smallestViewBox));
  }
  use.contentScale = saturate(content * transform);
  return use;
}

// The stretch an element applies to what it contains: its transform, and for an element that
// establishes a viewport with a viewBox, the viewBox's scale (the viewport `width` by `height`
// when a <use> sets it, else the element's own). The root's viewBox is where the drawing's scale
// is measured from; a pattern's stretch comes with the reference that draws it.
double Estimator::ownStretch(std::size_t e, double width, double height) const {
  const auto& element = elements_[e];
  const auto& node = nodes_[e];
  if (element.kind == Kind::pattern) return 1;
  double factor = node.props.transform;
  if (e == 0 || !establishesViewport(element.kind)) return factor;
  const auto* viewBox = attr(element, Attr::viewBox);
  if (viewBox == nullptr) return factor;
  const auto numbers = numbersIn(*viewBox);
  if (numbers.size() < 4 || numbers[2] <= 0 || numbers[3] <= 0) return factor;
  const double f = node.fontSize;
  const double vp = node.viewport;
  if (element.kind == Kind::marker) {
    width = lengthAttr(element, Attr::markerWidth, f, vp).value_or(3);
    height = lengthAttr(element, Attr::markerHeight, f, vp).value_or(3);
  } else {
    width = std::max(width, lengthAttr(element, Attr::width, f, vp).value_or(0));
    height = std::max(height, lengthAttr(element, Attr::height, f, vp).value_or(0));
  }
  if (width == 0) width = vp;
  if (height == 0) height = vp;
  return saturate(factor * std::max(width / numbers[2], height / numbers[3]));
}

// How far each element's user space may be scaled relative to the root's: the largest product
// of the stretches along any chain of children and references that reaches it.
vx::Result<void> Estimator::scalePass() {
  const auto n = elements_.size();
  if (tree()) {
    for (std::size_t e = 0; e < n; ++e) {
      const auto parent = elements_[e].parent;
      const double reached = parent >= 0 ? nodes_[static_cast<std::size_t>(parent)].scale : 1.0;
      nodes_[e].scale = saturate(reached * ownStretch(e, 0, 0));
    }
    return vx::Result<void>::success();
  }
  struct Incoming {
    std::int32_t from;
    double scale;
    double width;
    double height;
  };
  const auto next = adjacency(n, [&](std::size_t e, auto add) {
    for (const auto child : children_.of(e)) add(child);
    for (const auto& edge : nodes_[e].edges) add(edge.to);
  });
  // What reaches each element, in compressed rows like the edges.
  std::vector<std::uint32_t> incomingStart(n + 1, 0);
  for (const auto w : next.to) ++incomingStart[static_cast<std::size_t>(w) + 1];
  for (std::size_t v = 0; v < n; ++v) incomingStart[v + 1] += incomingStart[v];
  std::vector<Incoming> incomingEdges(next.to.size());
  std::vector<std::uint32_t> fill(incomingStart.begin(), incomingStart.end() - 1);
  for (std::size_t e = 0; e < n; ++e) {
    const auto from = static_cast<std::int32_t>(e);
    for (const auto child : children_.of(e)) incomingEdges[fill[static_cast<std::size_t>(child)]++] = {from, 1, 0, 0};
    for (const auto& edge : nodes_[e].edges) {
      double width = 0, height = 0;
      if (edge.kind == EdgeKind::use && establishesViewport(elements_[static_cast<std::size_t>(edge.to)].kind)) {
        width = lengthAttr(elements_[e], Attr::width, nodes_[e].fontSize, nodes_[e].viewport).value_or(0);
        height = lengthAttr(elements_[e], Attr::height, nodes_[e].fontSize, nodes_[e].viewport).value_or(0);
      }
      incomingEdges[fill[static_cast<std::size_t>(edge.to)]++] = {from, edge.scale, width, height};
    }
  }
  const auto previousOf = [&](std::size_t v) {
    return std::span<const Incoming>(incomingEdges).subspan(incomingStart[v], incomingStart[v + 1] - incomingStart[v]);
  };
  const auto parts = components(next);
  auto order = parts.list();
  std::reverse(order.begin(), order.end());
  for (const auto& component : order) {
    if (component.size() > kMaxLoopElements) return tooComplex("has references that lead back to themselves");
    const bool loop = isLoop(component, next);
    const auto inLoop = [&](std::int32_t v) {
      return std::find(component.begin(), component.end(), v) != component.end();
    };
    double entry = 0;
    double loopStretch = 1;
    for (const auto e : component) {
      const auto ei = static_cast<std::size_t>(e);
      double reached = previousOf(ei).empty() ? ownStretch(ei, 0, 0) : 0;
      for (const auto& incoming : previousOf(ei)) {
        const double stretch = saturate(incoming.scale * ownStretch(ei, incoming.width, incoming.height));
        if (loop && inLoop(incoming.from)) {
          loopStretch = saturate(loopStretch * std::max(1.0, stretch));
          continue;
        }
        reached = std::max(reached, saturate(nodes_[static_cast<std::size_t>(incoming.from)].scale * stretch));
      }
      nodes_[ei].scale = reached;
      entry = std::max(entry, reached);
    }
    // Around a loop every stretch may apply twice before librsvg stops it.
    if (loop) {
      const double scale = saturate(entry * loopStretch * loopStretch);
      for (const auto e : component) nodes_[static_cast<std::size_t>(e)].scale = scale;
    }
  }
  return vx::Result<void>::success();
}

// One drawing of an element alone, its children and references not included.
Totals Estimator::own(std::int32_t e) const {
  const auto& element = elements_[static_cast<std::size_t>(e)];
  const auto& node = nodes_[static_cast<std::size_t>(e)];
  const auto& g = node.geometry;
  const double s = node.scale;
  const double w = node.strokeWidth;
  Totals t;
  t.instances = 1;
  t.coverNsPerPixel = kCoverPixelNs;
  const bool text = isText(element.kind);
  if (isShape(element.kind) || text) {
    // The fill, and a stroke whose outline runs along both sides of each segment with a join or
    // cap at each vertex and dash, round ones flattened like curves.
    const bool stroked = node.stroked;
    const double sides = stroked ? 3 : 1;
    const double outline = g.lines + g.curves;
    const double dashes = stroked && std::isfinite(node.dashPeriod) ? saturate(g.length / node.dashPeriod) : 0;
    const double joins = stroked ? g.vertices + 1 + 2 * dashes : 0;
    t.segments = saturate(sides * outline + joins + 4 * dashes);
    const double pen = stroked && roundPen_ ? std::numbers::pi * std::sqrt(saturate(w * s / 2 / kTolerance)) : 0;
    t.flattenedPerSqrtScale = saturate(sides * g.curveRoots * kFlattening * std::sqrt(s / kTolerance) + joins * pen);
    t.edgeRowsPerScale = saturate((sides * g.length + (stroked ? 4 * w * (outline + joins) : 0)) * s);
    t.dashes = dashes;
    const double margin = stroked ? 2 * w : 0;
    if (text) {
      // Each glyph is drawn on its own: crossings within one glyph, up to a canvas per glyph.
      const double chars = node.textCharacters;
      const double glyph = 2 * node.fontSize + margin;
      t.textInstances = 1;
      t.coverNsPerPixel = saturate(std::max(1.0, element.textBytes) * node.pixelNs);
      t.coverNsPerSquaredScale = saturate(std::max(1.0, element.textBytes) * glyph * glyph * s * s * 2 * node.pixelNs);
      t.crossings = saturate(element.textBytes * sides * 70 * 70);
      t.characters = element.kind == Kind::tref ? chars : element.textBytes;
      // One glyph's outline at a time.
      const double glyphs = std::max(1.0, element.textBytes);
      t.peakSegments = t.segments / glyphs + 4 * dashes;
      t.peakFlattened = t.flattenedPerSqrtScale / glyphs;
      if (element.kind == Kind::text) t.characterPairs = saturate(chars * chars);
    } else {
      const double bw = g.width() + margin;
      const double bh = g.height() + margin;
      // Rotation can make the bounds' area up to the square of their diagonal.
      t.coverNsPerPixel = node.pixelNs;
      t.coverNsPerSquaredScale = saturate((bw * bw + bh * bh) * s * s * 2 * node.pixelNs);
      const double pieces = g.lines + 3 * g.curves;
      t.crossings = saturate((stroked ? 2 : 1) * pieces * pieces);
    }
  }
  if (node.props.layer) t.layers += 1;
  if (!node.props.maskRefs.empty()) {
    t.layers += kMaskLayers;
    t.maskLayers += 1;
  }
  if (element.kind == Kind::image || element.kind == Kind::feImage) {
    t.layers += 1;
    t.imagePixels = node.imagePixels;
  }
  t.filterPasses = node.ownPasses;
  t.heavyPrimitives = node.ownHeavy;
  // Pattern tiles, in the element's user space scaled as the element is.
  for (const auto& edge : node.edges) {
    if (edge.kind != EdgeKind::paint || elements_[static_cast<std::size_t>(edge.to)].kind != Kind::pattern) continue;
    const auto use = patternUse(edge.to, node.box);
    t.tilePerSquaredScale = saturate(t.tilePerSquaredScale + edge.times * use.tileWidth * use.tileHeight * s * s);
  }
  return t;
}

vx::Result<Totals> Estimator::totals(SVGCost& cost) {
  const auto n = elements_.size();
  if (n == 0) return Totals{};
  // Each element alone, and the peaks: the largest polygon one element builds, the largest tile.
  std::vector<Totals> expanded(n);
  for (std::size_t e = 0; e < n; ++e) {
    expanded[e] = own(static_cast<std::int32_t>(e));
    const auto& t = expanded[e];
    const double segments = t.peakSegments >= 0 ? t.peakSegments : t.segments;
    const double flattened = t.peakFlattened >= 0 ? t.peakFlattened : t.flattenedPerSqrtScale;
    cost.peakEdges = std::max(cost.peakEdges, segments + t.dashes * kDashBytes / kEdgeBytes);
    cost.peakEdgesPerSqrtScale = std::max(cost.peakEdgesPerSqrtScale, flattened);
    cost.peakTilePerSquaredScale = std::max(cost.peakTilePerSquaredScale, t.tilePerSquaredScale);
  }
  // Without references the graph is the tree, each child after its parent in the text.
  if (tree()) {
    for (std::size_t e = n; e-- > 1;) {
      const auto parent = static_cast<std::size_t>(elements_[e].parent);
      expanded[parent].add(expanded[e], timesInPlace(static_cast<std::int32_t>(e)));
    }
    return expanded[0];
  }
  const auto next = adjacency(n, [&](std::size_t e, auto add) {
    for (const auto child : children_.of(e)) add(child);
    for (const auto& edge : nodes_[e].edges) add(edge.to);
  });
  // Components come in reverse topological order: what an element references is done first.
  const auto parts = components(next);
  for (const auto& component : parts.list()) {
    const bool loop = isLoop(component, next);
    if (!loop) {
      const auto e = static_cast<std::size_t>(component.front());
      Totals t = expanded[e];
      for (const auto child : children_.of(e)) t.add(expanded[static_cast<std::size_t>(child)], timesInPlace(child));
      for (const auto& edge : nodes_[e].edges) t.add(expanded[static_cast<std::size_t>(edge.to)], edge.times);
      expanded[e] = t;
      continue;
    }
    // Unrolled as librsvg draws it: a reference to an element it is drawing through a reference
    // draws nothing.
    int steps = 0;
    bool tooMany = false;
    struct Walk {
      const Estimator& self;
      std::span<const std::int32_t> component;
      const std::vector<Totals>& expanded;
      int& steps;
      bool& tooMany;
      Totals at(std::int32_t e, std::vector<std::int32_t>& referenced) {
        if (++steps > kMaxLoopSteps) {
          tooMany = true;
          return {};
        }
        const auto ei = static_cast<std::size_t>(e);
        Totals t = self.own(e);
        const auto inLoop = [&](std::int32_t v) {
          return std::find(component.begin(), component.end(), v) != component.end();
        };
        for (const auto child : self.children_.of(ei)) {
          if (self.timesInPlace(child) == 0) continue;
          if (inLoop(child)) {
            t.add(at(child, referenced), 1);
          } else {
            t.add(expanded[static_cast<std::size_t>(child)], 1);
          }
        }
        for (const auto& edge : self.nodes_[ei].edges) {
          if (!inLoop(edge.to)) {
            t.add(expanded[static_cast<std::size_t>(edge.to)], edge.times);
          } else if (std::find(referenced.begin(), referenced.end(), edge.to) == referenced.end()) {
            referenced.push_back(edge.to);
            t.add(at(edge.to, referenced), edge.times);
            referenced.pop_back();
          }
        }
        return t;
      }
    } walk{*this, component, expanded, steps, tooMany};
    std::vector<Totals> results;
    for (const auto e : component) {
      std::vector<std::int32_t> referenced;
      results.push_back(walk.at(e, referenced));
      // Entered through a reference, the element itself counts as referenced: never more.
    }
    if (tooMany) return tooComplex("has references that lead back to themselves too often to count");
    for (std::size_t k = 0; k < component.size(); ++k) expanded[static_cast<std::size_t>(component[k])] = results[k];
  }
  return expanded[0];
}

vx::Result<SVGCost> Estimator::run(SVGCost cost) {
  if (auto done = resolveProperties(); !done.ok()) return done.error();
  if (auto done = inheritedPass(); !done.ok()) return done.error();
  if (auto done = shapePass(); !done.ok()) return done.error();
  if (auto done = referenceEdges(); !done.ok()) return done.error();
  if (auto done = scalePass(); !done.ok()) return done.error();
  auto totals = this->totals(cost);
  if (!totals.ok()) return totals.error();
  const auto& t = *totals;
  cost.instances = t.instances;
  cost.coverNsPerPixel = t.coverNsPerPixel;
  cost.filterPasses = t.filterPasses;
  cost.segments = t.segments;
  cost.flattenedPerSqrtScale = t.flattenedPerSqrtScale;
  cost.edgeRowsPerScale = t.edgeRowsPerScale;
  cost.coverNsPerSquaredScale = t.coverNsPerSquaredScale;
  cost.tilePerSquaredScale = t.tilePerSquaredScale;
  cost.layers = t.layers;
  cost.maskLayers = t.maskLayers;
  cost.fixedNanoseconds =
      saturate(t.instances * kInstanceNs + t.segments * kSegmentNs + t.crossings * kCrossingNs + t.dashes * kDashNs +
               t.characters * kCharacterNs + t.characterPairs * kCharacterPairNs + t.imagePixels * kImagePixelNs +
               t.heavyPrimitives * kHeavyPrimitiveNs);
  cost.nanosecondsPerSqrtScale = saturate(t.flattenedPerSqrtScale * kFlattenedEdgeNs);
  cost.vectorFixedNanoseconds = saturate(t.instances * kInstanceNs + t.segments * kSegmentNs +
                                         t.characters * kCharacterNs + t.characterPairs * kCharacterPairNs +
                                         t.imagePixels * kImagePixelNs + t.heavyPrimitives * kHeavyPrimitiveNs);
  // Each text element is laid out; each distinct font description is looked up once, and there
  // are at most as many as combinations of the font values written (any number when sizes are
  // relative).
  double descriptions = 1;
  for (const auto& values : fontValues_)
    descriptions = saturate(descriptions * (1 + static_cast<double>(values.size())));
  if (relativeFontSize_) descriptions = t.textInstances;
  const double lookups = std::min(t.textInstances, descriptions);
  const double textNs =
      saturate(t.textInstances * kTextElementNs + lookups * (kFontLookupNs + kFontFamilyNs * longestFamilyList_));
  cost.fixedNanoseconds = saturate(cost.fixedNanoseconds + textNs);
  cost.vectorFixedNanoseconds = saturate(cost.vectorFixedNanoseconds + textNs);
  cost.fixedBytes = saturate(t.imagePixels * kImagePixelBytes + lookups * kFontLookupBytes);
  // The root user space, which the scale is measured in.
  if (!elements_.empty()) {
    if (const auto* viewBox = attr(elements_[0], Attr::viewBox)) {
      const auto numbers = numbersIn(*viewBox);
      if (numbers.size() >= 4 && numbers[2] > 0 && numbers[3] > 0) {
        cost.rootWidth = numbers[2];
        cost.rootHeight = numbers[3];
      }
    }
  }
  if (cost.instances > SVGCost::kMaxInstances) {
    return tooComplex("amounts to more than " + std::to_string(static_cast<long long>(SVGCost::kMaxInstances)) +
                      " element drawings once its references are followed");
  }
  return cost;
}

}  // namespace

vx::Result<SVGCost> SVGCost::estimate(std::string_view text) {
  std::vector<Element> elements;
  // Style sheets and decoded attribute values: the elements and rules hold views into them, so
  // they are kept where nothing moves them.
  std::list<std::string> sheets;
  std::list<std::string> arena;
  // About one element per tag start: the vector grows once or not at all.
  std::size_t tags = 0;
  for (const char* at = text.data();
       (at = static_cast<const char*>(std::memchr(at, '<', text.data() + text.size() - at))); ++at) {
    ++tags;
  }
  elements.reserve(std::min<std::size_t>(tags, SVGCost::kMaxElements + 1));
  XMLScan scan(text, elements, sheets, arena);
  if (auto scanned = scan.run(); !scanned.ok()) return scanned.error();
  SVGCost cost;
  cost.elements = elements.size();
  // Building: elements, text, path data, style sheets and their matching.
  double geometryBytes = 0;
  for (const auto& element : elements) {
    for (const auto& [which, value] : element.attrs) {
      if (which == Attr::d || which == Attr::points) geometryBytes += static_cast<double>(value.size());
    }
  }
  double styleBytes = 0;
  std::vector<Rule> rules;
  double ruleCount = 0;
  for (const auto& sheet : sheets) styleBytes += static_cast<double>(sheet.size());
  const double n = static_cast<double>(elements.size());
  const auto buildCost = [&] {
    cost.buildNanoseconds = saturate(n * kElementBuildNs + static_cast<double>(text.size()) * kTextByteBuildNs +
                                     geometryBytes * kGeometryByteBuildNs + styleBytes * kStyleByteBuildNs +
                                     ruleCount * kRuleBuildNs + ruleCount * n * kRuleMatchNs);
    cost.buildBytes = saturate(n * kElementBuildBytes + static_cast<double>(text.size()) * kTextByteBuildBytes +
                               geometryBytes * kGeometryByteBuildBytes + styleBytes * kStyleByteBuildBytes +
                               ruleCount * kRuleBuildBytes);
  };
  buildCost();
  // Before the style sheets are read: their size alone may be too much.
  if (cost.buildNanoseconds > kMaxNanoseconds || cost.buildBytes > kMaxBytes) {
    return tooComplex("is too large to build within the budget");
  }
  for (const auto& sheet : sheets) {
    arena.push_back(withoutComments(sheet));
    if (auto parsed = parseRules(arena.back(), rules, ruleCount); !parsed.ok()) return parsed.error();
  }
  buildCost();
  if (cost.buildNanoseconds > kMaxNanoseconds || cost.buildBytes > kMaxBytes) {
    return tooComplex("is too large to build within the budget");
  }
  Estimator estimator(elements, rules);
  auto estimated = estimator.run(cost);
  if (!estimated.ok()) return estimated.error();
  cost = *estimated;
  // Drawn at the smallest size, what remains: the document can be drawn at no size.
  if (cost.bitmapNanoseconds(0, 1, 1) > kMaxNanoseconds || cost.bitmapBytes(0, 1, 1) > kMaxBytes) {
    return tooComplex("is too costly to draw at any size");
  }
  return cost;
}

double SVGCost::bitmapNanoseconds(double scale, double width, double height) const {
  const double pixels = width * height;
  const double s = std::max(0.0, scale);
  const double edges = segments + flattenedPerSqrtScale * std::sqrt(s);
  // An edge crosses at most every row; a drawing covers at most every pixel.
  const double rows = std::min(edges * height, edgeRowsPerScale * s + edges);
  const double coverNs = std::min(coverNsPerPixel * pixels, coverNsPerSquaredScale * s * s);
  return saturate(buildNanoseconds + fixedNanoseconds + nanosecondsPerSqrtScale * std::sqrt(s) + rows * kEdgeRowNs +
                  coverNs + tilePerSquaredScale * s * s * kLayerPixelNs + layers * pixels * kLayerPixelNs +
                  filterPasses * pixels * kFilterPassPixelNs);
}

double SVGCost::bitmapBytes(double scale, double width, double height) const {
  const double pixels = width * height;
  const double s = std::max(0.0, scale);
  // The target, a layer and a filter's results beside it, the largest polygon and tile.
  const double surfaces = 1 + (layers > 0 ? 2 : 0) + std::min(filterPasses, 8.0);
  return saturate(buildBytes + fixedBytes + surfaces * pixels * kPixelBytes +
                  (peakEdges + peakEdgesPerSqrtScale * std::sqrt(s)) * kEdgeBytes +
                  peakTilePerSquaredScale * s * s * kPixelBytes);
}

double SVGCost::vectorPassesPerPixel() const {
  return saturate(filterPasses + maskLayers * kMaskLayers * kLayerPixelNs / kFilterPassPixelNs);
}

double SVGCost::vectorNanoseconds(double scale, double width, double height) const {
  // Strokes are flattened for their extents even on a vector page.
  const double pixels = width * height;
  const double s = std::max(0.0, scale);
  return saturate(buildNanoseconds + vectorFixedNanoseconds + nanosecondsPerSqrtScale * std::sqrt(s) +
                  vectorPassesPerPixel() * pixels * kFilterPassPixelNs);
}

double SVGCost::vectorBytes(double scale, double width, double height) const {
  const double pixels = width * height;
  const double s = std::max(0.0, scale);
  const double surfaces = (filterPasses > 0 || maskLayers > 0 ? 2 : 0) + std::min(filterPasses, 8.0);
  return saturate(buildBytes + fixedBytes + surfaces * pixels * kPixelBytes + segments * kVectorSegmentBytes +
                  instances * kVectorInstanceBytes + (peakEdges + peakEdgesPerSqrtScale * std::sqrt(s)) * kEdgeBytes);
}

}  // namespace Vexelworks
