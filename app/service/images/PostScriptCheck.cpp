#include "app/service/images/PostScriptCheck.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Vexelworks::render {

namespace {

// ---- Reading PostScript as an interpreter does ----

enum class Kind {
  number,
  name,       // executable: looked up and run
  literal,    // /name
  immediate,  // //name
  string,     // (...), <hex>, <~ASCII85~>: data
  procOpen,
  procClose,
  arrayOpen,
  arrayClose,
  dictOpen,
  dictClose,
  comment,    // % ... (inert)
  structure,  // %% or %! opening a line: a structure comment
  end,
};

struct Token {
  Kind kind = Kind::end;
  std::string_view text;
};

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}
bool regular(char c) { return !space(c) && !delimiter(c); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool ascii85(char c) { return (c >= '!' && c <= 'u') || c == 'z' || space(c); }

// A PostScript number: an integer, a real (with a point and/or an exponent), or base#digits.
bool isNumber(std::string_view text) {
  // Most tokens are operators: a name opens with neither a digit, a sign nor a point.
  if (text.empty() || !(digit(text[0]) || text[0] == '+' || text[0] == '-' || text[0] == '.')) return false;
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && digit(text[at])) ++at;
    return at - from;
  };
  const std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    // Radix: 2#1010, 16#FF: a base of 2 - 36, then its digits.
    if (hash == 0 || hash > 2 || hash + 1 >= text.size()) return false;
    if (!std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(hash), digit)) return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(hash) + 1, text.end(),
                       [](char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  }
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t whole = digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    whole += digits();
  }
  if (whole == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return false;
  }
  return at == text.size();
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token into `token`; what is wrong, when the text cannot be read.
  std::optional<std::string> next(Token& token) {
    while (at_ < text_.size() && space(text_[at_])) ++at_;
    const std::size_t from = at_;
    if (at_ == text_.size()) {
      token = {Kind::end, {}};
      return std::nullopt;
    }
    const char c = text_[at_++];
    const auto made = [&](Kind kind) {
      token = {kind, text_.substr(from, at_ - from)};
      return std::nullopt;
    };
    switch (c) {
      case '%': {
        const bool lineStart = from == 0 || text_[from - 1] == '\n' || text_[from - 1] == '\r';
        while (at_ < text_.size() && text_[at_] != '\n' && text_[at_] != '\r') ++at_;
        const bool structure =
            lineStart && from + 1 < text_.size() && (text_[from + 1] == '%' || text_[from + 1] == '!');
        return made(structure ? Kind::structure : Kind::comment);
      }
      case '(': {
        // Nested parentheses balance; a backslash takes the character after it, whatever it is.
        int depth = 1;
        while (at_ < text_.size() && depth > 0) {
          const char in = text_[at_++];
          if (in == '\\') {
            ++at_;
          } else if (in == '(') {
            ++depth;
          } else if (in == ')') {
            --depth;
          }
        }
        if (depth > 0 || at_ > text_.size()) return "sent an EPS with a string that does not end";
        return made(Kind::string);
      }
      case ')':
        return "sent an EPS with a string's end where none began";
      case '<':
        if (at_ < text_.size() && text_[at_] == '<') {
          ++at_;
          return made(Kind::dictOpen);
        }
        if (at_ < text_.size() && text_[at_] == '~') {
          ++at_;
          if (!ascii85Through()) return "sent an EPS with an ASCII85 string that does not end";
          return made(Kind::string);
        }
        while (at_ < text_.size() && (hexDigit(text_[at_]) || space(text_[at_]))) ++at_;
        if (at_ == text_.size() || text_[at_] != '>') return "sent an EPS with a hex string that does not end";
        ++at_;
        return made(Kind::string);
      case '>':
        if (at_ < text_.size() && text_[at_] == '>') {
          ++at_;
          return made(Kind::dictClose);
        }
        return "sent an EPS with a hex string's end where none began";
      case '[':
        return made(Kind::arrayOpen);
      case ']':
        return made(Kind::arrayClose);
      case '{':
        return made(Kind::procOpen);
      case '}':
        return made(Kind::procClose);
      case '/': {
        const bool immediate = at_ < text_.size() && text_[at_] == '/';
        if (immediate) ++at_;
        while (at_ < text_.size() && regular(text_[at_])) ++at_;
        return made(immediate ? Kind::immediate : Kind::literal);
      }
      default:
        while (at_ < text_.size() && regular(text_[at_])) ++at_;
        return made(isNumber(text_.substr(from, at_ - from)) ? Kind::number : Kind::name);
    }
  }

  // The ASCII85 data an image reads from the file itself, right after the operator that reads
  // it, through its end `~>`; false when it holds anything else or does not end.
  bool imageData() { return ascii85Through(); }

 private:
  bool ascii85Through() {
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '~') {
        if (at_ < text_.size() && text_[at_] == '>') {
          ++at_;
          return true;
        }
        return false;
      }
      if (!ascii85(c)) return false;
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// ---- What the drawing writes ----

