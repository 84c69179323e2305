// The estimate read from an SVG's text before librsvg sees it: hostile documents are refused
// with a clear error before anything is built or drawn, and ordinary icons of every kind still
// draw at every export size.
#include "app/service/ExportSettings.h"
#include "app/service/images/PDFConverter.h"
#include "app/service/images/SVGCost.h"
#include "app/service/images/SVGDocument.h"
#include "platform/foundation/Base64.h"
#include "platform/security/Gzip.h"

#include "app/service/images/ImageTestSupport.h"
#include "support/SVGBuilders.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

// Text is drawn through fontconfig, whose process-wide cache outlives the test: not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;

using vx::test::svg::kHead;
using vx::test::svg::kUnitSquare;
using vx::test::svg::nested;
using vx::test::svg::repeat;
using vx::test::svg::zigzag;

// A PNG of `width` by `height` transparent pixels, made by cairo.
std::string pngOfSize(int width, int height) {
  // The stride is 4 bytes per pixel, and every byte is zero, so every pixel is fully transparent.
  Bitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.stride = width * 4;
  bitmap.pixels.assign(static_cast<std::size_t>(bitmap.stride) * height, 0);
  const auto png = encodePNG(bitmap);
  return std::string(png.begin(), png.end());
}

// A PNG header declaring `width` by `height` pixels (the rest does not matter to the refusal).
std::string pngHeader(unsigned width, unsigned height) {
  // The PNG standard places the IHDR width at offsets 16 to 19 and the height at 20 to 23, each
  // big-endian. For example, 12000 becomes the bytes 00 00 2E E0. Only these eight bytes change,
  // and the chunk's checksum is left as encoded.
  std::string png = pngOfSize(1, 1);
  for (int k = 0; k < 4; ++k) {
    png[16 + k] = static_cast<char>(width >> (24 - 8 * k));
    png[20 + k] = static_cast<char>(height >> (24 - 8 * k));
  }
  return png;
}

struct Refusal {
  // The case's label, shown through `SCOPED_TRACE` when an expectation fails.
  const char* name;
  // The whole document text handed to the loader.
  std::string svg;
  const char* because;  // part of the error's description
};

