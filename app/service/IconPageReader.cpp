#include "app/service/IconPageReader.h"

#include "app/service/ServiceConfig.h"
#include "platform/foundation/UTF8.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <string>
#include <system_error>

namespace Vexelworks {

namespace {

// Real pages nest four levels; deeper replies go the general way, which has its own limit.
constexpr std::size_t kMaxDepth = 64;

// A JSON string as it stands in the bytes (between the quotes, escapes still in).
struct Text {
  std::string_view raw;
  bool escaped = false;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `p` (the caller has checked they are there and valid).
char32_t hex4(const char* p) {
  return static_cast<char32_t>((hexValue(p[0]) << 12) | (hexValue(p[1]) << 8) | (hexValue(p[2]) << 4) | hexValue(p[3]));
}

// The text of a checked string: escapes decoded, \u pairs joined into one character.
std::string decoded(const Text& text) {
  if (!text.escaped) return std::string(text.raw);
  std::string out;
  out.reserve(text.raw.size());
  const char* p = text.raw.data();
  const char* end = p + text.raw.size();
  while (p < end) {
    if (*p != '\\') {
      out += *p++;
      continue;
    }
    const char kind = p[1];
    p += 2;
    switch (kind) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t cp = hex4(p);
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(p + 2) - 0xDC00);
          p += 6;
        }
        vx::utf8::append(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out += kind;
    }
  }
  return out;
}

// The text as a view: the bytes themselves when nothing is escaped, else decoded into `scratch`.
std::string_view view(const Text& text, std::string& scratch) {
  if (!text.escaped) return text.raw;
  scratch = decoded(text);
  return scratch;
}

bool textIs(const Text& text, std::string_view name) { return text.escaped ? decoded(text) == name : text.raw == name; }

// A strict JSON reader over the bytes: every function checks what it reads and returns false on
// anything it does not take, leaving the verdict to the general parser.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  void whitespace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool atEnd() const { return p_ == end_; }
  bool next(char c) const { return p_ < end_ && *p_ == c; }

