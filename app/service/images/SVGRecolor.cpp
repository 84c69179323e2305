#include "app/service/images/SVGRecolor.h"

#include "platform/foundation/UTF8.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace Vexelworks {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "#" followed by three to six word characters, nothing else.
bool isShortHexLike(std::string_view value) {
  if (value.size() < 4 || value.size() > 7 || value[0] != '#') return false;
  return std::all_of(value.begin() + 1, value.end(), isWordChar);
}

std::string formatOpacity(double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 4);
  return std::string(buffer, result.ptr);
}

struct Attribute {
  std::size_t begin = 0;  // first character of the name
  std::size_t end = 0;    // one past the value (or the name when there is no value)
  std::string_view name;
  std::string_view value;  // without quotes
  bool quoted = false;
};

// The attributes of a start tag ("<name ...>" or "<name .../>"); none when the tag is not one
// we can take apart safely, and then it is left as it is.
std::optional<std::vector<Attribute>> parseAttributes(std::string_view tag, std::size_t from) {
  std::vector<Attribute> attributes;
  std::size_t i = from;
  const std::size_t n = tag.size();
  while (true) {
    while (i < n && isSpace(tag[i])) ++i;
    if (i >= n) return std::nullopt;
    if (tag[i] == '>' || tag[i] == '/') return attributes;
    Attribute attribute;
    attribute.begin = i;
    while (i < n && !isSpace(tag[i]) && tag[i] != '=' && tag[i] != '>' && tag[i] != '/') ++i;
    attribute.name = tag.substr(attribute.begin, i - attribute.begin);
    if (attribute.name.empty()) return std::nullopt;
    std::size_t j = i;
    while (j < n && isSpace(tag[j])) ++j;
    if (j < n && tag[j] == '=') {
      ++j;
      while (j < n && isSpace(tag[j])) ++j;
      if (j >= n) return std::nullopt;
      if (tag[j] == '"' || tag[j] == '\'') {
        const char quote = tag[j];
        const auto close = tag.find(quote, j + 1);
        if (close == std::string_view::npos) return std::nullopt;
        attribute.value = tag.substr(j + 1, close - j - 1);
        attribute.quoted = true;
        i = close + 1;
      } else {
        const std::size_t start = j;
        while (j < n && !isSpace(tag[j]) && tag[j] != '>') ++j;
        attribute.value = tag.substr(start, j - start);
        i = j;
      }
    }
    attribute.end = i;
    attributes.push_back(attribute);
  }
}

bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A paint of the current colour ("currentColor", in any case, as CSS keywords are read).
bool isCurrentColor(std::string_view value) { return asciiEqualsIgnoringCase(value, "currentColor"); }

struct Edit {
  std::size_t begin;
  std::size_t end;
  std::string text;
};

class Recolorer {
 public:
  Recolorer(std::string colorText, std::optional<double> opacity)
      : colorText_(std::move(colorText)), opacity_(opacity) {}

  std::string run(std::string_view text) const {
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t i = 0;
    while (i < text.size()) {
      const auto lt = text.find('<', i);
      if (lt == std::string_view::npos) {
        out.append(text.substr(i));
        break;
      }
      out.append(text.substr(i, lt - i));
      const auto rest = text.substr(lt);
      std::size_t end = std::string_view::npos;  // one past the construct
      bool startTag = false;
      if (rest.starts_with("<!--")) {
        end = closeAfter(text, lt + 4, "-->");
      } else if (rest.starts_with("<![CDATA[")) {
        end = closeAfter(text, lt + 9, "]]>");
      } else if (rest.starts_with("<?")) {
        end = closeAfter(text, lt + 2, "?>");
      } else if (rest.starts_with("<!")) {
        end = declarationEnd(text, lt + 2);
      } else if (rest.starts_with("</")) {
        end = closeAfter(text, lt + 2, ">");
      } else {
        end = startTagEnd(text, lt + 1);
        startTag = true;
      }
      if (end == std::string_view::npos) {
        out.append(rest);
        break;
      }
      const auto construct = text.substr(lt, end - lt);
      if (startTag) {
        out.append(rewriteStartTag(construct));
      } else {
        out.append(construct);
      }
      i = end;
      // A style sheet's rules paint like presentation attributes (and win over them), so its
      // declarations are recoloured too; the sheet ends at the first "</style".
      if (startTag && isStyleStartTag(construct)) {
        const auto close = text.find("</style", i);
        const auto sheetEnd = close == std::string_view::npos ? text.size() : close;
        out.append(rewriteStyleSheet(text.substr(i, sheetEnd - i)));
        i = sheetEnd;
      }
    }
    return out;
  }