TEST(SVGCostTest, HostileDocumentsAreRefusedBeforeLibrsvgReadsThem) {
  const Refusal refusals[] = {
      {"a bracket in an entity value ends the document type early for a naive scan",
       "<!DOCTYPE svg [<!ENTITY x \"[\">]>" + nested(30, kUnitSquare), "document type"},
      {"entities that expand to <use> markup",
       "<!DOCTYPE svg [<!ENTITY u \"<use xlink:href='#l0'/><use xlink:href='#l0'/>\">]>" + std::string(kHead) +
           "<defs>" + kUnitSquare + "</defs>&u;&u;</svg>",
       "document type"},
      {"references written as character references",
       nested(30, kUnitSquare, [](int n) { return "&#35;l" + std::to_string(n); }), "element drawings"},
      {"ids and references written as hexadecimal character references",
       nested(30, R"svg(<rect id="&#x6C;0" width="1" height="1"/>)svg",
              [](int n) { return "&#x23;&#x6C;" + std::to_string(n); }),
       "element drawings"},
      {"references through a literal tab, as the parser turns it into a space",
       nested(
           30, R"svg(<rect id="a l0" width="1" height="1"/>)svg", [](int n) { return "#a\tl" + std::to_string(n); },
           "a "),
       "element drawings"},
      {"one path of 100,000 crossing segments", std::string(kHead) + "<path d=\"" + zigzag(100'000) + "\"/></svg>",
       "too costly"},
      {"a path of 5,000 crossing segments used 1,000 times",
       std::string(kHead) + "<defs><path id=\"p\" d=\"" + zigzag(5'000) + "\"/></defs>" +
           repeat(R"svg(<use href="#p"/>)svg", 1000) + "</svg>",
       "too costly"},
      {"tiny dashes along a long line",
       std::string(kHead) + R"svg(<path d="M-1e7 32 H1e7" stroke="black" stroke-dasharray="0.05"/></svg>)svg",
       "too costly"},
      {"tiny dashes inherited from a group",
       std::string(kHead) + R"svg(<g stroke-dasharray="0.05"><path d="M-1e7 32 H1e7" stroke="black"/></g></svg>)svg",
       "too costly"},
      {"tiny dashes from a style sheet",
       std::string(kHead) + R"svg(<style>.d{stroke-dasharray:0.05}</style>)svg" +
           R"svg(<path class="d" d="M-1e7 32 H1e7" stroke="black"/></svg>)svg",
       "too costly"},
      {"10,000 arcs of huge radius",
       [] {
         // There are 10,000 arcs of radius 1e6 whose end x cycles through 0 to 63 (`i % 64`), with
         // y fixed at 3.
         std::string d = "M0 0";
         for (int i = 0; i < 10'000; ++i) d += " A 1e6 1e6 0 1 1 " + std::to_string(i % 64) + " 3";
         return std::string(kHead) + "<path d=\"" + d + "\" stroke=\"black\"/></svg>";
       }(),
       "too costly"},
      {"a 30 by 30 convolution kernel, which ends librsvg's process",
       std::string(kHead) + R"svg(<filter id="f"><feConvolveMatrix order="30" kernelMatrix=")svg" + repeat("1 ", 900) +
           R"svg("/></filter><rect width="64" height="64" filter="url(#f)"/></svg>)svg",
       "convolution"},
      {"10,000 characters of text in one element",
       std::string(kHead) + R"svg(<text y="10" font-size="2">)svg" + repeat("abcdefghij", 1000) + "</text></svg>",
       "too costly"},
      {"a gradient of 30,000 stops used 1,000 times",
       [] {
         // The 30,000 identical stops in one gradient are then drawn through 1,000 `<use>`
         // references to one rectangle.
         std::string stops;
         for (int i = 0; i < 30'000; ++i) stops += R"svg(<stop offset="0.5" stop-color="red"/>)svg";
         return std::string(kHead) + R"svg(<defs><linearGradient id="g">)svg" + stops +
                R"svg(</linearGradient><rect id="r" width="1" height="1" fill="url(#g)"/></defs>)svg" +
                repeat(R"svg(<use href="#r"/>)svg", 1000) + "</svg>";
       }(),
       ""},
      {"1,000 text elements each in its own font family",
       [] {
         // Each of the 1,000 text elements names a different family, from `family0` to
         // `family999`.
         std::string svg = kHead;
         for (int i = 0; i < 1000; ++i)
           svg += "<text y=\"10\" font-family=\"family" + std::to_string(i) + "\">a</text>";
         return svg + "</svg>";
       }(),
       "too costly"},
      {"a style sheet of two million rules",
       std::string(kHead) + "<style>" + repeat(".a{fill:red}", 2'000'000) +
           R"svg(</style><rect class="a" width="1" height="1"/></svg>)svg",
       "too large"},
      {"100,000 elements", std::string(kHead) + repeat(R"svg(<rect width="1" height="1"/>)svg", 100'000) + "</svg>",
       "elements"},
      {"nested patterns, each tile drawing the one below four times", vx::test::svg::nestedPatterns(),
       "element drawings"},
      {"a document used from a data: URL",
       std::string(kHead) + R"svg(<use href="data:image/svg+xml;base64,)svg" +
           vx::base64Encode(nested(30, kUnitSquare)) + R"svg(#l30"/></svg>)svg",
       "data: URL"},
      {"a pattern from a document in a data: URL",
       std::string(kHead) + R"svg(<rect width="64" height="64" fill="url('data:image/svg+xml;base64,)svg" +
           vx::base64Encode(nested(30, kUnitSquare)) + R"svg(#p')"/></svg>)svg",
       "data: URL"},
      {"an SVG image in a data: URL",
       std::string(kHead) + R"svg(<image width="64" height="64" href="  DATA:image/svg+xml;base64,)svg" +
           vx::base64Encode(nested(30, kUnitSquare)) + R"svg("/></svg>)svg",
       "image"},
      {"a PNG image declaring 12,000 by 12,000 pixels",
       std::string(kHead) + R"svg(<image width="64" height="64" href="data:image/png;base64,)svg" +
           vx::base64Encode(pngHeader(12000, 12000)) + R"svg("/></svg>)svg",
       "4096"},
      {"XInclude of a data: URL",
       R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xi="http://www.w3.org/2001/XInclude" width="64" height="64">)svg"
       R"svg(<xi:include parse="xml" href="data:application/xml;base64,)svg" +
           vx::base64Encode(nested(30, kUnitSquare)) + R"svg("/></svg>)svg",
       "includes"},
      {"a style sheet from a processing instruction",
       R"svg(<?xml-stylesheet type="text/css" href="data:text/css,rect%7Bfill:none%7D"?>)svg" + std::string(kHead) +
           "</svg>",
       "style sheet"},
      {"an imported style sheet", std::string(kHead) + R"svg(<style>@import url(data:text/css,a{});</style></svg>)svg",
       "imports"},
      {"a style rule with a descendant selector that applies a pattern",
       std::string(kHead) + R"svg(<style>svg rect { fill: url(#p) }</style><pattern id="p" width="1" height="1">)svg"
                            R"svg(<rect width="1" height="1"/></pattern><rect width="9" height="9"/></svg>)svg",
       "style rule"},
      {"a loop of references through five elements",
       std::string(kHead) + R"svg(<g id="a"><use href="#b"/></g><g id="b"><use href="#c"/></g><g id="c">)svg"
                            R"svg(<use href="#a"/></g></svg>)svg",
       "lead back"},
      {"a plain document larger than 32 MiB", std::string(kHead) + std::string(33u << 20, ' ') + "</svg>", "32 MiB"},
  };
  // Every case must fail in `load` with the document error domain and the too-complex code, and
  // its description must contain the expected phrase.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto document = SVGDocument::load(bytesOf(c.svg));
    ASSERT_FALSE(document.ok());
    EXPECT_EQ(document.error().domain, kSVGDocumentErrorDomain);
    EXPECT_EQ(document.error().code, kSVGDocumentTooComplex) << document.error().description;
    EXPECT_NE(document.error().description.find(c.because), std::string::npos) << document.error().description;
    // `make` must refuse exactly what `load` refuses, returning null instead of an error.
    EXPECT_EQ(SVGDocument::make(bytesOf(c.svg)), nullptr);
  }
}