  bool string(Text& out) {
    if (!next('"')) return false;
    const char* start = ++p_;
    bool escaped = false;
    while (true) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (c < 0x80) {
        ++p_;
      } else if (!utf8Sequence(c)) {
        return false;
      }
    }
    out = Text{std::string_view(start, static_cast<std::size_t>(p_ - start)), escaped};
    ++p_;
    return true;
  }

  // A number; `integer`, when given, receives its value when it is a plain integer.
  bool number(std::optional<std::int64_t>* integer) {
    const char* start = p_;
    const bool negative = next('-');
    if (negative) ++p_;
    if (next('0')) {
      ++p_;
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      digits();
    } else {
      return false;
    }
    bool plain = true;
    if (next('.')) {
      plain = false;
      ++p_;
      if (!digits()) return false;
    }
    if (next('e') || next('E')) {
      plain = false;
      ++p_;
      if (next('+') || next('-')) ++p_;
      if (!digits()) return false;
    }
    const std::size_t length = static_cast<std::size_t>(p_ - start);
    if (plain) {
      // Up to 18 digits always fit; longer ones are left to the general parser.
      if (length - (negative ? 1 : 0) > 18) return false;
      std::int64_t value = 0;
      std::from_chars(start, p_, value);
      if (integer != nullptr) *integer = value;
      return true;
    }
    // The general parser refuses a number beyond the double range; one that is out of range
    // either way is left to it.
    double value = 0;
    const auto result = std::from_chars(start, p_, value);
    if (result.ec != std::errc() || result.ptr != p_ || !std::isfinite(value)) return false;
    if (integer != nullptr) integer->reset();
    return true;
  }

  bool skipValue() {
    whitespace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return members([&](const Text&) { return skipValue(); });
      case '[':
        return elements([&](std::size_t) { return skipValue(); });
      case '"': {
        Text ignored;
        return string(ignored);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number(nullptr);
    }
  }

  // The members of an object at the current position, each handed (with the reader at its
  // value) to `member`, which reads the value.
  template <typename Member>
  bool members(Member&& member) {
    whitespace();
    if (!next('{') || ++depth_ > kMaxDepth) return false;
    ++p_;
    whitespace();
    if (next('}')) {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      whitespace();
      Text key;
      if (!string(key)) return false;
      whitespace();
      if (!next(':')) return false;
      ++p_;
      whitespace();
      if (!member(key)) return false;
      whitespace();
      if (next(',')) {
        ++p_;
        continue;
      }
      if (!next('}')) return false;
      ++p_;
      --depth_;
      return true;
    }
  }

  // The elements of an array, each handed with its index to `element`, which reads it.
  template <typename Element>
  bool elements(Element&& element) {
    whitespace();
    if (!next('[') || ++depth_ > kMaxDepth) return false;
    ++p_;
    whitespace();
    if (next(']')) {
      ++p_;
      --depth_;
      return true;
    }
    for (std::size_t index = 0;; ++index) {
      whitespace();
      if (!element(index)) return false;
      whitespace();
      if (next(',')) {
        ++p_;
        continue;
      }
      if (!next(']')) return false;
      ++p_;
      --depth_;
      return true;
    }
  }

 private:
  bool digits() {
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool hexDigits(const char* p) const {
    if (end_ - p < 4) return false;
    for (int i = 0; i < 4; ++i) {
      if (hexValue(p[i]) < 0) return false;
    }
    return true;
  }

  // One escape at `p_` (a backslash); a \u high surrogate must be followed by a \u low one, and
  // a low one may not stand alone.
  bool escape() {
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p_ += 2;
        return true;
      case 'u': {
        if (!hexDigits(p_ + 2)) return false;
        const char32_t cp = hex4(p_ + 2);
        p_ += 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp < 0xD800 || cp > 0xDBFF) return true;
        if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u' || !hexDigits(p_ + 2)) return false;
        const char32_t low = hex4(p_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        p_ += 6;
        return true;
      }
      default:
        return false;
    }
  }

  // A well-formed UTF-8 sequence of two to four bytes starting with `first` at `p_`: no overlong
  // forms, no surrogates, nothing past U+10FFFF.
  bool utf8Sequence(unsigned char first) {
    const auto in = [&](std::ptrdiff_t k, unsigned lo, unsigned hi) {
      if (end_ - p_ <= k) return false;
      const auto byte = static_cast<unsigned char>(p_[k]);
      return byte >= lo && byte <= hi;
    };
    std::ptrdiff_t length = 0;
    bool ok = false;
    if (first >= 0xC2 && first <= 0xDF) {
      length = 2;
      ok = in(1, 0x80, 0xBF);
    } else if (first == 0xE0) {
      length = 3;
      ok = in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF);
    } else if ((first >= 0xE1 && first <= 0xEC) || first == 0xEE || first == 0xEF) {
      length = 3;
      ok = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF);
    } else if (first == 0xED) {
      length = 3;
      ok = in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF);
    } else if (first == 0xF0) {
      length = 4;
      ok = in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF);
    } else if (first >= 0xF1 && first <= 0xF3) {
      length = 4;
      ok = in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF);
    } else if (first == 0xF4) {
      length = 4;
      ok = in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF);
    }
    if (ok) p_ += length;
    return ok;
  }

  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
};

// A text member met once: its value when that is text.
struct TextSlot {
  Text text;
  bool seen = false;
  bool isText = false;
};

// Reads a member's value into the slot; false when the member comes twice (the general parser
// keeps the last one; such replies go its way).
bool readSlot(Reader& reader, TextSlot& slot) {
  if (slot.seen) return false;
  slot.seen = true;
  if (!reader.next('"')) return reader.skipValue();
  slot.isText = true;
  return reader.string(slot.text);
}

// An object made into a collection as Collection::make does; false when it is not JSON the
// reader takes.
bool readCollection(Reader& reader, std::shared_ptr<const Collection>& collection) {
  TextSlot id;
  TextSlot name;
  const bool read = reader.members([&](const Text& key) {
    if (textIs(key, "id")) return readSlot(reader, id);
    if (textIs(key, "name")) return readSlot(reader, name);
    return reader.skipValue();
  });
  if (!read) return false;
  if (id.isText && name.isText) {
    collection = std::make_shared<const Collection>(Collection{decoded(id.text), decoded(name.text)});
  }
  return true;
}

