// The checks of what a worker's PNG, PDF and EPS bytes are before anyone gets them: every sample
// icon's results, drawn in process, pass at every export size; forged ones (another size, another
// kind of file, a damaged chunk, a page with a script or an action however it is spelled or hidden)
// are refused, each with its reason.
#include "app/service/ExportSettings.h"
#include "app/service/images/RenderResultCheck.h"
#include "app/service/images/SVGDocument.h"
#include "app/service/images/SVGRecolor.h"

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

// Turns a check's answer into text for EXPECT_EQ: an empty optional reads "accepted", so a failed
// expectation prints the refusal's own reason rather than a bare has_value mismatch.
std::string described(const std::optional<std::string>& wrong) { return wrong.value_or("accepted"); }

// A chunk as a PNG holds it, with its CRC.
Bytes chunk(std::string_view type, const Bytes& body) {
  // Builds the PNG chunk layout: four length bytes, most significant first, then the type, the
  // body and a CRC; a 13-byte body gives 4 + 4 + 13 + 4 = 25 bytes, hence the reserve of 12 plus
  // the body.
  Bytes out;
  out.reserve(12 + body.size());
  const auto length = static_cast<std::uint32_t>(body.size());
  // Shifts 24, 16, 8 and 0 write the length big-endian; a length of 13 becomes 00 00 00 0D.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (24 - 8 * i)));
  for (const char c : type) out.push_back(static_cast<std::uint8_t>(c));
  out.insert(out.end(), body.begin(), body.end());
  // The CRC covers the type and the body but not the length, so it starts four bytes into `out`
  // and spans body.size() + 4 bytes; the type must therefore be exactly four characters.
  const auto crc = static_cast<std::uint32_t>(crc32(0, out.data() + 4, static_cast<uInt>(body.size() + 4)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (24 - 8 * i)));
  return out;
}

// `png` with a chunk put before its end.
Bytes withChunkBeforeEnd(Bytes png, const Bytes& extra) {
  // An empty IEND chunk takes 12 bytes (length, type, CRC), so end() - 12 is where it starts;
  // `png` must end with that chunk for the insertion to land before it.
  png.insert(png.end() - 12, extra.begin(), extra.end());
  return png;
}

// The export colours a user can pick stand for every colour: the artwork's own (black), an opaque
// colour, white, and a translucent one (which the PostScript drawing paints as an image).
const Color kExportColours[] = {Color::black(), Color::rgb(0.8, 0.1, 0.2), Color::white(),
                                Color::rgb(0.2, 0.4, 0.8, 0.5)};

// Honest results must all pass; otherwise the checks would refuse a user's real exports.
TEST(RenderResultCheckTest, EverySampleIconsResultsPassAtEveryExportSizeAndColour) {
  const auto icons = sampleIcons();
  ASSERT_GE(icons.size(), 10u);
  int png = 0;
  int pdf = 0;
  int eps = 0;
  for (const auto& path : icons) {
    SCOPED_TRACE(path.filename().string());
    const auto original = readFile(path);
    for (const auto& colour : kExportColours) {
      SCOPED_TRACE(colour.hexStringWithAlpha());
      // Each icon is recoloured before drawing because the colour changes what the drawing writes,
      // for example a translucent colour drawn as an image in PostScript.
      const auto svg = recoloredSVG(original, colour);
      ASSERT_TRUE(svg.has_value());
      const auto document = SVGDocument::make(*svg);
      ASSERT_NE(document, nullptr);
      // Every size in the artwork's own colours; the smallest and a middle one in the others.
      for (const auto& size : ExportSize::all()) {
        // Non-black colours are tried only at 24 and 300 pixels, which keeps the run short; the
        // black artwork covers every size in ExportSize::all().
        if (!isArtworkBlack(colour) && size.pixels != 24 && size.pixels != 300) continue;
        const auto drawn = document->pngData(size.pixels, size.pixels);
        // The same width and height go to the renderer and the check, so a PNG passes only when
        // its header matches the size asked for.
        const auto wrong = render::wrongResult(JobKind::png, size.pixels, size.pixels, drawn, *svg);
        EXPECT_EQ(described(wrong), "accepted") << size.pixels;
        png += wrong ? 0 : 1;
      }
      // PDF and EPS have no pixel size, so 0 x 0 is passed; the SVG goes along as the document the
      // result is checked against.
      const auto page = render::wrongResult(JobKind::pdf, 0, 0, document->pdfData(), *svg);
      EXPECT_EQ(described(page), "accepted");
      pdf += page ? 0 : 1;
      const auto encapsulated = render::wrongResult(JobKind::eps, 0, 0, document->epsData(), *svg);
      EXPECT_EQ(described(encapsulated), "accepted");
      eps += encapsulated ? 0 : 1;
    }
  }
  // The tallies count only accepted results, so the printed line shows how many of each kind
  // passed out of icons times colours.
  std::printf("accepted: %d PNG, %d PDF, %d EPS of %zu icons in %zu colours\n", png, pdf, eps, icons.size(),
              std::size(kExportColours));
}

