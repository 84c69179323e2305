/*
 * Checks recolouring of SVG artwork into an export colour: recoloredSVGText rewrites hex paints,
 * color attributes, style attributes and style sheets to six-digit upper-case hex, gives each
 * <svg> element a fill and color, and multiplies opacities when the colour is translucent, while
 * Color::black() leaves the artwork as it was. recoloredSVG does the same on bytes and refuses
 * malformed UTF-8 for any other colour. The table compares exact output text; later tests parse
 * the result with SVGDocument, or export icons through ImageStore and IconPasteboardItem as SVG,
 * PNG and PDF, and check every covered pixel against the colour.
 */
#include "app/service/images/SVGRecolor.h"

#include "app/service/ExportSettings.h"
#include "app/service/export/Pasteboard.h"
#include "app/service/images/ImageTestSupport.h"
#include "tools/devservice/DevService.h"

#include <gtest/gtest.h>

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;

// kHalfRed is red at alpha 0.5 and drives every opacity case; kWhite is opaque, so it adds no
// opacity.
constexpr Color kWhite = Color::white();
constexpr Color kHalfRed = Color::rgb(1, 0, 0, 0.5);

// One table row: the colour, the input text, and the exact text the rewrite must produce.
struct RecolorCase {
  const char* name;
  Color color;
  const char* input;
  const char* expected;
};

class SVGRecolorTableTest : public ::testing::TestWithParam<RecolorCase> {};

// Rows compare byte for byte, so attribute order, quoting and placement all matter: new root
// attributes go straight after "<svg", before any space or line break, rewritten paint and color
// attributes come out in double quotes, and a style attribute keeps its own quotes.
TEST_P(SVGRecolorTableTest, Recolours) {
  const auto& c = GetParam();
  const auto result = recoloredSVGText(c.input, c.color);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, c.expected);
}

// NS is spliced into the rows by literal concatenation, so each row reads as one string.
#define NS R"(xmlns="http://www.w3.org/2000/svg")"

