// The PDF result check, read as a PDF reader reads a page and held to what the drawing writes:
// every sample icon's page at every export colour (drawn in process), and pages using every kind of
// thing an icon may draw (gradients, masks, text, pictures, patterns, filters, blending, links;
// drawn by the production worker), are accepted as drawn; forged pages are refused with their
// reason, however the acting part is spelled or hidden.
#include "app/service/Color.h"
#include "app/service/images/RenderPdfCheck.h"
#include "app/service/images/RenderPool.h"
#include "app/service/images/RenderResultCheck.h"
#include "app/service/images/SVGDocument.h"
#include "app/service/images/SVGRecolor.h"

#include "app/service/images/ImageTestSupport.h"
#include "app/service/images/SampleIcons.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <iostream>
#include <string>
#include <vector>

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;

// Turns a check's result into text, so that comparing it with "accepted" prints the refusal reason
// when a page is wrongly refused.
std::string described(const std::optional<std::string>& wrong) { return wrong.value_or("accepted"); }

std::string deflated(std::string_view text) {
  // compressBound gives the largest possible output size. compress writes the actual size back
  // into length, and resize trims the buffer to it. A failed compress is reported as a test
  // failure, but the buffer is still returned.
  uLongf length = compressBound(static_cast<uLong>(text.size()));
  std::string out(length, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(text.data()),
                     static_cast<uLong>(text.size())),
            Z_OK);
  out.resize(length);
  return out;
}

// A stream object's body: its dictionary's keys, its length, its bytes.
std::string stream(std::string_view keys, std::string_view data) {
  // /Length is the exact byte count of data, so it agrees with what lies between stream and
  // endstream. The shortLength and longLength forgeries below break just that agreement.
  return "<< " + std::string(keys) + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + std::string(data) +
         "\nendstream";
}

// An object of a forged page: its body, and its header when not "N 0 obj".
struct Object {
  // Object text without its obj and endobj wrapper.
  std::string body;
  // When empty, "N 0 obj" is written, with N the object's position counting from 1. When set, it
  // replaces that line, as the case with a comment between the numbers and obj does.
  std::string header;
};

// A page laid out as the drawing lays one out (objects 1, 2, ... in order, a table of where each
// is, its trailer), so that what a row forges is the only thing wrong with it.
std::string laidOut(const std::vector<Object>& objects, std::string_view trailer = "") {
  std::string pdf = "%PDF-1.5\n%\xb5\xed\xae\xfb\n";
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the header is appended, so each table row points at the object's
    // "N 0 obj" line.
    starts.push_back(pdf.size());
    const auto& object = objects[i];
    pdf += object.header.empty() ? std::to_string(i + 1) + " 0 obj\n" : object.header;
    pdf += object.body + "\nendobj\n";
  }
  // The offset of the xref keyword, which startxref must give.
  const std::size_t table = pdf.size();
  // Row 0 is the head of the free list, so the table has one more row than there are objects, and
  // /Size gives the same count. With four objects there are rows 0 to 4 and /Size 5.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const auto start : starts) {
    char entry[32];
    // Each row is exactly 20 bytes, as the PDF format requires: a ten-digit offset, a five-digit
    // generation, n, then space and newline.
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", start);
    pdf += entry;
  }
  // /Root always names object 1, the catalog. The trailer argument adds keys such as /Encrypt.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + std::string(trailer) +
         " >>\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
  return pdf;
}

// An honest page of one drawing with `catalog` and `page` added to its catalog and page, and
// `more` objects (numbered from 5) after it.
std::string page(std::string_view catalog = "", std::string_view pageKeys = "", std::vector<Object> more = {},
                 std::string_view drawing = "0 0 0 rg 0 0 8 8 re f", std::string_view trailer = "") {
  // Objects 1 to 4 are the catalog, the page tree, the single page and its deflated content
  // stream. So objects from more are numbered from 5 and can be referenced as 5 0 R.
  std::vector<Object> objects = {
      {"<< /Type /Catalog /Pages 2 0 R " + std::string(catalog) + " >>", ""},
      {"<< /Type /Pages /Kids [ 3 0 R ] /Count 1 >>", ""},
      {"<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 16 16 ] /Contents 4 0 R /Resources << >> " +
           std::string(pageKeys) + " >>",
       ""},
      {stream("/Filter /FlateDecode", deflated(drawing)), ""},
  };
  objects.insert(objects.end(), more.begin(), more.end());
  return laidOut(objects, trailer);
}

