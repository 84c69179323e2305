#include "app/service/images/SVGRefusals.h"

#include "app/service/images/SVGDocument.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Vexelworks {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A character that ends a name where names are read here; XML names hold none of them.
bool endsName(char c) {
  return isSpace(c) || c == ';' || c == '&' || c == '%' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '[' ||
         c == ']' || c == '/' || c == '=' || c == '(' || c == ')' || c == '#';
}

void appendUTF8(std::string& out, std::uint32_t code) {
  if (code == 0) return;  // dropped, as NUL bytes are
  if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) code = 0xFFFD;
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The text in an encoding whose markup characters are ASCII: UTF-16 and UCS-4, told as XML
// parsers tell them (a byte-order mark, or "<" written in two or four bytes first), decoded to
// UTF-8; anything else read byte for byte, without a UTF-8 byte-order mark. NULs are dropped
// (libxml2 refuses them; a word they split is still seen).
struct MarkupText {
  std::string text;
  int unit = 1;  // bytes per character as found: 1 (read byte for byte), 2 (UTF-16) or 4 (UCS-4)
};

MarkupText markupText(std::span<const std::uint8_t> bytes) {
  const auto startsWith = [&](std::initializer_list<std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
  };
  int unit = 1;
  bool bigEndian = false;
  std::size_t from = 0;
  if (startsWith({0, 0, 0xFE, 0xFF}) || startsWith({0, 0, 0, '<'})) {
    unit = 4;
    bigEndian = true;
    from = bytes[2] == 0xFE ? 4 : 0;
  } else if (startsWith({0xFF, 0xFE, 0, 0}) || startsWith({'<', 0, 0, 0})) {
    unit = 4;
    from = bytes[0] == 0xFF ? 4 : 0;
  } else if (startsWith({0xFE, 0xFF}) || startsWith({0, '<', 0, '?'})) {
    unit = 2;
    bigEndian = true;
    from = bytes[0] == 0xFE ? 2 : 0;
  } else if (startsWith({0xFF, 0xFE}) || startsWith({'<', 0, '?', 0})) {
    unit = 2;
    from = bytes[0] == 0xFF ? 2 : 0;
  } else if (startsWith({0xEF, 0xBB, 0xBF})) {
    from = 3;
  }
  std::string out;
  out.reserve((bytes.size() - from) / unit);
  if (unit == 1) {
    for (std::size_t i = from; i < bytes.size(); ++i) {
      if (bytes[i] != 0) out += static_cast<char>(bytes[i]);
    }
    return {std::move(out), unit};
  }
  const auto read = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (int k = 0; k < unit; ++k) {
      const std::uint32_t byte = bytes[at + (bigEndian ? k : unit - 1 - k)];
      value = (value << 8) | byte;
    }
    return value;
  };
  std::size_t i = from;
  for (; i + unit <= bytes.size(); i += unit) {
    std::uint32_t code = read(i);
    if (unit == 2 && code >= 0xD800 && code <= 0xDBFF && i + 2 * unit <= bytes.size()) {
      const std::uint32_t low = read(i + unit);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        i += unit;
      }
    }
    appendUTF8(out, code);
  }
  if (i < bytes.size()) appendUTF8(out, 0xFFFD);  // a cut unit
  return {std::move(out), unit};
}

// The encoding the XML declaration at the text's start names ("" when none does), lower-cased.
std::string declaredEncoding(std::string_view text) {
  if (!text.starts_with("<?xml") || text.size() < 6 || !isSpace(text[5])) return {};
  const auto declaration = text.substr(0, text.find("?>"));
  const auto at = declaration.find("encoding");
  if (at == kNone) return {};
  auto rest = declaration.substr(at + 8);
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '=') return {};
  rest.remove_prefix(1);
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return {};
  const auto close = rest.find(rest.front(), 1);
  std::string name(rest.substr(1, close == kNone ? 0 : close - 1));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.empty() ? "?" : name;
}