// Three- and six-digit hex values are replaced; eight-digit values, names, url() and none are not,
// except that a root's own fill or color is replaced whatever it holds unless its fill is none,
// and is rewritten in place rather than added twice. With kHalfRed each recoloured paint gains an
// opacity of 0.5 and existing opacities are multiplied, 0.5 x 0.5 = 0.25, an unreadable one
// counting as 1. Comments, declarations, markup in CDATA and CSS comments are copied untouched, a
// quoted > does not end a tag, and an unfinished tag is copied.
INSTANTIATE_TEST_SUITE_P(
    Table, SVGRecolorTableTest,
    ::testing::Values(
        RecolorCase{"BlackLeavesTheArtwork", Color::black(), "<svg " NS "><path fill='#123' d='M0 0h1'/></svg>",
                    "<svg " NS "><path fill='#123' d='M0 0h1'/></svg>"},
        RecolorCase{"OpaqueWhiteReplacesShortHexInEitherQuote", kWhite,
                    "<svg " NS "><path fill=\"#000\" stroke='#12abEF'/></svg>",
                    "<svg fill=\"#FFFFFF\" color=\"#FFFFFF\" " NS "><path fill=\"#FFFFFF\" stroke=\"#FFFFFF\"/></svg>"},
        RecolorCase{"EightDigitValueIsLeftAlone", kWhite, "<svg " NS "><path fill=\"#FF000000\"/></svg>",
                    "<svg fill=\"#FFFFFF\" color=\"#FFFFFF\" " NS "><path fill=\"#FF000000\"/></svg>"},
        RecolorCase{"NamesReferencesAndNoneAreLeftAlone", kWhite,
                    "<svg " NS "><path fill=\"none\"/><path fill=\"url(#g)\"/><path stroke=\"red\"/></svg>",
                    "<svg fill=\"#FFFFFF\" color=\"#FFFFFF\" " NS
                    "><path fill=\"none\"/><path fill=\"url(#g)\"/><path stroke=\"red\"/></svg>"},
        RecolorCase{"LookalikeAttributesAreLeftAlone", kWhite,
                    "<svg " NS "><path data-fill=\"#000\" xfill=\"#000\"/></svg>",
                    "<svg fill=\"#FFFFFF\" color=\"#FFFFFF\" " NS "><path data-fill=\"#000\" xfill=\"#000\"/></svg>"},
        RecolorCase{"StyleAttributeDeclarationsTakeTheColour", kWhite,
                    "<svg " NS "><path style=\"fill:none;stroke:#000;stroke-width:6\"/>"
                    "<path style=' FILL : #12abEF !important ; stroke: url(#g)'/></svg>",
                    "<svg fill=\"#FFFFFF\" color=\"#FFFFFF\" " NS
                    "><path style=\"fill:none;stroke:#FFFFFF;stroke-width:6\"/>"
                    "<path style=' FILL : #FFFFFF !important ; stroke: url(#g)'/></svg>"},
        RecolorCase{"StyleSheetRulesTakeTheColour", kWhite,
                    "<svg " NS "><style>\n .a { fill: #00798c; stroke: #1b1b1b; stroke-width: 2; }\n"
                    " /* .c { fill: #000 } */ @media screen { .b{fill:#abc} }\n .d { fill: red }</style>"
                    "<path class=\"a\"/></svg>",
                    "<svg fill=\"#FFFFFF\" color=\"#FFFFFF\" " NS
                    "><style>\n .a { fill: #FFFFFF; stroke: #FFFFFF; stroke-width: 2; }\n"
                    " /* .c { fill: #000 } */ @media screen { .b{fill:#FFFFFF} }\n .d { fill: red }</style>"
                    "<path class=\"a\"/></svg>"},
        RecolorCase{"StyleSheetInCDATATakesTheColour", kWhite,
                    "<svg " NS "><style type=\"text/css\"><![CDATA[.a{stroke:#000}]]></style></svg>",
                    "<svg fill=\"#FFFFFF\" color=\"#FFFFFF\" " NS
                    "><style type=\"text/css\"><![CDATA[.a{stroke:#FFFFFF}]]></style></svg>"},
        RecolorCase{"TranslucentColourInStyles", kHalfRed,
                    "<svg " NS "><style>.a{fill:#abc}</style><path style=\"stroke:#def; stroke-opacity:0.5\"/></svg>",
                    "<svg fill=\"#FF0000\" fill-opacity=\"0.5\" color=\"#FF0000\" " NS
                    "><style>.a{fill:#FF0000;fill-opacity:0.5}</style>"
                    "<path style=\"stroke:#FF0000; stroke-opacity:0.25\"/></svg>"},
        RecolorCase{"RootFillIsReplacedNotDoubled", kWhite, "<svg " NS " fill=\"red\"><path d=\"M0 0\"/></svg>",
                    "<svg color=\"#FFFFFF\" " NS " fill=\"#FFFFFF\"><path d=\"M0 0\"/></svg>"},
        RecolorCase{"RootFillNoneStaysNone", kWhite, "<svg " NS " fill=\"none\"><path d=\"M0 0\"/></svg>",
                    "<svg color=\"#FFFFFF\" " NS " fill=\"none\"><path d=\"M0 0\"/></svg>"},
        RecolorCase{"RootShortHexFillIsSetOnce", kWhite, "<svg fill='#000' " NS "/>",
                    "<svg color=\"#FFFFFF\" fill=\"#FFFFFF\" " NS "/>"},
        RecolorCase{"RootFollowedByALineBreakGetsTheFill", kWhite, "<svg\n  " NS "><path/></svg>",
                    "<svg fill=\"#FFFFFF\" color=\"#FFFFFF\"\n  " NS "><path/></svg>"},
        RecolorCase{"NestedSvgGetsTheFillToo", kWhite, "<svg " NS "><svg x=\"1\"><path/></svg></svg>",
                    "<svg fill=\"#FFFFFF\" color=\"#FFFFFF\" " NS
                    "><svg fill=\"#FFFFFF\" color=\"#FFFFFF\" x=\"1\"><path/></svg></svg>"},
        // The current colour is the export colour.
        RecolorCase{"OutlineIconKeepsItsRootFillNoneAndPaintsInTheColour", kWhite,
                    "<svg " NS " fill=\"none\" stroke=\"currentColor\"><path d=\"M0 0\"/></svg>",
                    "<svg color=\"#FFFFFF\" " NS " fill=\"none\" stroke=\"currentColor\"><path d=\"M0 0\"/></svg>"},
        RecolorCase{"RootColorIsReplacedNotDoubled", kWhite, "<svg color=\"#333333\" " NS "/>",
                    "<svg fill=\"#FFFFFF\" color=\"#FFFFFF\" " NS "/>"},
        RecolorCase{"RootNamedColorIsReplaced", kWhite, "<svg " NS " color='red'/>",
                    "<svg fill=\"#FFFFFF\" " NS " color=\"#FFFFFF\"/>"},
        RecolorCase{"ColorAttributesTakeTheColourAsHexPaintsDo", kWhite,
                    "<svg " NS "><g color='#123'><path fill=\"currentColor\"/></g><g color=\"red\"/></svg>",
                    "<svg fill=\"#FFFFFF\" color=\"#FFFFFF\" " NS
                    "><g color=\"#FFFFFF\"><path fill=\"currentColor\"/></g><g color=\"red\"/></svg>"},
        RecolorCase{"ColorInStyleAttributesAndSheetsTakesTheColour", kWhite,
                    "<svg " NS "><style>.ink { color:#333333; } .b{COLOR: #2a7fff !important}"
                    " .c{color:inherit}</style><path class=\"ink\" style=\"fill:currentColor;"
                    "color:#e0313d\"/></svg>",
                    "<svg fill=\"#FFFFFF\" color=\"#FFFFFF\" " NS "><style>.ink { color:#FFFFFF; }"
                    " .b{COLOR: #FFFFFF !important} .c{color:inherit}</style><path class=\"ink\""
                    " style=\"fill:currentColor;color:#FFFFFF\"/></svg>"},
        RecolorCase{"TranslucentColourGivesCurrentColorPaintsTheirOpacity", kHalfRed,
                    "<svg " NS " fill=\"none\"><style>.a{fill:currentColor}</style><path stroke=\"currentColor\"/>"
                    "<path style=\"stroke:currentcolor;stroke-opacity:0.5\"/></svg>",
                    "<svg color=\"#FF0000\" " NS " fill=\"none\"><style>.a{fill:currentColor;fill-opacity:0.5}</style>"
                    "<path stroke=\"currentColor\" stroke-opacity=\"0.5\"/>"
                    "<path style=\"stroke:currentcolor;stroke-opacity:0.25\"/></svg>"},
        RecolorCase{"BlackMadeAnotherWayIsAColour", Color::rgb(0, 0, 0), "<svg " NS "><path fill=\"#fff\"/></svg>",
                    "<svg fill=\"#000000\" color=\"#000000\" " NS "><path fill=\"#000000\"/></svg>"},
        RecolorCase{"TranslucentColourUsesOpacityBesideSixDigits", kHalfRed,
                    "<svg " NS "><path fill=\"#abc\" stroke=\"#def\"/></svg>",
                    "<svg fill=\"#FF0000\" fill-opacity=\"0.5\" color=\"#FF0000\" " NS "><path fill=\"#FF0000\" "
                    "fill-opacity=\"0.5\" stroke=\"#FF0000\" stroke-opacity=\"0.5\"/></svg>"},
        RecolorCase{"TranslucentColourMultipliesAnExistingOpacity", kHalfRed,
                    "<svg " NS " fill-opacity=\"0.5\"><path fill=\"#abc\" fill-opacity='bad'/></svg>",
                    "<svg fill=\"#FF0000\" color=\"#FF0000\" " NS " fill-opacity=\"0.25\"><path fill=\"#FF0000\" "
                    "fill-opacity=\"0.5\"/></svg>"},
        RecolorCase{"EveryOpacityInTheArtworkIsMultiplied", kHalfRed,
                    "<svg " NS "><path stroke=\"none\" stroke-opacity=\"0.3\" fill-opacity=\"1\"/></svg>",
                    "<svg fill=\"#FF0000\" fill-opacity=\"0.5\" color=\"#FF0000\" " NS "><path stroke=\"none\" "
                    "stroke-opacity=\"0.15\" fill-opacity=\"0.5\"/></svg>"},
        RecolorCase{"OpaqueColourAddsNoOpacity", kWhite, "<svg " NS "><path fill=\"#000\" fill-opacity=\"0.3\"/></svg>",
                    "<svg fill=\"#FFFFFF\" color=\"#FFFFFF\" " NS
                    "><path fill=\"#FFFFFF\" fill-opacity=\"0.3\"/></svg>"},
        RecolorCase{"CommentsCDATAAndDeclarationsAreLeftAlone", kWhite,
                    "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a \"<svg fill='#000'>\">]>"
                    "<!-- <svg fill=\"#000\"> --><svg " NS "><style><![CDATA[ <path fill=\"#000\"/> ]]></style></svg>",
                    "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a \"<svg fill='#000'>\">]>"
                    "<!-- <svg fill=\"#000\"> --><svg fill=\"#FFFFFF\" color=\"#FFFFFF\" " NS
                    "><style><![CDATA[ <path fill=\"#000\"/> ]]></style></svg>"},
        RecolorCase{
            "QuotedGreaterThanInsideATag", kWhite, "<svg " NS "><text title=\"a>b\" fill=\"#000\">x</text></svg>",
            "<svg fill=\"#FFFFFF\" color=\"#FFFFFF\" " NS "><text title=\"a>b\" fill=\"#FFFFFF\">x</text></svg>"},
        RecolorCase{"AnUnfinishedTagIsCopied", kWhite, "<svg " NS "><path fill=\"#000",
                    "<svg fill=\"#FFFFFF\" color=\"#FFFFFF\" " NS "><path fill=\"#000"}),
    [](const ::testing::TestParamInfo<RecolorCase>& info) { return std::string(info.param.name); });

