// The SVG converter, and every sample icon of the local service through every export form.
#include "app/service/ExportSettings.h"
#include "app/service/images/PDFConverter.h"
#include "app/service/images/SVGConverter.h"
#include "app/service/images/SVGDocument.h"
#include "app/service/images/SVGRecolor.h"

#include "app/service/images/ImageTestSupport.h"
#include "tools/devservice/DevService.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <librsvg/rsvg.h>

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;

// Every `.svg` in the development service's `icons` folder. The paths are sorted because directory
// iteration order is unspecified; this gives a stable order and a fixed `front()`. If the folder
// is absent, `directory_iterator` throws and the calling test fails.
std::vector<std::filesystem::path> sampleIcons() {
  std::vector<std::filesystem::path> paths;
  const auto folder = vx::devservice::defaultDataDirectory() / "icons";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".svg") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Cairo's PNG write callback: `closure` is the `Bytes` handed to
// `cairo_surface_write_to_png_stream`, and each chunk is appended in order. It always reports
// success, so encoding stops early only for cairo's own reasons.
cairo_status_t appendTo(void* closure, const unsigned char* data, unsigned int length) {
  auto* bytes = static_cast<Bytes*>(closure);
  bytes->insert(bytes->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// The PNG export as it was made before drawing was bounded, with librsvg and cairo called here
// exactly as that code called them: the bytes parsed at 72 dots per inch, the whole document drawn
// into a `pixels` by `pixels` ARGB32 image surface, the pixels copied out, and the copy encoded.
Bytes pngAsBefore(const Bytes& svg, int pixels) {
  Bytes png;
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(svg.data(), svg.size(), &error);
  // Any parse error is freed here, and failure is judged by the null handle alone. An empty `png`
  // is the failure value that the caller asserts against.
  if (error != nullptr) g_error_free(error);
  if (handle == nullptr) return png;
  rsvg_handle_set_dpi(handle, 72.0);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels);
  cairo_t* cr = cairo_create(surface);
  // The viewport covers the whole surface, so the document is fitted to all `pixels` by `pixels`.
  const RsvgRectangle viewport{0, 0, static_cast<double>(pixels), static_cast<double>(pixels)};
  error = nullptr;
  // Drawing counts only if librsvg succeeds and the cairo context is still in a good state.
  const bool drawn =
      rsvg_handle_render_document(handle, cr, &viewport, &error) && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  if (error != nullptr) g_error_free(error);
  cairo_destroy(cr);
  // The flush must come before the pixels are read, so any pending drawing has reached the image
  // memory.
  cairo_surface_flush(surface);
  if (drawn) {
    const int stride = cairo_image_surface_get_stride(surface);
    const auto* data = cairo_image_surface_get_data(surface);
    // The copy takes stride times rows. For 32 pixels with a 128-byte stride, that is 4,096 bytes.
    // The wrapping surface borrows `copy`, so `copy` must outlive `wrapped`.
    std::vector<unsigned char> copy(data, data + static_cast<std::size_t>(stride) * pixels);
    cairo_surface_t* wrapped =
        cairo_image_surface_create_for_data(copy.data(), CAIRO_FORMAT_ARGB32, pixels, pixels, stride);
    // A failed encode clears the partial output, so a caller sees empty bytes rather than a
    // truncated PNG.
    if (cairo_surface_write_to_png_stream(wrapped, appendTo, &png) != CAIRO_STATUS_SUCCESS) png.clear();
    cairo_surface_destroy(wrapped);
  }
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  return png;
}

TEST(SampleIconsTest, PNGExportsAreByteForByteThePNGsMadeBeforeDrawingWasBounded) {
  const auto icons = sampleIcons();
  // Ten or more icons are required, so that an emptied folder cannot let the loops pass without
  // checking anything.
  ASSERT_GE(icons.size(), 10u);
  auto store = ImageStore::make();
  for (const auto& path : icons) {
    const auto svg = readFile(path);
    const auto icon = makeIcon(path.stem().string(), "sample", "http://127.0.0.1/sample.svg");
    // Both caches are filled under the icon's id before the pasteboard item is built from that
    // icon and this store.
    store->svgCache().setObject(icon->id, svg);
    store->pdfCache().setObject(icon->id, PDFConverter().convert(svg));
    for (const auto& size : ExportSize::all()) {
      SCOPED_TRACE(path.filename().string() + " at " + std::to_string(size.pixels));
      // The copy and drag road: a pasteboard item of the icon, asked for its PNG.
      const IconPasteboardItem item(icon, store, Color::black(), PasteboardType::png, size.pixels);
      const auto exported = item.pasteboardPropertyList(PasteboardTypeIdentifier::png);
      ASSERT_TRUE(exported.has_value());
      const auto before = pngAsBefore(svg, size.pixels);
      ASSERT_FALSE(before.empty());
      // Plain `==` with a size message reports the two lengths on failure, rather than printing
      // both byte vectors.
      EXPECT_TRUE(*exported == before) << exported->size() << " bytes, " << before.size() << " before";
    }
  }
}

TEST(SampleIconsTest, PNGExportIsTheRenderedBitmapEncodedAtEveryExportSize) {
  const auto icons = sampleIcons();
  ASSERT_GE(icons.size(), 10u);
  for (const auto& path : icons) {
    const auto document = SVGDocument::make(readFile(path));
    ASSERT_NE(document, nullptr) << path;
    for (const auto& size : ExportSize::all()) {
      // The PNG as it was made when it went through a Bitmap: byte for byte the same.
      const auto bitmap = document->render(size.pixels, size.pixels);
      ASSERT_TRUE(bitmap.has_value()) << path << " at " << size.pixels;
      const auto throughBitmap = encodePNG(*bitmap);
      ASSERT_FALSE(throughBitmap.empty()) << path << " at " << size.pixels;
      // `pngData` must match, byte for byte, the two-step path of `render` followed by
      // `encodePNG`, at each export size.
      EXPECT_TRUE(document->pngData(size.pixels, size.pixels) == throughBitmap) << path << " at " << size.pixels;
    }
  }
}

TEST(SampleIconsTest, EveryIconConvertsToEveryForm) {
  const auto icons = sampleIcons();
  ASSERT_GE(icons.size(), 10u);
  const PDFConverter converter;
  for (const auto& path : icons) {
    SCOPED_TRACE(path.filename().string());
    const auto svg = readFile(path);
    const auto document = SVGDocument::make(svg);
    ASSERT_NE(document, nullptr);
    const auto size = document->size();

    // SVG in a colour: still a readable document of the same size.
    for (const auto& color : {Color::white(), Color::rgb(0.2, 0.4, 0.8, 0.5)}) {
      const auto recolored = recoloredSVG(svg, color);
      ASSERT_TRUE(recolored.has_value());
      const auto recoloredDocument = SVGDocument::make(*recolored);
      ASSERT_NE(recoloredDocument, nullptr) << textOf(*recolored);
      EXPECT_EQ(recoloredDocument->size(), size);
    }

    const auto pdf = converter.convert(svg);
    ASSERT_FALSE(pdf.empty());
    const auto info = pdfInfo(pdf);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->pages, 1);
    // The PDF page must be the document's own size within 0.01, not the size of any export.
    EXPECT_NEAR(info->width, size.width, 0.01);
    EXPECT_NEAR(info->height, size.height, 0.01);

    const auto eps = textOf(document->epsData());
    EXPECT_TRUE(eps.starts_with("%!PS-Adobe-3.0 EPSF-3.0"));

    const auto png = document->pngData(300, 300);
    const auto bitmap = decodePNG(png);
    ASSERT_TRUE(bitmap.has_value());
    EXPECT_EQ(bitmap->width, 300);
    EXPECT_EQ(bitmap->height, 300);
    // Something was drawn.
    bool inked = false;
    // Every third pixel in each direction is sampled, which is 100 by 100 probes on the 300-pixel
    // bitmap. The scan stops at the first probe with nonzero alpha.
    for (int y = 0; y < 300 && !inked; y += 3) {
      for (int x = 0; x < 300 && !inked; x += 3) inked = alphaOf(bitmap->pixel(x, y)) > 0;
    }
    EXPECT_TRUE(inked);
  }
}

