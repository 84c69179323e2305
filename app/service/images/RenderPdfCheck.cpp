#include "app/service/images/RenderPdfCheck.h"

#include "app/service/images/RenderResultCheck.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

namespace Vexelworks::render {

namespace {

using Bytes = std::span<const std::uint8_t>;

// Each byte's class, as PDF's lexical rules have it, looked up rather than compared: the check
// passes over every byte of up to 32 MiB several times.
enum : std::uint8_t { kWhitespace = 1, kDelimiter = 2, kDigit = 4 };
constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (const char c : std::string_view(" \t\n\r\f\0", 6)) classes[static_cast<unsigned char>(c)] = kWhitespace;
  for (const char c : std::string_view("()<>[]{}/%")) classes[static_cast<unsigned char>(c)] = kDelimiter;
  for (char c = '0'; c <= '9'; ++c) classes[static_cast<unsigned char>(c)] = kDigit;
  return classes;
}();

std::uint8_t classOf(char c) { return kClasses[static_cast<unsigned char>(c)]; }
bool whitespace(char c) { return classOf(c) == kWhitespace; }
bool delimiter(char c) { return classOf(c) == kDelimiter; }
bool regular(char c) { return (classOf(c) & (kWhitespace | kDelimiter)) == 0; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool digit(char c) { return classOf(c) == kDigit; }

// ---- Tokens ----

enum class TokenKind { end, integer, real, name, string, arrayOpen, arrayClose, dictOpen, dictClose, keyword, bad };

struct Token {
  TokenKind kind = TokenKind::end;
  std::int64_t integer = 0;
  std::string_view text;  // a keyword's characters
  std::string name;       // a name, its `#xx` escapes decoded
  std::size_t at = 0;     // where it starts
};

// PDF's lexical rules over a span of text. Every token is read in time linear in its length.
class Lexer {
 public:
  explicit Lexer(std::string_view text, std::size_t at = 0) : text_(text), at_(at) {}

  std::size_t at() const { return at_; }
  void seek(std::size_t at) { at_ = std::min(at, text_.size()); }
  std::string_view text() const { return text_; }

  // Past whitespace and comments.
  void skipSpace() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (whitespace(c)) {
        ++at_;
      } else if (c == '%') {
        while (at_ < text_.size() && text_[at_] != '\n' && text_[at_] != '\r') ++at_;
      } else {
        break;
      }
    }
  }

  Token next() {
    skipSpace();
    Token token;
    token.at = at_;
    if (at_ >= text_.size()) return token;
    const char c = text_[at_];
    switch (c) {
      case '[':
        ++at_;
        token.kind = TokenKind::arrayOpen;
        return token;
      case ']':
        ++at_;
        token.kind = TokenKind::arrayClose;
        return token;
      case '(':
        token.kind = literalString() ? TokenKind::string : TokenKind::bad;
        return token;
      case '<':
        if (at_ + 1 < text_.size() && text_[at_ + 1] == '<') {
          at_ += 2;
          token.kind = TokenKind::dictOpen;
          return token;
        }
        token.kind = hexString() ? TokenKind::string : TokenKind::bad;
        return token;
      case '>':
        if (at_ + 1 < text_.size() && text_[at_ + 1] == '>') {
          at_ += 2;
          token.kind = TokenKind::dictClose;
          return token;
        }
        token.kind = TokenKind::bad;
        return token;
      case '/':
        token.kind = name(token.name) ? TokenKind::name : TokenKind::bad;
        return token;
      case ')':
      case '{':
      case '}':
        token.kind = TokenKind::bad;
        return token;
      default:
        break;
    }
    const std::size_t from = at_;
    while (at_ < text_.size() && regular(text_[at_])) ++at_;
    token.text = text_.substr(from, at_ - from);
    token.kind = number(token) ? token.kind : TokenKind::keyword;
    if (token.kind == TokenKind::keyword && (digit(c) || c == '+' || c == '-' || c == '.')) token.kind = TokenKind::bad;
    return token;
  }

 private:
  // A literal string: balanced parentheses, a backslash escaping the character after it.
  bool literalString() {
    ++at_;
    std::size_t depth = 1;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '\\') {
        if (at_ < text_.size()) ++at_;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }

  bool hexString() {
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '>') return true;
      if (hexValue(c) < 0 && !whitespace(c)) return false;
    }
    return false;
  }

  // A name, decoded; at most 127 bytes, as readers hold them.
  bool name(std::string& out) {
    ++at_;
    while (at_ < text_.size() && regular(text_[at_])) {
      if (text_[at_] == '#') {
        if (at_ + 2 >= text_.size() || hexValue(text_[at_ + 1]) < 0 || hexValue(text_[at_ + 2]) < 0) return false;
        out += static_cast<char>(hexValue(text_[at_ + 1]) * 16 + hexValue(text_[at_ + 2]));
        at_ += 3;
      } else {
        out += text_[at_++];
      }
      if (out.size() > 127) return false;
    }
    return true;
  }

  // An integer or a real number, as `token.text` spells it.
  static bool number(Token& token) {
    const std::string_view t = token.text;
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t digits = 0;
    std::size_t dots = 0;
    for (std::size_t j = i; j < t.size(); ++j) {
      if (digit(t[j])) {
        ++digits;
      } else if (t[j] == '.') {
        ++dots;
      } else {
        return false;
      }
    }
    if (digits == 0 || dots > 1) return false;
    if (dots == 1 || digits > 18) {
      token.kind = TokenKind::real;
      return true;
    }
    std::int64_t value = 0;
    for (std::size_t j = i; j < t.size(); ++j) value = value * 10 + (t[j] - '0');
    token.integer = t[0] == '-' ? -value : value;
    token.kind = TokenKind::integer;
    return true;
  }

  std::string_view text_;
  std::size_t at_;
};

