// What an artwork's text is refused for before librsvg reads it, and what reaches the drawing: one
// table of documents (entities internal, looping, expanding past the bounds, external, parameter;
// included documents and style sheets, and the same words in comments), each read in process and
// through the production render worker, with its outcome. What librsvg itself does with entities
// is checked against the installed library, and a file that an external entity or subset names is
// watched: nothing opens it.
#include "app/service/images/SVGRefusals.h"

#include "app/service/ExportSettings.h"
#include "app/service/export/Pasteboard.h"
#include "app/service/images/ImageStore.h"
#include "app/service/images/PDFConverter.h"
#include "app/service/images/RenderPool.h"
#include "app/service/images/SVGDocument.h"
#include "platform/security/Gzip.h"

#include "app/service/images/ImageTestSupport.h"

#include <gtest/gtest.h>
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace Vexelworks {
namespace {

using namespace Vexelworks::testing;

constexpr std::string_view kHead = R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16">)";
// What a file named by the artwork holds: a marker, and markup that would paint the whole
// drawing green if it were ever read into it.
constexpr std::string_view kSecretMarker = "VX-SECRET-3f9c1e";
constexpr std::string_view kSecretMarkup =
    R"(<rect width="16" height="16" fill="#00FF00"/><desc>VX-SECRET-3f9c1e</desc>)";

// How a document ends: drawn, or refused with one of SVGDocument's codes.
constexpr std::int64_t kDraws = 0;

struct ArtworkCase {
  std::string name;
  std::string svg;
  std::int64_t outcome;     // kDraws, kSVGDocumentTooComplex or kSVGDocumentUnreadable
  std::string reason = {};  // words the refusal's reason holds
};

std::string gzipped(const std::string& text) {
  const auto compressed = vx::gzipCompress(vx::ByteView(text)).value();
  return std::string(compressed.begin(), compressed.end());
}

// ASCII text as UTF-16 with a byte-order mark.
std::string utf16(const std::string& text, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (const char c : text) out += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
  return out;
}

// ASCII text in UTF-7, its markup characters written as UTF-7 writes them ("<" as "+ADw-").
std::string utf7(const std::string& text) {
  static constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (const char c : text) {
    if (std::string_view("<>[]\"&;=/#!").find(c) == std::string_view::npos) {
      out += c;
      continue;
    }
    // The UTF-16 unit 00 cc in modified base64: 16 bits in three digits.
    const unsigned bits = static_cast<unsigned char>(c) << 2;
    out += '+';
    out += kBase64[(bits >> 12) & 63];
    out += kBase64[(bits >> 6) & 63];
    out += kBase64[bits & 63];
    out += '-';
  }
  return out;
}

// ASCII text in EBCDIC (code page 037), as the parser would detect it by its "<?xm".
std::string ebcdic(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    char e = 0x40;  // space, for what the table leaves out
    if (u >= 'a' && u <= 'i')
      e = static_cast<char>(0x81 + (u - 'a'));
    else if (u >= 'j' && u <= 'r')
      e = static_cast<char>(0x91 + (u - 'j'));
    else if (u >= 's' && u <= 'z')
      e = static_cast<char>(0xA2 + (u - 's'));
    else if (u >= 'A' && u <= 'I')
      e = static_cast<char>(0xC1 + (u - 'A'));
    else if (u >= 'J' && u <= 'R')
      e = static_cast<char>(0xD1 + (u - 'J'));
    else if (u >= 'S' && u <= 'Z')
      e = static_cast<char>(0xE2 + (u - 'S'));
    else if (u >= '0' && u <= '9')
      e = static_cast<char>(0xF0 + (u - '0'));
    else if (u == '<')
      e = 0x4C;
    else if (u == '?')
      e = 0x6F;
    else if (u == '>')
      e = 0x6E;
    else if (u == '"')
      e = 0x7F;
    else if (u == '=')
      e = 0x7E;
    else if (u == '/')
      e = 0x61;
    else if (u == '.')
      e = 0x4B;
    else if (u == ':')
      e = 0x7A;
    else if (u == '-')
      e = 0x60;
    else if (u == '#')
      e = 0x7B;
    out += e;
  }
  return out;
}

// Entities l1 ... l<levels>, each referring `fan` times to the one below, l0 being `base`.
std::string nestedEntities(int levels, int fan, const std::string& base, const std::string& referTo = "&") {
  std::string subset = "<!ENTITY l0 \"" + base + "\">";
  for (int level = 1; level <= levels; ++level) {
    std::string value;
    for (int i = 0; i < fan; ++i) value += referTo + "l" + std::to_string(level - 1) + ";";
    subset += "<!ENTITY l" + std::to_string(level) + " \"" + value + "\">";
  }
  return subset;
}

// Entities e1 ... e<length>, each referring to the one before, e0 a style; the last one used, or,
// with `closed`, e0 referring to the last.
std::string entityChain(int length, bool closed) {
  std::string svg =
      "<!DOCTYPE svg [<!ENTITY e0 \"fill:#FF0000" + (closed ? "&e" + std::to_string(length) + ";" : "") + "\">";
  for (int i = 1; i <= length; ++i) {
    svg += "<!ENTITY e" + std::to_string(i) + " \"&e" + std::to_string(i - 1) + ";\">";
  }
  return svg + "]>" + std::string(kHead) + R"(<rect width="16" height="16" style="&e)" + std::to_string(length) +
         R"(;"/></svg>)";
}