// Whether the parser, switching to `encoding` as the declaration asks, reads markup as the text
// was read here: every character below 0x40 (markup, quotes, references) the byte it is in ASCII.
// UTF-7, EBCDIC, ISO-2022 and the like write "<" otherwise and would hide the document from this
// reading.
bool readAsFound(const std::string& encoding, int unit) {
  if (encoding.empty()) return true;
  const auto any = [&](std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return encoding.starts_with(p); });
  };
  if (unit == 2) return any({"utf-16", "utf16", "ucs-2", "iso-10646-ucs-2"});
  if (unit == 4) return any({"ucs-4", "ucs4", "iso-10646-ucs-4", "utf-32", "utf32"});
  return any({"utf-8",       "utf8",   "us-ascii", "ascii",       "ansi_x3.4",   "iso-8859-", "iso_8859-",
              "iso8859",     "latin",  "l1",       "windows-125", "windows-874", "cp125",     "cp874",
              "cp866",       "ibm866", "koi8",     "tis-620",     "shift_jis",   "shift-jis", "sjis",
              "windows-31j", "cp932",  "euc-",     "euc_",        "gb2312",      "gbk",       "gb18030",
              "cp936",       "big5",   "cp950",    "cp949",       "uhc"});
}

// What "&" at `at` of `text` begins: a character reference ("&#...;"), an entity reference
// ("&name;") or neither; `end` is one past its ";".
struct Reference {
  enum Kind { none, character, entity } kind = none;
  std::string_view name;  // the entity's name, or the reference's digits after "#"
  std::size_t end = 0;
};

// Read up to the first character that ends a name: each "&" is looked at once, whatever follows.
Reference referenceAt(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  const bool character = i < text.size() && text[i] == '#';
  if (character) ++i;
  const auto from = i;
  while (i < text.size() && !endsName(text[i])) ++i;
  if (i == from || i >= text.size() || text[i] != ';') return {};
  return {character ? Reference::character : Reference::entity, text.substr(from, i - from), i + 1};
}

// The code point a character reference's digits ("65", "x41") name; none when they name none.
std::optional<std::uint32_t> codePoint(std::string_view digits) {
  const bool hex = !digits.empty() && digits[0] == 'x';
  if (hex) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
  }
  if (value == 0 || value > 0x10FFFF) return std::nullopt;
  return value;
}

// The character that a predefined entity stands for; none for other names. libxml2 looks these
// up before any declaration.
std::optional<char> predefined(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  return std::nullopt;
}

// An entity's replacement text: its literal with character references replaced (once, when it
// is declared; a "&#38;" thus becomes an "&" that the text is read with where it is used).
std::string replacementText(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  std::size_t at = 0;
  while (at < literal.size()) {
    const auto amp = literal.find("&#", at);
    if (amp == kNone) break;
    out.append(literal.substr(at, amp - at));
    const auto reference = referenceAt(literal, amp);
    const auto code = reference.kind == Reference::character ? codePoint(reference.name) : std::nullopt;
    if (!code) {
      out += '&';
      at = amp + 1;
      continue;
    }
    appendUTF8(out, *code);
    at = reference.end;
  }
  out.append(literal.substr(std::min(at, literal.size())));
  return out;
}

// Start tags in a stretch of markup (counted by their "<"; an overcount is harmless).
std::size_t startTagsIn(std::string_view text) {
  std::size_t tags = 0;
  for (std::size_t at = text.find('<'); at != kNone && at + 1 < text.size(); at = text.find('<', at + 1)) {
    const char next = text[at + 1];
    if (next != '/' && next != '!' && next != '?' && !isSpace(next)) ++tags;
  }
  return tags;
}

// What reading a reference costs: the bytes it expands to (an upper bound, which also bounds the
// references walked to reach them) and the start tags it brings, each at most a cap.
struct Weight {
  std::size_t bytes = 0;
  std::size_t tags = 0;
};

class Expansions {
 public:
  using Table = std::unordered_map<std::string_view, std::vector<std::string>>;

  Expansions(const Table& entities, std::size_t cap) : entities_(entities), cap_(cap) {}

  std::size_t add(std::size_t a, std::size_t b) const { return std::min(cap_, a + b); }
  void add(Weight& to, const Weight& more) const {
    to.bytes = add(to.bytes, more.bytes);
    to.tags = add(to.tags, more.tags);
  }

