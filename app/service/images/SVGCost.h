// SVGCost: what building and drawing one SVG document with librsvg and cairo will cost, read from
// the document's text before librsvg sees any of it, so a document beyond the budget is refused
// instead of taking seconds and gigabytes inside a library that cannot be interrupted.
//
// The estimate follows every way the text can multiply work: each <use>, pattern, marker, mask,
// clip path, filter and feImage stands for another drawing of what it references (markers once
// per vertex), properties reach elements through inheritance, stylesheets and <use>; a path costs
// by its segments (curves by how finely cairo flattens them at the scale they are drawn, fills by
// the crossings of their edges), a stroke by its dashes, text by its characters, and layers,
// masks, filters and pattern tiles by the pixels they cover. Lengths are bounded from the numbers,
// units and transforms in the text. The coefficients are measured (bench/images/HostileSVGBench)
// and err on the costly side.
//
// What the estimate cannot follow is refused outright: a document type with an internal subset
// (entity declarations), XInclude, external style sheets, embedded SVG images, raster images
// whose size cannot be read, reference loops, convolution kernels librsvg cannot take, and style
// rules that attach patterns, masks, markers, clip paths or filters through selectors other than
// tags, classes and ids.
#pragma once

#include "platform/foundation/Error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Vexelworks {

struct SVGCost {
  // What a document may cost to build and then draw once: about a second, about 100 MB.
  static constexpr double kMaxNanoseconds = 1.0e9;
  static constexpr double kMaxBytes = 100.0 * 1024 * 1024;
  // Elements a document may have, and element drawings it may amount to once every reference
  // stands for a copy of what it references.
  static constexpr std::uint64_t kMaxElements = 30'000;
  static constexpr double kMaxInstances = 200'000;

  // Why the text was refused: kSVGDocumentTooComplex with the reason, or kSVGDocumentUnreadable
  // for text that is not well-formed XML in an encoding the scan reads (error domain and codes
  // of SVGDocument.h).
  static vx::Result<SVGCost> estimate(std::string_view text);

  // Building.
  std::uint64_t elements = 0;
  double buildNanoseconds = 0;
  double buildBytes = 0;

  // Drawing: element drawings, and filter passes over each pixel drawn (the filter factor).
  double instances = 0;
  double filterPasses = 0;
  // The time pixels take to fill (by their paint), if each thing drawn covered the canvas.
  double coverNsPerPixel = 0;
  // Per drawing, by how the work grows with the scale s (device pixels per root user unit) and
  // with the pixels drawn. Segments are counted before flattening.
  double fixedNanoseconds = 0;
  double nanosecondsPerSqrtScale = 0;
  double vectorFixedNanoseconds = 0;  // the same written as vectors
  double segments = 0;                // edges before flattening
  double flattenedPerSqrtScale = 0;   // extra edges from flattening curves and round pens
  double edgeRowsPerScale = 0;        // edge lengths in root units, an edge crossing rows of pixels
  double coverNsPerSquaredScale = 0;  // by the areas drawn, in root units squared
  double tilePerSquaredScale = 0;     // pattern tiles rendered, in root units squared
  double layers = 0;                  // canvas-sized layers (opacity, blending, images, masks)
  double maskLayers = 0;              // of which masks, rasterised even for vector output
  // Peak memory beyond the target surface: the largest polygon one element builds, the largest
  // pattern tile, decoded images.
  double peakEdges = 0;
  double peakEdgesPerSqrtScale = 0;
  double peakTilePerSquaredScale = 0;
  double fixedBytes = 0;
  // The root user space (viewBox, or 0 when there is none and the document size is used).
  double rootWidth = 0;
  double rootHeight = 0;

  // Estimated time and memory of building the document and drawing it into a bitmap of
  // `width` by `height` pixels at `scale`.
  double bitmapNanoseconds(double scale, double width, double height) const;
  double bitmapBytes(double scale, double width, double height) const;
  // The same for a vector page of `width` by `height` points at `scale` (filters and masks are
  // rasterised at the page's size; everything else is written as vectors).
  double vectorNanoseconds(double scale, double width, double height) const;
  double vectorBytes(double scale, double width, double height) const;
  // Filter passes and rasterised masks over each pixel of a vector page, in filter passes.
  double vectorPassesPerPixel() const;
};

// The text as UTF-8, as the XML parser will read it: UTF-8 (and ASCII) as it is, UTF-16 by its
// byte-order mark or its first code units, other encodings by their XML declaration. The usual
// text is returned in place; a converted one is written to `storage`. Unreadable for text with
// NUL bytes, text in an encoding that cannot be converted, or malformed UTF-16.
vx::Result<std::string_view> svgTextAsUTF8(std::string_view bytes, std::string& storage);

}  // namespace Vexelworks