 private:
  static bool isStyleStartTag(std::string_view tag) {
    if (tag.size() < 7 || tag.substr(0, 6) != "<style" || tag.ends_with("/>")) return false;
    const char after = tag[6];
    return after == '>' || isSpace(after);
  }

  // The rules of a style sheet with the declarations inside each innermost block rewritten;
  // selectors, at-rules and comments are copied as they are.
  std::string rewriteStyleSheet(std::string_view sheet) const {
    std::string out;
    out.reserve(sheet.size() + 32);
    std::size_t copied = 0;
    std::size_t blockStart = std::string_view::npos;
    for (std::size_t i = 0; i < sheet.size(); ++i) {
      if (sheet.substr(i, 2) == "/*") {  // braces inside comments do not count
        const auto close = sheet.find("*/", i + 2);
        if (close == std::string_view::npos) break;
        i = close + 1;
      } else if (sheet[i] == '{') {
        blockStart = i + 1;
      } else if (sheet[i] == '}' && blockStart != std::string_view::npos) {
        out.append(sheet.substr(copied, blockStart - copied));
        out.append(rewriteDeclarations(sheet.substr(blockStart, i - blockStart)));
        copied = i;
        blockStart = std::string_view::npos;
      }
    }
    out.append(sheet.substr(copied));
    return out;
  }