  // One reference to `name`: what its expansion weighs (nothing for names not declared here,
  // which libxml2 expands to a character or refuses), or none when it refers to itself. Walked
  // without recursion, each entity once: a chain of thousands cannot overflow the stack.
  std::optional<Weight> of(std::string_view name) {
    if (predefined(name) || !entities_.contains(name)) return Weight{};
    if (const auto known = done_.find(name); known != done_.end()) return known->second;
    std::vector<Frame> stack;
    open(stack, name);
    while (!stack.empty()) {
      auto& top = stack.back();
      if (top.next < top.references.size()) {
        const auto reference = top.references[top.next++];
        if (predefined(reference) || !entities_.contains(reference)) continue;
        if (const auto known = done_.find(reference); known != done_.end()) {
          add(top.sum, known->second);
          continue;
        }
        if (opened_.contains(reference)) return std::nullopt;
        open(stack, reference);  // `top` is not used past here
        continue;
      }
      const auto finished = top.name;
      const auto weight = top.sum;
      opened_.erase(finished);
      done_.emplace(finished, weight);
      stack.pop_back();
      if (!stack.empty()) add(stack.back().sum, weight);
    }
    return done_.at(name);
  }

  // Every replacement text of `name` (declared more than once, each counts).
  const std::vector<std::string>* replacements(std::string_view name) const {
    const auto found = entities_.find(name);
    return found == entities_.end() ? nullptr : &found->second;
  }

 private:
  struct Frame {
    std::string_view name;
    std::vector<std::string_view> references;
    std::size_t next = 0;
    Weight sum;
  };

  void open(std::vector<Frame>& stack, std::string_view name) {
    Frame frame;
    frame.name = name;
    for (const auto& text : entities_.at(name)) {
      add(frame.sum, Weight{text.size(), startTagsIn(text)});
      for (auto at = text.find('&'); at != kNone; at = text.find('&', at + 1)) {
        const auto reference = referenceAt(text, at);
        if (reference.kind == Reference::entity) frame.references.push_back(reference.name);
      }
    }
    opened_.insert(name);
    stack.push_back(std::move(frame));
  }

  const Table& entities_;
  std::size_t cap_;
  std::unordered_map<std::string_view, Weight> done_;
  std::unordered_set<std::string_view> opened_;
};

vx::Error refusal(SVGDocumentErrorCode code, const std::string& what) {
  return vx::Error(kSVGDocumentErrorDomain, code, "The SVG " + what + ".");
}
vx::Error tooComplex(const std::string& what) { return refusal(kSVGDocumentTooComplex, what); }
vx::Error unreadableDoctype() {
  return refusal(kSVGDocumentUnreadable, "has a document type declaration that cannot be read");
}

// One reading of the document. The first walk reads the document type declaration (its entities,
// default attribute values and processing instructions) and weighs every reference the document
// makes; the second, once the weight is within bounds, writes the text as the parser will see
// it (comments left out, references expanded) for the words that are refused.
class Reading {
 public:
  Reading(std::string text, std::size_t maxBytes)
      : text_(std::move(text)), maxBytes_(maxBytes), expansions_(entities_, maxBytes + 1) {}

  std::optional<vx::Error> run() {
    if (auto refused = walk(false)) return refused;
    // Weighed once every entity is declared: a reference written before the document type
    // declaration is expanded by the second walk all the same.
    for (const auto chunk : weighed_) {
      const auto weight = weigh(chunk);
      if (!weight) return tooComplex("declares entities that refer to themselves");
      expansions_.add(weight_, *weight);
    }
    // Default attribute values: given to every element the parser starts.
    Weight defaults;
    for (const auto literal : defaults_) {
      auto weight = weigh(literal);
      if (!weight) return tooComplex("declares entities that refer to themselves");
      expansions_.add(defaults, Weight{literal.size(), 0});
      expansions_.add(defaults, *weight);
    }
    const std::size_t cap = maxBytes_ + 1;
    std::size_t total = expansions_.add(text_.size(), weight_.bytes);
    if (defaults.bytes > 0 && weight_.tags > 0) {
      total = expansions_.add(total, weight_.tags > cap / defaults.bytes ? cap : weight_.tags * defaults.bytes);
    }
    if (total > maxBytes_) return tooLarge();
    searched_.reserve(std::min(total, maxBytes_));
    if (auto refused = walk(true)) return refused;
    for (const auto pi : subsetInstructions_) searched_.append(pi);
    for (const auto literal : defaults_) expandInto(literal);
    if (searched_.size() > maxBytes_) return tooLarge();
    return refusedWords();
  }