TEST(SVGConverterTest, DeliversBothFormsOnTheMainQueueThenFinishes) {
  SVGConverter converter;
  // A queue with a maximum of one operation runs conversions one at a time.
  EXPECT_EQ(converter.queue().maxConcurrentOperationCount(), 1);
  const auto svg = readFile(sampleIcons().front());
  std::optional<SVGConverterResult> result;
  // This starts true, so the later `EXPECT_FALSE` passes only if the callback actually ran and saw
  // the operation unfinished.
  bool finishedBeforeDelivery = true;
  std::shared_ptr<ConvertOperation> operation;
  // The callback reads `operation` by reference. This relies on delivery waiting for the main run
  // loop, which runs only in `runUntil` below, after this assignment.
  operation = converter.convert(svg, [&](const SVGConverterResult& r) {
    EXPECT_TRUE(vx::DispatchQueue::isMainThread());
    finishedBeforeDelivery = operation->isFinished();
    result = r;
  });
  // The wait covers both conditions, so that the operation's finishing after delivery is observed
  // as well.
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return result.has_value() && operation->isFinished(); }));
  EXPECT_FALSE(finishedBeforeDelivery);
  ASSERT_TRUE(result->pdfData.has_value());
  ASSERT_TRUE(result->epsData.has_value());
  EXPECT_EQ(pdfInfo(*result->pdfData)->pages, 1);
  EXPECT_TRUE(textOf(*result->epsData).starts_with("%!PS-Adobe-3.0 EPSF-3.0"));
}

TEST(SVGConverterTest, UnreadableBytesGiveNeitherForm) {
  SVGConverter converter;
  std::optional<SVGConverterResult> result;
  converter.convert(bytesOf("<html>nope</html>"), [&](const SVGConverterResult& r) { result = r; });
  // Here the wait covers only delivery, and the test reads only the two empty forms.
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return result.has_value(); }));
  EXPECT_FALSE(result->pdfData.has_value());
  EXPECT_FALSE(result->epsData.has_value());
}

}  // namespace
}  // namespace Vexelworks
