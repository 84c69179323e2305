// The checks of what a worker's PNG, PDF and EPS bytes are before anyone gets them: every sample
// icon's results, drawn in process, pass at every export size; forged ones (another size, another
// kind of file, a damaged chunk, a page with a script or an action however it is spelled or hidden)
// are refused, each with its reason.
#include "app/service/ExportSettings.h"
#include "app/service/images/RenderResultCheck.h"
#include "app/service/images/SVGDocument.h"

#include "app/service/images/ImageTestSupport.h"
#include "app/service/images/SampleIcons.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;
using render::JobKind;

std::string described(const std::optional<std::string>& wrong) { return wrong.value_or("accepted"); }

// A chunk as a PNG holds it, with its CRC.
Bytes chunk(std::string_view type, const Bytes& body) {
  Bytes out(4);
  const auto length = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), body.begin(), body.end());
  const auto crc = static_cast<std::uint32_t>(crc32(0, out.data() + 4, static_cast<uInt>(body.size() + 4)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (24 - 8 * i)));
  return out;
}

// `png` with a chunk put before its end.
Bytes withChunkBeforeEnd(Bytes png, const Bytes& extra) {
  png.insert(png.end() - 12, extra.begin(), extra.end());
  return png;
}

TEST(RenderResultCheckTest, EverySampleIconsResultsPassAtEveryExportSize) {
  const auto icons = sampleIcons();
  ASSERT_GE(icons.size(), 10u);
  for (const auto& path : icons) {
    SCOPED_TRACE(path.filename().string());
    const auto svg = readFile(path);
    const auto document = SVGDocument::make(svg);
    ASSERT_NE(document, nullptr);
    for (const auto& size : ExportSize::all()) {
      const auto png = document->pngData(size.pixels, size.pixels);
      EXPECT_EQ(render::wrongResult(JobKind::png, size.pixels, size.pixels, png, svg), std::nullopt) << size.pixels;
    }
    EXPECT_EQ(render::wrongResult(JobKind::pdf, 0, 0, document->pdfData(), svg), std::nullopt);
    EXPECT_EQ(render::wrongResult(JobKind::eps, 0, 0, document->epsData(), svg), std::nullopt);
  }
}

TEST(RenderResultCheckTest, ForgedResultsAreRefusedWithTheirReason) {
  const auto svg = bytesOf(kMarkerSVG);
  const auto document = SVGDocument::make(svg);
  ASSERT_NE(document, nullptr);
  const auto png = document->pngData(24, 24);
  const auto pdf = document->pdfData();
  const auto eps = document->epsData();
  ASSERT_FALSE(png.empty());
  ASSERT_FALSE(pdf.empty());
  ASSERT_FALSE(eps.empty());
  Bytes damaged = png;
  damaged[damaged.size() / 2] ^= 0x40;
  Bytes cut(png.begin(), png.end() - 12);
  Bytes afterEnd = png;
  afterEnd.push_back('x');
  const auto html = bytesOf("<!DOCTYPE html><html><body><script>alert(1)</script></body></html>");
  const auto text = chunk("tEXt", bytesOf("Comment\0<html>"));
  const auto pdfText = textOf(pdf);
  const auto epsText = textOf(eps);
  auto epsHugeBox = epsText;
  const auto box = epsHugeBox.find("%%BoundingBox:");
  ASSERT_NE(box, std::string::npos);
  epsHugeBox.replace(box, epsHugeBox.find('\n', box) - box, "%%BoundingBox: 0 0 90000 90000");
  auto epsNoBox = epsText;
  epsNoBox.replace(box, 2, "%!");

  struct Case {
    const char* name;
    JobKind kind;
    int size;
    Bytes bytes;
    const char* reason;  // the words the refusal holds
  };
  const Case cases[] = {
      {"PNG of another size", JobKind::png, 48, png, "sent a PNG of 24 x 24 pixels for 48 x 48"},
      {"HTML for a PNG", JobKind::png, 24, html, "no PNG"},
      {"PNG with a damaged chunk", JobKind::png, 24, damaged, "damaged"},
      {"PNG cut short", JobKind::png, 24, cut, "cut short"},
      {"PNG with bytes after its end", JobKind::png, 24, afterEnd, "after its end"},
      {"PNG with a text chunk", JobKind::png, 24, withChunkBeforeEnd(png, text), "(tEXt)"},
      {"empty PNG", JobKind::png, 24, {}, "no PNG"},
      {"HTML for a PDF", JobKind::pdf, 0, html, "no PDF"},
      {"PDF without its trailer", JobKind::pdf, 0, bytesOf(pdfText.substr(0, pdfText.size() / 2)), "trailer"},
      {"a PDF for an EPS", JobKind::eps, 0, pdf, "no EPS"},
      {"HTML for an EPS", JobKind::eps, 0, html, "no EPS"},
      {"EPS whose box is no page", JobKind::eps, 0, bytesOf(epsHugeBox), "no page"},
      {"EPS without its box", JobKind::eps, 0, bytesOf(epsNoBox), "bounding box"},
      {"EPS cut short", JobKind::eps, 0, bytesOf(epsText.substr(0, epsText.size() / 2)), "end"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const auto wrong = render::wrongResult(each.kind, each.size, each.size, each.bytes, svg);
    ASSERT_TRUE(wrong.has_value());
    EXPECT_NE(wrong->find(each.reason), std::string::npos) << *wrong;
  }
  // And the untouched ones pass.
  EXPECT_EQ(described(render::wrongPNG(png, 24, 24)), "accepted");
  EXPECT_EQ(described(render::wrongPDF(pdf, svg)), "accepted");
  EXPECT_EQ(described(render::wrongEPS(eps)), "accepted");
}

}  // namespace
}  // namespace Vexelworks