 private:
  vx::Error tooLarge() const {
    return tooComplex("with its entities expanded is larger than " + (maxBytes_ >= (1u << 20)
                                                                          ? std::to_string(maxBytes_ >> 20) + " MiB"
                                                                          : std::to_string(maxBytes_) + " bytes"));
  }

  // The words refused wherever the parser meets them.
  std::optional<vx::Error> refusedWords() const {
    const std::string_view text = searched_;
    if (text.find("http://www.w3.org/2001/XInclude") != kNone) return tooComplex("includes other documents");
    if (text.find("<?xml-stylesheet") != kNone) return tooComplex("links a style sheet");
    // CSS at-rules ignore case; a backslash after the at-sign may be an escaped letter of one.
    for (std::size_t at = text.find('@'); at != kNone; at = text.find('@', at + 1)) {
      std::string word(text.substr(at + 1, 6));
      for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (word == "import" || word.starts_with("\\")) return tooComplex("imports a style sheet");
    }
    return std::nullopt;
  }

  // The weight of the references in a stretch of text (character data or an attribute value); none
  // when one refers to itself.
  std::optional<Weight> weigh(std::string_view chunk) {
    Weight sum;
    for (auto at = chunk.find('&'); at != kNone; at = chunk.find('&', at + 1)) {
      const auto reference = referenceAt(chunk, at);
      if (reference.kind != Reference::entity) continue;
      const auto weight = expansions_.of(reference.name);
      if (!weight) return std::nullopt;
      expansions_.add(sum, *weight);
    }
    return sum;
  }

  // A chunk of character data or an attribute value, as the parser reads it: kept to be weighed
  // (run() weighs it once every entity is declared), or expanded into the searched text.
  void content(std::string_view chunk, bool searching) {
    if (searching) {
      expandInto(chunk);
    } else if (chunk.find('&') != kNone) {
      weighed_.push_back(chunk);
    }
  }

  // `chunk` appended to the searched text with its references replaced: characters by the
  // character, entities by their replacement text, read again. Bounded by the weight taken
  // before (the references met here are the ones weighed, and none refers to itself).
  void expandInto(std::string_view chunk) {
    std::vector<std::string_view> pending{chunk};
    while (!pending.empty()) {
      // The weight bounds this; should the two ever disagree, the search stops at the limit
      // rather than the reader growing without one.
      if (searched_.size() > maxBytes_) return;
      auto text = pending.back();
      pending.pop_back();
      const auto amp = text.find('&');
      if (amp == kNone) {
        searched_.append(text);
        continue;
      }
      searched_.append(text.substr(0, amp));
      const auto reference = referenceAt(text, amp);
      if (reference.kind == Reference::character) {
        if (const auto code = codePoint(reference.name)) {
          appendUTF8(searched_, *code);
          pending.push_back(text.substr(reference.end));
          continue;
        }
      } else if (reference.kind == Reference::entity) {
        pending.push_back(text.substr(reference.end));
        if (const auto c = predefined(reference.name)) {
          searched_ += *c;
        } else if (const auto* replacements = expansions_.replacements(reference.name)) {
          for (auto it = replacements->rbegin(); it != replacements->rend(); ++it) pending.emplace_back(*it);
        } else {
          searched_.append(text.substr(amp, reference.end - amp));
        }
        continue;
      }
      searched_ += '&';
      pending.push_back(text.substr(amp + 1));
    }
  }

  std::size_t closeAfter(std::size_t from, std::string_view close) const {
    const auto at = text_.find(close, from);
    return at == kNone ? text_.size() : at + close.size();
  }

  // One past the ">" that ends markup begun before `from`, quoted text skipped; the text's end
  // when there is none.
  std::size_t tagEnd(std::size_t from) const {
    char quote = 0;
    for (std::size_t i = from; i < text_.size(); ++i) {
      const char c = text_[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return i + 1;
      }
    }
    return text_.size();
  }