// Where the reading is, by the structure comments passed.
enum class Section {
  header,
  afterHeader,
  prolog,
  afterProlog,
  setup,
  afterSetup,
  pageHeader,
  pageSetup,
  page,
  trailer,
  done,
};

// Each structure comment the drawing writes: where it may stand and where the reading is after it.
struct StructureComment {
  std::string_view keyword;
  Section in;
  Section after;
};
constexpr StructureComment kStructure[] = {
    {"Creator", Section::header, Section::header},
    {"CreationDate", Section::header, Section::header},
    {"Title", Section::header, Section::header},
    {"For", Section::header, Section::header},
    {"Pages", Section::header, Section::header},
    {"DocumentData", Section::header, Section::header},
    {"LanguageLevel", Section::header, Section::header},
    {"BoundingBox", Section::header, Section::header},
    {"HiResBoundingBox", Section::header, Section::header},
    {"EndComments", Section::header, Section::afterHeader},
    {"BeginProlog", Section::afterHeader, Section::prolog},
    {"EndProlog", Section::prolog, Section::afterProlog},
    {"BeginSetup", Section::afterProlog, Section::setup},
    {"EndSetup", Section::setup, Section::afterSetup},
    {"Page", Section::afterSetup, Section::pageHeader},
    {"BeginPageSetup", Section::pageHeader, Section::pageSetup},
    {"PageBoundingBox", Section::pageSetup, Section::pageSetup},
    {"EndPageSetup", Section::pageSetup, Section::page},
    {"Trailer", Section::page, Section::trailer},
    {"BoundingBox", Section::trailer, Section::trailer},  // one deferred to the trailer ("(atend)")
    {"EOF", Section::trailer, Section::done},
};

// The prolog's definitions, each exactly as the drawing writes it (tokens one space apart): the
// page's operators are these names. Among them only these; no other definition.
constexpr std::string_view kPrologDefinitions[] = {
    "/q { gsave } bind def",
    "/Q { grestore } bind def",
    "/cm { 6 array astore concat } bind def",
    "/w { setlinewidth } bind def",
    "/J { setlinecap } bind def",
    "/j { setlinejoin } bind def",
    "/M { setmiterlimit } bind def",
    "/d { setdash } bind def",
    "/m { moveto } bind def",
    "/l { lineto } bind def",
    "/c { curveto } bind def",
    "/h { closepath } bind def",
    "/re { exch dup neg 3 1 roll 5 3 roll moveto 0 rlineto 0 exch rlineto 0 rlineto closepath } bind def",
    "/S { stroke } bind def",
    "/f { fill } bind def",
    "/f* { eofill } bind def",
    "/n { newpath } bind def",
    "/W { clip } bind def",
    "/W* { eoclip } bind def",
    "/BT { } bind def",
    "/ET { } bind def",
    "/BDC { mark 3 1 roll /BDC pdfmark } bind def",
    "/EMC { mark /EMC pdfmark } bind def",
    "/cairo_store_point { /cairo_point_y exch def /cairo_point_x exch def } def",
    "/Tj { show currentpoint cairo_store_point } bind def",
    "/TJ { { dup type /stringtype eq { show } { -0.001 mul 0 cairo_font_matrix dtransform rmoveto } ifelse } forall "
    "currentpoint cairo_store_point } bind def",
    "/cairo_selectfont { cairo_font_matrix aload pop pop pop 0 0 6 array astore cairo_font exch selectfont "
    "cairo_point_x cairo_point_y moveto } bind def",
    "/Tf { pop /cairo_font exch def /cairo_font_matrix where { pop cairo_selectfont } if } bind def",
    "/Td { matrix translate cairo_font_matrix matrix concatmatrix dup /cairo_font_matrix exch def dup 4 get exch 5 "
    "get cairo_store_point /cairo_font where { pop cairo_selectfont } if } bind def",
    "/Tm { 2 copy 8 2 roll 6 array astore /cairo_font_matrix exch def cairo_store_point /cairo_font where { pop "
    "cairo_selectfont } if } bind def",
    "/g { setgray } bind def",
    "/rg { setrgbcolor } bind def",
    "/d1 { setcachedevice } bind def",
    "/cairo_data_source { CairoDataIndex CairoData length lt { CairoData CairoDataIndex get /CairoDataIndex "
    "CairoDataIndex 1 add def } { () } ifelse } def",
    "/cairo_flush_ascii85_file { cairo_ascii85_file status { cairo_ascii85_file flushfile } if } def",
    "/cairo_image { image cairo_flush_ascii85_file } def",
    "/cairo_imagemask { imagemask cairo_flush_ascii85_file } def",
};

