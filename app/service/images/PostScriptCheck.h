// What an EPS from a render worker may hold: only what our drawing (cairo's PostScript surface,
// drawing what librsvg hands it) writes for an icon's page. PostScript is a program, so the bytes
// are read as an interpreter reads them (comments, strings with nesting and escapes, hex and
// ASCII85 strings, names, procedures, and the ASCII85 image data that follows an image by its own
// rules) and checked against allow-lists, never searched for bad words:
//   - its structure comments, each in its section (header, prolog, setup, page, trailer);
//   - its prolog: each definition exactly one of the drawing's own (a list, below);
//   - its page: only the operators, and names, the drawing uses there; names defined only in the
//     drawing's own forms (an image's data file, a gradient's function, a pattern's procedure),
//     so nothing of the prolog can be redefined; image data only where an image reads it;
//   - its trailer: the end of the prolog's dictionary.
// Anything else (`file`, `run`, `deletefile`, `setpagedevice`, `exec`, an unknown name ...) is
// refused with the first thing found. Strings are data: what they hold is never an operator.
// Reading is linear in the size, one pass, with no copy of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Vexelworks::render {

// What is wrong with `eps` as PostScript our drawing wrote, in words that follow "its render
// worker" ("sent an EPS with an operator a drawing has not (file)"); none when it holds only
// what the drawing writes. Header, bounding box and end are RenderResultCheck's to judge.
std::optional<std::string> wrongPostScript(std::span<const std::uint8_t> eps);

}  // namespace Vexelworks::render