// What else an honest drawing writes: gradients (a function of several stops), a pattern, an
// embedded picture, a translucent group and a dashed line, each through its own form.
TEST(RenderResultCheckTest, ADrawingsGradientsPatternsAndPicturesPass) {
  // One drawing gathers each form a check must allow: a pattern, a three-stop linear gradient, a
  // radial gradient, a dashed gradient stroke, an embedded picture and a translucent group.
  const auto svg = bytesOf(
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="48" height="48">)svg"
      R"svg(<defs><pattern id="p" width="8" height="8" patternUnits="userSpaceOnUse"><circle cx="4" cy="4" r="3" )svg"
      R"svg(fill="#0a0"/></pattern><linearGradient id="g"><stop offset="0" stop-color="#f00"/><stop offset="0.5" )svg"
      R"svg(stop-color="#0f0"/><stop offset="1" stop-color="#00f"/></linearGradient><radialGradient id="r"><stop )svg"
      R"svg(offset="0" stop-color="#0f0"/><stop offset="1" stop-color="#00f"/></radialGradient></defs>)svg"
      R"svg(<rect width="48" height="20" fill="url(#p)"/><rect y="20" width="48" height="8" fill="url(#g)" )svg"
      R"svg(stroke="url(#g)" stroke-dasharray="2 1"/><circle cx="40" cy="40" r="6" fill="url(#r)"/>)svg"
      R"svg(<image x="10" y="30" width="16" height="16" xlink:href="data:image/png;base64,)svg"
      R"svg(iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAALElEQVR42hXIMQEAMAzDsAArMJ8FFRCDNffQoyT7RqhKxhDqXGAIlYsaQtUHygEfwYEuUfgAAAAASUVORK5CYII="/>)svg"
      R"svg(<g opacity="0.5"><rect x="30" y="30" width="10" height="10"/></g></svg>)svg");
  const auto document = SVGDocument::make(svg);
  ASSERT_NE(document, nullptr);
  const auto eps = document->epsData();
  // These asserts make sure the EPS really uses shading, a pattern and an image, so the acceptance
  // below covers those forms and not a simpler drawing.
  ASSERT_NE(textOf(eps).find("shfill"), std::string::npos);
  ASSERT_NE(textOf(eps).find("makepattern"), std::string::npos);
  ASSERT_NE(textOf(eps).find("cairo_image"), std::string::npos);
  EXPECT_EQ(described(render::wrongEPS(eps)), "accepted");
  EXPECT_EQ(described(render::wrongPNG(document->pngData(48, 48), 48, 48)), "accepted");
}