// The operators a drawing's page uses, wherever they stand: the prolog's drawing names, and the
// few of PostScript's own that paint, clip, fill with a gradient or a pattern, or build a value.
// Those with a place of their own (def, pop, for, currentfile, filter, the images, the page's own
// names) are judged in `Page`.
constexpr std::string_view kPageOperators[] = {
    "q",      "Q",           "cm",         "w",    "J",        "j",        "M",      "d",
    "m",      "l",           "c",          "h",    "re",       "S",        "f",      "f*",
    "n",      "W",           "W*",         "g",    "rg",       "rectclip", "concat", "setcolorspace",
    "shfill", "makepattern", "setpattern", "bind", "showpage", "true",     "false",  "CairoFunction",
};

// The names a drawing's page holds as data: the keys of its images, functions, shadings and
// patterns, its colour spaces and its filters.
constexpr std::string_view kPageNames[] = {
    "ASCII85Decode", "FlateDecode",  "RunLengthDecode", "DeviceRGB",   "DeviceGray",  "Indexed",
    "Pattern",       "ImageType",    "Width",           "Height",      "Interpolate", "BitsPerComponent",
    "Decode",        "DataSource",   "ImageMatrix",     "DataDict",    "MaskDict",    "InterleaveType",
    "MaskColor",     "FunctionType", "Domain",          "C0",          "C1",          "N",
    "Functions",     "Bounds",       "Encode",          "Range",       "Size",        "BitsPerSample",
    "Order",         "ShadingType",  "ColorSpace",      "Coords",      "Extend",      "Function",
    "Background",    "BBox",         "AntiAlias",       "PatternType", "PaintType",   "TilingType",
    "XStep",         "YStep",        "PaintProc",       "Shading",     "Matrix",
};

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// The page's operators and names, looked up once per token: a hashed set of each list.
template <std::size_t N>
std::unordered_set<std::string_view> setOf(const std::string_view (&list)[N]) {
  return {std::begin(list), std::end(list)};
}
bool pageOperator(std::string_view name) {
  static const auto operators = setOf(kPageOperators);
  return operators.contains(name);
}
bool pageName(std::string_view name) {
  static const auto names = setOf(kPageNames);
  return names.contains(name);
}

// A name in a reason: printable already (the text is), and short.
std::string shown(std::string_view name) { return std::string(name.substr(0, 40)); }

constexpr std::size_t kMostNesting = 32;
constexpr std::size_t kMostPrologText = 64 * 1024;