// A drawing program's way of writing an icon: its namespace and its styles as internal entities,
// beside the name of a document type definition that nothing reads.
std::string drawingProgramIcon(const std::string& encoding = "utf-8") {
  return R"(<?xml version="1.0" encoding=")" + encoding +
         R"("?>)"
         "\n"
         R"(<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd" [)"
         "\n\t"
         R"(<!ENTITY ns_svg "http://www.w3.org/2000/svg">)"
         "\n\t"
         R"(<!ENTITY ns_xlink "http://www.w3.org/1999/xlink">)"
         "\n\t"
         R"(<!ENTITY st0 "fill:#FF0000;">)"
         "\n\t"
         R"(<!ENTITY st1 "fill:none;stroke:#0000FF;stroke-width:2;">)"
         "\n\t<!-- styles kept as entities -->\n]>\n"
         R"(<svg version="1.1" xmlns="&ns_svg;" xmlns:xlink="&ns_xlink;" width="16" height="16">)"
         R"(<rect width="8" height="16" style="&st0;"/><path d="M9 1 H15 V15 H9 Z" style="&st1;"/></svg>)";
}

std::vector<ArtworkCase> artworkCases(const std::filesystem::path& secretFile, const std::filesystem::path& secretDTD) {
  const std::string head(kHead);
  const std::string secret = secretFile.string();
  const std::string dtd = secretDTD.string();
  const std::string red = R"(<rect width="16" height="16" fill="#FF0000"/>)";
  const std::string markup = "<!DOCTYPE svg [<!ENTITY r \"<rect width='16' height='16' fill='#0000FF'/>\">]>";
  std::string manyElements;
  for (int i = 0; i < 40; ++i) manyElements += R"(<rect width="1" height="1"/>)";
  return {
      // Internal entities: drawn as librsvg expands them.
      {"internal entities for the namespace and styles", drawingProgramIcon(), kDraws},
      {"internal entities, gzip-compressed", gzipped(drawingProgramIcon()), kDraws},
      {"internal entities in UTF-16", utf16(drawingProgramIcon("UTF-16"), false), kDraws},
      {"internal entities in big-endian UTF-16", utf16(drawingProgramIcon("UTF-16"), true), kDraws},
      {"an internal entity holding markup", markup + head + "&r;</svg>", kDraws},
      {"a character reference that makes an entity reference",
       "<!DOCTYPE svg [<!ENTITY b \"<rect width='16' height='16' fill='#0000FF'/>\"><!ENTITY a \"&#38;b;\">]>" + head +
           "&a;</svg>",
       kDraws},
      {"a chain of 6 entities", entityChain(6, false), kDraws},
      {"a chain of 20 entities, deeper than librsvg follows", entityChain(20, false), kSVGDocumentUnreadable},
      {"entities that refer to themselves, never used",
       "<!DOCTYPE svg [<!ENTITY a \"&b;\"><!ENTITY b \"&a;\">]>" + head + red + "</svg>", kDraws},
      // Loops and expansions past the bounds: refused at once.
      {"an entity loop", "<!DOCTYPE svg [<!ENTITY a \"x&b;\"><!ENTITY b \"&a;\">]>" + head + "<text>&a;</text></svg>",
       kSVGDocumentTooComplex, "refer to themselves"},
      {"an entity that refers to itself in an attribute",
       "<!DOCTYPE svg [<!ENTITY a \"x&a;\">]>" + head + "<rect id=\"&a;\" width=\"1\" height=\"1\"/></svg>",
       kSVGDocumentTooComplex, "refer to themselves"},
      {"billion laughs", "<!DOCTYPE svg [" + nestedEntities(9, 10, "lol") + "]>" + head + "<text>&l9;</text></svg>",
       kSVGDocumentTooComplex, "expanded"},
      {"billion laughs built from character references",
       "<!DOCTYPE svg [" + nestedEntities(9, 10, "lol", "&#38;") + "]>" + head + "<text>&l9;</text></svg>",
       kSVGDocumentTooComplex, "expanded"},
      {"a billion references to nothing",
       "<!DOCTYPE svg [" + nestedEntities(9, 10, "") + "]>" + head + "<text>&l9;</text></svg>", kSVGDocumentTooComplex,
       "expanded"},
      {"one 512 KiB entity referred to 100 times",
       "<!DOCTYPE svg [<!ENTITY a \"" + std::string(512 * 1024, 'a') + "\">]>" + head + "<text>" +
           [] {
             std::string refs;
             for (int i = 0; i < 100; ++i) refs += "&a;";
             return refs;
           }() +
           "</text></svg>",
       kSVGDocumentTooComplex, "expanded"},
      {"a 1 MiB default attribute value on 40 elements",
       "<!DOCTYPE svg [<!ATTLIST rect class CDATA \"" + std::string(1 << 20, 'c') + "\">]>" + head + manyElements +
           "</svg>",
       kSVGDocumentTooComplex, "expanded"},
      // External and parameter entities: refused, whatever they name.
      {"an external SYSTEM entity naming a file",
       "<!DOCTYPE svg [<!ENTITY s SYSTEM \"" + secret + "\">]>" + head + red + "&s;</svg>", kSVGDocumentTooComplex,
       "external entity"},
      {"an external SYSTEM entity naming a file, in UTF-16",
       utf16("<!DOCTYPE svg [<!ENTITY s SYSTEM \"" + secret + "\">]>" + head + red + "&s;</svg>", false),
       kSVGDocumentTooComplex, "external entity"},
      {"an external PUBLIC entity with an address",
       "<!DOCTYPE svg [<!ENTITY s PUBLIC \"-//Vexelworks//Secret//EN\" \"http://127.0.0.1:9/secret.svg\">]>" + head +
           red + "&s;</svg>",
       kSVGDocumentTooComplex, "external entity"},
      {"an unparsed external entity",
       "<!DOCTYPE svg [<!ENTITY s SYSTEM \"" + secret + "\" NDATA png>]>" + head + red + "</svg>",
       kSVGDocumentTooComplex, "external entity"},
      {"a parameter entity naming a file",
       "<!DOCTYPE svg [<!ENTITY % p SYSTEM \"" + dtd + "\"> %p;]>" + head + red + "&s;</svg>", kSVGDocumentTooComplex,
       "parameter entity"},
      {"a parameter entity inside an entity's value",
       "<!DOCTYPE svg [<!ENTITY % p \"x\"><!ENTITY a \"%p;\">]>" + head + red + "</svg>", kSVGDocumentTooComplex,
       "parameter entity"},
      // A document type definition named beside the declaration is never read.
      {"an external subset naming a file, never read", "<!DOCTYPE svg SYSTEM \"" + dtd + "\">" + head + red + "</svg>",
       kDraws},
      {"an external subset naming a file whose entity is used",
       "<!DOCTYPE svg SYSTEM \"" + dtd + "\">" + head + red + "&s;</svg>", kSVGDocumentUnreadable},
      {"a document type declaration cut short", "<!DOCTYPE svg [<!ENTITY a \"x\">" + head + red + "</svg>",
       kSVGDocumentUnreadable, "document type declaration"},
      // Encodings in which markup is written otherwise than it is read here: unreadable.
      {"an external entity hidden in UTF-7",
       "<?xml version=\"1.0\" encoding=\"UTF-7\"?>" +
           utf7("<!DOCTYPE svg [<!ENTITY s SYSTEM \"" + secret + "\">]>" + head + red + "&s;</svg>"),
       kSVGDocumentUnreadable, "encoding"},
      {"UTF-16 declaring UTF-7", utf16("<?xml version=\"1.0\" encoding=\"UTF-7\"?>" + head + red + "</svg>", false),
       kSVGDocumentUnreadable, "encoding"},
      {"EBCDIC", ebcdic("<?xml version=\"1.0\" encoding=\"IBM037\"?>" + head + red + "</svg>"), kSVGDocumentUnreadable,
       "encoding"},
      {"internal entities in ISO-8859-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + markup + head + "&r;</svg>", kDraws},
      // Included documents and style sheets, wherever the parser meets them.
      {"XInclude naming a file",
       R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xi="http://www.w3.org/2001/XInclude" width="16" height="16">)"
       "<xi:include href=\"" +
           secret + "\" parse=\"text\"/></svg>",
       kSVGDocumentTooComplex, "includes other documents"},
      {"XInclude behind a character reference",
       R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xi="http://www.w3.org/2001/XInc&#108;ude" width="16" height="16">)"
       "<text><xi:include href=\"" +
           secret + "\" parse=\"text\"/></text></svg>",
       kSVGDocumentTooComplex, "includes other documents"},
      {"XInclude inside an entity",
       "<!DOCTYPE svg [<!ENTITY x \"<xi:include xmlns:xi='http://www.w3.org/2001/XInclude' href='" + secret +
           "' parse='text'/>\">]>" + head + "<text>&x;</text></svg>",
       kSVGDocumentTooComplex, "includes other documents"},
      {"a linked style sheet", "<?xml-stylesheet href=\"" + secret + "\" type=\"text/css\"?>" + head + red + "</svg>",
       kSVGDocumentTooComplex, "links a style sheet"},
      {"a style sheet linked from an entity through character references",
       "<!DOCTYPE svg [<!ENTITY l \"&#60;?xml-stylesheet href='" + secret + "' type='text/css'?&#62;\">]>" + head +
           "&l;" + red + "</svg>",
       kSVGDocumentTooComplex, "links a style sheet"},
      {"an imported style sheet", head + "<style>@import url(\"" + secret + "\");</style></svg>",
       kSVGDocumentTooComplex, "imports a style sheet"},
      {"an imported style sheet in capitals", head + "<style>@IMPORT url(\"style.css\");</style></svg>",
       kSVGDocumentTooComplex},
      {"an imported style sheet, escaped", head + "<style>@\\69mport url(\"style.css\");</style></svg>",
       kSVGDocumentTooComplex},
      {"an imported style sheet in an entity",
       "<!DOCTYPE svg [<!ENTITY i \"@import url(x.css);\">]>" + head + "<style>&i;</style></svg>",
       kSVGDocumentTooComplex, "imports a style sheet"},
      {"an imported style sheet in CDATA", head + "<style><![CDATA[@import url(\"style.css\");]]></style></svg>",
       kSVGDocumentTooComplex, "imports a style sheet"},
      // The same words where no parser acts on them.
      {"XInclude, a style sheet link and an external entity mentioned in comments",
       "<!-- saved without <?xml-stylesheet href='a.css'?> or <!ENTITY s SYSTEM 'x'> -->" + head +
           "<!-- http://www.w3.org/2001/XInclude -->" + red + "</svg>",
       kDraws},
      {"a comment inside the internal subset",
       "<!DOCTYPE svg [<!-- <!ENTITY s SYSTEM 'x'> %p; --><!ENTITY a \"1\">]>" + head + red + "</svg>", kDraws},
      {"an entity's quoted value holding what looks like a declaration",
       "<!DOCTYPE svg [<!ENTITY a \"<!ENTITY s SYSTEM 'x'>\">]>" + head + red + "</svg>", kDraws},
      {"a style sheet of its own and an at-sign elsewhere",
       head + "<style>rect { fill: red }</style><desc>mail@example.com</desc>" + red + "</svg>", kDraws},
      {"a compressed SVG that opens to more than 32 MiB", gzipped(std::string(33u << 20, ' ')), kSVGDocumentTooComplex},
  };
}

