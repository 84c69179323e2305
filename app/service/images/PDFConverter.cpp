#include "app/service/images/PDFConverter.h"

#include "app/service/Logger.h"

namespace Vexelworks {

namespace {

Bytes orEmpty(vx::Result<Bytes> pdf) {
  if (!pdf.ok()) {
    // Unreadable bytes are the caller's to report; a refused or failed drawing is ours.
    if (pdf.error().code != kSVGDocumentUnreadable && pdf.error().code != kSVGDocumentNoUsableSize) {
      VX_LOG("ERROR", "Cannot convert the SVG to PDF: " + pdf.error().description);
    }
    return {};
  }
  return std::move(*pdf);
}

}  // namespace

Bytes PDFConverter::convert(std::span<const std::uint8_t> svg) const { return orEmpty(convertOrError(svg)); }

Bytes PDFConverter::convertToKeep(std::span<const std::uint8_t> svg) const { return orEmpty(pool_->pdfToKeep(svg)); }

vx::Result<Bytes> PDFConverter::convertOrError(std::span<const std::uint8_t> svg) const { return pool_->pdf(svg); }

}  // namespace Vexelworks
