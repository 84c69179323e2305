// A worker's PDF page, read as a PDF reader reads it and held to what our drawing writes.
//
// The bytes are read by PDF's own rules: comments, literal strings (nested, escaped), hex strings,
// names with `#xx` decoded, numbers, arrays, dictionaries, indirect objects and references. The
// file must be laid out as the drawing library writes it: a header, objects one after another
// exactly where the cross-reference table says they are, one table, its trailer, `startxref` and
// `%%EOF`, nothing after. A stream opens only after an object's dictionary, holds exactly its
// /Length (direct, or an object of its own), and `endstream` must follow there. Object streams are
// opened and their objects read the same way. Nowhere may an object header stand that a reader
// rebuilding a damaged file would find and that is no object of the table.
//
// What is read is then held to an allow-list of what the drawing writes for an icon's page: the
// dictionary keys, the name values each key may take, the filters, the kinds of stream, and the
// operators of its drawings (inflated, within a budget shared by the whole file). Links (a link
// annotation with a URI action, nothing else) only where the artwork links itself.
//
// Work is linear in the size: every byte is read a bounded number of times, nesting is bounded,
// and inflation stops at kMaxPDFInflatedBytes in all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Vexelworks::render {

// The most a page's flate streams (drawings, object streams, font maps) may inflate to, together.
inline constexpr std::size_t kMaxPDFInflatedBytes = std::size_t{64} << 20;
// The deepest arrays and dictionaries may nest (the drawing's go three or four deep).
inline constexpr int kMaxPDFNesting = 32;

// What is wrong with `bytes` as a page our drawing writes, in words that follow "its render
// worker" ("sent a PDF with an action (/OpenAction)"); none when it is one. `linksAllowed`: the
// page may carry link annotations with URI actions.
std::optional<std::string> wrongPDFPage(std::span<const std::uint8_t> bytes, bool linksAllowed);

// Whether the SVG `artwork` links somewhere itself (an `a` element): only then may its page link.
bool artworkLinks(std::span<const std::uint8_t> artwork);

}  // namespace Vexelworks::render