// Opens and reads of one file, by any process, as the kernel reports them.
class FileWatch {
 public:
  explicit FileWatch(const std::filesystem::path& file) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) watch_ = inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~FileWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool watching() const { return fd_ >= 0 && watch_ >= 0; }
  // The events queued since the last call. The kernel queues them within the open or read itself,
  // so once a job has been answered its events are here.
  int takeEvents() {
    int events = 0;
    alignas(inotify_event) char buffer[4096];
    while (true) {
      const auto got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        ++events;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return events;
  }

 private:
  int fd_ = -1;
  int watch_ = -1;
};

// Two files an artwork names: markup with the marker, and a document type definition declaring it.
struct SecretFiles {
  SecretFiles() {
    writeFile(file, bytesOf(kSecretMarkup));
    writeFile(dtd, bytesOf("<!ENTITY s '" + std::string(kSecretMarkup) + "'>"));
  }
  vx::test::TemporaryFolder folder{"vx-svg-refusals"};
  std::filesystem::path file = folder.file("secret.svg");
  std::filesystem::path dtd = folder.file("secret.dtd");
};

class SVGRefusalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fileWatch_.watching());
    ASSERT_TRUE(dtdWatch_.watching());
    cases_ = artworkCases(secrets_.file, secrets_.dtd);
  }

  // Nothing opened the secret files since the last look.
  void expectSecretsUnread(const std::string& what) {
    EXPECT_EQ(fileWatch_.takeEvents(), 0) << what;
    EXPECT_EQ(dtdWatch_.takeEvents(), 0) << what;
  }
  // The watch does see an open.
  void expectWatchSeesAnOpen() {
    EXPECT_EQ(readFile(secrets_.file), bytesOf(kSecretMarkup));
    EXPECT_GT(fileWatch_.takeEvents(), 0);
  }

  SecretFiles secrets_;
  FileWatch fileWatch_{secrets_.file};
  FileWatch dtdWatch_{secrets_.dtd};
  std::vector<ArtworkCase> cases_;
};