// The prolog: `N dict begin`, then definitions, each one of the drawing's own.
class Prolog {
 public:
  std::optional<std::string> take(const Token& token) {
    if (token.kind == Kind::comment) return std::nullopt;
    if (token.kind != Kind::number && token.kind != Kind::name && token.kind != Kind::literal &&
        token.kind != Kind::string && token.kind != Kind::procOpen && token.kind != Kind::procClose) {
      return "sent an EPS whose prolog is not a drawing's";
    }
    if (token.kind == Kind::procOpen) ++depth_;
    if (token.kind == Kind::procClose && depth_-- == 0) return "sent an EPS whose prolog is not a drawing's";
    if (!statement_.empty()) statement_ += ' ';
    statement_ += token.text;
    read_ += token.text.size() + 1;
    if (read_ > kMostPrologText || depth_ > kMostNesting) return "sent an EPS whose prolog is not a drawing's";
    if (depth_ != 0 || token.kind != Kind::name || (token.text != "def" && token.text != "begin")) return std::nullopt;
    const std::string statement = std::move(statement_);
    statement_.clear();
    if (!begun_) {
      // Its own dictionary, of a size a drawing asks for.
      begun_ = true;
      const auto space = statement.find(' ');
      const std::string_view size = std::string_view(statement).substr(0, space);
      if (space == std::string::npos || size.size() > 4 || !std::all_of(size.begin(), size.end(), digit) ||
          statement.substr(space) != " dict begin") {
        return "sent an EPS whose prolog is not a drawing's";
      }
      return std::nullopt;
    }
    if (!listed(kPrologDefinitions, statement)) {
      const auto name = statement.substr(0, statement.find(' '));
      return "sent an EPS whose prolog defines what a drawing does not (" + shown(name) + ")";
    }
    return std::nullopt;
  }
  std::optional<std::string> finish() const {
    if (!begun_ || depth_ != 0 || !statement_.empty()) return "sent an EPS whose prolog is not a drawing's";
    return std::nullopt;
  }

 private:
  std::string statement_;
  std::size_t read_ = 0;
  std::size_t depth_ = 0;
  bool begun_ = false;
};