// One element of the icon list made into an icon as Icon::make does; null when the element is
// not JSON the reader takes or makes no icon.
std::shared_ptr<const Icon> readIcon(Reader& reader, const std::function<const vx::URL&()>& webBase) {
  TextSlot id, termSlug, term, iconURL, permalink, uploaderId;
  TextSlot name, username, location, creatorPermalink;
  bool sawUploader = false;
  bool sawCollection = false;
  std::shared_ptr<const Collection> collection;
  const bool read = reader.members([&](const Text& key) {
    const std::string_view k = key.raw;
    if (key.escaped) return false;  // real replies never escape member names
    if (k == "id") return readSlot(reader, id);
    if (k == "term_slug") return readSlot(reader, termSlug);
    if (k == "term") return readSlot(reader, term);
    if (k == "icon_url") return readSlot(reader, iconURL);
    if (k == "permalink") return readSlot(reader, permalink);
    if (k == "uploader_id") return readSlot(reader, uploaderId);
    if (k == "uploader") {
      if (sawUploader || !reader.next('{')) return false;
      sawUploader = true;
      return reader.members([&](const Text& creatorKey) {
        if (textIs(creatorKey, "name")) return readSlot(reader, name);
        if (textIs(creatorKey, "username")) return readSlot(reader, username);
        if (textIs(creatorKey, "location")) return readSlot(reader, location);
        if (textIs(creatorKey, "permalink")) return readSlot(reader, creatorPermalink);
        return reader.skipValue();
      });
    }
    if (k == "collection") {
      if (sawCollection) return false;
      sawCollection = true;
      if (!reader.next('[')) return reader.skipValue();
      return reader.elements([&](std::size_t index) {
        if (index == 0 && reader.next('{')) return readCollection(reader, collection);
        return reader.skipValue();
      });
    }
    return reader.skipValue();
  });
  if (!read) return nullptr;
  if (!id.isText || !termSlug.isText || !term.isText || !iconURL.isText || !permalink.isText || !uploaderId.isText ||
      !sawUploader) {
    return nullptr;
  }

  std::string scratch;
  auto svgURL = vx::URL::parse(view(iconURL.text, scratch));
  if (!svgURL) return nullptr;
  auto pageURL =
      vx::URL::parse(vx::URL::percentEncode(view(permalink.text, scratch), vx::PercentEncoding::Path), webBase());
  if (!pageURL) return nullptr;

  std::shared_ptr<const Creator> creator;
  if (name.isText && username.isText && location.isText && creatorPermalink.isText) {
    creator =
        std::make_shared<const Creator>(Creator{decoded(uploaderId.text), decoded(name.text), decoded(username.text),
                                                decoded(location.text), decoded(creatorPermalink.text)});
  } else {
    creator = Creator::defaultCreator();
  }
  return std::make_shared<const Icon>(Icon{decoded(id.text), decoded(termSlug.text),
                                           capitalized(view(term.text, scratch)), std::move(*svgURL),
                                           std::move(*pageURL), std::move(creator), std::move(collection)});
}

std::optional<IconPage> readPage(std::string_view bytes, std::string_view member,
                                 const std::function<const vx::URL&()>& webBase) {
  Reader reader(bytes);
  IconPage page;
  bool sawIcons = false;
  bool sawTotal = false;
  bool sawCollection = false;
  reader.whitespace();
  const bool read = reader.members([&](const Text& key) {
    if (textIs(key, member)) {
      if (sawIcons) return false;
      sawIcons = true;
      return reader.elements([&](std::size_t) {
        if (!reader.next('{')) return false;
        auto icon = readIcon(reader, webBase);
        if (!icon) return false;
        page.icons.push_back(std::move(icon));
        return true;
      });
    }
    if (textIs(key, "total")) {
      if (sawTotal) return false;
      sawTotal = true;
      if (reader.next('"') || reader.next('{') || reader.next('[') || reader.next('t') || reader.next('f') ||
          reader.next('n')) {
        return reader.skipValue();
      }
      std::optional<std::int64_t> total;
      if (!reader.number(&total)) return false;
      page.total = total.value_or(0);
      return true;
    }
    if (textIs(key, "collection")) {
      if (sawCollection) return false;
      sawCollection = true;
      if (!reader.next('{')) return reader.skipValue();
      std::shared_ptr<const Collection> collection;
      if (!readCollection(reader, collection)) return false;
      page.collection = std::move(collection);
      return true;
    }
    return reader.skipValue();
  });
  if (!read || !sawIcons) return std::nullopt;
  reader.whitespace();
  if (!reader.atEnd()) return std::nullopt;
  return page;
}

}  // namespace

std::optional<IconPage> readIconPage(std::string_view bytes, std::string_view member, const vx::URL& webBase) {
  return readPage(bytes, member, [&]() -> const vx::URL& { return webBase; });
}

std::optional<IconPage> readIconPage(std::string_view bytes, std::string_view member) {
  std::optional<vx::URL> webBase;
  return readPage(bytes, member, [&]() -> const vx::URL& {
    if (!webBase) webBase = webBaseURL();
    return *webBase;
  });
}

}  // namespace Vexelworks
