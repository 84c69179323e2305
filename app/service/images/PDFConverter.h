// PDFConverter: the bytes of one SVG document to the bytes of a one-page vector PDF whose page
// is the document's size in points. The result is never absent: bytes that are not a readable
// SVG, or whose filters are beyond the drawing budget, give empty bytes (the reason logged). A
// document larger than SVGDocument::kMaxPageEdge gets a page scaled down to fit. The page is drawn
// by a render worker (RenderPool.h): `convert` by a worker of the artwork's own, as for whatever
// leaves the application; `convertToKeep` by the shared workers, for a page the application keeps
// to itself. Keeps no state of its own; any thread may call it at any time.
#pragma once

#include "app/service/images/RenderPool.h"
#include "app/service/images/SVGDocument.h"

#include <memory>

#include <span>

namespace Vexelworks {

class PDFConverter {
 public:
  explicit PDFConverter(std::shared_ptr<RenderPool> pool = RenderPool::shared()) : pool_(std::move(pool)) {}

  Bytes convert(std::span<const std::uint8_t> svg) const;
  // The same with the reason when there is no PDF (SVGDocumentErrorCode), not logged.
  vx::Result<Bytes> convertOrError(std::span<const std::uint8_t> svg) const;
  // A page never handed out (the image store's: whether the artwork draws), as `convert` gives.
  Bytes convertToKeep(std::span<const std::uint8_t> svg) const;

 private:
  std::shared_ptr<RenderPool> pool_;
};

}  // namespace Vexelworks