bool containsMarker(const Bytes& bytes) { return textOf(bytes).find(kSecretMarker) != std::string::npos; }

// No pixel of the secret's green: the file's markup was never drawn.
void expectNoGreen(const Bitmap& bitmap, const std::string& what) {
  for (int y = 0; y < bitmap.height; ++y) {
    for (int x = 0; x < bitmap.width; ++x) {
      const auto pixel = bitmap.pixel(x, y);
      ASSERT_FALSE(greenOf(pixel) > 128 && redOf(pixel) < 64 && blueOf(pixel) < 64) << what << " at " << x << "," << y;
    }
  }
}

TEST_F(SVGRefusalsTest, EachArtworkIsDrawnOrRefusedInProcessAsItsRowSays) {
  for (const auto& c : cases_) {
    SCOPED_TRACE(c.name);
    const auto document = SVGDocument::load(bytesOf(c.svg));
    if (c.outcome == kDraws) {
      ASSERT_TRUE(document.ok()) << document.error();
      const auto bitmap = (*document)->render(16, 16);
      ASSERT_TRUE(bitmap.has_value());
      expectNoGreen(*bitmap, c.name);
      EXPECT_GT(alphaOf(bitmap->pixel(4, 8)), 0);  // every drawn row paints its left half
      EXPECT_FALSE(containsMarker((*document)->pdfData()));
    } else {
      ASSERT_FALSE(document.ok());
      EXPECT_EQ(document.error().domain, kSVGDocumentErrorDomain);
      EXPECT_EQ(document.error().code, c.outcome) << document.error();
      EXPECT_NE(document.error().description.find(c.reason), std::string::npos) << document.error();
      EXPECT_EQ(document.error().description.find(kSecretMarker), std::string::npos);
    }
    expectSecretsUnread(c.name);
  }
  expectWatchSeesAnOpen();
}