// ---- What the drawing writes ----

// Dictionary keys of a drawing's page, by what they belong to.
constexpr std::string_view kKeys[] = {
    // The document and its pages.
    "Type Subtype Pages Kids Count Parent MediaBox Contents Resources Root Info Size ID Producer CreationDate ModDate "
    "Rect BS StructParents StructParent",
    // Streams, and object streams.
    "Length Filter Length1 Length2 Length3 First",
    // Graphics states, groups and masks.
    "Group S I K CS ExtGState CA ca SMask BM AIS G BC",
    // Forms and pictures.
    "XObject BBox Matrix FormType Width Height BitsPerComponent ColorSpace Interpolate Decode ImageMask",
    // Patterns, shadings and their functions.
    "Pattern PatternType PaintType TilingType XStep YStep Shading ShadingType Coords Domain Function Functions "
    "FunctionType C0 C1 N Bounds Encode Extend",
    // Fonts.
    "Font BaseFont FirstChar LastChar Widths FontDescriptor Encoding ToUnicode FontName FontFamily Flags FontBBox "
    "ItalicAngle Ascent Descent CapHeight XHeight StemV StemH FontFile FontFile2 FontFile3 CIDSystemInfo Registry "
    "Ordering Supplement DescendantFonts W DW CIDToGIDMap FontMatrix CharProcs Differences",
};

// Words written as space-separated groups, looked up by halving: looked up for every key and
// operator of up to 32 MiB.
class Words {
 public:
  template <std::size_t N>
  explicit Words(const std::string_view (&groups)[N]) {
    for (const std::string_view group : groups) {
      for (std::size_t at = 0; at < group.size();) {
        const std::size_t end = std::min(group.find(' ', at), group.size());
        words_.push_back(group.substr(at, end - at));
        at = end + 1;
      }
    }
    std::sort(words_.begin(), words_.end());
  }
  bool has(std::string_view word) const { return std::binary_search(words_.begin(), words_.end(), word); }

 private:
  std::vector<std::string_view> words_;
};

bool listedKey(std::string_view name) {
  static const Words keys(kKeys);
  return keys.has(name);
}

// Keys only a page with links has: its annotations and their actions.
constexpr std::array<std::string_view, 3> kLinkKeys = {"Annots", "A", "URI"};

// Keys whose dictionary is named resources: any key, the values checked as usual.
constexpr std::array<std::string_view, 8> kResourceDictionaries = {
    "ExtGState", "XObject", "Pattern", "Shading", "Font", "ColorSpace", "CharProcs", "Properties"};