// The page. Names are defined only in the drawing's three forms, at the page's top level:
//   /cairo_ascii85_file currentfile /ASCII85Decode filter def   (the next image's data file)
//   /CairoFunction << ... >> def                                (a gradient's function)
//   /CairoPattern { ... } bind def                              (a pattern's drawing)
// so no name of the prolog can be redefined, and an image's data is where an image reads it.
class Page {
 public:
  // `lexer`: for the image data that follows an image that reads it.
  std::optional<std::string> take(const Token& token, Lexer& lexer) {
    const bool afterEncode = std::exchange(closedEncode_, false);
    const bool afterImageDictionary = std::exchange(closedImageDictionary_, false);
    const bool closing =
        token.kind == Kind::procClose || token.kind == Kind::arrayClose || token.kind == Kind::dictClose;
    // At the page's top level: outside every bracket (a closing one: the bracket it closes).
    const bool topLevel = closing ? open_.size() == 1 : open_.empty();
    const bool inProcedure = procedures_ > 0;
    if (afterImageDictionary && !(token.kind == Kind::name && isImage(token.text))) {
      return "sent an EPS that reads image data where no image is";
    }
    bool formStep = false;
    if (auto wrong = followForm(token, topLevel, formStep)) return wrong;
    // A gradient's `{ pop 0 1 }` before `for`, followed token by token in each open procedure.
    if (!open_.empty() && open_.back() == Kind::procOpen && !closing) {
      int& step = encodeSteps_.back();
      const bool fits = (step == 0 && token.kind == Kind::name && token.text == "pop") ||
                        (step == 1 && token.kind == Kind::number && token.text == "0") ||
                        (step == 2 && token.kind == Kind::number && token.text == "1");
      step = fits ? step + 1 : kNotEncode;
    }
    switch (token.kind) {
      case Kind::number:
      case Kind::string:
      case Kind::comment:
      case Kind::end:
        break;
      case Kind::structure:
        return "sent an EPS with a structure comment a drawing has not in its page (" +
               shown(token.text.substr(0, token.text.find(':'))) + ")";
      case Kind::immediate:
        return "sent an EPS with an operator a drawing has not (" + shown(token.text) + ")";
      case Kind::literal: {
        const auto name = token.text.substr(1);
        if (isFormName(name)) {
          if (!topLevel || form_ != Form::none) return "sent an EPS that defines what a drawing does not";
          form_ = name == "cairo_ascii85_file" ? Form::dataFile
                  : name == "CairoFunction"    ? Form::function
                                               : Form::pattern;
          step_ = 0;
          break;
        }
        if (!pageName(name)) return "sent an EPS with a name a drawing has not (/" + shown(name) + ")";
        break;
      }
      case Kind::procOpen:
      case Kind::arrayOpen:
      case Kind::dictOpen:
        if (open_.size() >= kMostNesting) return "sent an EPS that nests deeper than a drawing";
        open_.push_back(token.kind);
        if (token.kind == Kind::procOpen) {
          ++procedures_;
          encodeSteps_.push_back(0);
        }
        if (token.kind == Kind::dictOpen) readsData_.push_back(false);
        break;
      case Kind::procClose:
      case Kind::arrayClose:
      case Kind::dictClose: {
        const Kind opening = token.kind == Kind::procClose    ? Kind::procOpen
                             : token.kind == Kind::arrayClose ? Kind::arrayOpen
                                                              : Kind::dictOpen;
        if (open_.empty() || open_.back() != opening) return "sent an EPS whose brackets do not match";
        open_.pop_back();
        if (opening == Kind::procOpen) {
          --procedures_;
          closedEncode_ = encodeSteps_.back() == 3;
          encodeSteps_.pop_back();
        }
        if (opening == Kind::dictOpen) {
          const bool readsData = readsData_.back();
          readsData_.pop_back();
          // The image's own dictionary, at the top level: its image must follow.
          closedImageDictionary_ = readsData;
        }
        break;
      }
      case Kind::name: {
        const auto name = token.text;
        if (pageOperator(name)) break;
        if (formStep) break;  // def, currentfile, filter, bind in the drawing's forms
        if (name == "filter" && !topLevel && !inProcedure && open_.back() == Kind::dictOpen) break;  // on image data
        if (name == "pop") {
          // Never inside an array or dictionary being built: it would take their mark.
          if (topLevel || inProcedure) break;
          return "sent an EPS with an operator a drawing has not in that place (pop)";
        }
        if (name == "for") {
          if (afterEncode) break;
          return "sent an EPS with an operator a drawing has not in that place (for)";
        }
        if (name == "CairoPattern") {
          if (inProcedure) break;
          return "sent an EPS with an operator a drawing has not in that place (CairoPattern)";
        }
        if (name == "cairo_ascii85_file") {
          // Only as the data source of an image's dictionary, right after its key.
          if (lastWasDataSource_ && open_.size() == 1 && open_.back() == Kind::dictOpen) {
            readsData_.back() = true;
            break;
          }
          return "sent an EPS that reads image data where no image is";
        }
        if (isImage(name)) {
          if (!topLevel) return "sent an EPS with an operator a drawing has not in that place (" + shown(name) + ")";
          if (dataPending_) {
            // Its data follows, ASCII85, up to its end: the image reads it, and flushes the rest.
            dataPending_ = false;
            if (!lexer.imageData()) return "sent an EPS whose image data is not ASCII85 to its end";
          }
          break;
        }
        if (name == "def") return "sent an EPS that defines what a drawing does not";
        return "sent an EPS with an operator a drawing has not (" + shown(name) + ")";
      }
    }
    lastWasDataSource_ = token.kind == Kind::literal && token.text == "/DataSource";
    return std::nullopt;
  }

  std::optional<std::string> finish() const {
    if (!open_.empty() || form_ != Form::none || closedImageDictionary_) return "sent an EPS whose page does not end";
    return std::nullopt;
  }

 private:
  enum class Form { none, dataFile, function, pattern };
  static constexpr int kNotEncode = 99;

  static bool isFormName(std::string_view name) {
    return name == "cairo_ascii85_file" || name == "CairoFunction" || name == "CairoPattern";
  }
  static bool isImage(std::string_view name) { return name == "cairo_image" || name == "cairo_imagemask"; }