  // A declaration list ("fill: #123; stroke-width: 2"): every fill or stroke whose value is "#"
  // and three to six word characters takes the colour, as presentation attributes do; with a
  // translucent colour every fill and stroke opacity is multiplied, and each paint set here
  // without one gets it. Spacing, "!important" and the other declarations are kept.
  std::string rewriteDeclarations(std::string_view list) const {
    struct Span {
      std::size_t begin;
      std::size_t end;
    };
    std::vector<Edit> edits;
    bool fillSet = false;
    bool strokeSet = false;
    bool fillOpacitySeen = false;
    bool strokeOpacitySeen = false;
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t end = start;
      char quote = 0;
      int depth = 0;
      for (; end < list.size(); ++end) {
        const char c = list[end];
        if (!outsideQuotes(c, &quote)) continue;
        if (c == '(') {
          ++depth;
        } else if (c == ')') {
          depth = std::max(0, depth - 1);
        } else if (c == ';' && depth == 0) {
          break;
        }
      }
      const auto declaration = list.substr(start, end - start);
      const auto colon = declaration.find(':');
      if (colon != std::string_view::npos) {
        const auto name = trimmed(declaration.substr(0, colon));
        // The value's span, without surrounding spaces and without a trailing "!important".
        Span value{start + colon + 1, end};
        while (value.begin < value.end && isSpace(list[value.begin])) ++value.begin;
        while (value.end > value.begin && isSpace(list[value.end - 1])) --value.end;
        const auto bang = list.substr(value.begin, value.end - value.begin).rfind('!');
        if (bang != std::string_view::npos &&
            asciiEqualsIgnoringCase(trimmed(list.substr(value.begin + bang + 1, value.end - value.begin - bang - 1)),
                                    "important")) {
          value.end = value.begin + bang;
          while (value.end > value.begin && isSpace(list[value.end - 1])) --value.end;
        }
        const auto text = list.substr(value.begin, value.end - value.begin);
        const bool isFill = asciiEqualsIgnoringCase(name, "fill");
        const bool isStroke = asciiEqualsIgnoringCase(name, "stroke");
        if ((isFill || isStroke) && isShortHexLike(text)) {
          edits.push_back({value.begin, value.end, colorText_});
          (isFill ? fillSet : strokeSet) = true;
        } else if ((isFill || isStroke) && isCurrentColor(text)) {
          // Paints in the current colour, which is ours: its opacity too.
          (isFill ? fillSet : strokeSet) = true;
        } else if (asciiEqualsIgnoringCase(name, "color") && isShortHexLike(text)) {
          edits.push_back({value.begin, value.end, colorText_});
        }
        const bool isFillOpacity = asciiEqualsIgnoringCase(name, "fill-opacity");
        const bool isStrokeOpacity = asciiEqualsIgnoringCase(name, "stroke-opacity");
        if (isFillOpacity) fillOpacitySeen = true;
        if (isStrokeOpacity) strokeOpacitySeen = true;
        if (opacity_ && (isFillOpacity || isStrokeOpacity)) {
          edits.push_back({value.begin, value.end, combinedOpacity(text)});
        }
      }
      if (end >= list.size()) break;
      start = end + 1;
    }
    std::string out;
    out.reserve(list.size() + 32);
    std::size_t at = 0;
    for (const auto& edit : edits) {
      out.append(list.substr(at, edit.begin - at));
      out.append(edit.text);
      at = edit.end;
    }
    out.append(list.substr(at));
    if (opacity_) {
      const auto append = [&](std::string_view name) {
        const auto last = out.find_last_not_of(" \t\r\n");
        const std::size_t insertAt = last == std::string::npos ? 0 : last + 1;
        const bool separator = insertAt > 0 && out[insertAt - 1] != ';';
        out.insert(insertAt,
                   std::string(separator ? ";" : "") + std::string(name) + "-opacity:" + formatOpacity(*opacity_));
      };
      if (fillSet && !fillOpacitySeen) append("fill");
      if (strokeSet && !strokeOpacitySeen) append("stroke");
    }
    return out;
  }

  // The scans for a delimiter skip quoted text. Whether c lies outside quotes, given the quote
  // open before it in *quote ('"', '\'' or 0, updated); a quote character itself lies inside.
  static bool outsideQuotes(char c, char* quote) {
    if (*quote != 0) {
      if (c == *quote) *quote = 0;
      return false;
    }
    if (c == '"' || c == '\'') {
      *quote = c;
      return false;
    }
    return true;
  }

  static std::size_t closeAfter(std::string_view text, std::size_t from, std::string_view close) {
    const auto at = text.find(close, from);
    return at == std::string_view::npos ? at : at + close.size();
  }

  // A declaration such as <!DOCTYPE svg [ <!ENTITY ...> ]> may hold brackets and quotes.
  static std::size_t declarationEnd(std::string_view text, std::size_t from) {
    int depth = 0;
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
      const char c = text[i];
      if (!outsideQuotes(c, &quote)) continue;
      if (c == '[') {
        ++depth;
      } else if (c == ']') {
        --depth;
      } else if (c == '>' && depth <= 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }

  static std::size_t startTagEnd(std::string_view text, std::size_t from) {
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
      if (outsideQuotes(text[i], &quote) && text[i] == '>') return i + 1;
    }
    return std::string_view::npos;
  }

  std::string colorAttribute(std::string_view name) const { return std::string(name) + "=\"" + colorText_ + "\""; }

  std::string opacityAttribute(std::string_view name) const {
    return " " + std::string(name) + "-opacity=\"" + formatOpacity(*opacity_) + "\"";
  }

  // The opacity attribute's new value: ours times the one already there when that is a plain
  // number, else ours.
  std::string combinedOpacity(std::string_view existing) const {
    double value = 0;
    const auto* first = existing.data();
    const auto* last = existing.data() + existing.size();
    const auto parsed = std::from_chars(first, last, value);
    if (parsed.ec == std::errc() && parsed.ptr == last && value >= 0) {
      return formatOpacity(std::clamp(value, 0.0, 1.0) * *opacity_);
    }
    return formatOpacity(*opacity_);
  }

  std::string rewriteStartTag(std::string_view tag) const {
    std::size_t nameEnd = 1;
    while (nameEnd < tag.size() && !isSpace(tag[nameEnd]) && tag[nameEnd] != '>' && tag[nameEnd] != '/') {
      ++nameEnd;
    }
    const auto elementName = tag.substr(1, nameEnd - 1);
    if (elementName.empty()) return std::string(tag);
    const auto attributes = parseAttributes(tag, nameEnd);
    if (!attributes) return std::string(tag);

    std::vector<Edit> edits;
    const Attribute* fill = nullptr;
    const Attribute* color = nullptr;
    const Attribute* fillOpacity = nullptr;
    const Attribute* strokeOpacity = nullptr;
    bool fillSet = false;
    bool strokeSet = false;
    bool colorSet = false;
    for (const auto& attribute : *attributes) {
      if (attribute.name == "fill") fill = &attribute;
      if (attribute.name == "color") color = &attribute;
      if (attribute.name == "fill-opacity") fillOpacity = &attribute;
      if (attribute.name == "stroke-opacity") strokeOpacity = &attribute;
      if (attribute.name == "style" && attribute.quoted) {
        const auto declarations = rewriteDeclarations(attribute.value);
        if (declarations != attribute.value) {
          // The value keeps its own quote character, which the colour text never holds.
          const auto quoteAt = tag.find_first_of("\"'", attribute.begin + attribute.name.size());
          const char quote = quoteAt == std::string_view::npos ? '"' : tag[quoteAt];
          edits.push_back({attribute.begin, attribute.end, "style=" + std::string(1, quote) + declarations + quote});
        }
      }
      const bool paint = attribute.name == "fill" || attribute.name == "stroke";
      if (paint && attribute.quoted && isShortHexLike(attribute.value)) {
        edits.push_back({attribute.begin, attribute.end, colorAttribute(attribute.name)});
        (attribute.name == "fill" ? fillSet : strokeSet) = true;
      } else if (paint && isCurrentColor(trimmed(attribute.value))) {
        // Paints in the current colour, which is ours: its opacity too.
        (attribute.name == "fill" ? fillSet : strokeSet) = true;
      } else if (attribute.name == "color" && attribute.quoted && isShortHexLike(attribute.value)) {
        edits.push_back({attribute.begin, attribute.end, colorAttribute("color")});
        colorSet = true;
      }
    }
    // Every <svg> element carries the colour as its fill, so unfilled shapes inherit it, unless it
    // says its shapes are not filled (an outline icon's fill="none" stays).
    std::size_t fillEnd = fill != nullptr ? fill->end : nameEnd;
    if (elementName == "svg" && !fillSet) {
      if (fill == nullptr) {
        edits.push_back({nameEnd, nameEnd, " " + colorAttribute("fill")});
        fillSet = true;
      } else if (!asciiEqualsIgnoringCase(trimmed(fill->value), "none")) {
        edits.push_back({fill->begin, fill->end, colorAttribute("fill")});
        fillSet = true;
      }
    }
    if (opacity_) {
      // Every opacity already written is multiplied, so artwork that inherits the colour
      // under its own opacity is as translucent as the colour; each paint set here gets one.
      const auto addOpacity = [&](bool set, const Attribute* existing, std::string_view name, std::size_t after) {
        if (existing != nullptr) {
          edits.push_back({existing->begin, existing->end,
                           std::string(name) + "-opacity=\"" + combinedOpacity(existing->value) + "\""});
        } else if (set) {
          edits.push_back({after, after, opacityAttribute(name)});
        }
      };
      addOpacity(fillSet, fillOpacity, "fill", fillEnd);
      const Attribute* stroke = nullptr;
      for (const auto& attribute : *attributes) {
        if (attribute.name == "stroke") stroke = &attribute;
      }
      addOpacity(strokeSet, strokeOpacity, "stroke", stroke != nullptr ? stroke->end : nameEnd);
    }
    // ... and as its current colour, for artwork that paints with currentColor.
    if (elementName == "svg" && !colorSet) {
      if (color != nullptr) {
        edits.push_back({color->begin, color->end, colorAttribute("color")});
      } else {
        edits.push_back({nameEnd, nameEnd, " " + colorAttribute("color")});
      }
    }
    // Apply from the front; insertions at one place keep the order they were made in.
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(tag.size() + 64);
    std::size_t at = 0;
    for (const auto& edit : edits) {
      if (edit.begin < at) continue;  // overlapping edits cannot happen; be safe regardless
      out.append(tag.substr(at, edit.begin - at));
      out.append(edit.text);
      at = edit.end;
    }
    out.append(tag.substr(at));
    return out;
  }

  std::string colorText_;
  std::optional<double> opacity_;
};

}  // namespace

bool isArtworkBlack(const Color& color) { return color == Color::black(); }

std::string svgColorText(const Color& color) { return "#" + color.hexString(); }

std::optional<double> svgOpacity(const Color& color) {
  const double alpha = color.rgba().alpha;
  if (alpha >= 1.0) return std::nullopt;
  return std::clamp(alpha, 0.0, 1.0);
}

std::optional<std::string> recoloredSVGText(std::string_view svg, const Color& color) {
  if (!vx::utf8::isValid(svg)) return std::nullopt;
  if (isArtworkBlack(color)) return std::string(svg);
  return Recolorer(svgColorText(color), svgOpacity(color)).run(svg);
}

std::optional<Bytes> recoloredSVG(std::span<const std::uint8_t> svg, const Color& color) {
  const std::string_view text(reinterpret_cast<const char*>(svg.data()), svg.size());
  if (isArtworkBlack(color)) return Bytes(svg.begin(), svg.end());
  auto recolored = recoloredSVGText(text, color);
  if (!recolored) return std::nullopt;
  return Bytes(recolored->begin(), recolored->end());
}

}  // namespace Vexelworks