constexpr std::array<std::string_view, 16> kBlendModes = {
    "Normal",    "Multiply",  "Screen",     "Overlay",   "Darken", "Lighten",    "ColorDodge", "ColorBurn",
    "HardLight", "SoftLight", "Difference", "Exclusion", "Hue",    "Saturation", "Color",      "Luminosity"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Whether the name `value` may stand under `key` (in its dictionary or in an array there).
bool nameAllowed(std::string_view key, std::string_view value, bool links) {
  static constexpr std::array<std::string_view, 12> kTypes = {"Catalog", "Pages",          "Page",     "Group",
                                                              "XObject", "ExtGState",      "Mask",     "Pattern",
                                                              "Font",    "FontDescriptor", "Encoding", "ObjStm"};
  static constexpr std::array<std::string_view, 11> kSubtypes = {
      "Form",         "Image",        "TrueType", "Type1",         "Type3",   "Type0",
      "CIDFontType0", "CIDFontType2", "Type1C",   "CIDFontType0C", "OpenType"};
  static constexpr std::array<std::string_view, 3> kGroupsAndMasks = {"Transparency", "Luminosity", "Alpha"};
  static constexpr std::array<std::string_view, 2> kColourSpaces = {"DeviceRGB", "DeviceGray"};
  static constexpr std::array<std::string_view, 2> kFilters = {"FlateDecode", "DCTDecode"};
  static constexpr std::array<std::string_view, 4> kEncodings = {"WinAnsiEncoding", "MacRomanEncoding",
                                                                 "StandardEncoding", "Identity-H"};
  if (key == "Type") return among(kTypes, value) || (links && (value == "Annot" || value == "Action"));
  if (key == "Subtype") return among(kSubtypes, value) || (links && value == "Link");
  if (key == "S") return among(kGroupsAndMasks, value) || (links && value == "URI");
  if (key == "CS" || key == "ColorSpace") return among(kColourSpaces, value);
  if (key == "Filter") return among(kFilters, value);
  if (key == "BM") return among(kBlendModes, value);
  if (key == "Encoding") return among(kEncodings, value);
  if (key == "CIDToGIDMap") return value == "Identity";
  // A font's own name, and glyph names.
  return key == "BaseFont" || key == "FontName" || key == "Differences";
}

// The operators of a drawing's content: graphics state, paths, clipping, colour, shadings and
// forms, text, and Type 3 glyphs; marked content only around links.
constexpr std::string_view kOperators[] = {
    // Graphics state.
    "q Q cm w J j M d ri i gs",
    // Paths, painting and clipping.
    "m l c v y h re S s f F f* B B* b b* n W W*",
    // Colour, shadings, forms and pictures.
    "rg RG g G k K cs CS sc SC scn SCN sh Do",
    // Text, and Type 3 glyphs.
    "BT ET Tc Tw Tz TL Tf Tr Ts Td TD Tm T* Tj TJ ' \" d0 d1",
};

bool contentOperator(std::string_view op, bool links) {
  static const Words operators(kOperators);
  if (operators.has(op)) return true;
  return links && (op == "BDC" || op == "BMC" || op == "EMC");
}

// The words of a font's character map program.
constexpr std::string_view kCharacterMapWords[] = {
    "findresource begin dict def currentdict defineresource pop end usecmap CMap CMapName",
    "begincmap endcmap begincodespacerange endcodespacerange beginbfchar endbfchar beginbfrange endbfrange",
    "begincidchar endcidchar begincidrange endcidrange",
};

bool characterMapWord(std::string_view word) {
  static const Words words(kCharacterMapWords);
  return words.has(word);
}

// A name as the words of a refusal show it: printable, anything else as `#xx`.
std::string shown(std::string_view name) {
  std::string out = "/";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 32 && byte < 127 && byte != '#') {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '#';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// What a reader does with a name outside the list, in the words of a refusal; empty when the name
// is merely one the drawing does not write.
std::string_view actingKind(std::string_view name) {
  static constexpr std::array<std::string_view, 2> kScripts = {"JavaScript", "JS"};
  static constexpr std::array<std::string_view, 19> kActions = {
      "OpenAction", "AA",    "A",    "Launch", "GoTo",        "GoToR", "GoToE", "GoTo3DView", "SubmitForm", "ResetForm",
      "ImportData", "Named", "Hide", "Thread", "SetOCGState", "Trans", "Next",  "Names",      "Action"};
  static constexpr std::array<std::string_view, 8> kFiles = {
      "EmbeddedFile", "EmbeddedFiles", "EF", "FileAttachment", "Filespec", "RF", "AF", "Collection"};
  static constexpr std::array<std::string_view, 5> kForms = {"AcroForm", "XFA", "Widget", "Fields", "NeedAppearances"};
  static constexpr std::array<std::string_view, 6> kMedia = {"RichMedia", "Movie", "Sound",
                                                             "Screen",    "3D",    "Rendition"};
  static constexpr std::array<std::string_view, 20> kAnnotations = {
      "Annots",    "Annot", "Link",    "Text",     "FreeText",  "Popup",     "Square",
      "Circle",    "Line",  "Polygon", "PolyLine", "Highlight", "Underline", "Squiggly",
      "StrikeOut", "Stamp", "Caret",   "Ink",      "Watermark", "Redact"};
  if (among(kScripts, name)) return "with a script";
  if (among(kActions, name)) return "with an action";
  if (name == "URI") return "with a link its artwork has not";
  if (among(kFiles, name)) return "with an embedded file";
  if (among(kForms, name)) return "with a form";
  if (among(kMedia, name)) return "with media";
  if (among(kAnnotations, name)) return "with an annotation";
  if (name == "Encrypt") return "that is encrypted";
  return {};
}

// Why a name outside the list is refused.
std::string refusedName(std::string_view name) {
  const std::string_view kind = actingKind(name);
  return "sent a PDF " + std::string(kind.empty() ? "with a name its drawing does not write" : kind) + " (" +
         shown(name) + ")";
}

// ---- Inflation ----

// The inflated bytes of a zlib stream, taking from `budget` what they use; none when they do not
// open or do not end, or when they pass the budget (`over` set).
std::optional<std::string> inflated(std::string_view data, std::size_t& budget, bool& over) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  std::string out;
  std::array<char, 64 * 1024> chunk{};
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - stream.avail_out;
    if (produced > budget) {
      over = true;
      status = Z_MEM_ERROR;
      break;
    }
    budget -= produced;
    out.append(chunk.data(), produced);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) status = Z_DATA_ERROR;
    if (status == Z_BUF_ERROR) status = Z_OK;
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// ---- The reader ----

// What a stream is for: told by its own dictionary, or by the key that refers to it.
enum class Role : std::uint8_t { none, drawing, characterMap, fontData, image, objects, annotation };

// Where a value stands: the key it is under, and what its references are for.
struct Place {
  std::string_view key;        // the key's name lives as long as the value is read
  bool resourceNames = false;  // a dictionary of named resources: its keys are the drawing's own names
  Role refers = Role::none;
};

// What the reader keeps of a dictionary.
struct Dictionary {
  std::string type, subtype, action;
  std::optional<std::int64_t> length;
  std::optional<std::uint32_t> lengthObject;
  std::vector<std::string> filters;
  std::int64_t patternType = 0;
  std::int64_t count = -1;  // an object stream's /N
  std::int64_t first = -1;  // an object stream's /First
  bool hasA = false;
  bool hasURI = false;
  std::optional<std::uint32_t> root;
  // The first key beyond what the drawing writes in a link annotation, and in its action.
  std::string beyondLink, beyondAction;
};

// What a value was, where the dictionary it is in needs to know.
struct Read {
  bool reference = false;
  std::uint32_t object = 0;
};

struct Stream {
  std::uint32_t object = 0;
  std::size_t at = 0;
  std::size_t length = 0;
  Role own = Role::none;
  std::vector<std::string> filters;
};

// Whether a name outside the list is one a reader acts on (rather than one merely unknown).
bool acting(std::string_view name) { return !actingKind(name).empty(); }

class Reader {
 public:
  Reader(std::string_view pdf, bool links) : pdf_(pdf), links_(links) {}

  std::optional<std::string> check() {
    if (pdf_.substr(0, 7) != "%PDF-1." || pdf_.size() < 9 || !digit(pdf_[7])) return "sent a PDF that is no PDF";
    if (readTrailerAndTable() && readObjects() && noHiddenObjects(true) && noHiddenObjects(false) && readStreams()) {
      finish();
    }
    return error_;
  }

 private:
  // Fails the read with `why` (the first reason stays); false, for returning.
  bool fail(std::string why) {
    if (!error_) error_ = std::move(why);
    return false;
  }
  bool unreadable(std::size_t at) {
    return fail("sent a PDF that cannot be read (at byte " + std::to_string(at) + ")");
  }
  bool mismatch() { return fail("sent a PDF whose cross-reference table does not match its objects"); }

  bool readTrailerAndTable();
  bool readObjects();
  bool readObject(std::size_t start);
  std::optional<std::int64_t> lengthOf(std::uint32_t object);
  bool readStream(Lexer& lexer, std::uint32_t object, const Dictionary& dictionary);
  bool readObjectStream(const Stream& stream, const Dictionary& dictionary);
  bool noHiddenObjects(bool percentIsComment);
  bool readStreams();
  bool readDrawing(std::string_view data, Role role);
  void finish();

  bool value(Lexer& lexer, Token first, const Place& place, int depth, Dictionary* dictionary, Read* read);
  bool arrayValue(Lexer& lexer, const Place& place, int depth);
  bool dictionaryValue(Lexer& lexer, const Place& place, int depth, Dictionary& out);
  bool endOfDictionary(const Dictionary& dictionary, const Place& place);
  bool reference(std::int64_t object, const Place& place);

  std::string_view pdf_;
  bool links_;
  std::optional<std::string> error_;
  std::size_t table_ = 0;  // where `xref` stands
  struct Entry {
    std::size_t at = 0;
    bool used = false;
  };
  std::vector<Entry> entries_;
  std::vector<std::size_t> starts_;    // where the table's objects start, in order
  std::vector<Role> roles_;            // what each object is referred to for
  std::vector<std::int64_t> lengths_;  // objects read as a stream's length (-1: not yet)
  std::vector<bool> linkAnnotations_;  // objects that are link annotations
  std::vector<Stream> streams_;
  std::vector<std::uint32_t> catalogs_;
  std::vector<std::string>* filters_ = nullptr;  // where a /Filter array's names go while it is read
  std::size_t after_ = 0;                        // where the object last read ends
  std::size_t budget_ = kMaxPDFInflatedBytes;
  std::optional<std::uint32_t> root_;
};

bool Reader::reference(std::int64_t object, const Place& place) {
  if (object < 0 || static_cast<std::size_t>(object) >= roles_.size()) {
    return fail("sent a PDF that refers to an object it has not (" + std::to_string(object) + ")");
  }
  if (place.refers == Role::none) return true;
  Role& role = roles_[static_cast<std::size_t>(object)];
  if (role != Role::none && role != place.refers) return fail("sent a PDF with an object put to two uses");
  role = place.refers;
  return true;
}

bool Reader::value(Lexer& lexer, Token first, const Place& place, int depth, Dictionary* dictionary, Read* read) {
  switch (first.kind) {
    case TokenKind::integer: {
      // A reference ("12 0 R") or a number.
      const std::size_t after = lexer.at();
      const Token generation = lexer.next();
      if (generation.kind == TokenKind::integer) {
        const Token r = lexer.next();
        if (r.kind == TokenKind::keyword && r.text == "R") {
          if (read != nullptr && first.integer >= 0 && first.integer <= 0xffffffff) {
            read->reference = true;
            read->object = static_cast<std::uint32_t>(first.integer);
          }
          return reference(first.integer, place);
        }
      }
      lexer.seek(after);
      return true;
    }
    case TokenKind::real:
    case TokenKind::string:
      return true;
    case TokenKind::keyword:
      if (first.text == "true" || first.text == "false" || first.text == "null") return true;
      return unreadable(first.at);
    case TokenKind::name:
      if (filters_ != nullptr) filters_->push_back(first.name);
      if (nameAllowed(place.key, first.name, links_)) return true;
      return fail(refusedName(first.name));
    case TokenKind::arrayOpen:
      if (depth >= kMaxPDFNesting) return fail("sent a PDF nested too deeply");
      return arrayValue(lexer, place, depth + 1);
    case TokenKind::dictOpen: {
      if (depth >= kMaxPDFNesting) return fail("sent a PDF nested too deeply");
      Dictionary own;
      return dictionaryValue(lexer, place, depth + 1, dictionary != nullptr ? *dictionary : own);
    }
    default:
      return unreadable(first.at);
  }
}

bool Reader::arrayValue(Lexer& lexer, const Place& place, int depth) {
  // An array's items stand where the array does; a dictionary among them is one of its own.
  Place inner = place;
  inner.resourceNames = false;
  for (;;) {
    Token token = lexer.next();
    if (token.kind == TokenKind::arrayClose) return true;
    if (token.kind == TokenKind::end || token.kind == TokenKind::dictClose) return unreadable(token.at);
    if (!value(lexer, std::move(token), inner, depth, nullptr, nullptr)) return false;
  }
}

bool Reader::dictionaryValue(Lexer& lexer, const Place& place, int depth, Dictionary& out) {
  for (;;) {
    Token key = lexer.next();
    if (key.kind == TokenKind::dictClose) break;
    if (key.kind != TokenKind::name) return unreadable(key.at);
    Place inner;
    // In a dictionary of named resources (or glyphs), a key of the list is the dictionary's own
    // (a pattern's /Shading is a shading, not a list of them); any other is a name the drawing chose.
    const bool listed = listedKey(key.name);
    if (place.resourceNames && !listed) {
      // A named resource (or glyph): the name is the drawing's own, unless a reader acts on it.
      if (acting(key.name)) return fail(refusedName(key.name));
      inner.key = place.key;
      inner.refers = place.refers;
    } else {
      if (!listed && !(links_ && among(kLinkKeys, key.name))) return fail(refusedName(key.name));
      inner.key = key.name;
      inner.resourceNames = among(kResourceDictionaries, key.name);
      if (key.name == "Contents" || key.name == "CharProcs") inner.refers = Role::drawing;
      if (key.name == "ToUnicode") inner.refers = Role::characterMap;
      if (key.name == "FontFile" || key.name == "FontFile2" || key.name == "FontFile3") inner.refers = Role::fontData;
      if (key.name == "Annots") inner.refers = Role::annotation;
    }
    Token item = lexer.next();
    if (item.kind == TokenKind::end || item.kind == TokenKind::dictClose) return unreadable(item.at);
    const bool kept = !place.resourceNames || listed;
    if (kept && item.kind == TokenKind::name) {
      if (key.name == "Type") out.type = item.name;
      if (key.name == "Subtype") out.subtype = item.name;
      if (key.name == "S") out.action = item.name;
    }
    if (kept && item.kind == TokenKind::integer) {
      if (key.name == "Length") out.length = item.integer;
      if (key.name == "PatternType") out.patternType = item.integer;
      if (key.name == "N") out.count = item.integer;
      if (key.name == "First") out.first = item.integer;
    }
    static constexpr std::array<std::string_view, 7> kLinkAnnotationKeys = {"Type", "Subtype", "StructParent", "Rect",
                                                                            "A",    "BS",      "Border"};
    static constexpr std::array<std::string_view, 3> kLinkActionKeys = {"Type", "S", "URI"};
    if (kept && out.beyondLink.empty() && !among(kLinkAnnotationKeys, key.name)) out.beyondLink = key.name;
    if (kept && out.beyondAction.empty() && !among(kLinkActionKeys, key.name)) out.beyondAction = key.name;
    if (kept && key.name == "A") out.hasA = true;
    if (kept && key.name == "URI") out.hasURI = true;
    Read read;
    std::vector<std::string>* const outer = filters_;
    filters_ = kept && key.name == "Filter" ? &out.filters : nullptr;
    const bool ok = value(lexer, std::move(item), inner, depth, nullptr, &read);
    filters_ = outer;
    if (!ok) return false;
    if (kept && read.reference && key.name == "Length") {
      out.length.reset();
      out.lengthObject = read.object;
    }
    if (kept && read.reference && key.name == "Root") out.root = read.object;
  }
  return endOfDictionary(out, place);
}

// A dictionary's keys together: links as the drawing writes them (an annotation of a link with a
// URI action), and no action anywhere else.
bool Reader::endOfDictionary(const Dictionary& d, const Place& place) {
  if (d.hasA && d.subtype != "Link") return fail(refusedName("A"));
  if (d.subtype == "Link" && (!d.hasA || (!d.type.empty() && d.type != "Annot"))) return fail(refusedName("Link"));
  if (d.hasURI && d.action != "URI") return fail(refusedName("URI"));
  if (d.action == "URI" && (!d.hasURI || (!d.type.empty() && d.type != "Action"))) return fail(refusedName("URI"));
  if (d.subtype == "Link" && !d.beyondLink.empty()) {
    return fail("sent a PDF with a link beyond the drawing's (" + shown(d.beyondLink) + ")");
  }
  if (d.action == "URI" && !d.beyondAction.empty()) {
    return fail("sent a PDF with a link beyond the drawing's (" + shown(d.beyondAction) + ")");
  }
  if (place.refers == Role::annotation && d.subtype != "Link") {
    return fail("sent a PDF with an annotation other than a link" +
                (d.subtype.empty() ? std::string() : " (" + shown(d.subtype) + ")"));
  }
  return true;
}

// The trailer where readers look for it (at the end), and the table it points to.
bool Reader::readTrailerAndTable() {
  constexpr std::string_view kStart = "startxref";
  const std::size_t window = std::min<std::size_t>(pdf_.size(), 1024);
  const std::size_t found = pdf_.substr(pdf_.size() - window).rfind(kStart);
  if (found == std::string_view::npos) return fail("sent a PDF without its trailer");
  Lexer tail(pdf_, pdf_.size() - window + found + kStart.size());
  const Token offset = tail.next();
  if (offset.kind != TokenKind::integer || offset.integer < 0 ||
      static_cast<std::size_t>(offset.integer) >= pdf_.size()) {
    return fail("sent a PDF without its trailer");
  }
  // `%%EOF`, then nothing but the end of its line.
  std::size_t at = tail.at();
  while (at < pdf_.size() && whitespace(pdf_[at])) ++at;
  if (pdf_.substr(at, 5) != "%%EOF") return fail("sent a PDF without its trailer");
  at += 5;
  while (at < pdf_.size() && whitespace(pdf_[at])) ++at;
  if (at != pdf_.size()) return fail("sent a PDF with bytes after its end");

  table_ = static_cast<std::size_t>(offset.integer);
  Lexer lexer(pdf_, table_);
  const Token xref = lexer.next();
  if (xref.kind != TokenKind::keyword || xref.text != "xref" || xref.at != table_) {
    return fail("sent a PDF whose cross-reference table is not where its trailer says");
  }
  // One section from object 0 ("0 count"), as the drawing writes it; entries "offset generation n|f".
  Token token = lexer.next();
  while (token.kind == TokenKind::integer) {
    const Token count = lexer.next();
    if (count.kind != TokenKind::integer || token.integer != static_cast<std::int64_t>(entries_.size()) ||
        count.integer < 0) {
      return fail("sent a PDF whose cross-reference table cannot be read");
    }
    for (std::int64_t i = 0; i < count.integer; ++i) {
      const Token where = lexer.next();
      const Token generation = lexer.next();
      const Token kind = lexer.next();
      if (where.kind != TokenKind::integer || generation.kind != TokenKind::integer ||
          kind.kind != TokenKind::keyword || (kind.text != "n" && kind.text != "f") || where.integer < 0) {
        return fail("sent a PDF whose cross-reference table cannot be read");
      }
      Entry entry;
      entry.used = kind.text == "n";
      entry.at = static_cast<std::size_t>(where.integer);
      if (entry.used && (generation.integer != 0 || entry.at >= table_)) return mismatch();
      entries_.push_back(entry);
    }
    token = lexer.next();
  }
  if (token.kind != TokenKind::keyword || token.text != "trailer") return fail("sent a PDF without its trailer");
  roles_.assign(entries_.size(), Role::none);
  lengths_.assign(entries_.size(), -1);
  linkAnnotations_.assign(entries_.size(), false);
  Dictionary trailer;
  const Token open = lexer.next();
  if (open.kind != TokenKind::dictOpen) return fail("sent a PDF without its trailer");
  if (!dictionaryValue(lexer, Place{}, 1, trailer)) return false;
  const Token start = lexer.next();
  const Token again = lexer.next();
  if (start.kind != TokenKind::keyword || start.text != kStart || again.kind != TokenKind::integer ||
      again.at != offset.at) {
    return fail("sent a PDF with more than one trailer");
  }
  if (!trailer.root) return fail("sent a PDF without its catalog");
  root_ = trailer.root;
  return true;
}

// Every object of the table, one after another from the header to the table, each where the table
// says: nothing between them but space and comments.
bool Reader::readObjects() {
  for (const auto& entry : entries_) {
    if (entry.used) starts_.push_back(entry.at);
  }
  std::sort(starts_.begin(), starts_.end());
  starts_.erase(std::unique(starts_.begin(), starts_.end()), starts_.end());
  Lexer lexer(pdf_);
  for (const std::size_t start : starts_) {
    lexer.skipSpace();
    if (lexer.at() != start) return mismatch();
    if (!readObject(start)) return false;
    lexer.seek(after_);
  }
  lexer.skipSpace();
  if (lexer.at() != table_) return mismatch();
  return true;
}

// "N 0 obj", a value, a stream when the value is a dictionary, "endobj".
bool Reader::readObject(std::size_t start) {
  Lexer lexer(pdf_, start);
  const Token number = lexer.next();
  const Token generation = lexer.next();
  const Token obj = lexer.next();
  if (number.kind != TokenKind::integer || generation.kind != TokenKind::integer || obj.kind != TokenKind::keyword ||
      obj.text != "obj") {
    return unreadable(start);
  }
  // Its own entry must point here (others may too: the drawing lists numbers it never wrote at
  // some object's place).
  if (number.integer < 0 || static_cast<std::size_t>(number.integer) >= entries_.size() ||
      !entries_[static_cast<std::size_t>(number.integer)].used ||
      entries_[static_cast<std::size_t>(number.integer)].at != start || generation.integer != 0) {
    return mismatch();
  }
  const auto object = static_cast<std::uint32_t>(number.integer);
  Token first = lexer.next();
  const bool isDictionary = first.kind == TokenKind::dictOpen;
  Dictionary dictionary;
  if (!value(lexer, std::move(first), Place{}, 0, &dictionary, nullptr)) return false;
  if (dictionary.type == "Catalog") catalogs_.push_back(object);
  if (dictionary.subtype == "Link") linkAnnotations_[object] = true;
  Token end = lexer.next();
  if (end.kind == TokenKind::keyword && end.text == "stream") {
    if (!isDictionary) return unreadable(end.at);
    if (!readStream(lexer, object, dictionary)) return false;
    end = lexer.next();
  }
  if (end.kind != TokenKind::keyword || end.text != "endobj") return unreadable(end.at);
  after_ = lexer.at();
  return true;
}

// A length written as an object of its own ("5 0 obj 187 endobj"), read where the table says.
std::optional<std::int64_t> Reader::lengthOf(std::uint32_t object) {
  if (object >= entries_.size() || !entries_[object].used) return std::nullopt;
  if (lengths_[object] >= 0) return lengths_[object];
  Lexer lexer(pdf_, entries_[object].at);
  const Token number = lexer.next();
  const Token generation = lexer.next();
  const Token obj = lexer.next();
  const Token length = lexer.next();
  const Token end = lexer.next();
  if (number.kind != TokenKind::integer || number.integer != object || generation.kind != TokenKind::integer ||
      obj.kind != TokenKind::keyword || obj.text != "obj" || length.kind != TokenKind::integer || length.integer < 0 ||
      end.kind != TokenKind::keyword || end.text != "endobj") {
    return std::nullopt;
  }
  lengths_[object] = length.integer;
  return length.integer;
}

// A stream's bytes: right after `stream` and its end of line, exactly its length, then `endstream`.
bool Reader::readStream(Lexer& lexer, std::uint32_t object, const Dictionary& d) {
  std::size_t at = lexer.at();
  if (pdf_.substr(at, 2) == "\r\n") {
    at += 2;
  } else if (at < pdf_.size() && pdf_[at] == '\n') {
    at += 1;
  } else {
    return unreadable(at);
  }
  const auto length = d.lengthObject ? lengthOf(*d.lengthObject) : d.length;
  if (!length || *length < 0) return fail("sent a PDF with a stream without its length");
  if (static_cast<std::uint64_t>(*length) > pdf_.size() - at) {
    return fail("sent a PDF with a stream whose length disagrees with its end");
  }
  std::size_t end = at + static_cast<std::size_t>(*length);
  if (pdf_.substr(end, 2) == "\r\n") {
    end += 2;
  } else if (end < pdf_.size() && (pdf_[end] == '\n' || pdf_[end] == '\r')) {
    end += 1;
  }
  if (pdf_.substr(end, 9) != "endstream" || (end + 9 < pdf_.size() && regular(pdf_[end + 9]))) {
    return fail("sent a PDF with a stream whose length disagrees with its end");
  }
  lexer.seek(end + 9);

  Stream stream;
  stream.object = object;
  stream.at = at;
  stream.length = static_cast<std::size_t>(*length);
  stream.filters = d.filters;
  if (d.type == "ObjStm") {
    stream.own = Role::objects;
  } else if (d.subtype == "Form" || d.patternType == 1) {
    stream.own = Role::drawing;
  } else if (d.subtype == "Image") {
    stream.own = Role::image;
  } else if (d.subtype == "Type1C" || d.subtype == "CIDFontType0C" || d.subtype == "OpenType") {
    stream.own = Role::fontData;
  }
  if (stream.own == Role::objects) return readObjectStream(stream, d);
  streams_.push_back(std::move(stream));
  return true;
}

// An object stream's objects, read by the same rules: "number offset" pairs, then the objects at
// /First plus their offsets, one after another.
bool Reader::readObjectStream(const Stream& stream, const Dictionary& d) {
  const auto unreadableObjects = [&] { return fail("sent a PDF whose object stream cannot be read"); };
  if (stream.filters.size() != 1 || stream.filters[0] != "FlateDecode") return unreadableObjects();
  bool over = false;
  const auto text = inflated(pdf_.substr(stream.at, stream.length), budget_, over);
  if (over) return fail("sent a PDF whose streams inflate beyond any page");
  if (!text || d.count < 0 || d.first < 0 || static_cast<std::uint64_t>(d.first) > text->size()) {
    return unreadableObjects();
  }
  Lexer header(*text);
  std::vector<std::pair<std::uint32_t, std::size_t>> objects;
  for (std::int64_t i = 0; i < d.count; ++i) {
    const Token number = header.next();
    const Token offset = header.next();
    if (number.kind != TokenKind::integer || offset.kind != TokenKind::integer || number.integer < 0 ||
        static_cast<std::uint64_t>(number.integer) >= entries_.size() || offset.integer < 0 ||
        static_cast<std::uint64_t>(offset.integer) > text->size() - static_cast<std::size_t>(d.first) ||
        header.at() > static_cast<std::size_t>(d.first)) {
      return unreadableObjects();
    }
    objects.emplace_back(static_cast<std::uint32_t>(number.integer),
                         static_cast<std::size_t>(d.first) + static_cast<std::size_t>(offset.integer));
  }
  // Each object begins where the one before it ended, or after: no byte is read twice.
  std::size_t read = static_cast<std::size_t>(d.first);
  Lexer lexer(*text);
  for (const auto& [object, at] : objects) {
    if (at < read) return unreadableObjects();
    lexer.seek(at);
    Token first = lexer.next();
    Dictionary dictionary;
    if (first.kind == TokenKind::end) return unreadableObjects();
    if (!value(lexer, std::move(first), Place{}, 0, &dictionary, nullptr)) return false;
    if (dictionary.type == "Catalog") catalogs_.push_back(object);
    if (dictionary.subtype == "Link") linkAnnotations_[object] = true;
    read = lexer.at();
  }
  return true;
}

// No object header ("12 0 obj") anywhere a reader rebuilding a damaged file would find one, other
// than the table's objects: inside a stream's bytes, a string, a comment. Read once with `%` as the
// start of a comment (as a tokenizer reads), once as a plain character (as a line scanner does).
bool Reader::noHiddenObjects(bool percentIsComment) {
  struct Word {
    bool integer = false;
    std::size_t at = 0;
  };
  Word last, beforeLast;
  const std::size_t size = pdf_.size();
  std::size_t i = 0;
  while (i < size) {
    const char c = pdf_[i];
    if (whitespace(c)) {
      ++i;
      continue;
    }
    if (c == '%' && percentIsComment) {
      while (i < size && pdf_[i] != '\n' && pdf_[i] != '\r') ++i;
      continue;
    }
    if (delimiter(c)) {
      beforeLast = last;
      last = Word{false, i};
      ++i;
      continue;
    }
    const std::size_t from = i;
    bool integer = true;
    for (; i < size && regular(pdf_[i]); ++i) {
      if (!digit(pdf_[i])) integer = false;
    }
    if (i - from == 3 && pdf_.substr(from, 3) == "obj" && last.integer && beforeLast.integer &&
        !std::binary_search(starts_.begin(), starts_.end(), beforeLast.at)) {
      return fail("sent a PDF with an object hidden where a reader may find it (at byte " +
                  std::to_string(beforeLast.at) + ")");
    }
    beforeLast = last;
    last = Word{integer, from};
  }
  return true;
}

// Each stream for what it is: drawings and character maps inflated and read operator by operator;
// fonts and images as the drawing writes them.
bool Reader::readStreams() {
  for (const auto& stream : streams_) {
    const Role referred = roles_[stream.object];
    if (stream.own != Role::none && referred != Role::none && referred != stream.own) {
      return fail("sent a PDF with an object put to two uses");
    }
    const Role role = stream.own != Role::none ? stream.own : referred;
    if (role == Role::none || role == Role::annotation) {
      return fail("sent a PDF with a stream its drawing does not write");
    }
    const bool flate = stream.filters.size() == 1 && stream.filters[0] == "FlateDecode";
    const bool plain = stream.filters.empty();
    const bool jpeg = stream.filters.size() == 1 && stream.filters[0] == "DCTDecode";
    if (!(flate || plain || (jpeg && role == Role::image))) {
      return fail("sent a PDF with a stream filtered as its drawing does not");
    }
    if (role != Role::drawing && role != Role::characterMap) continue;
    const std::string_view data = pdf_.substr(stream.at, stream.length);
    if (plain) {
      if (!readDrawing(data, role)) return false;
      continue;
    }
    bool over = false;
    const auto text = inflated(data, budget_, over);
    if (over) return fail("sent a PDF whose streams inflate beyond any page");
    if (!text) return fail("sent a PDF with a drawing that cannot be read");
    if (!readDrawing(*text, role)) return false;
  }
  return true;
}

// A drawing's operators (or a character map's words), against the list.
bool Reader::readDrawing(std::string_view data, Role role) {
  Lexer lexer(data);
  int depth = 0;
  std::string tag;  // the first name since the last operator: a marked content's tag
  for (;;) {
    const Token token = lexer.next();
    switch (token.kind) {
      case TokenKind::end:
        if (depth != 0) return fail("sent a PDF with a drawing that cannot be read");
        return true;
      case TokenKind::arrayOpen:
      case TokenKind::dictOpen:
        if (++depth > kMaxPDFNesting) return fail("sent a PDF nested too deeply");
        break;
      case TokenKind::arrayClose:
      case TokenKind::dictClose:
        if (--depth < 0) return fail("sent a PDF with a drawing that cannot be read");
        break;
      case TokenKind::name:
        if (depth == 0 && tag.empty()) tag = token.name;
        break;
      case TokenKind::keyword: {
        const std::string_view word = token.text;
        if (word == "true" || word == "false" || word == "null") break;
        const bool known = role == Role::characterMap ? characterMapWord(word) : contentOperator(word, links_);
        if (depth != 0 || !known) {
          std::string op(word.substr(0, 16));
          for (char& c : op) {
            if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126) c = '?';
          }
          return fail("sent a PDF with an operator its drawing does not write (" + op + ")");
        }
        if ((word == "BDC" || word == "BMC") && tag != "Link") return fail(refusedName(tag));
        tag.clear();
        break;
      }
      case TokenKind::bad:
        return fail("sent a PDF with a drawing that cannot be read");
      default:
        break;
    }
  }
}