TEST(SVGCostTest, TextTheParserWouldRejectOrCannotBeScannedIsRefusedAsUnreadable) {
  // The cases are these: an undefined entity, an unclosed `<g>`, an unquoted attribute value, a
  // second root element, an EBCDIC declaration, UCS-4 bytes, and an unknown declared encoding.
  // Each must be reported as unreadable, not as too complex.
  const std::string cases[] = {
      std::string(kHead) + "<rect width=\"1\" height=\"1\"/>&undefined;</svg>",
      std::string(kHead) + "<g><rect width=\"1\" height=\"1\"/></svg>",
      std::string(kHead) + "<rect width=1 height=\"1\"/></svg>",
      std::string(kHead) + "</svg><svg/>",
      std::string("\x4C\x6F\xA7\x94\x93\x40", 6),  // EBCDIC "<?xml "
      std::string("\0\0\0<\0\0\0s", 8),            // UCS-4
      std::string("<?xml version=\"1.0\" encoding=\"no-such-encoding\"?>") + kHead + "</svg>",
  };
  for (const auto& svg : cases) {
    // Only the first 80 characters are traced, which keeps failure output short.
    SCOPED_TRACE(svg.substr(0, 80));
    const auto document = SVGDocument::load(bytesOf(svg));
    ASSERT_FALSE(document.ok());
    EXPECT_EQ(document.error().code, kSVGDocumentUnreadable) << document.error().description;
  }
}

// The text scanned is the text the parser reads, whatever its encoding.
TEST(SVGCostTest, EncodingsAreReadAsTheParserReadsThem) {
  // Ids and references in Latin-1, one written as a byte and one as a character reference.
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
                             nested(
                                 30, "<rect id=\"\xE9l0\" width=\"1\" height=\"1\"/>",
                                 [](int n) { return "#&#233;l" + std::to_string(n); }, "\xE9");
  // Ids carry the Latin-1 byte and references carry `&#233;`. A too-complex refusal here shows
  // that the two were matched as the same character, so the 30-level chain was counted.
  const auto refused = SVGDocument::load(bytesOf(latin1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, kSVGDocumentTooComplex);

  // UTF-16 with a character outside the basic plane, written directly and as a reference.
  std::string utf8 = nested(
      30, "<rect id=\"\xF0\x9F\x98\x80l0\" width=\"1\" height=\"1\"/>",
      [](int n) { return "#&#x1F600;l" + std::to_string(n); }, "\xF0\x9F\x98\x80");
  // `FF FE` is the UTF-16 little-endian byte-order mark. Each ASCII byte below becomes that byte
  // followed by a zero byte.
  std::string utf16 = "\xFF\xFE";
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // The loop assumes the only non-ASCII text in `utf8` is the one four-byte character. Any other
    // multibyte character would be copied wrongly.
    if (c < 0x80) {
      utf16 += static_cast<char>(c);
      utf16 += '\0';
      ++i;
    } else {
      // The one four-byte character: U+1F600 as a surrogate pair.
      utf16 += std::string("\x3D\xD8\x00\xDE", 4);
      // The index skips the character's four UTF-8 bytes.
      i += 4;
    }
  }
  const auto refused16 = SVGDocument::load(bytesOf(utf16));
  ASSERT_FALSE(refused16.ok());
  EXPECT_EQ(refused16.error().code, kSVGDocumentTooComplex) << refused16.error().description;

  // The same documents within bounds draw.
  const std::string small = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" +
                            nested(
                                4, "<rect id=\"\xE9l0\" width=\"1\" height=\"8\"/>",
                                [](int n) { return "#&#233;l" + std::to_string(n); }, "\xE9");
  // At four levels the same Latin-1 markup loads and draws. This shows that the 30-level refusal
  // came from depth, not from the encoding.
  const auto drawn = SVGDocument::load(bytesOf(small));
  ASSERT_TRUE(drawn.ok()) << drawn.error();
  EXPECT_FALSE((*drawn)->pngData(64, 64).empty());
}