// Runs the PDF check without any artwork. links says whether the page may carry link annotations
// and link marked content.
std::optional<std::string> checked(std::string_view pdf, bool links = false) {
  return render::wrongPDFPage(bytesOf(pdf), links);
}

// Artwork with one hyperlink around a rectangle. A page drawn from it may carry a /URI link; the
// same page checked against artwork without a link may not.
const std::string kLinking =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )svg"
    R"svg(width="16" height="16"><a xlink:href="https://example.org/"><rect width="8" )svg"
    R"svg(height="8"/></a></svg>)svg";

// Artwork using each kind of thing the drawing writes into a page.
std::vector<std::pair<std::string, std::string>> featureArtwork() {
  // The shared opening tag, 64 by 64, declaring the xlink namespace that the picture case uses.
  const std::string open =
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" )svg"
      R"svg(width="64" height="64" viewBox="0 0 64 64">)svg";
  // A small base64 PNG for the picture case. It is only embedded in the artwork, never read by the
  // test.
  const std::string png =
      "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAYAAACp8Z5+AAAAEklEQVR4nGM4wcXVgIwZSBcAAOqiFcHIsl/qAAAAAElFTkSuQmCC";
  return {
      {"gradients",
       open +
           R"svg(<defs><linearGradient id="g"><stop offset="0" stop-color="red"/><stop offset="1" stop-color="blue" )svg"
           R"svg(stop-opacity="0.5"/></linearGradient><radialGradient id="r" spreadMethod="reflect"><stop )svg"
           R"svg(offset="0" stop-color="#0f0"/><stop offset="0.5" stop-color="#00f"/><stop offset="1" )svg"
           R"svg(stop-color="#f00"/></radialGradient></defs><rect width="32" height="32" fill="url(#g)"/><circle )svg"
           R"svg(cx="40" cy="40" r="20" fill="url(#r)" stroke="url(#g)"/></svg>)svg"},
      {"group opacity", open + R"svg(<g opacity="0.5"><rect width="32" height="32" fill="red"/><rect x="16" y="16" )svg"
                               R"svg(width="32" height="32" fill="blue"/></g></svg>)svg"},
      {"mask and clip",
       open + R"svg(<defs><mask id="m"><rect width="64" height="64" fill="white"/><circle cx="32" cy="32" r="10" )svg"
              R"svg(fill="black"/></mask><clipPath id="c"><circle cx="32" cy="32" r="30"/></clipPath></defs><g )svg"
              R"svg(clip-path="url(#c)"><rect width="64" height="64" fill="red" mask="url(#m)"/></g></svg>)svg"},
      {"picture",
       open + R"svg(<image width="64" height="64" xlink:href="data:image/png;base64,)svg" + png + R"svg("/></svg>)svg"},
      {"text", open + R"svg(<text x="4" y="40" font-size="20" font-family="sans-serif">Ab1 )svg"
                      "\xc3\xa9"
                      R"svg(</text><text x="4" y="60" font-family="serif" font-weight="bold">x</text></svg>)svg"},
      // Fonts of other kinds (CFF, CID-keyed) and characters beyond one byte's encoding.
      {"text in other fonts", open + R"svg(<text x="2" y="30" font-family="C059">Ab )svg"
                                     "\xce\xa9\xd0\xb6 \xe2\x89\x88"
                                     R"svg(</text><text x="2" y="60" font-family="Nimbus Sans" font-style="italic" )svg"
                                     R"svg(font-weight="bold">x</text></svg>)svg"},
      {"pattern", open + R"svg(<defs><pattern id="p" width="8" height="8" patternUnits="userSpaceOnUse"><circle )svg"
                         R"svg(cx="4" cy="4" r="3" fill="green"/></pattern></defs><rect width="64" height="64" )svg"
                         R"svg(fill="url(#p)"/></svg>)svg"},
      {"filter", open + R"svg(<defs><filter id="f"><feGaussianBlur stdDeviation="2"/></filter></defs><circle )svg"
                        R"svg(cx="32" cy="32" r="20" fill="red" filter="url(#f)"/></svg>)svg"},
      {"strokes and markers",
       open + R"svg(<defs><marker id="k" markerWidth="4" markerHeight="4" refX="2" refY="2"><circle cx="2" cy="2" )svg"
              R"svg(r="2"/></marker></defs><path d="M4 4 L60 60 Q 10 60 4 30 Z" stroke="black" )svg"
              R"svg(stroke-dasharray="3 2" stroke-linecap="round" stroke-linejoin="bevel" fill="none" )svg"
              R"svg(marker-start="url(#k)" marker-end="url(#k)"/><path d="M0 0h10v10z" fill-rule="evenodd" )svg"
              R"svg(fill-opacity="0.3" stroke="#123" stroke-opacity="0.4"/></svg>)svg"},
      {"blending", open + R"svg(<g style="isolation:isolate"><rect width="32" height="32" fill="red" )svg"
                          R"svg(style="mix-blend-mode:screen"/><rect width="32" height="32" fill="blue" )svg"
                          R"svg(style="mix-blend-mode:difference"/></g></svg>)svg"},
      {"links", kLinking},
  };
}

// Each sample icon is recoloured in four colours, including a translucent red and a grey with
// alpha, and drawn in this process. Every page must pass wrongResult as a PDF job, and the printed
// count must equal icons times four.
TEST(RenderPdfCheckTest, EverySampleIconsPageAtEveryExportColourIsAccepted) {
  const auto icons = sampleIcons();
  ASSERT_GE(icons.size(), 10u);
  const Color colours[] = {Color::black(), Color::rgb(0.2, 0.4, 0.8), Color::rgb(1, 0, 0, 0.5), Color::grey(0.5, 0.25)};
  std::size_t accepted = 0;
  for (const auto& path : icons) {
    SCOPED_TRACE(path.filename().string());
    const auto svg = readFile(path);
    for (const auto& colour : colours) {
      const auto recoloured = recoloredSVG(svg, colour);
      ASSERT_TRUE(recoloured.has_value());
      const auto document = SVGDocument::make(*recoloured);
      ASSERT_NE(document, nullptr);
      const auto pdf = document->pdfData();
      ASSERT_FALSE(pdf.empty());
      const auto wrong = render::wrongResult(render::JobKind::pdf, 0, 0, pdf, *recoloured);
      EXPECT_EQ(described(wrong), "accepted") << svgColorText(colour);
      if (!wrong) ++accepted;
    }
  }
  std::cout << "honest sample icon pages accepted: " << accepted << " of " << icons.size() * std::size(colours) << "\n";
  EXPECT_EQ(accepted, icons.size() * std::size(colours));
}

TEST(RenderPdfCheckTest, PagesOfEveryKindOfDrawingAreAccepted) {
  // A pool with default Options, so pages come from the production worker.
  RenderPool pool{RenderPool::Options{}};
  std::size_t accepted = 0;
  const auto artwork = featureArtwork();
  for (const auto& [name, svg] : artwork) {
    SCOPED_TRACE(name);
    const auto bytes = bytesOf(svg);
    // Drawn by the production worker, whose results the pool checks before handing them on.
    const auto pdf = pool.pdf(bytes);
    // If the pool refuses a page itself, pdf is not ok. The test then stops here with the error
    // text before wrongPDF runs.
    ASSERT_TRUE(pdf.ok()) << pdf.error();
    const auto wrong = render::wrongPDF(*pdf, bytes);
    EXPECT_EQ(described(wrong), "accepted");
    if (!wrong) ++accepted;
  }
  std::cout << "honest pages of every kind of drawing accepted: " << accepted << " of " << artwork.size() << "\n";
  EXPECT_EQ(accepted, artwork.size());
}

// Each forgery changes one thing in an honest page. Each must be refused with a reason that starts
// with "sent a PDF " and contains the case's words.
TEST(RenderPdfCheckTest, ForgedPagesAreRefusedWithTheirReason) {
  const std::string script = "<< /S /JavaScript /JS (app.alert(1)) >>";
  const std::string honest = page();
  // The honest page is checked first, so any refusal below comes from the forgery and not from the
  // layout.
  ASSERT_EQ(described(checked(honest)), "accepted");
  // An object stream typed with an escape, holding a script.
  const std::string inner = "6 0 " + script;
  const auto packed = deflated(inner);
  // The type name is written with a # escape, which a reader decodes. /First 4 skips the four
  // bytes of "6 0 " to reach the script.
  const std::string objectStream = stream("/Type /Obj#53tm /N 1 /First 4 /Filter /FlateDecode", packed);
  // A stream whose /Length says less than it holds, and one that says more.
  const std::string shortLength = "<< /Length 3 >>\nstream\n0 0 8 8 re f\nendstream";
  // The stream data "0 0 8 8 re f" is 12 bytes, so /Length 3 says less than it holds and /Length
  // 40 says more.
  const std::string longLength = "<< /Length 40 >>\nstream\n0 0 8 8 re f\nendstream";
  // A catalog hidden after the end, as an update a reader would take.
  const std::string afterEnd = honest + "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /OpenAction 5 0 R >>\nendobj\n";
  // The same as an update a reader would take: a table of its own, pointing back to the first.
  std::string update = honest + "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /OpenAction 5 0 R >>\nendobj\n";
  // The offset of the update's own xref. Its single row points at honest.size(), where the
  // appended catalog begins, and /Prev gives the honest table's offset so a reader would chain
  // back to it.
  const std::size_t updateTable = update.size();
  char updateEntry[32];
  std::snprintf(updateEntry, sizeof updateEntry, "%010zu 00000 n \n", honest.size());
  update += "xref\n0 2\n0000000000 65535 f \n" + std::string(updateEntry) + "trailer\n<< /Size 2 /Root 1 0 R /Prev " +
            std::to_string(honest.find("xref\n")) + " >>\nstartxref\n" + std::to_string(updateTable) + "\n%%EOF\n";
  std::string updateAlone = update;
  const auto prev = updateAlone.find("/Prev ");
  // Removes the /Prev key, leaving a table that covers only object 1. The check must then find
  // that the table does not match the objects.
  updateAlone.erase(prev, updateAlone.find(" >>", prev) - prev);
  // The table pointing one byte off.
  std::string offTable = honest;
  const auto entry = offTable.find(" 00000 n", offTable.find("xref"));
  // Raises the last digit of object 1's offset by one, so the first in-use row points one byte
  // past where object 1 starts.
  offTable[entry - 1] = static_cast<char>(offTable[entry - 1] + 1);
  std::string deep = "/MediaBox ";
  // 200 nested arrays inside /MediaBox, for the nested-too-deeply refusal.
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  // std::size_t{80} << 20 is 83,886,080 spaces. Deflated, this is small, but inflating it exceeds
  // the check's budget.
  const std::string bomb(std::size_t{80} << 20, ' ');

  struct Case {
    const char* name;
    std::string pdf;
    const char* reason;  // the words the refusal holds
  };
  // Each reason is only a fragment, so cases that share a refusal, such as "length disagrees" or
  // "does not match its objects", can be matched without the full sentence.
  const Case cases[] = {
      // The spellings that once hid a catalog's actions.
      {"%stream .. %endstream comments", page("%stream\n/OpenAction 5 0 R %endstream\n", "", {{script, ""}}),
       "sent a PDF with an action (/OpenAction)"},
      {"a name ending in stream", page("/OpenAction 5 0 R /Xstream 1", "", {{script, ""}}), "(/OpenAction)"},
      {"(stream) .. (endstream) strings",
       page("/Producer (stream\n) /OpenAction 5 0 R /CreationDate (\nendstream)", "", {{script, ""}}), "(/OpenAction)"},
      {"an object stream typed /Obj#53tm", page("", "", {{objectStream, ""}, {"<< >>", ""}}),
       "sent a PDF with a script (/JavaScript)"},
      {"a comment between an object's numbers and obj", page("", "", {{script, "5 0 % hidden\nobj\n"}}),
       "with a script (/JavaScript)"},
      // Each acting name.
      {"JavaScript", page("", "", {{script, ""}}), "with a script (/JavaScript)"},
      {"JS", page("", "", {{"<< /JS (app.alert(1)) >>", ""}}), "with a script (/JS)"},
      {"OpenAction", page("/OpenAction [ 3 0 R /Fit ]"), "with an action (/OpenAction)"},
      {"AA", page("", "/AA << /O 5 0 R >>", {{"<< >>", ""}}), "with an action (/AA)"},
      {"Launch", page("", "", {{"<< /S /Launch /F (sh) >>", ""}}), "with an action (/Launch)"},
      {"URI without a link in the artwork", page("", "", {{"<< /S /URI /URI (http://127.0.0.1:9/) >>", ""}}),
       "with a link its artwork has not (/URI)"},
      {"GoToR", page("", "", {{"<< /S /GoToR /F (other.pdf) /D [ 0 /Fit ] >>", ""}}), "with an action (/GoToR)"},
      {"GoToE", page("", "", {{"<< /S /GoToE /NewWindow true >>", ""}}), "with an action (/GoToE)"},
      {"SubmitForm", page("", "", {{"<< /S /SubmitForm /F (http://127.0.0.1:9/) >>", ""}}),
       "with an action (/SubmitForm)"},
      {"ImportData", page("", "", {{"<< /S /ImportData /F (data.fdf) >>", ""}}), "with an action (/ImportData)"},
      {"Names", page("/Names << /JavaScript 5 0 R >>", "", {{script, ""}}), "with an action (/Names)"},
      {"EmbeddedFile", page("", "", {{stream("/Type /EmbeddedFile", "#!/bin/sh\n"), ""}}),
       "with an embedded file (/EmbeddedFile)"},
      {"EmbeddedFiles", page("", "", {{"<< /EmbeddedFiles << /Kids [ ] >> >>", ""}}),
       "with an embedded file (/EmbeddedFiles)"},
      {"RichMedia", page("", "", {{"<< /Subtype /RichMedia >>", ""}}), "with media (/RichMedia)"},
      {"AcroForm", page("/AcroForm << /Fields [ ] >>"), "with a form (/AcroForm)"},
      {"XFA", page("", "", {{"<< /XFA 2 0 R >>", ""}}), "with a form (/XFA)"},
      {"annotations without a link in the artwork", page("", "/Annots [ ]"), "with an annotation (/Annots)"},
      {"Encrypt", page("", "", {{"<< >>", ""}}, "0 0 8 8 re f", "/Encrypt 5 0 R"), "that is encrypted (/Encrypt)"},
      {"a script spelled with escapes", page("", "", {{"<< /S /J#61va#53cript >>", ""}}),
       "with a script (/JavaScript)"},
      {"an action spelled with escapes", page("/Open#41ction 3 0 R"), "with an action (/OpenAction)"},
      {"a name outside the list", page("/PageMode /UseOutlines"), "with a name its drawing does not write (/PageMode)"},
      {"a PostScript form", page("", "", {{stream("/Type /XObject /Subtype /PS", "0 0 moveto"), ""}}),
       "with a name its drawing does not write (/PS)"},
      // The drawing's operators.
      {"an inline image", page("", "", {}, "0 0 8 8 re f BI /W 1 /H 1 ID x EI"),
       "with an operator its drawing does not write (BI)"},
      {"a compatibility section", page("", "", {}, "BX /x foo EX"), "operator its drawing does not write (BX)"},
      {"marked content without a link", page("", "", {}, "/Link << /MCID 0 >> BDC 0 0 1 1 re f EMC"),
       "operator its drawing does not write (BDC)"},
      {"a drawing that inflates past the budget", page("", "", {}, bomb), "inflate beyond any page"},
      // Streams and the layout.
      {"a stream whose /Length says less", page("", "", {{shortLength, ""}}), "length disagrees"},
      {"a stream whose /Length says more", page("", "", {{longLength, ""}}), "length disagrees"},
      {"a stream nothing draws", page("", "", {{stream("", "0 0 8 8 re f"), ""}}),
       "with a stream its drawing does not write"},
      {"an object hidden in a stream",
       page("", "", {{stream("", "9 0 obj\n<< /S /JavaScript /JS (x) >>\nendobj"), ""}}, "0 0 8 8 re f"),
       "hidden where a reader may find it"},
      {"an object hidden in a comment", page("% 9 0 obj << /OpenAction 5 0 R >> endobj\n"),
       "hidden where a reader may find it"},
      {"a catalog hidden after %%EOF", afterEnd, "with bytes after its end"},
      {"a catalog in an update after %%EOF", update, "with a name its drawing does not write (/Prev)"},
      {"a catalog in an update with a table of its own", updateAlone, "does not match its objects"},
      {"a table one byte off", offTable, "does not match its objects"},
      {"two catalogs", page("", "", {{"<< /Type /Catalog /Pages 2 0 R >>", ""}}), "more than one catalog"},
      {"arrays nested too deeply", page(deep), "nested too deeply"},
      {"a drawing nested too deeply", page("", "", {}, std::string(100, '[') + std::string(100, ']') + " TJ"),
       "nested too deeply"},
      {"a string that does not end", page("/Producer (never ends"), "cannot be read"},
      {"a stream after no dictionary", page("", "", {{"[ ]\nstream\nx\nendstream", ""}}), "cannot be read"},
      {"an object stream that does not open",
       page("", "", {{stream("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode", "not flate"), ""}}),
       "object stream cannot be read"},
      {"HTML", "<!DOCTYPE html><html><body><script>alert(1)</script></body></html>", "sent a PDF that is no PDF"},
      {"nothing", "", "sent a PDF that is no PDF"},
      {"cut in half", honest.substr(0, honest.size() / 2), "without its trailer"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const auto wrong = checked(each.pdf);
    // ASSERT returns from the whole test body, so the first forgery accepted ends the test. rfind
    // with position 0 checks that the reason starts with the prefix.
    ASSERT_TRUE(wrong.has_value()) << "accepted";
    EXPECT_EQ(wrong->rfind("sent a PDF ", 0), 0u) << *wrong;
    EXPECT_NE(wrong->find(each.reason), std::string::npos) << *wrong;
  }
}

// Acting-looking text sits only inside strings, hex strings, comments or a drawing's strings.
// Checked with links allowed, every page must be accepted.
TEST(RenderPdfCheckTest, WhatOnlyLooksLikeActingInsideStringsAndCommentsIsAccepted) {
  // A reader reads these as strings and comments, so the check does too: nothing here acts.
  struct Case {
    const char* name;
    std::string pdf;
  };
  const Case cases[] = {
      {"a string with nested parentheses and escapes",
       page("/Producer (a \\) (b (c)) >> /OpenAction 5 0 R << \\(endstream)")},
      {"a hex string spelling a name", page("/Producer <2F4F70656E 416374696F6E>")},
      {"a comment naming a script", page("% /JavaScript /OpenAction << /JS (x) >>\n")},
      {"comments between every word", page("%a\n/Producer%b\n(x)%c\n", "%d\n/StructParents%e\n0", {}, "0 0 8 8 re f")},
      {"a drawing's strings holding operators", page("", "", {}, "BT (BI ID EI) Tj [(obj) 5 (BX)] TJ ET")},
      {"marked content of a link", page("", "", {}, "/Link << /MCID 0 >> BDC 0 0 1 1 re f EMC")},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(described(checked(each.pdf, true)), "accepted");
  }
}

// Uses wrongPDF with artwork rather than checked, because whether a link is allowed depends on the
// artwork. The same page passes against kLinking and is refused against the marker.
TEST(RenderPdfCheckTest, APageMayLinkOnlyWhereItsArtworkDoesAndOnlyAsTheDrawingLinks) {
  const auto linking = bytesOf(kLinking);
  const auto marker = bytesOf(kMarkerSVG);
  const auto document = SVGDocument::make(linking);
  ASSERT_NE(document, nullptr);
  const auto drawn = document->pdfData();
  // The page drawn of it, with its link, passes; the same page for artwork without a link does not.
  EXPECT_EQ(described(render::wrongPDF(drawn, linking)), "accepted");
  // The drawn page really carries /URI, so the pass above is of a page with a link in it.
  EXPECT_NE(textOf(drawn).find("/URI"), std::string::npos);
  // The same bytes, checked against the marker artwork, which has no link, must be refused.
  EXPECT_NE(described(render::wrongPDF(drawn, marker)), "accepted");

  // Puts one annotation at object 5 and lists it in the page's /Annots.
  const auto annotated = [](std::string_view annotation) {
    return bytesOf(page("", "/Annots [ 5 0 R ]", {{std::string(annotation), ""}}));
  };
  // A plain link with a /URI action and zero border width is the shape accepted. Each case below
  // adds or changes one key of it.
  const auto link = annotated(
      "<< /Type /Annot /Subtype /Link /Rect [ 0 0 8 8 ] /A << /Type /Action /S /URI /URI (https://example.org/) >> "
      "/BS << /W 0 >> >>");
  EXPECT_EQ(described(render::wrongPDF(link, linking)), "accepted");
  EXPECT_NE(described(render::wrongPDF(link, marker)), "accepted");
  struct Case {
    const char* name;
    Bytes pdf;
    const char* reason;
  };
  const Case cases[] = {
      {"a link that launches", annotated("<< /Type /Annot /Subtype /Link /Rect [ 0 0 8 8 ] /A << /S /Launch >> >>"),
       "with an action (/Launch)"},
      {"a link's action with a script beside",
       annotated("<< /Subtype /Link /A << /S /URI /URI (https://example.org/) /JS (x) >> >>"), "script (/JS)"},
      {"a link that also shows text",
       annotated("<< /Type /Annot /Subtype /Link /Rect [ 0 0 8 8 ] /Contents (x) "
                 "/A << /S /URI /URI (https://example.org/) >> >>"),
       "link beyond the drawing's (/Contents)"},
      {"a link action that also goes elsewhere",
       annotated("<< /Subtype /Link /A << /S /URI /URI (https://example.org/) /Next 6 0 R >> >>"),
       "with an action (/Next)"},
      {"a link action with a key of the list beside",
       annotated("<< /Subtype /Link /A << /S /URI /URI (https://example.org/) /Length 4 >> >>"),
       "link beyond the drawing's (/Length)"},
      {"a link action on the page", bytesOf(page("", "/A << /S /URI /URI (https://example.org/) >>")),
       "with an action (/A)"},
      {"a text annotation", annotated("<< /Type /Annot /Subtype /Text /Rect [ 0 0 8 8 ] >>"),
       "with an annotation (/Text)"},
      {"a form field", annotated("<< /Type /Annot /Subtype /Widget /Rect [ 0 0 8 8 ] >>"), "with a form (/Widget)"},
      {"a file attachment", annotated("<< /Type /Annot /Subtype /FileAttachment >>"),
       "with an embedded file (/FileAttachment)"},
      {"an annotation of no kind", annotated("<< /Rect [ 0 0 8 8 ] >>"), "annotation other than a link"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    // Every case is checked against the linking artwork, so links are allowed and the refusal must
    // come from the key the case adds.
    const auto wrong = render::wrongPDF(each.pdf, linking);
    ASSERT_TRUE(wrong.has_value()) << "accepted";
    EXPECT_NE(wrong->find(each.reason), std::string::npos) << *wrong;
  }
}

}  // namespace
}  // namespace Vexelworks