TEST(SVGRecolorTest, ColourTextIsSixUpperCaseDigits) {
  EXPECT_EQ(svgColorText(Color::rgb(1, 0.5, 0)), "#FF8000");
  EXPECT_EQ(svgColorText(Color::rgb(1, 0.5, 0, 0.25)), "#FF8000");
  EXPECT_EQ(svgOpacity(Color::rgb(1, 0.5, 0)), std::nullopt);
  EXPECT_EQ(svgOpacity(Color::rgb(1, 0.5, 0, 0.25)), 0.25);
  EXPECT_TRUE(isArtworkBlack(Color::black()));
  EXPECT_FALSE(isArtworkBlack(Color::rgb(0, 0, 0)));
  EXPECT_FALSE(isArtworkBlack(Color::grey(0, 0.5)));
}

// Black hands back the very bytes without checking their encoding; any other colour refuses bytes
// that are not valid UTF-8, overlong and surrogate forms included, and accepts well-formed
// multi-byte text.
TEST(SVGRecolorTest, BlackReturnsTheBytesUnchangedEvenWhenNotUTF8) {
  const Bytes bytes = {'<', 's', 'v', 'g', ' ', 0xFF, 0xFE, '>'};
  EXPECT_EQ(recoloredSVG(bytes, Color::black()), bytes);
  EXPECT_EQ(recoloredSVG(bytes, kWhite), std::nullopt);
  EXPECT_EQ(recoloredSVGText("<svg \xC0\xAF>", kWhite), std::nullopt);      // overlong form
  EXPECT_EQ(recoloredSVGText("<svg \xED\xA0\x80>", kWhite), std::nullopt);  // a surrogate
  EXPECT_NE(recoloredSVGText("<svg id=\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"/>", kWhite), std::nullopt);
}

TEST(SVGRecolorTest, RecolouredArtworkStaysReadableAndDrawsInTheColour) {
  // A root that already has a fill: doubling it would make the document unreadable.
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" fill="#000">)"
                          R"(<rect width="10" height="10" fill-opacity="1"/></svg>)";
  // Opaque white, half-transparent red and an opaque blue cover both the plain and the opacity
  // paths; the rectangle's fill-opacity of 1 is multiplied down to the colour's alpha.
  for (const auto& color : {kWhite, kHalfRed, Color::rgb(0, 0.5, 1)}) {
    const auto recolored = recoloredSVG(bytesOf(svg), color);
    ASSERT_TRUE(recolored.has_value());
    const auto document = SVGDocument::make(*recolored);
    ASSERT_NE(document, nullptr) << textOf(*recolored);
    const auto bitmap = document->render(10, 10);
    ASSERT_TRUE(bitmap.has_value());
    const auto rgba = color.rgba();
    // The centre pixel must match the colour in premultiplied form within 1.5: for kHalfRed, alpha
    // and red near 127.5 with green and blue at 0.
    const auto pixel = bitmap->pixel(5, 5);
    EXPECT_NEAR(alphaOf(pixel), rgba.alpha * 255, 1.5);
    // Premultiplied channels.
    EXPECT_NEAR(redOf(pixel), rgba.red * rgba.alpha * 255, 1.5);
    EXPECT_NEAR(greenOf(pixel), rgba.green * rgba.alpha * 255, 1.5);
    EXPECT_NEAR(blueOf(pixel), rgba.blue * rgba.alpha * 255, 1.5);
  }
}

// An outline icon as icon themes draw them: the root says its shapes are not filled and strokes
// them in the current colour (a ring and a clock's hands, the ring's inside clear).
constexpr const char* kOutlineIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" )"
    R"(stroke="currentColor" stroke-width="2" stroke-linecap="round"><circle cx="12" cy="12" r="9"/>)"
    R"(<path d="M12 7v5l3 3"/></svg>)";
// An icon whose style sheet sets the current colour per class, each shape filled with it.
constexpr const char* kPaletteIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16"><defs>)"
    R"(<style id="palette" type="text/css">.ink { color:#333333; })"
    R"( .accent { color:#2a7fff; } .warning { color:#e0313d; }</style></defs>)"
    R"(<path class="ink" style="fill:currentColor; fill-opacity:1; stroke:none" d="M2 2h6v12H2z"/>)"
    R"(<rect class="accent" x="9" y="2" width="5" height="5" fill="currentColor"/>)"
    R"(<circle class="warning" cx="11.5" cy="11.5" r="2.5" style="fill:currentColor"/></svg>)";

// One icon with sample points, checked at each export size after scaling from viewBox units to
// pixels.
struct CurrentColorCase {
  const char* name;
  const char* svg;
  // Points in the icon's own units (its viewBox) that are painted, and that stay clear.
  std::vector<std::pair<double, double>> painted;
  std::vector<std::pair<double, double>> clear;
  double units;  // the viewBox's edge
};

// Icons that paint with the current colour, exported as PNG in a colour through the image store's
// export path (the production worker of the artwork's own) at every export size: every pixel with
// any coverage is the colour once its premultiplied channels are divided by its alpha, no more
// opaque than the colour, and the outline's inside stays clear.
TEST(SVGRecolorTest, IconsPaintingWithTheCurrentColourExportInTheColour) {
  // The outline ring of radius 9 about (12, 12) is stroked 2 wide, so (3, 12) and (20.2, 12) lie
  // on it and (12, 9) on the hand from (12, 7), while (7, 12) is inside the ring; the palette
  // points fall in the bar from x 2 to 8, the square from 9 to 14 and the circle's centre, with
  // (1, 1) and (8.5, 15) outside every shape.
  const CurrentColorCase cases[] = {
      {"outline icon", kOutlineIcon, {{3, 12}, {20.2, 12}, {12, 9}}, {{7, 12}, {12, 17}, {17, 10}}, 24},
      {"style sheet setting the colour per class",
       kPaletteIcon,
       {{5, 8}, {11.5, 4.5}, {11.5, 11.5}},
       {{1, 1}, {8.5, 15}},
       16},
  };
  // One store serves every case; each case puts its SVG and the PDF converted from it in the
  // caches under its icon's id before exporting.
  auto store = ImageStore::make();
  // An opaque light blue and a half-transparent red.
  for (const auto& color : {Color::rgb(0.2, 0.6, 1.0), Color::rgb(1, 0, 0, 0.5)}) {
    const auto rgba = color.rgba();
    for (const auto& c : cases) {
      const auto svg = bytesOf(c.svg);
      const auto icon = makeIcon(c.name, "current-colour", "http://127.0.0.1/current-colour.svg");
      store->svgCache().setObject(icon->id, svg);
      store->pdfCache().setObject(icon->id, PDFConverter().convert(svg));
      for (const auto& size : ExportSize::all()) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(size.pixels) + " in #" + color.hexString());
        // Each size exports a PNG through the pasteboard item, which must decode to the requested
        // width.
        const IconPasteboardItem item(icon, store, color, PasteboardType::png, size.pixels);
        const auto png = item.pasteboardPropertyList("public.png");
        ASSERT_TRUE(png.has_value());
        const auto bitmap = decodePNG(*png);
        ASSERT_TRUE(bitmap.has_value());
        ASSERT_EQ(bitmap->width, size.pixels);
        int painted = 0;
        for (int y = 0; y < bitmap->height; ++y) {
          for (int x = 0; x < bitmap->width; ++x) {
            const auto pixel = bitmap->pixel(x, y);
            const int alpha = alphaOf(pixel);
            // Uncovered pixels are skipped; a covered one is divided by its alpha to undo
            // premultiplication, and must be no more opaque than the colour, 129 at most for half
            // red.
            if (alpha == 0) continue;
            ++painted;
            ASSERT_LE(alpha, rgba.alpha * 255 + 1.5) << x << "," << y;
            // Rounding a premultiplied channel to a byte loses up to one step, which division by
            // alpha magnifies, so the tolerance grows as alpha falls: 3 at alpha 255, 17 at alpha
            // 17.
            const double tolerance = 2 + 255.0 / alpha;
            ASSERT_NEAR(redOf(pixel) * 255.0 / alpha, rgba.red * 255, tolerance) << x << "," << y;
            ASSERT_NEAR(greenOf(pixel) * 255.0 / alpha, rgba.green * 255, tolerance) << x << "," << y;
            ASSERT_NEAR(blueOf(pixel) * 255.0 / alpha, rgba.blue * 255, tolerance) << x << "," << y;
          }
        }
        EXPECT_GT(painted, 0);
        // Pixels per viewBox unit: at 64 pixels the outline icon's 24 units give 2.67, so (3, 12)
        // samples pixel (8, 32).
        const double scale = size.pixels / c.units;
        const auto at = [&](std::pair<double, double> point) {
          return bitmap->pixel(static_cast<int>(point.first * scale), static_cast<int>(point.second * scale));
        };
        // Painted points must carry the colour's full alpha within 1.5, and clear points none at
        // all.
        for (const auto& point : c.painted) {
          EXPECT_NEAR(alphaOf(at(point)), rgba.alpha * 255, 1.5) << point.first << "," << point.second;
        }
        for (const auto& point : c.clear) EXPECT_EQ(alphaOf(at(point)), 0) << point.first << "," << point.second;
      }
    }
  }
}

