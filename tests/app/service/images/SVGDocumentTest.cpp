/*
 * Exercises SVGDocument, which parses SVG bytes and reports their size or draws them as PNG, EPS,
 * PDF or a bitmap, together with PDFConverter and the pasteboard export path. SVGDocument::make
 * returns a pointer that is null on refusal, while load, renderOrError and pdfDataOrError return
 * results whose error carries a code; the tests check both forms. Output is read back through
 * pdfInfo, decodePNG and textOf, so most checks compare decoded pages and pixels rather than raw
 * bytes. Further cases cover page clamping, drawing from several threads, nested and repeated
 * <use> references, and an icon too complex to draw.
 */
#include "app/service/export/Pasteboard.h"
#include "app/service/ExportSettings.h"
#include "app/service/images/PDFConverter.h"
#include "app/service/images/SVGDocument.h"

#include "app/service/images/ImageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;

// One row of the size table: the SVG text, and the width and height in points that both the parsed
// document and the converted PDF's page must report; name becomes the instance's suffix.
struct SizeCase {
  const char* name;
  const char* svg;
  double width;
  double height;
};

class SVGDocumentSizeTest : public ::testing::TestWithParam<SizeCase> {};

// The same bytes go through SVGDocument and PDFConverter separately, so this ties both paths to
// one size; the PDF side allows 0.01 point against 1e-4 for the parsed size and must hold exactly
// one page.
TEST_P(SVGDocumentSizeTest, IntrinsicSizeInPointsAndPDFMediaBoxAgree) {
  const auto& c = GetParam();
  const auto document = SVGDocument::make(bytesOf(c.svg));
  ASSERT_NE(document, nullptr);
  EXPECT_NEAR(document->size().width, c.width, 1e-4);
  EXPECT_NEAR(document->size().height, c.height, 1e-4);

  const auto pdf = PDFConverter().convert(bytesOf(c.svg));
  const auto info = pdfInfo(pdf);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->pages, 1);
  EXPECT_NEAR(info->width, c.width, 0.01);
  EXPECT_NEAR(info->height, c.height, 0.01);
}

// Worked sizes: a viewBox alone gives its own 100 x 50; percentages fall back to the viewBox's
// extent, 30 x 60, ignoring its 10,10 origin; a lone width of 40 with a 2:1 viewBox gives 40 x 50
// / 100 = 20 high; 1in and 25.4mm are both 72 points; explicit width and height win over the
// viewBox.
INSTANTIATE_TEST_SUITE_P(
    Sizes, SVGDocumentSizeTest,
    ::testing::Values(
        SizeCase{
            "WidthHeight",
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="12"><rect width="24" height="12"/></svg>)",
            24, 12},
        SizeCase{
            "ViewBoxOnly",
            R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 50"><circle cx="50" cy="25" r="20"/></svg>)",
            100, 50},
        SizeCase{
            "PercentFallsBackToViewBox",
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="100%" height="100%" viewBox="10 10 30 60"><rect x="10" y="10" width="5" height="5"/></svg>)",
            30, 60},
        SizeCase{
            "OneEdgeKeepsViewBoxProportions",
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" viewBox="0 0 100 50"><rect width="5" height="5"/></svg>)",
            40, 20},
        SizeCase{
            "PhysicalUnitsAt72PerInch",
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="1in" height="25.4mm"><rect width="5" height="5"/></svg>)",
            72, 72},
        SizeCase{
            "WidthOverridesViewBox",
            R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 100 100"><rect width="5" height="5"/></svg>)",
            64, 64}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// The EPS header and its integer bounding box follow the document's 24 x 12 point size; a failure