// The document's catalog: the one the trailer names, and no other; annotations only links.
void Reader::finish() {
  if (catalogs_.size() != 1 || !root_ || catalogs_[0] != *root_) {
    fail(catalogs_.size() > 1 ? "sent a PDF with more than one catalog" : "sent a PDF without its catalog");
    return;
  }
  for (std::size_t object = 0; object < roles_.size(); ++object) {
    if (roles_[object] == Role::annotation && !linkAnnotations_[object]) {
      fail("sent a PDF with an annotation other than a link");
      return;
    }
  }
}

}  // namespace

std::optional<std::string> wrongPDFPage(Bytes bytes, bool linksAllowed) {
  const std::string_view pdf(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return Reader(pdf, linksAllowed).check();
}

bool artworkLinks(Bytes svg) {
  const std::string_view text(reinterpret_cast<const char*>(svg.data()), svg.size());
  for (std::size_t at = text.find('a'); at != std::string_view::npos; at = text.find('a', at + 1)) {
    if (at == 0 || (text[at - 1] != '<' && text[at - 1] != ':')) continue;
    if (at + 1 < text.size() && (whitespace(text[at + 1]) || text[at + 1] == '>')) return true;
  }
  return false;
}

std::optional<std::string> wrongPDF(Bytes bytes, Bytes artwork) { return wrongPDFPage(bytes, artworkLinks(artwork)); }

}  // namespace Vexelworks::render