  std::optional<vx::Error> walk(bool searching) {
    const std::string_view text = text_;
    bool rootSeen = false;
    std::size_t i = 0;
    while (i < text.size()) {
      const auto lt = text.find('<', i);
      const auto data = text.substr(i, (lt == kNone ? text.size() : lt) - i);
      content(data, searching);
      if (lt == kNone) break;
      const auto rest = text.substr(lt);
      std::size_t end = 0;
      if (rest.starts_with("<!--")) {
        i = closeAfter(lt + 4, "-->");  // no parser acts on a comment
        continue;
      }
      if (rest.starts_with("<![CDATA[")) {
        end = closeAfter(lt + 9, "]]>");
      } else if (rest.starts_with("<?")) {
        end = closeAfter(lt + 2, "?>");
      } else if (rest.starts_with("<!DOCTYPE") && !rootSeen) {
        if (!searching) {
          if (doctypeEnd_ != 0) return unreadableDoctype();  // a second one
          auto read = readDoctype(lt);
          if (!read.ok()) return read.error();
          doctypeEnd_ = *read;
        }
        i = doctypeEnd_;
        continue;
      } else if (rest.starts_with("<!") || rest.starts_with("</")) {
        end = tagEnd(lt + 2);
      } else {
        // A start tag: its quoted values are read as attribute values.
        rootSeen = true;
        if (!searching) expansions_.add(weight_, Weight{0, 1});
        std::size_t at = lt;
        char quote = 0;
        end = text.size();
        for (std::size_t k = lt + 1; k < text.size(); ++k) {
          const char c = text[k];
          if (quote != 0) {
            if (c != quote) continue;
            content(text.substr(at, k - at), searching);
            at = k;
            quote = 0;
          } else if (c == '"' || c == '\'') {
            if (searching) searched_.append(text.substr(at, k + 1 - at));
            at = k + 1;
            quote = c;
          } else if (c == '>') {
            end = k + 1;
            break;
          }
        }
        if (quote != 0) {
          content(text.substr(at, end - at), searching);
        } else if (searching) {
          searched_.append(text.substr(at, end - at));
        }
        i = end;
        continue;
      }
      if (searching) searched_.append(text.substr(lt, end - lt));
      i = end;
    }
    return std::nullopt;
  }