// Icons as the usual tools write them: all of them draw at every export size and as a page.
std::vector<std::pair<std::string, std::string>> ordinaryIcons() {
  std::vector<std::pair<std::string, std::string>> icons;
  // An illustration tool's export: declaration, comment, document type without a subset, class
  // styles with a gradient fill, a clip path through <use>, half-transparent and stroked shapes.
  {
    // These 300 stroked and filled blobs each start at a point spread across the art board and
    // carry 20 curve pairs. For `i` = 5, the start is M69,99 and the class is `st2`, since the
    // class cycles through `st0`, `st1` and `st2`.
    std::string paths;
    for (int i = 0; i < 300; ++i) {
      std::string d = "M" + std::to_string(64 + i % 300) + "," + std::to_string(64 + (i * 7) % 300);
      for (int k = 0; k < 20; ++k) d += "c1.5,-2.1,3.2,-0.4,4.1,1.7s-2.2,3.3-4.1,1.2";
      paths += "<path class=\"st" + std::to_string(i % 3) + "\" d=\"" + d + "z\"/>\n";
    }
    icons.emplace_back("illustration tool export",
                       R"svg(<?xml version="1.0" encoding="utf-8"?>
<!-- Generator: an illustration tool, SVG Export -->
<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">
<svg version="1.1" id="Layer_1" xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" x="0px" y="0px"
	 width="512px" height="512px" viewBox="0 0 512 512" style="enable-background:new 0 0 512 512;" xml:space="preserve">
<style type="text/css">
	.st0{fill:url(#SVGID_1_);}
	.st1{opacity:0.5;fill:#FFFFFF;}
	.st2{fill:none;stroke:#1D1D1B;stroke-width:8;stroke-linecap:round;stroke-linejoin:round;stroke-miterlimit:10;}
	.st3{clip-path:url(#SVGID_2_);}
</style>
<linearGradient id="SVGID_1_" gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="512" y2="512">
	<stop offset="0" style="stop-color:#E30613"/>
	<stop offset="1" style="stop-color:#312783"/>
</linearGradient>
<path class="st0" d="M256,16C123.5,16,16,123.5,16,256s107.5,240,240,240s240-107.5,240-240S388.5,16,256,16z"/>
<g>
	<defs><rect id="SVGID_3_" x="64" y="64" width="384" height="384"/></defs>
	<clipPath id="SVGID_2_"><use xlink:href="#SVGID_3_" style="overflow:visible;"/></clipPath>
	<g class="st3" transform="matrix(0.9 0 0 0.9 25.6 25.6)">
)svg" + paths + R"svg(	</g>
</g>
<polyline class="st2" points="96,320 192,224 256,288 416,128 "/>
</svg>
)svg");
  }
  // A drawing program's document: millimetres, layers, metadata, inline styles, text, an arrow
  // marker, a dashed circle, a drop shadow, a mask with a gradient, a hatching pattern.
  icons.emplace_back("drawing program document", R"svg(<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<svg width="210mm" height="210mm" viewBox="0 0 210 210" version="1.1" id="svg8"
   xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape"
   xmlns:sodipodi="http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd"
   xmlns="http://www.w3.org/2000/svg" xmlns:svg="http://www.w3.org/2000/svg"
   xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns:dc="http://purl.org/dc/elements/1.1/"
   xmlns:cc="http://creativecommons.org/ns#">
  <defs id="defs2">
    <marker style="overflow:visible" id="Arrow1Lend" refX="0" refY="0" orient="auto" inkscape:stockid="Arrow1Lend">
      <path transform="matrix(-0.8,0,0,-0.8,-10,0)" style="fill-rule:evenodd;stroke:#000000;stroke-width:1pt"
         d="M 0,0 5,-5 -12.5,0 5,5 Z" id="path1"/>
    </marker>
    <filter style="color-interpolation-filters:sRGB" id="shadow" x="-0.1" y="-0.1" width="1.3" height="1.3">
      <feGaussianBlur in="SourceAlpha" stdDeviation="2" result="blur"/>
      <feOffset dx="2" dy="2" result="offset"/>
      <feMerge><feMergeNode in="offset"/><feMergeNode in="SourceGraphic"/></feMerge>
    </filter>
    <radialGradient id="fade" cx="105" cy="105" r="90" gradientUnits="userSpaceOnUse">
      <stop offset="0" style="stop-color:#ffffff;stop-opacity:1"/>
      <stop offset="1" style="stop-color:#000000;stop-opacity:1"/>
    </radialGradient>
    <mask id="vignette"><rect x="0" y="0" width="210" height="210" style="fill:url(#fade)"/></mask>
    <pattern id="hatch" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)">
      <path d="M 0,0 V 6" style="stroke:#333333;stroke-width:1.5"/>
    </pattern>
  </defs>
  <sodipodi:namedview id="base" pagecolor="#ffffff" inkscape:zoom="0.7" inkscape:current-layer="layer1"/>
  <metadata id="metadata5"><rdf:RDF><cc:Work rdf:about=""><dc:format>image/svg+xml</dc:format>
    <dc:type rdf:resource="http://purl.org/dc/dcmitype/StillImage"/><dc:title>icon</dc:title></cc:Work></rdf:RDF>
  </metadata>
  <g inkscape:label="Layer 1" inkscape:groupmode="layer" id="layer1" transform="translate(0,-87)">
    <g style="filter:url(#shadow)" mask="url(#vignette)" transform="translate(0,87)">
      <rect style="fill:#2a7fff;stroke:none;stroke-width:0.26458" width="170" height="170" x="20" y="20" rx="20"/>
      <circle style="fill:none;stroke:#ffffff;stroke-width:3;stroke-dasharray:6,3" cx="105" cy="105" r="60"/>
      <rect style="fill:url(#hatch);stroke:none" width="60" height="30" x="75" y="140"/>
    </g>
    <path style="fill:none;stroke:#000000;stroke-width:2.5;marker-end:url(#Arrow1Lend)"
       d="m 40,230 c 30,-40 90,-40 130,0" id="arrow" sodipodi:nodetypes="cc"/>
    <text xml:space="preserve" style="font-size:22px;line-height:1.25;font-family:sans-serif;fill:#ffffff"
       x="62" y="195"><tspan x="62" y="195" style="font-weight:bold">Aa</tspan> 42</text>
  </g>
</svg>
)svg");
  // A detailed icon: 2,000 blobs of 30 curves each, in a scaled group.
  icons.emplace_back("detailed icon of 2,000 paths", vx::test::svg::detailedIcon());
  // A raster image embedded as a data: URL, as some icons carry a photo or a texture.
  icons.emplace_back("embedded PNG",
                     std::string(kHead) +
                         R"svg(<image x="8" y="8" width="48" height="48" href="data:image/png;base64,)svg" +
                         vx::base64Encode(pngOfSize(256, 256)) + R"svg("/><circle cx="32" cy="32" r="8"/></svg>)svg");
  // Reused symbols and a group with an opacity, as icon sets are often assembled.
  icons.emplace_back(
      "symbols reused",
      std::string(kHead) + R"svg(<symbol id="dot" viewBox="0 0 10 10"><circle cx="5" cy="5" r="4"/></symbol>)svg" +
          repeat(R"svg(<use href="#dot" x="4" y="4" width="8" height="8" opacity="0.8"/>)svg", 40) + "</svg>");
  // The sample icon markup with a UTF-8 byte-order mark and in UTF-16.
  icons.emplace_back("UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + std::string(kMarkerSVG));
  return icons;
}

TEST(SVGCostTest, OrdinaryIconsStillDrawAtEveryExportSizeAndAsAPage) {
  // Each ordinary icon must load, draw visible pixels at every export size, and make a one-page
  // PDF.
  for (const auto& [name, svg] : ordinaryIcons()) {
    SCOPED_TRACE(name);
    const auto document = SVGDocument::load(bytesOf(svg));
    ASSERT_TRUE(document.ok()) << document.error();
    for (const auto& size : ExportSize::all()) {
      const auto bitmap = (*document)->renderOrError(size.pixels, size.pixels);
      ASSERT_TRUE(bitmap.ok()) << size.pixels << ": " << bitmap.error();
      // Something was drawn.
      bool any = false;
      // Every pixel is scanned, not a sample, and the scan stops at the first nonzero alpha. This
      // ensures a small icon at the smallest size is not missed.
      for (int y = 0; y < bitmap->height && !any; ++y) {
        for (int x = 0; x < bitmap->width && !any; ++x) any = alphaOf(bitmap->pixel(x, y)) != 0;
      }
      EXPECT_TRUE(any) << size.pixels;
    }
    const auto pdf = (*document)->pdfDataOrError();
    ASSERT_TRUE(pdf.ok()) << pdf.error();
    EXPECT_EQ(pdfInfo(*pdf)->pages, 1);
  }
}

TEST(SVGCostTest, DrawingsOverTheBudgetAtTheSizeAskedAreRefusedThere) {
  // 10,000 half-transparent layers: fine at the grid's sizes, too costly at 1200 pixels.
  const auto layers =
      std::string(kHead) + repeat(R"svg(<rect width="64" height="64" opacity="0.5"/>)svg", 10'000) + "</svg>";
  // Loading succeeds, so the cost of drawing is checked only when a size is asked for.
  const auto document = SVGDocument::load(bytesOf(layers));
  ASSERT_TRUE(document.ok()) << document.error();
  // At 24 by 24 there are 576 pixels. At 1200 by 1200 there are 1,440,000, which is 2,500 times as
  // many for each of the 10,000 layers.
  EXPECT_TRUE((*document)->renderOrError(24, 24).ok());
  const auto large = (*document)->renderOrError(1200, 1200);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().code, kSVGDocumentTooCostly);
  // The refusal's description names the size that was asked for, as `1200x1200`.
  EXPECT_NE(large.error().description.find("1200x1200"), std::string::npos) << large.error();
  // `pngData` gives empty bytes for the same refusal, rather than an error.
  EXPECT_TRUE((*document)->pngData(1200, 1200).empty());

  // A blur drawn through 256 references: 256 filter passes over each pixel, however few <use>
  // elements write it. Small bitmaps still draw, larger ones are refused, and 1,024 of them
  // are too many at any size.
  const auto blurs = [](int levels) {
    return nested(levels, R"svg(<filter id="f"><feGaussianBlur stdDeviation="5"/></filter>)svg"
                          R"svg(<rect id="l0" width="64" height="64" filter="url(#f)"/>)svg");
  };
  const auto blurred = SVGDocument::load(bytesOf(blurs(8)));
  ASSERT_TRUE(blurred.ok()) << blurred.error();
  EXPECT_EQ((*blurred)->filterFactor(), 256);
  EXPECT_TRUE((*blurred)->renderOrError(24, 24).ok());
  // The same 256 passes that fit at 24 pixels are refused at 300, which shows the budget depends
  // on the size asked for.
  const auto refused = (*blurred)->renderOrError(300, 300);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, kSVGDocumentTooCostly);
  // At 1,024 passes the document is refused at load as too complex, before any size is asked for.
  const auto tooMany = SVGDocument::load(bytesOf(blurs(10)));
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().code, kSVGDocumentTooComplex);
}

TEST(SVGCostTest, ASmallLoopOfReferencesIsCountedAsLibrsvgUnrollsIt) {
  // A group that uses itself: drawn in place, once more through the reference, and no more.
  const auto svg = std::string(kHead) + R"svg(<g id="a"><rect width="8" height="8"/><use href="#a"/></g></svg>)svg";
  const auto document = SVGDocument::load(bytesOf(svg));
  ASSERT_TRUE(document.ok()) << document.error();
  // svg, then g, rect, use, and through the use g, rect, use again.
  EXPECT_EQ((*document)->cost().instances, 7);
  // The counted loop still draws. Once counted, the self-reference does not stop the document
  // being drawn.
  EXPECT_FALSE((*document)->pngData(64, 64).empty());
}

}  // namespace
}  // namespace Vexelworks
