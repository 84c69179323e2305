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

Bytes deflated(std::string_view text) {
  uLongf length = compressBound(static_cast<uLong>(text.size()));
  Bytes out(length);
  EXPECT_EQ(compress(out.data(), &length, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size())),
            Z_OK);
  out.resize(length);
  return out;
}

// A page of one object holding `catalog`, as a forger would write it.
Bytes pageWith(std::string_view catalog) {
  return bytesOf("%PDF-1.5\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R " + std::string(catalog) +
                 " >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n"
                 "trailer\n<< /Root 1 0 R >>\nstartxref\n0\n%%EOF\n");
}

// A page whose objects are in a flate object stream.
Bytes pageWithObjectStream(std::string_view objects) {
  const auto packed = deflated(objects);
  auto pdf = bytesOf("%PDF-1.5\n3 0 obj\n<< /Type /ObjStm /N 1 /First 4 /Filter /FlateDecode /Length " +
                     std::to_string(packed.size()) + " >>\nstream\n");
  pdf.insert(pdf.end(), packed.begin(), packed.end());
  const auto tail = bytesOf("\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\nstartxref\n0\n%%EOF\n");
  pdf.insert(pdf.end(), tail.begin(), tail.end());
  return pdf;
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
  const std::string escapedScript = "/OpenAction << /S /J#61vaScript /JS (app.alert(1)) >>";
  auto streamHidingAnObject = bytesOf(
      "%PDF-1.5\n4 0 obj\n<< /Length 60 >>\nstream\n"
      "7 0 obj << /Type /Action /S /Named >> endobj\n"
      "\nendstream\nendobj\ntrailer\n<< >>\nstartxref\n0\n%%EOF\n");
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
      {"PDF with a script run on opening", JobKind::pdf, 0,
       pageWith("/OpenAction << /S /JavaScript /JS (app.alert(1)) >>"), "acts"},
      {"PDF with a script spelled with escapes", JobKind::pdf, 0, pageWith("/Names << /J#61vaScript 5 0 R >>"),
       "(/JavaScript)"},
      {"PDF with an escaped action name", JobKind::pdf, 0, pageWith(escapedScript), "acts"},
      {"PDF launching a program", JobKind::pdf, 0, pageWith("/AA << /O << /S /Launch /F (sh) >> >>"), "acts"},
      {"PDF with a link the artwork has not", JobKind::pdf, 0,
       pageWith("/OpenAction << /S /URI /URI (http://127.0.0.1:9/) >>"), "acts"},
      {"PDF with a script in an object stream", JobKind::pdf, 0,
       pageWithObjectStream("5 0 << /S /JavaScript /JS (app.alert(1)) >>"), "(/JavaScript)"},
      {"PDF with an object stream that does not open", JobKind::pdf, 0,
       bytesOf("%PDF-1.5\n3 0 obj\n<< /Type /ObjStm /Filter /FlateDecode >>\nstream\nnot flate\nendstream\n"
               "endobj\ntrailer\n<< >>\nstartxref\n0\n%%EOF\n"),
       "cannot be read"},
      {"PDF with an object hidden in a stream", JobKind::pdf, 0, streamHidingAnObject, "hidden in a stream"},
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

TEST(RenderResultCheckTest, APageMayLinkOnlyWhereItsArtworkDoes) {
  const auto linking = bytesOf(R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )"
                               R"(width="16" height="16"><a xlink:href="https://example.org/"><rect width="8" )"
                               R"(height="8"/></a></svg>)");
  const auto document = SVGDocument::make(linking);
  ASSERT_NE(document, nullptr);
  // The page drawn of it, as it comes (with its link, when the libraries write one), passes.
  EXPECT_EQ(described(render::wrongPDF(document->pdfData(), linking)), "accepted");
  const auto link = pageWith("/Annots [<< /Subtype /Link /A << /S /URI /URI (https://example.org/) >> >>]");
  EXPECT_EQ(described(render::wrongPDF(link, linking)), "accepted");
  EXPECT_NE(described(render::wrongPDF(link, bytesOf(kMarkerSVG))), "accepted");
}

}  // namespace
}  // namespace Vexelworks
