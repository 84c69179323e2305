// What a worker's PNG, PDF or EPS bytes must be before anyone gets them: the kind of file asked
// for, of the size asked for, and nothing a reader would act on beyond the drawing. A worker may
// have been taken over by the artwork it draws (or, drawing several, by another one): its bytes are
// checked here, in the application, by what they are, never by what the worker says of them.
//
// Trusts: nothing of the bytes. Checks: a PNG's signature, every chunk's length and CRC, its
// header's size, depth and colour type, and only the chunks a drawing's PNG holds (IHDR, a
// background colour, IDAT, IEND, in that order, nothing after the end); a PDF read as a PDF reader reads it and held
// to what the drawing writes (RenderPdfCheck.h); an EPS's header, its bounding box (whole numbers, a page no larger
// than a document's) and its end.
//
// A PNG's image data is inflated here, through a fixed window: it must fill exactly the rows of the
// size asked (each opening with a filter type 0 - 4) and its zlib stream end there, with nothing
// after; data inflating beyond the rows is refused at the first byte past them. An EPS is read as
// PostScript against what the drawing writes (PostScriptCheck.h).
#pragma once

#include "app/service/images/RenderProtocol.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace Vexelworks::render {

// What is wrong with `bytes` as the result of a job of `kind` at `width` x `height` (PNG) for the
// artwork `artwork`, in words that follow "its render worker" ("sent a PNG of 10 x 10 pixels for
// 24 x 24"); none when they are what was asked, or the kind carries no bytes. A PDF may carry
// links (URI actions) only when the artwork has a link (an `a` element) of its own.
std::optional<std::string> wrongResult(JobKind kind, int width, int height, std::span<const std::uint8_t> bytes,
                                       std::span<const std::uint8_t> artwork);

// The steps, for tests.
std::optional<std::string> wrongPNG(std::span<const std::uint8_t> bytes, int width, int height);
std::optional<std::string> wrongPDF(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> artwork);
std::optional<std::string> wrongEPS(std::span<const std::uint8_t> bytes);

}  // namespace Vexelworks::render