// Each forgery starts from an honest result of the marker drawing, so the single change is what
// gets it refused.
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
  // Flipping one bit halfway through the file leaves the structure intact but no longer matches
  // the CRC of the chunk it lands in.
  damaged[damaged.size() / 2] ^= 0x40;
  // Dropping the last 12 bytes removes exactly the empty IEND chunk.
  Bytes cut(png.begin(), png.end() - 12);
  Bytes afterEnd = png;
  afterEnd.push_back('x');
  const auto html = bytesOf("<!DOCTYPE html><html><body><script>alert(1)</script></body></html>");
  // The text chunk gets a correct CRC from chunk(), so only its type can get it refused, and the
  // expected reason names it as "(tEXt)".
  const auto text = chunk("tEXt", bytesOf("Comment\0<html>"));
  const auto pdfText = textOf(pdf);
  const auto epsText = textOf(eps);
  auto epsHugeBox = epsText;
  const auto box = epsHugeBox.find("%%BoundingBox:");
  ASSERT_NE(box, std::string::npos);
  // Replaces the whole bounding-box line, up to its newline, with a box far larger than any page.
  epsHugeBox.replace(box, epsHugeBox.find('\n', box) - box, "%%BoundingBox: 0 0 90000 90000");
  auto epsNoBox = epsText;
  // Overwrites the first two characters, so "%%BoundingBox:" becomes "%!BoundingBox:" and the file
  // no longer has a comment the check can read as its box.
  epsNoBox.replace(box, 2, "%!");

  struct Case {
    const char* name;
    JobKind kind;
    int size;
    Bytes bytes;
    const char* reason;  // the words the refusal holds
  };
  // Each case's size is used for both width and height; the PNG cases ask for 24 x 24, except the
  // first, which asks for 48 x 48 with the 24-pixel PNG.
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
  // For each case, the refusal must contain the expected phrase, not just be present.
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const auto wrong = render::wrongResult(each.kind, each.size, each.size, each.bytes, svg);
    // ASSERT stops at the first forgery that gets through, since its reason cannot be searched.
    ASSERT_TRUE(wrong.has_value());
    EXPECT_NE(wrong->find(each.reason), std::string::npos) << *wrong;
  }
  // And the untouched ones pass.
  EXPECT_EQ(described(render::wrongPNG(png, 24, 24)), "accepted");
  // wrongPDF takes the SVG as well, while wrongPNG takes only the size and wrongEPS only the
  // bytes.
  EXPECT_EQ(described(render::wrongPDF(pdf, svg)), "accepted");
  EXPECT_EQ(described(render::wrongEPS(eps)), "accepted");
}

// A PNG of `width` x `height` RGBA pixels whose image data is `data` (zlib), in `idats` chunks.
Bytes pngWithData(int width, int height, const Bytes& data, std::size_t idats = 1) {
  // The eight-byte PNG signature, followed by an IHDR whose bytes 10 to 12 (compression, filter,
  // interlace) stay zero.
  const auto signature = bytesOf("\x89PNG\r\n\x1a\n");
  Bytes header(13);
  for (int i = 0; i < 4; ++i) {
    // Width and height go into IHDR big-endian, each four bytes, as in chunk().
    header[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    header[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  header[8] = 8;  // eight bits
  header[9] = 6;  // RGBA
  Bytes png(signature.begin(), signature.end());
  const auto add = [&png](const Bytes& part) { png.insert(png.end(), part.begin(), part.end()); };
  add(chunk("IHDR", header));
  // Rounds the chunk length up so that at most `idats` chunks hold all the data: 10 bytes over 4
  // gives a step of 3 and chunks of 3, 3, 3 and 1, but 10 over 6 gives a step of 2 and only five
  // chunks.
  const std::size_t step = (data.size() + idats - 1) / idats;
  // Empty data adds no IDAT at all, and the loop never uses the zero step that empty data would
  // give.
  for (std::size_t at = 0; at < data.size(); at += step) {
    add(chunk("IDAT", Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + step)))));
  }
  add(chunk("IEND", {}));
  return png;
}