  // The document type declaration at `at`: one past its end, or why it is refused.
  vx::Result<std::size_t> readDoctype(std::size_t at) {
    const std::string_view text = text_;
    std::size_t i = at + 9;
    const auto skipSpace = [&] {
      const bool any = i < text.size() && isSpace(text[i]);
      while (i < text.size() && isSpace(text[i])) ++i;
      return any;
    };
    const auto name = [&] {
      const auto from = i;
      while (i < text.size() && !endsName(text[i])) ++i;
      return text.substr(from, i - from);
    };
    // A quoted literal's text; none when there is no closed one.
    const auto literal = [&]() -> std::optional<std::string_view> {
      if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
      const auto close = text.find(text[i], i + 1);
      if (close == kNone) return std::nullopt;
      const auto inside = text.substr(i + 1, close - i - 1);
      i = close + 1;
      return inside;
    };
    // SYSTEM "..." or PUBLIC "..." "...".
    const auto externalID = [&] {
      if (text.substr(i).starts_with("SYSTEM")) {
        i += 6;
        skipSpace();
        return literal().has_value();
      }
      if (text.substr(i).starts_with("PUBLIC")) {
        i += 6;
        skipSpace();
        if (!literal()) return false;
        skipSpace();
        return literal().has_value();
      }
      return false;
    };
    // The rest of a declaration (an element's content model, an attribute list, a notation) up to
    // its ">", its quoted literals handed to `quoted`.
    const auto declarationRest = [&](auto&& quoted) {
      while (i < text.size()) {
        const char c = text[i];
        if (c == '>') {
          ++i;
          return true;
        }
        if (c == '%') return false;  // a parameter entity's reference
        if (c == '"' || c == '\'') {
          const auto inside = literal();
          if (!inside) return false;
          quoted(*inside);
          continue;
        }
        ++i;
      }
      return false;
    };

    if (!skipSpace() || name().empty()) return unreadableDoctype();
    const bool spaced = skipSpace();
    if (spaced && (text.substr(i).starts_with("SYSTEM") || text.substr(i).starts_with("PUBLIC"))) {
      // The external subset is named, never read: librsvg loads no document type definition.
      if (!externalID()) return unreadableDoctype();
      skipSpace();
    }
    if (i < text.size() && text[i] == '[') {
      ++i;
      while (true) {
        skipSpace();
        if (i >= text.size()) return unreadableDoctype();
        const auto rest = text.substr(i);
        if (rest[0] == ']') {
          ++i;
          break;
        }
        if (rest[0] == '%') return tooComplex("declares or uses a parameter entity");
        if (rest.starts_with("<!--")) {
          const auto close = text.find("-->", i + 4);
          if (close == kNone) return unreadableDoctype();
          i = close + 3;
        } else if (rest.starts_with("<?")) {
          const auto close = text.find("?>", i + 2);
          if (close == kNone) return unreadableDoctype();
          subsetInstructions_.push_back(text.substr(i, close + 2 - i));
          i = close + 2;
        } else if (rest.starts_with("<!ENTITY")) {
          i += 8;
          if (!skipSpace()) return unreadableDoctype();
          if (i < text.size() && text[i] == '%') return tooComplex("declares or uses a parameter entity");
          const auto entity = name();
          if (entity.empty()) return unreadableDoctype();
          skipSpace();
          if (const auto value = literal()) {
            // "%name;": a parameter entity's reference, read as an entity reference is.
            for (auto at = value->find('%'); at != kNone; at = value->find('%', at + 1)) {
              std::size_t end = at + 1;
              while (end < value->size() && !endsName((*value)[end])) ++end;
              if (end > at + 1 && end < value->size() && (*value)[end] == ';') {
                return tooComplex("declares or uses a parameter entity");
              }
            }
            entities_[entity].push_back(replacementText(*value));
          } else if (externalID()) {
            return tooComplex("declares an external entity");
          } else {
            return unreadableDoctype();
          }
          skipSpace();
          if (i >= text.size() || text[i] != '>') return unreadableDoctype();
          ++i;
        } else if (rest.starts_with("<!ATTLIST") || rest.starts_with("<!ELEMENT") || rest.starts_with("<!NOTATION")) {
          const bool attributes = rest.starts_with("<!ATTLIST");
          const auto keywordEnd = rest.find_first_of(" \t\r\n>");
          if (keywordEnd == kNone) return unreadableDoctype();  // cut short
          i += keywordEnd;
          if (!declarationRest([&](std::string_view value) {
                if (attributes) defaults_.push_back(value);
              })) {
            return i < text.size() && text[i] == '%' ? tooComplex("declares or uses a parameter entity")
                                                     : unreadableDoctype();
          }
        } else {
          return unreadableDoctype();
        }
      }
      skipSpace();
    }
    if (i >= text.size() || text[i] != '>') return unreadableDoctype();
    return i + 1;
  }

  std::string text_;
  std::size_t maxBytes_;
  Expansions::Table entities_;
  Expansions expansions_;
  std::vector<std::string_view> defaults_;            // default attribute values, as written
  std::vector<std::string_view> subsetInstructions_;  // processing instructions in the declaration
  std::size_t doctypeEnd_ = 0;
  std::vector<std::string_view> weighed_;  // the first walk's text and values that hold references
  Weight weight_;                          // of the references and start tags the document holds
  std::string searched_;
};

}  // namespace

std::optional<vx::Error> svgRefusalBeforeParsing(std::span<const std::uint8_t> text, std::size_t maxBytes) {
  // "<?xm" in EBCDIC: the parser reads on in the encoding the declaration names.
  static constexpr std::uint8_t kEBCDIC[] = {0x4C, 0x6F, 0xA7, 0x94};
  auto markup = markupText(text);
  const auto encoding = declaredEncoding(markup.text);
  const bool ebcdic = text.size() >= 4 && std::equal(std::begin(kEBCDIC), std::end(kEBCDIC), text.begin());
  if (ebcdic || !readAsFound(encoding, markup.unit)) {
    return refusal(kSVGDocumentUnreadable, "is written in an encoding that is not read here (" +
                                               (ebcdic ? std::string("EBCDIC") : encoding.substr(0, 40)) + ")");
  }
  return Reading(std::move(markup.text), maxBytes).run();
}

}  // namespace Vexelworks