  // A form under way takes its next token at the top level (`formStep`); the tokens inside its
  // dictionary or procedure are read as any other.
  std::optional<std::string> followForm(const Token& token, bool topLevel, bool& formStep) {
    if (form_ == Form::none || !topLevel) return std::nullopt;
    const auto is = [&](Kind kind, std::string_view text = {}) {
      return token.kind == kind && (text.empty() || token.text == text);
    };
    bool fits = false;
    int last = 0;
    switch (form_) {
      case Form::dataFile:
        fits = (step_ == 0 && is(Kind::name, "currentfile")) || (step_ == 1 && is(Kind::literal, "/ASCII85Decode")) ||
               (step_ == 2 && is(Kind::name, "filter")) || (step_ == 3 && is(Kind::name, "def"));
        last = 3;
        break;
      case Form::function:
        fits = (step_ == 0 && is(Kind::dictOpen)) || (step_ == 1 && is(Kind::dictClose)) ||
               (step_ == 2 && is(Kind::name, "def"));
        last = 2;
        break;
      case Form::pattern:
        fits = (step_ == 0 && is(Kind::procOpen)) || (step_ == 1 && is(Kind::procClose)) ||
               (step_ == 2 && is(Kind::name, "bind")) || (step_ == 3 && is(Kind::name, "def"));
        last = 3;
        break;
      case Form::none:
        break;
    }
    if (!fits) return "sent an EPS that defines what a drawing does not";
    formStep = true;
    if (step_ == last) {
      if (form_ == Form::dataFile) dataPending_ = true;
      form_ = Form::none;
    }
    ++step_;
    return std::nullopt;
  }

  std::vector<Kind> open_;
  std::vector<bool> readsData_;   // per open dictionary: an image's, reading the data file
  std::vector<int> encodeSteps_;  // per open procedure: tokens of `pop 0 1` matched so far
  std::size_t procedures_ = 0;
  Form form_ = Form::none;
  int step_ = 0;
  bool dataPending_ = false;
  bool lastWasDataSource_ = false;
  bool closedImageDictionary_ = false;
  bool closedEncode_ = false;
};

std::string_view keywordOf(std::string_view structure) {
  // "%%Keyword: value" or "%%Keyword" alone.
  const auto body = structure.substr(2);
  return body.substr(0, std::min(body.find(':'), body.find_first_of(" \t")));
}

}  // namespace

std::optional<std::string> wrongPostScript(std::span<const std::uint8_t> bytes) {
  const std::string_view eps(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The drawing writes seven-bit text (its header says Clean7Bit); images go as ASCII85.
  for (const char c : eps) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && !space(c)) || byte > 0x7e) return "sent an EPS that is not the text a drawing writes";
  }
  Lexer lexer(eps);
  Section section = Section::header;
  Prolog prolog;
  Page page;
  bool first = true;
  int trailerEnds = 0;  // the trailer closes the prolog's dictionary, once
  for (;;) {
    Token token;
    if (auto wrong = lexer.next(token)) return wrong;
    if (token.kind == Kind::end) break;
    if (first) {
      first = false;
      if (token.kind != Kind::structure || token.text.substr(0, 2) != "%!") return "sent an EPS that is no EPS";
      continue;
    }
    if (section == Section::done) return "sent an EPS with bytes after its end";
    if (token.kind == Kind::structure && section != Section::page) {
      const auto keyword = keywordOf(token.text);
      const auto known = std::find_if(std::begin(kStructure), std::end(kStructure), [&](const StructureComment& each) {
        return each.keyword == keyword && each.in == section;
      });
      if (known == std::end(kStructure)) {
        return "sent an EPS with a structure comment a drawing has not there (%%" + shown(keyword) + ")";
      }
      if (known->after == Section::afterProlog) {
        if (auto wrong = prolog.finish()) return wrong;
      }
      if (known->after == Section::done && trailerEnds != 1) return "sent an EPS whose trailer is not a drawing's";
      section = known->after;
      continue;
    }
    if (token.kind == Kind::structure && keywordOf(token.text) == "Trailer") {
      if (auto wrong = page.finish()) return wrong;
      section = Section::trailer;
      continue;
    }
    if (token.kind == Kind::comment) continue;
    switch (section) {
      case Section::prolog:
        if (auto wrong = prolog.take(token)) return wrong;
        break;
      case Section::page:
        if (auto wrong = page.take(token, lexer)) return wrong;
        break;
      case Section::trailer:
        // The end of the prolog's dictionary.
        if (token.kind != Kind::name || token.text != "end") {
          return token.kind == Kind::name ? "sent an EPS with an operator a drawing has not (" + shown(token.text) + ")"
                                          : "sent an EPS whose trailer is not a drawing's";
        }
        ++trailerEnds;
        break;
      default:
        return "sent an EPS with code outside its prolog and page";
    }
  }
  if (section != Section::done) return "sent an EPS without its end";
  return std::nullopt;
}

}  // namespace Vexelworks::render