// Every sample icon of the local service, exported in red as SVG, PDF and PNG, draws nothing in
// another colour: each painted pixel is red, blended only with transparency (or with the white
// page pdftoppm draws on) at the edges.
TEST(SVGRecolorTest, EverySampleIconExportsInTheColourAlone) {
  const Color red = Color::rgb(1, 0, 0);
  // Every .svg in the local service's icons folder is a sample; other files are skipped.
  const auto folder = vx::devservice::defaultDataDirectory() / "icons";
  auto store = ImageStore::make();
  int icons = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".svg") continue;
    ++icons;
    const auto name = entry.path().filename().string();
    SCOPED_TRACE(name);
    const auto svg = readFile(entry.path());
    const auto icon = makeIcon(name, "sample", "http://127.0.0.1/" + name);
    store->svgCache().setObject(icon->id, svg);
    store->pdfCache().setObject(icon->id, PDFConverter().convert(svg));
    // One item per icon in automatic type at 150 pixels, asked in turn for SVG, PNG and PDF by
    // type identifier.
    const IconPasteboardItem item(icon, store, red, PasteboardType::auto_, 150);

    // Premultiplied pixels over transparency: a painted pixel is red at its own coverage.
    const auto checkTransparent = [](const Bitmap& bitmap, const char* form) {
      int painted = 0;
      for (int y = 0; y < bitmap.height; ++y) {
        for (int x = 0; x < bitmap.width; ++x) {
          const auto pixel = bitmap.pixel(x, y);
          const int alpha = alphaOf(pixel);
          // Faint pixels below alpha 32 are skipped, which keeps the tolerance below at no more
          // than 2 + 255 / 32, about 10.
          if (alpha < 32) continue;
          ++painted;
          const double tolerance = 2 + 255.0 / alpha;
          ASSERT_NEAR(redOf(pixel) * 255.0 / alpha, 255, tolerance) << form << " at " << x << "," << y;
          ASSERT_NEAR(greenOf(pixel) * 255.0 / alpha, 0, tolerance) << form << " at " << x << "," << y;
          ASSERT_NEAR(blueOf(pixel) * 255.0 / alpha, 0, tolerance) << form << " at " << x << "," << y;
        }
      }
      EXPECT_GT(painted, 0) << form;
    };
    // The exported SVG is parsed again and drawn at 150 x 150, so the check covers what the
    // recoloured text draws, not only its wording.
    const auto exported = item.pasteboardPropertyList("public.svg-image");
    ASSERT_TRUE(exported.has_value());
    const auto document = SVGDocument::make(*exported);
    ASSERT_NE(document, nullptr);
    const auto drawn = document->render(150, 150);
    ASSERT_TRUE(drawn.has_value());
    checkTransparent(*drawn, "SVG");

    const auto png = item.pasteboardPropertyList("public.png");
    ASSERT_TRUE(png.has_value());
    const auto decoded = decodePNG(*png);
    ASSERT_TRUE(decoded.has_value());
    checkTransparent(*decoded, "PNG");

    // pdftoppm paints the page white first: a pixel is white blended with red, so its red is
    // full and its green and blue are equal.
    const auto pdf = item.pasteboardPropertyList("com.adobe.pdf");
    ASSERT_TRUE(pdf.has_value());
    const auto page = rasterisePDF(*pdf, 144);
    ASSERT_TRUE(page.has_value());
    int painted = 0;
    for (int y = 0; y < page->height; ++y) {
      for (int x = 0; x < page->width; ++x) {
        const auto pixel = page->pixel(x, y);
        // Pixels with green above 224 count as near-white page and are skipped; any other must
        // keep red at 250 or more, with green and blue within 3 of each other.
        if (greenOf(pixel) > 224) continue;
        ++painted;
        ASSERT_GE(redOf(pixel), 250) << "PDF at " << x << "," << y;
        ASSERT_NEAR(greenOf(pixel), blueOf(pixel), 3) << "PDF at " << x << "," << y;
      }
    }
    EXPECT_GT(painted, 0) << "PDF";
  }
  // More than ten icons must have been checked, so an empty folder cannot pass without any checks.
  EXPECT_GT(icons, 10);
}

}  // namespace
}  // namespace Vexelworks