// cairo dates its pages; everything else must match.
std::string withoutDates(const Bytes& bytes) {
  static const std::regex pdfDate(R"(/CreationDate \(D:[^)]*\))");
  return std::regex_replace(textOf(bytes), pdfDate, "");
}

TEST_F(SVGRefusalsTest, EachArtworkThroughTheProductionWorkerEndsAsItsRowSays) {
  RenderPool pool;
  for (const auto& c : cases_) {
    SCOPED_TRACE(c.name);
    const auto svg = bytesOf(c.svg);
    const auto png = pool.png(svg, 48, 48);
    const auto pdf = pool.pdf(svg);
    const auto cell = pool.runShared(render::JobKind::png, svg, 24, 24);
    if (c.outcome == kDraws) {
      // Exports and a grid cell, byte for byte as the drawing library draws them in process.
      const auto document = SVGDocument::make(svg);
      ASSERT_NE(document, nullptr);
      ASSERT_TRUE(png.ok()) << png.error();
      EXPECT_TRUE(*png == document->pngData(48, 48));
      ASSERT_TRUE(pdf.ok()) << pdf.error();
      EXPECT_EQ(withoutDates(*pdf), withoutDates(document->pdfData()));
      ASSERT_TRUE(cell.ok()) << cell.error();
      EXPECT_TRUE(cell->bytes == document->pngData(24, 24));
      const auto decoded = decodePNG(*png);
      ASSERT_TRUE(decoded.has_value());
      expectNoGreen(*decoded, c.name);
      EXPECT_FALSE(containsMarker(*png));
      EXPECT_FALSE(containsMarker(*pdf));
    } else {
      // Refused with the document's own reason, by the worker that read it.
      for (const auto* result : {&png, &pdf}) {
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->error().domain, kSVGDocumentErrorDomain);
        EXPECT_EQ(result->error().code, c.outcome) << result->error();
        EXPECT_NE(result->error().description.find(c.reason), std::string::npos) << result->error();
        EXPECT_EQ(result->error().description.find(kSecretMarker), std::string::npos);
      }
      ASSERT_FALSE(cell.ok());
      EXPECT_EQ(cell.error().code, c.outcome) << cell.error();
    }
    expectSecretsUnread(c.name);
  }
  expectWatchSeesAnOpen();
}