// `rows` rows of a `width`-pixel RGBA image, each opening with `filter`.
Bytes rowsOf(int width, int rows, std::uint8_t filter = 0) {
  // A row is one filter byte plus four bytes per RGBA pixel: 24 pixels give 97 bytes, and 24 rows
  // give 2328.
  const auto rowBytes = static_cast<std::size_t>(1 + 4 * width);
  Bytes raw(rowBytes * static_cast<std::size_t>(rows), 0x7f);
  // Every pixel byte is 0x7f; only each row's first byte is set to the filter.
  for (std::size_t at = 0; at < raw.size(); at += rowBytes) raw[at] = filter;
  return raw;
}

Bytes zlibOf(const Bytes& raw) {
  // compressBound gives the largest output that compress2 can need, and compress2 then writes back
  // the real length, which the resize keeps.
  uLongf length = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(length);
  // Level 9 packs the 64 MiB of zeros far below the 1 MiB the test asserts.
  EXPECT_EQ(compress2(out.data(), &length, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  out.resize(length);
  return out;
}

Bytes joined(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The check must inflate the image data and find exactly width times rows bytes, 2328 for 24 x 24,
// with nothing more inside the stream or after it.
TEST(RenderResultCheckTest, APNGsImageDataMustFillExactlyItsRows) {
  constexpr int kEdge = 24;
  const auto rows = rowsOf(kEdge, kEdge);
  // 64 MiB of zeros squeezed into about 64 KiB: a bomb for a 24-pixel icon.
  const auto bomb = zlibOf(Bytes(std::size_t{64} << 20, 0));
  // Keeps the bomb small as a file, so only inflating it shows its size.
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);
  auto withoutItsEnd = zlibOf(rows);
  withoutItsEnd.resize(withoutItsEnd.size() - 6);  // its last block's end and checksum gone
  auto damaged = zlibOf(rows);
  // A zlib stream ends with its Adler-32, so this flip leaves the deflate data whole and only the
  // checksum fails, reported as "damaged".
  damaged[damaged.size() - 1] ^= 0x01;  // its checksum
  struct Case {
    const char* name;
    Bytes png;
    const char* reason;  // none: accepted
  };
  // Cases without a reason must pass: the same rows in one chunk or split over several, and rows
  // with another valid filter byte.
  const Case cases[] = {
      {"its rows, in one chunk", pngWithData(kEdge, kEdge, zlibOf(rows)), nullptr},
      {"its rows, over five chunks", pngWithData(kEdge, kEdge, zlibOf(rows), 5), nullptr},
      {"every filter type", pngWithData(kEdge, kEdge, zlibOf(rowsOf(kEdge, kEdge, 4))), nullptr},
      {"a bomb", pngWithData(kEdge, kEdge, bomb), "inflates beyond its rows"},
      {"a bomb over many chunks", pngWithData(kEdge, kEdge, bomb, 64), "inflates beyond its rows"},
      {"one row too many", pngWithData(kEdge, kEdge, zlibOf(rowsOf(kEdge, kEdge + 1))), "inflates beyond its rows"},
      {"one byte too many", pngWithData(kEdge, kEdge, zlibOf(joined(rows, Bytes(1, 0)))), "inflates beyond its rows"},
      {"short rows", pngWithData(kEdge, kEdge, zlibOf(rowsOf(kEdge, kEdge - 1))), "ends short of its rows"},
      {"a stream without its end", pngWithData(kEdge, kEdge, withoutItsEnd), "ends short of its rows"},
      {"a damaged checksum", pngWithData(kEdge, kEdge, damaged), "damaged"},
      {"no zlib at all", pngWithData(kEdge, kEdge, bytesOf("these are not pixels")), "damaged"},
      {"a bad filter byte", pngWithData(kEdge, kEdge, zlibOf(rowsOf(kEdge, kEdge, 5))), "unknown filter type"},
      {"trailing data in its chunk", pngWithData(kEdge, kEdge, joined(zlibOf(rows), bytesOf("<html>"))),
       "after its image's end"},
      {"a second stream after its end", pngWithData(kEdge, kEdge, joined(zlibOf(rows), zlibOf(rows)), 2),
       "after its image's end"},
      {"an empty chunk after its end", withChunkBeforeEnd(pngWithData(kEdge, kEdge, zlibOf(rows)), chunk("IDAT", {})),
       "after its image's end"},
  };
  // Every case is checked at 24 x 24, the size its IHDR holds, so only the image data can make it
  // wrong.
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const auto wrong = render::wrongPNG(each.png, kEdge, kEdge);
    if (each.reason == nullptr) {
      EXPECT_EQ(described(wrong), "accepted");
    } else {
      ASSERT_TRUE(wrong.has_value());
      EXPECT_NE(wrong->find(each.reason), std::string::npos) << *wrong;
    }
  }
}

// `eps` with `code` at the start of its page.
Bytes epsWithPage(const Bytes& eps, std::string_view code) {
  // 15 is the length of "%%EndPageSetup\n", so the code goes in on the line right after that
  // marker, at the start of the page's drawing.
  auto text = textOf(eps);
  const auto page = text.find("%%EndPageSetup\n");
  EXPECT_NE(page, std::string::npos);
  text.insert(page + 15, std::string(code) + "\n");
  return bytesOf(text);
}

// `eps` with `from` (which it holds) replaced by `to`.
Bytes epsWith(const Bytes& eps, std::string_view from, std::string_view to) {
  // Only the first occurrence of `from` is replaced; a missing one records a failure and leaves
  // the text unchanged.
  auto text = textOf(eps);
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return bytesOf(text);
}

// Code that looks like operators inside strings or comments must pass, while the same operators as
// tokens, unknown names, redefinitions, stray structure comments or damaged syntax must be
// refused.
TEST(RenderResultCheckTest, AnEPSHoldsOnlyWhatTheDrawingWrites) {
  const auto plain = SVGDocument::make(bytesOf(kMarkerSVG));
  ASSERT_NE(plain, nullptr);
  const auto eps = plain->epsData();
  // Translucent shapes over each other: painted as an image whose ASCII85 data follows it in the file.
  const auto translucent = SVGDocument::make(
      bytesOf(R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20" fill-opacity="0.5">)"
              R"(<rect width="12" height="12" fill="#FF0000"/><rect x="6" y="6" width="12" height="12"/></svg>)"));
  ASSERT_NE(translucent, nullptr);
  const auto withImage = translucent->epsData();
  const auto imageText = textOf(withImage);
  // "cairo_image\n" is 12 characters, so the image's ASCII85 data starts at data + 12.
  const auto data = imageText.find("cairo_image\n");
  ASSERT_NE(data, std::string::npos);
  // The image's data must end with the ASCII85 terminator "~>" after the operator, which the two
  // cases built below rely on.
  ASSERT_NE(imageText.find("~>", data), std::string::npos);
  // A picture with on/off transparency: cairo draws it with plain `image`, which flushes nothing, so
  // where an interpreter goes on reading after it is not certain.
  const auto masked = SVGDocument::make(bytesOf(
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="48" )svg"
      R"svg(height="48"><image width="48" height="48" xlink:href="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgA)svg"
      R"svg(AAAICAYAAADED76LAAAAe0lEQVR42hXNQRFEMQgEUZRESZSghONXgRKUYGj35dDVfaCGiPjixPe7SF3cGL0ccb7fwT1fJBdaD+95B9f)svg"
      R"svg(B/eJyonTzYHVEepEWkLq4MXrzLZQF3PKCC62Ht95BO2gvOFG6ebD9XowXYwGpixujd97CWsBdL7jQenjxB6hpf1YR0kBbAAAAAElFTkS)svg"
      R"svg(uQmCC"/></svg>)svg"));
  ASSERT_NE(masked, nullptr);
  // The image's data with an operator where its ASCII85 would go on.
  auto codeInData = imageText;
  // Inserting at data + 13 puts "{file}" after the first byte of the image data, inside what
  // should be ASCII85 text.
  codeInData.insert(data + 13, "{file}");
  // Its image data left out: what follows the image is read as code.
  auto noData = imageText;
  // Erases from just after "cairo_image\n" through the "~>" inclusive, so the tokens that follow
  // come right after the image operator.
  noData.erase(data + 12, imageText.find("~>", data) + 2 - (data + 12));
  struct Case {
    const char* name;
    Bytes eps;
    const char* reason;  // none: accepted
  };
  const Case cases[] = {
      {"as drawn", eps, nullptr},
      {"as drawn, with an image", withImage, nullptr},
      {"a string holding operators", epsWithPage(eps, R"ps((%pipe%id \) file run (deletefile)) pop)ps"), nullptr},
      {"strings of every kind", epsWithPage(eps, "<66696c65> pop <~@<;*~> pop (a (b) c) pop"), nullptr},
      {"a comment holding operators", epsWithPage(eps, "% (%pipe%id) (r) file run"), nullptr},
      {"a pipe opened", epsWithPage(eps, "(%pipe%id) (r) file"), "an operator a drawing has not (file)"},
      {"a file read", epsWithPage(eps, "(/etc/passwd) (r) file"), "(file)"},
      {"a file run", epsWithPage(eps, "(/etc/passwd) run"), "(run)"},
      {"a file deleted", epsWithPage(eps, "(/tmp/x) deletefile"), "(deletefile)"},
      {"a file renamed", epsWithPage(eps, "(/tmp/x) (/tmp/y) renamefile"), "(renamefile)"},
      {"the device set", epsWithPage(eps, "<< >> setpagedevice"), "(setpagedevice)"},
      {"a string made code", epsWithPage(eps, "(file) cvx exec"), "(cvx)"},
      {"an operator looked up", epsWithPage(eps, "systemdict"), "(systemdict)"},
      {"an unknown operator", epsWithPage(eps, "frobnicate"), "(frobnicate)"},
      {"an immediate name", epsWithPage(eps, "//file"), "(//file)"},
      {"an operator in a procedure", epsWithPage(eps, "/CairoPattern { (x) run } bind def"), "(run)"},
      {"a name a drawing has not", epsWithPage(eps, "/OutputFile"), "(/OutputFile)"},
      {"a drawing name redefined", epsWithPage(eps, "/q { } def"), "(/q)"},
      {"a drawing name redefined by a string", epsWithPage(eps, "(cairo_image) { } def"), "defines"},
      {"a definition of the drawing's in another form", epsWithPage(eps, "/CairoFunction (x) def"), "defines"},
      {"a definition inside a procedure", epsWithPage(eps, "/CairoPattern { /CairoFunction 1 def } bind def"),
       "defines"},
      {"the page's file read where no image is",
       epsWithPage(eps, "/cairo_ascii85_file currentfile /ASCII85Decode filter def cairo_ascii85_file"),
       "where no image is"},
      {"a mark taken in an array", epsWithPage(eps, "[ pop ]"), "(pop)"},
      {"a loop of the drawing's own kind misused", epsWithPage(eps, "0 1 1 { pop (x) run } for"), "(run)"},
      {"a loop of another kind", epsWithPage(eps, "0 1 1 { pop pop } for"), "(for)"},
      {"a prolog definition changed",
       epsWith(eps, "/q { gsave } bind def", "/q { gsave (%pipe%id) (r) file } bind def"), "prolog defines"},
      {"a prolog definition added", epsWith(eps, "%%EndProlog", "/x { } def\n%%EndProlog"), "prolog defines"},
      {"code before the prolog", epsWith(eps, "%%BeginProlog", "(x) run\n%%BeginProlog"), "outside its prolog"},
      {"code in the trailer", epsWith(eps, "%%Trailer\nend", "%%Trailer\nend (x) run"), "trailer"},
      {"a structure comment of another program", epsWithPage(eps, "%%BeginData: 10 Binary"), "structure comment"},
      {"a string that does not end", epsWithPage(eps, "(file"), "does not end"},
      {"a hex string with a letter of no hex", epsWithPage(eps, "<66x6c65>"), "hex string"},
      {"brackets that do not match", epsWithPage(eps, "[ }"), "brackets"},
      {"a byte beyond ASCII", epsWithPage(eps, "\x80"), "not the text"},
      {"code in an image's data", bytesOf(codeInData), "not ASCII85"},
      {"an image without its data", bytesOf(noData), "not ASCII85"},
      {"a masked picture's image, which flushes nothing", masked->epsData(), "image data"},
      {"bytes after its end", joined(eps, bytesOf("(x) run\n%%EOF\n")), "bytes after its end"},
  };
  // wrongEPS takes only the bytes, so each case is judged from its text alone.
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const auto wrong = render::wrongEPS(each.eps);
    if (each.reason == nullptr) {
      EXPECT_EQ(described(wrong), "accepted");
    } else {
      ASSERT_TRUE(wrong.has_value());
      EXPECT_NE(wrong->find(each.reason), std::string::npos) << *wrong;
    }
  }
}

// A result cut anywhere (a worker ended mid-write, a forger's truncation) is refused: the PNG's
// rows or chunks come short, the EPS misses its end, whatever string, procedure or image data the
// cut falls in.
TEST(RenderResultCheckTest, EveryCutOfAnHonestResultIsRefused) {
  // The translucent drawing gives an EPS with image data, so the cuts also fall inside ASCII85
  // data and not only inside plain code.
  const auto document = SVGDocument::make(
      bytesOf(R"(<svg xmlns="http://www.w3.org/2000/svg" width="20" height="20" fill-opacity="0.5">)"
              R"(<rect width="12" height="12" fill="#FF0000"/><rect x="6" y="6" width="12" height="12"/></svg>)"));
  ASSERT_NE(document, nullptr);
  const auto png = document->pngData(24, 24);
  const auto eps = document->epsData();
  // Both whole results must pass first; otherwise the refusals below would show nothing about
  // cutting.
  ASSERT_EQ(described(render::wrongPNG(png, 24, 24)), "accepted");
  ASSERT_EQ(described(render::wrongEPS(eps)), "accepted");
  int refused = 0;
  // Every proper prefix, from empty to one byte short, is tried, so a cut inside the signature, a
  // length field, chunk data or a CRC is covered.
  for (std::size_t length = 0; length < png.size(); ++length) {
    const Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_TRUE(render::wrongPNG(cut, 24, 24).has_value()) << length;
    ++refused;
  }
  // Up to the last token of its trailer: a cut after it only drops the end a forger adds back.
  const auto text = textOf(eps);
  // The text's last "\nend\n%%EOF" marks the trailer's closing token.
  const auto lastToken = text.rfind("\nend\n%%EOF");
  ASSERT_NE(lastToken, std::string::npos);
  // Lengths below lastToken + 4 stop before the final "d" of "end", so each cut is missing at
  // least part of that token.
  for (std::size_t length = 0; length < lastToken + 4; ++length) {
    const Bytes cut(eps.begin(), eps.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_TRUE(render::wrongEPS(cut).has_value()) << length;
    // Each cut is also tried with "\n%%EOF\n" added back, so the refusal has to come from the
    // missing code and not just from the missing end marker.
    EXPECT_TRUE(render::wrongEPS(joined(cut, bytesOf("\n%%EOF\n"))).has_value()) << length;
    ++refused;
  }
  // `refused` counts the cuts that were tried, PNG and EPS together, which shows the loops covered
  // more than a thousand lengths.
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace Vexelworks
