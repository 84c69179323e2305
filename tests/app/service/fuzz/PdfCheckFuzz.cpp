// The PDF result check over any bytes. The first byte says whether the artwork links (bit 0); the
// rest is the page. Every answer is accepted or refused in words that follow "its render worker",
// the same twice; and no accepted page stays accepted with bytes after its end.
#include "app/service/images/RenderPdfCheck.h"
#include "tests/app/service/fuzz/ServiceFuzz.h"

#include <cstdlib>
#include <span>
#include <vector>

VX_FUZZ_DEFINE(vx_fuzz_pdf_check) {
  using namespace Vexelworks::render;
  if (size < 1) return 0;
  const bool links = (data[0] & 1) != 0;
  const std::span<const std::uint8_t> pdf(data + 1, size - 1);
  const auto wrong = wrongPDFPage(pdf, links);
  if (wrong && wrong->rfind("sent a PDF ", 0) != 0) std::abort();
  if (wrongPDFPage(pdf, links) != wrong) std::abort();
  if (!wrong) {
    std::vector<std::uint8_t> more(pdf.begin(), pdf.end());
    more.push_back('x');
    if (!wrongPDFPage(more, links)) std::abort();
  }
  return 0;
}