// What the installed librsvg does with entities when nothing stands before it: it expands
// internal ones, refuses loops and nested expansions at once, and reads no external entity or
// document type definition. The application's own reading refuses all but the first before the
// library sees them; this says what it would meet without it.
// An icon of a drawing program (namespace and styles as internal entities) exported through the
// image store as a user exports it (PNG at every size, PDF), by the production worker: byte for
// byte what the drawing library draws in process.
TEST_F(SVGRefusalsTest, AnIconOfInternalEntitiesExportsAsTheDrawingLibraryDrawsIt) {
  const auto svg = bytesOf(drawingProgramIcon());
  const auto document = SVGDocument::make(svg);
  ASSERT_NE(document, nullptr);
  auto store = ImageStore::make();
  const auto icon = makeIcon("entities", "entities", "http://127.0.0.1/entities.svg");
  store->svgCache().setObject(icon->id, svg);
  store->pdfCache().setObject(icon->id, PDFConverter().convert(svg));
  ASSERT_FALSE(store->pdfCache().object(icon->id).value_or(Bytes{}).empty());
  for (const auto& size : ExportSize::all()) {
    SCOPED_TRACE(size.pixels);
    const IconPasteboardItem item(icon, store, Color::black(), PasteboardType::png, size.pixels);
    const auto png = item.pasteboardPropertyList("public.png");
    ASSERT_TRUE(png.has_value());
    EXPECT_TRUE(*png == document->pngData(size.pixels, size.pixels));
  }
  const IconPasteboardItem item(icon, store, Color::black(), PasteboardType::pdf, 300);
  const auto pdf = item.pasteboardPropertyList("com.adobe.pdf");
  ASSERT_TRUE(pdf.has_value());
  EXPECT_EQ(withoutDates(*pdf), withoutDates(document->pdfData()));
  expectSecretsUnread("exports");
}

