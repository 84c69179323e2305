// What is refused in an artwork's text before librsvg reads it: only what is certain and cheap to
// see, read as an XML parser reads the text (its document type declaration and the entities it
// declares, comments, processing instructions, CDATA sections, quoted values), never as a search for
// a word wherever it stands.
//
// Trusts: nothing of the text. Reads UTF-8 and other ASCII-compatible text as it is, UTF-16 and
// UCS-4 (told by a byte-order mark or by how the text's first "<" is written) decoded. Refuses
// (kSVGDocumentTooComplex):
//   - an external entity (SYSTEM or PUBLIC) or a parameter entity, declared or referred to: librsvg
//     loads neither, and no honest drawing program writes them into an icon;
//   - entities that refer to themselves, where the document refers to them;
//   - a text longer than the caller's limit once its entities are expanded where the document
//     refers to them, default attribute values once on every element ("billion laughs" and
//     its quadratic cousins, which librsvg would expand without a bound);
//   - XInclude, a linked style sheet (<?xml-stylesheet?>) or an imported one (@import), wherever
//     they stand in the document as parsed (inside entities, behind character references), but not
//     in an XML comment, which no parser acts on.
// A document type declaration that cannot be read is refused as unreadable (kSVGDocumentUnreadable),
// and so is a document whose XML declaration names an encoding in which markup is not written as
// it is read here (UTF-7, EBCDIC, ISO-2022 ...: libxml2 would read a document this reading cannot see).
// Internal entities are no reason to refuse: librsvg expands them as XML's rules say.
#pragma once

#include "platform/foundation/Error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace Vexelworks {

// Why `text` (an SVG document as librsvg would get it, a compressed one opened) is refused before
// any library reads it; none when it may be read. `maxBytes`: the text it may have with its entity
// references expanded. Linear in the text and the expansion it allows; never throws.
std::optional<vx::Error> svgRefusalBeforeParsing(std::span<const std::uint8_t> text, std::size_t maxBytes);

}  // namespace Vexelworks
