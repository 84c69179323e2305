// What an artwork's text is refused for before librsvg reads it (its document type declaration,
// entities, comments, references). Any bytes: an answer, never a crash or a hang; a refusal is one
// of SVGDocument's, with a reason. A small expansion limit keeps each input quick.
#include "app/service/images/SVGDocument.h"
#include "app/service/images/SVGRefusals.h"
#include "tests/app/service/fuzz/ServiceFuzz.h"

#include <cstdlib>
#include <span>

VX_FUZZ_DEFINE(vx_fuzz_svg_refusals) {
  using namespace Vexelworks;
  const std::span<const std::uint8_t> text(data, size);
  const auto refusal = svgRefusalBeforeParsing(text, std::size_t{1} << 20);
  if (!refusal) return 0;
  if (refusal->domain != kSVGDocumentErrorDomain || refusal->description.empty()) std::abort();
  if (refusal->code != kSVGDocumentTooComplex && refusal->code != kSVGDocumentUnreadable) std::abort();
  // The same bytes, the same answer.
  const auto again = svgRefusalBeforeParsing(text, std::size_t{1} << 20);
  if (!again || again->code != refusal->code || again->description != refusal->description) std::abort();
  return 0;
}