// The XML parser librsvg reads with does not free the entity values it read when a parse stops at
// an entity (the loops and references the installed library refuses below): the library's leak,
// on documents it refuses, none of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:xmlParseEntityValue\n"; }

// A handle drawn at 16 by 16 pixels with librsvg and cairo alone.
Bitmap drawnByLibrsvg(RsvgHandle* handle) {
  Bitmap bitmap;
  bitmap.width = 16;
  bitmap.height = 16;
  bitmap.stride = SVGDocument::bitmapStride(16);
  bitmap.pixels.assign(static_cast<std::size_t>(bitmap.stride) * 16, 0);
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(bitmap.pixels.data(), CAIRO_FORMAT_ARGB32, 16, 16, bitmap.stride);
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, 16, 16};
  EXPECT_TRUE(rsvg_handle_render_document(handle, cr, &viewport, nullptr));
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
  return bitmap;
}

TEST_F(SVGRefusalsTest, TheInstalledLibrsvgRefusesLoopsAndReadsNothingExternal) {
  const std::string head(kHead);
  const std::string red = R"(<rect width="16" height="16" fill="#FF0000"/>)";
  struct Case {
    std::string name;
    std::string svg;
    bool reads;  // librsvg makes a handle of it
  };
  const Case cases[] = {
      {"internal entities", drawingProgramIcon(), true},
      {"an entity loop", "<!DOCTYPE svg [<!ENTITY a \"x&b;\"><!ENTITY b \"&a;\">]>" + head + "<text>&a;</text></svg>",
       false},
      {"billion laughs", "<!DOCTYPE svg [" + nestedEntities(9, 10, "lol") + "]>" + head + "<text>&l9;</text></svg>",
       false},
      {"an external SYSTEM entity naming a file",
       "<!DOCTYPE svg [<!ENTITY s SYSTEM \"" + secrets_.file.string() + "\">]>" + head + red + "&s;</svg>", false},
      {"an external SYSTEM entity declared, not used",
       "<!DOCTYPE svg [<!ENTITY s SYSTEM \"" + secrets_.file.string() + "\">]>" + head + red + "</svg>", true},
      {"a parameter entity naming a file",
       "<!DOCTYPE svg [<!ENTITY % p SYSTEM \"" + secrets_.dtd.string() + "\"> %p;]>" + head + red + "&s;</svg>", false},
      {"an external subset naming a file",
       "<!DOCTYPE svg SYSTEM \"" + secrets_.dtd.string() + "\">" + head + red + "&s;</svg>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(c.svg.data()), c.svg.size(), &error);
    EXPECT_EQ(handle != nullptr, c.reads) << (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    if (handle != nullptr) {
      expectNoGreen(drawnByLibrsvg(handle), c.name);
      g_object_unref(handle);
    }
    expectSecretsUnread(c.name);
  }
  expectWatchSeesAnOpen();
}

TEST(SVGRefusalsFunctionTest, ALongChainOfEntitiesIsFollowedToItsEnd) {
  // Followed without recursion: 50,000 links deep, neither refused nor a stack overflow.
  EXPECT_EQ(svgRefusalBeforeParsing(bytesOf(entityChain(50'000, false)), SVGDocument::kMaxTextBytes), std::nullopt);
  const auto loop = svgRefusalBeforeParsing(bytesOf(entityChain(50'000, true)), SVGDocument::kMaxTextBytes);
  ASSERT_TRUE(loop.has_value());
  EXPECT_EQ(loop->code, kSVGDocumentTooComplex);
  EXPECT_NE(loop->description.find("refer to themselves"), std::string::npos) << *loop;
}

TEST(SVGRefusalsFunctionTest, AmpersandsAndPercentsWithoutAnEndAreReadOnce) {
  // 1 MiB of "&" and "%" that never close a reference, in text, a value and an entity: each is
  // looked at once (a search for each one's ";" took minutes).
  const std::string run(1u << 20, '&');
  const std::string percents(1u << 20, '%');
  const auto text = svgRefusalBeforeParsing(bytesOf(std::string(kHead) + run + "</svg>"), SVGDocument::kMaxTextBytes);
  EXPECT_EQ(text, std::nullopt);
  const auto value = svgRefusalBeforeParsing(bytesOf(std::string(kHead) + "<rect id=\"" + run + "\"/></svg>"),
                                             SVGDocument::kMaxTextBytes);
  EXPECT_EQ(value, std::nullopt);
  const auto entity = svgRefusalBeforeParsing(
      bytesOf("<!DOCTYPE svg [<!ENTITY a \"" + percents + "\">]>" + std::string(kHead) + "</svg>"),
      SVGDocument::kMaxTextBytes);
  EXPECT_EQ(entity, std::nullopt);
}

TEST(SVGRefusalsFunctionTest, ReferencesBeforeTheDocumentTypeDeclarationAreWeighedToo) {
  // Weighed while their entities were not yet declared, they once counted nothing and were then
  // expanded in full: a gigabyte and minutes for one artwork.
  for (const std::string& before : {std::string("&l9;"), std::string("<?x?>\n&l9;<!-- -->")}) {
    const auto refused = svgRefusalBeforeParsing(
        bytesOf(before + "<!DOCTYPE svg [" + nestedEntities(9, 10, "lol") + "]>" + std::string(kHead) + "</svg>"),
        SVGDocument::kMaxTextBytes);
    ASSERT_TRUE(refused.has_value()) << before;
    EXPECT_EQ(refused->code, kSVGDocumentTooComplex);
    EXPECT_NE(refused->description.find("expanded"), std::string::npos) << *refused;
  }
  // Within the limit, a reference before the declaration is still searched as expanded.
  const auto imported = svgRefusalBeforeParsing(
      bytesOf("&s;<!DOCTYPE svg [<!ENTITY s \"@import url(x.css);\">]>" + std::string(kHead) + "</svg>"),
      SVGDocument::kMaxTextBytes);
  ASSERT_TRUE(imported.has_value());
  EXPECT_NE(imported->description.find("imports a style sheet"), std::string::npos) << *imported;
}

TEST(SVGRefusalsFunctionTest, ADeclarationCutAfterItsKeywordIsUnreadable) {
  // Nothing after the keyword to end it: once an endless loop.
  for (const char* keyword : {"<!ATTLIST", "<!ELEMENT", "<!NOTATION", "<!NOTATION<x a=\"b\"/\"a"}) {
    const auto refused = svgRefusalBeforeParsing(bytesOf(std::string("<!DOCTYPE svg [") + keyword), 1u << 20);
    ASSERT_TRUE(refused.has_value()) << keyword;
    EXPECT_EQ(refused->code, kSVGDocumentUnreadable) << keyword;
  }
}

TEST(SVGRefusalsFunctionTest, TheExpandedLimitIsTheCallers) {
  const std::string svg = "<!DOCTYPE svg [<!ENTITY a \"" + std::string(1000, 'a') + "\">]>" + std::string(kHead) +
                          "<text>&a;&a;&a;&a;</text></svg>";
  const auto bytes = bytesOf(svg);
  EXPECT_FALSE(svgRefusalBeforeParsing(bytes, svg.size() + 4000).has_value());
  const auto refused = svgRefusalBeforeParsing(bytes, svg.size() + 3000);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, kSVGDocumentTooComplex);
  EXPECT_NE(refused->description.find("expanded"), std::string::npos) << *refused;
}

}  // namespace
}  // namespace Vexelworks