// shows the first 40 characters.
TEST(SVGDocumentTest, EPSHasTheDocumentsBoundingBox) {
  const auto document = SVGDocument::make(bytesOf(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="12"><rect width="24" height="12"/></svg>)"));
  ASSERT_NE(document, nullptr);
  const auto eps = textOf(document->epsData());
  EXPECT_TRUE(eps.starts_with("%!PS-Adobe-3.0 EPSF-3.0")) << eps.substr(0, 40);
  EXPECT_NE(eps.find("%%BoundingBox: 0 0 24 12"), std::string::npos);
  EXPECT_NE(eps.find("%%EOF"), std::string::npos);
}

// At every pixel edge in ExportSize::all the marker artwork must encode, decode back to a square
// of that edge, and keep its colours and its empty corners.
TEST(SVGDocumentTest, PNGAtEveryExportSize) {
  const auto document = SVGDocument::make(bytesOf(kMarkerSVG));
  ASSERT_NE(document, nullptr);
  for (const auto& size : ExportSize::all()) {
    SCOPED_TRACE(size.pixels);
    const auto png = document->pngData(size.pixels, size.pixels);
    ASSERT_FALSE(png.empty());
    // Bytes 1 to 3 of the PNG signature spell PNG, so the stream is checked as PNG before it is
    // decoded.
    EXPECT_TRUE(textOf(Bytes(png.begin() + 1, png.begin() + 4)) == "PNG");
    const auto bitmap = decodePNG(png);
    ASSERT_TRUE(bitmap.has_value());
    EXPECT_EQ(bitmap->width, size.pixels);
    EXPECT_EQ(bitmap->height, size.pixels);
    // Samples sit p / 40 in from the corners, so at p = 64 they are (1, 1) and (62, 62); pixels
    // compare as ARGB words, 0xFFFF0000 being opaque red.
    const int p = size.pixels;
    // Inside the red square (the top-left tenth), inside the blue quarter, and empty paper.
    EXPECT_EQ(bitmap->pixel(p / 40, p / 40), 0xFFFF0000u);
    EXPECT_EQ(bitmap->pixel(p - 1 - p / 40, p - 1 - p / 40), 0xFF0000FFu);
    EXPECT_EQ(alphaOf(bitmap->pixel(p - 1, 0)), 0);
    EXPECT_EQ(alphaOf(bitmap->pixel(0, p - 1)), 0);
  }
}

// A 200 x 100 page drawn into 100 x 100 scales by 0.5 to a 100 x 50 band centred from row 25 to
// row 75, so rows 10 and 90 stay transparent.
TEST(SVGDocumentTest, WideArtworkIsFittedAndCentredInASquare) {
  const auto document = SVGDocument::make(bytesOf(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100"><rect width="200" height="100" fill="#00FF00"/></svg>)"));
  ASSERT_NE(document, nullptr);
  const auto bitmap = document->render(100, 100);
  ASSERT_TRUE(bitmap.has_value());
  EXPECT_EQ(alphaOf(bitmap->pixel(50, 10)), 0);   // above the band
  EXPECT_EQ(bitmap->pixel(50, 50), 0xFF00FF00u);  // the band in the middle
  EXPECT_EQ(alphaOf(bitmap->pixel(50, 90)), 0);   // below it
}

// Zero or negative edges and edges past kMaxBitmapEdge give no bitmap, pngData turns a refused
// size into empty bytes, and 1 x 1 is still drawn.
TEST(SVGDocumentTest, BitmapSizeLimits) {
  const auto document = SVGDocument::make(bytesOf(kMarkerSVG));
  ASSERT_NE(document, nullptr);
  EXPECT_FALSE(document->render(0, 10).has_value());
  EXPECT_FALSE(document->render(10, -1).has_value());
  EXPECT_FALSE(document->render(SVGDocument::kMaxBitmapEdge + 1, 10).has_value());
  EXPECT_TRUE(document->pngData(0, 0).empty());
  EXPECT_TRUE(document->render(1, 1).has_value());
}

// 188 bytes that ask for a 10000 x 10000 point page blurred whole.
constexpr const char* kBlurredGiantSVG =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="10000" height="10000"><filter id="b">)svg"
    R"svg(<feGaussianBlur stdDeviation="50"/></filter><rect width="10000" height="10000" filter="url(#b)"/></svg>)svg";

// size() keeps the document's own 10000 x 10000 while pageSize() scales the larger edge down to
// kMaxPageEdge, and the PDF is written at that page size; the 20000 x 5000 case shows the ratio
// kept, 4 to 1 giving kMaxPageEdge by kMaxPageEdge / 4.
TEST(SVGDocumentTest, AGiantPageIsScaledDownKeepingItsProportions) {
  const auto document = SVGDocument::make(bytesOf(kBlurredGiantSVG));
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(document->size(), (SVGSize{10000, 10000}));
  EXPECT_EQ(document->pageSize(), (SVGSize{SVGDocument::kMaxPageEdge, SVGDocument::kMaxPageEdge}));
  const auto pdf = document->pdfDataOrError();
  ASSERT_TRUE(pdf.ok()) << pdf.error();
  const auto info = pdfInfo(*pdf);
  ASSERT_TRUE(info.has_value());
  EXPECT_NEAR(info->width, SVGDocument::kMaxPageEdge, 0.01);
  EXPECT_NEAR(info->height, SVGDocument::kMaxPageEdge, 0.01);
  const auto wide = SVGDocument::make(bytesOf(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="20000" height="5000"><rect width="20000" height="5000"/></svg>)"));
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->pageSize(), (SVGSize{SVGDocument::kMaxPageEdge, SVGDocument::kMaxPageEdge / 4}));
}

// Each refusal carries its own code: empty bytes and non-SVG text are unreadable whether loaded
// directly or through convertOrError, a zero width leaves no usable size, and a zero bitmap edge
// is a bad bitmap size even on a document that loaded.
TEST(SVGDocumentTest, RefusalsSayWhy) {
  const auto empty = SVGDocument::load({});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, kSVGDocumentUnreadable);
  const auto garbage = PDFConverter().convertOrError(bytesOf("not an svg"));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().code, kSVGDocumentUnreadable);
  const auto sizeless = SVGDocument::load(bytesOf(R"(<svg xmlns="http://www.w3.org/2000/svg" width="0" height="5"/>)"));
  ASSERT_FALSE(sizeless.ok());
  EXPECT_EQ(sizeless.error().code, kSVGDocumentNoUsableSize);
  const auto document = SVGDocument::make(bytesOf(kBlurredGiantSVG));
  ASSERT_NE(document, nullptr);
  const auto badSize = document->renderOrError(0, 10);
  ASSERT_FALSE(badSize.ok());
  EXPECT_EQ(badSize.error().code, kSVGDocumentBadBitmapSize);
}

// Four threads each make ten PNGs and PDFs from one shared document and compare them with a first
// single-threaded result; only the PDF's length is compared, and the counter is atomic because any
// thread may increment it.
TEST(SVGDocumentTest, OneDocumentDrawsOnSeveralThreadsAtOnce) {
  const auto document = SVGDocument::make(bytesOf(kMarkerSVG));
  ASSERT_NE(document, nullptr);
  const auto expected = document->pngData(64, 64);
  const auto expectedPDFSize = document->pdfData().size();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (document->pngData(64, 64) != expected) ++mismatches;
        if (document->pdfData().size() != expectedPDFSize) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// `levels` nested groups, each drawing the one below twice through <use>: 2^levels references
// in a few bytes per level.
std::string nestedUses(int levels) {
  // l0 is a unit square; each level's group uses the level below twice and the final <use> draws
  // the top level, so levels = 2 draws 4 squares, all at the origin because no reference moves
  // them.
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="64" )"
                    R"(height="64"><defs><rect id="l0" width="1" height="1"/>)";
  for (int level = 1; level <= levels; ++level) {
    const auto below = std::to_string(level - 1);
    svg += "<g id=\"l" + std::to_string(level) + "\"><use xlink:href=\"#l" + below + "\"/><use xlink:href=\"#l" +
           below + "\"/></g>";
  }
  return svg + "</defs><use xlink:href=\"#l" + std::to_string(levels) + "\"/></svg>";
}

// `count` elements side by side, then `uses` references to the group that holds them.
std::string wideUses(int count, int uses) {
  // Uses the plain href attribute rather than xlink:href, so both reference forms are covered.
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><defs><g id="all">)";
  for (int i = 0; i < count; ++i) svg += R"(<rect width="1" height="1"/>)";
  svg += "</g></defs>";
  for (int i = 0; i < uses; ++i) svg += R"(<use href="#all"/>)";
  return svg + "</svg>";
}

// The refusals made before librsvg reads the text (entities, included documents, style sheets):
// SVGRefusalsTest.cpp, in process and through the production worker.

TEST(SVGDocumentTest, ReferencesWithinTheBoundsStillDraw) {
  const std::string cases[] = {
      nestedUses(10),       // 2^10 references
      wideUses(1000, 150),  // 151,000 elements once expanded
      wideUses(29'990, 0),  // tens of thousands of elements
      // A group that uses itself (drawn once more through the reference, as librsvg draws it) and a
      // reference to an id nobody has (nothing).
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="red"/>)"
      R"(<g id="loop"><use href="#loop"/></g><use href="#nobody"/></svg>)",
  };
  // Each case must load and give a non-empty 16 x 16 PNG; a failure shows the first 200 characters
  // and the load error's description.
  for (const auto& svg : cases) {
    const auto document = SVGDocument::load(bytesOf(svg));
    ASSERT_TRUE(document.ok()) << svg.substr(0, 200) << ": " << document.error().description;
    EXPECT_FALSE((*document)->pngData(16, 16).empty()) << svg.substr(0, 200);
  }
  // The nested references all draw: 2^10 unit squares fill the top-left pixel.
  const auto bitmap = SVGDocument::make(bytesOf(nestedUses(10)))->render(64, 64);
  ASSERT_TRUE(bitmap.has_value());
  // A 64 point page drawn at 64 pixels is one pixel per unit, so the stacked unit squares cover
  // only pixel (0, 0) and (10, 10) stays transparent.
  EXPECT_EQ(alphaOf(bitmap->pixel(0, 0)), 255);
  EXPECT_EQ(alphaOf(bitmap->pixel(10, 10)), 0);
}

using TooComplexExportTest = MarkerIconTest;

// The SVG and the PDF converted from it go straight into the fixture store's caches under the
// icon's id; image() must then be empty in black and in red, and no pasteboard type yields PNG,
// PDF or a temporary file.
TEST_F(TooComplexExportTest, AnIconItsWorkerCannotDrawHasNoImageAndExportsNothing) {
  // 2^30 references: librsvg refuses or the worker passes its limits; either way it is refused.
  const auto svg = bytesOf(nestedUses(30));
  store_->svgCache().setObject(icon_->id, svg);
  store_->pdfCache().setObject(icon_->id, PDFConverter().convert(svg));
  // The cell's image: none, so it shows its failed state.
  EXPECT_FALSE(store_->image(*icon_, 64, Color::black()).has_value());
  EXPECT_FALSE(store_->image(*icon_, 64, Color::rgb(1, 0, 0)).has_value());
  for (const auto type : {PasteboardType::png, PasteboardType::pdf, PasteboardType::auto_}) {
    const IconPasteboardItem item(icon_, store_, Color::black(), type, 300);
    EXPECT_FALSE(item.pasteboardPropertyList(PasteboardTypeIdentifier::png).has_value());
    EXPECT_FALSE(item.pasteboardPropertyList(PasteboardTypeIdentifier::pdf).has_value());
    EXPECT_FALSE(item.writeTemporaryFile().has_value());
  }
}

// decodePNG answers nullopt for text that is not PNG and for empty bytes, so the PNG checks above
// cannot pass on undecoded input.
TEST(SVGDocumentTest, DecodePNGRefusesOtherBytes) {
  EXPECT_FALSE(decodePNG(bytesOf("not a png")).has_value());
  EXPECT_FALSE(decodePNG(Bytes{}).has_value());
}

}  // namespace
}  // namespace Vexelworks
