/*
 * Checks a dedicated icon-page reader against the general route, which is decodeJSON followed by
 * the Icon and Collection factories. Helpers build page text from one fixture icon, with single
 * members replaced or removed. generalPage reads a page the general way, and expectSame compares
 * the two results field by field. The first test feeds pages the reader must accept and requires
 * identical results. The second feeds pages it must refuse and uses the JSON library's own check
 * to record which of them are valid JSON.
 */
#include "app/service/IconPageReader.h"

#include "app/service/JSONDecoding.h"
#include "app/service/Icon.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace Vexelworks {
namespace {

// Built once on first use and shared by every case, so all permalinks resolve against the same
// base.
const vx::URL& webBase() {
  static const vx::URL base = *vx::URL::parse("https://www.example.test");
  return base;
}

// The fixture's collection list holds two entries, but only the first is expected to reach the
// icon.
const std::string kIcon = R"({"id": "1234", "term_slug": "coffee-cup", "term": "coffee cup",
    "icon_url": "https://static.example.test/svg/1234.svg", "permalink": "/term/coffee-cup/1234",
    "uploader_id": "77", "uploader": {"name": "Ada Lovelace", "username": "ada", "location": "London",
    "permalink": "/ada"}, "collection": [{"id": "9", "name": "Kitchen"}, {"id": "10", "name": "Other"}]})";

// The icon with one member's value replaced (or, with an empty value, the member taken out).
std::string iconWith(const std::string& member, const std::string& value) {
  auto icon = nlohmann::json::parse(kIcon);
  // An empty value means removal, so this helper cannot set a member to an empty JSON text.
  if (value.empty()) {
    icon.erase(member);
  } else {
    icon[member] = nlohmann::json::parse(value);
  }
  return icon.dump();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced; the search text must be present, because npos as a
  // position makes std::string::replace throw std::out_of_range.
  return text.replace(text.find(from), from.size(), to);
}

std::string page(const std::string& icons, const std::string& rest = R"("total": 1000)") {
  // With the default rest the page is {"icons": [...], "total": 1000}; an empty rest leaves the
  // total out, and empty icons text gives an empty list.
  return R"({"icons": [)" + icons + "]" + (rest.empty() ? "" : ", " + rest) + "}";
}

// The page as the general way reads it: the document, then the records' factories.
struct GeneralPage {
  std::vector<std::shared_ptr<const Icon>> icons;
  std::int64_t total = 0;
  // Absent when the page has no collection object; present but null when the object is there but
  // Collection::make refuses it.
  std::optional<std::shared_ptr<const Collection>> collection;
};

std::optional<GeneralPage> generalPage(const std::string& text) {
  auto json = decodeJSON(std::string_view(text));
  if (!json) return std::nullopt;
  GeneralPage result;
  auto it = json->find("icons");
  // A missing or non-list icon member, or any icon the factory refuses, fails the whole page; no
  // icon is skipped.
  if (it == json->end() || !it->is_array()) return std::nullopt;
  for (const auto& element : *it) {
    auto icon = Icon::make(element, webBase());
    if (!icon) return std::nullopt;
    result.icons.push_back(icon);
  }
  // The total is read only when it is an integer, so negative totals still count, while
  // fractional, exponent, text and null totals leave it at zero.
  if (auto t = json->find("total"); t != json->end() && t->is_number_integer()) result.total = t->get<std::int64_t>();
  if (auto c = json->find("collection"); c != json->end() && c->is_object()) result.collection = Collection::make(*c);
  return result;
}

void expectSame(const IconPage& read, const GeneralPage& general, const std::string& name) {
  ASSERT_EQ(read.icons.size(), general.icons.size()) << name;
  for (std::size_t i = 0; i < read.icons.size(); ++i) {
    const Icon& a = *read.icons[i];
    const Icon& b = *general.icons[i];
    EXPECT_EQ(a.id, b.id) << name;
    EXPECT_EQ(a.termSlug, b.termSlug) << name;
    EXPECT_EQ(a.name, b.name) << name;
    EXPECT_EQ(a.svgURL.string(), b.svgURL.string()) << name;
    EXPECT_EQ(a.iconURL.string(), b.iconURL.string()) << name;
    // Both icons must carry a creator, and collections must agree on being absent before their
    // contents are compared.
    ASSERT_NE(a.creator, nullptr) << name;
    EXPECT_EQ(*a.creator, *b.creator) << name;
    ASSERT_EQ(a.collection == nullptr, b.collection == nullptr) << name;
    if (a.collection) {
      EXPECT_EQ(*a.collection, *b.collection) << name;
    }
  }
  EXPECT_EQ(read.total, general.total) << name;
  ASSERT_EQ(read.collection.has_value(), general.collection.has_value()) << name;
  if (read.collection) {
    // The outer optional is compared first, then the null pointer inside it, matching the two
    // states generalPage can leave.
    ASSERT_EQ(*read.collection == nullptr, *general.collection == nullptr) << name;
    if (*read.collection) {
      EXPECT_EQ(**read.collection, **general.collection) << name;
    }
  }
}

TEST(IconPageReaderTest, TakesPlainPagesAndMakesWhatTheGeneralWayMakes) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each case must read both ways with the same result: varied totals, extra members of any kind,
  // whitespace, escapes, raw UTF-8, an escaped member name outside the icon, and icons whose
  // creator falls back or whose collection is dropped.
  const std::vector<Case> cases = {
      {"one icon", page(kIcon)},
      {"three icons", page(kIcon + "," + kIcon + "," + kIcon)},
      {"no icons", page("")},
      {"no total", page(kIcon, "")},
      {"negative total", page(kIcon, R"("total": -5)")},
      {"fractional total", page(kIcon, R"("total": 1.5)")},
      {"total with exponent", page(kIcon, R"("total": 1e3)")},
      {"total as text", page(kIcon, R"("total": "12")")},
      {"total null", page(kIcon, R"("total": null)")},
      {"other members of every kind",
       page(kIcon, R"("total": 3, "a": [true, false, null, -0.5e-3, {"b": []}], "c": {})")},
      {"whitespace everywhere", "\r\n\t {\n\"icons\" :\t[ " + kIcon + " ] ,\"total\":7 }\n "},
      {"escapes",
       page(replaced(kIcon, R"("coffee cup")", R"("caf\u00e9 \"cup\"\/ \ud83d\ude00 \\ \b\f\n\r\t\u20AC")"))},
      {"escaped permalink", page(replaced(kIcon, R"("/term/coffee-cup/1234")", R"("\/term\/caf\u00e9 cup\/1")"))},
      {"raw UTF-8", page(iconWith("term", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\""))},
      {"NUL escaped in a name", page(replaced(kIcon, R"("Ada Lovelace")", R"("a\u0000b")"))},
      {"escaped member name in the page", page(kIcon, R"("tot\u0061l": 4)")},
      {"uploader incomplete", page(iconWith("uploader", R"({"name": "Ada"})"))},
      {"uploader member not text", page(iconWith("uploader", R"({"name": 1, "username": "u", "location": "",
          "permalink": "/u"})"))},
      {"uploader empty", page(iconWith("uploader", "{}"))},
      {"no collection", page(iconWith("collection", ""))},
      {"collection empty list", page(iconWith("collection", "[]"))},
      {"collection first is text", page(iconWith("collection", R"(["x", {"id": "9", "name": "K"}])"))},
      {"collection first incomplete", page(iconWith("collection", R"([{"id": "9"}])"))},
      {"collection an object", page(iconWith("collection", R"({"id": "9", "name": "K"})"))},
      {"related collection", page(kIcon, R"("collection": {"id": "5", "name": "Cups", "extra": [1]})")},
      {"related collection incomplete", page(kIcon, R"("collection": {"id": 5, "name": "Cups"})")},
      {"related collection not an object", page(kIcon, R"("collection": [1])")},
  };
  for (const auto& c : cases) {
    // The general way must accept each case first, so every row is a page it can read.
    const auto general = generalPage(c.text);
    ASSERT_TRUE(general.has_value()) << c.name;
    const auto read = readIconPage(c.text, "icons", webBase());
    ASSERT_TRUE(read.has_value()) << c.name;
    expectSame(*read, *general, c.name);
  }
  // The list is found under the member asked for.
  const std::string recent = R"({"recent_uploads": [)" + kIcon + R"(], "icons": 3})";
  const auto read = readIconPage(recent, "recent_uploads", webBase());
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->icons.size(), 1u);
  EXPECT_EQ(read->icons[0]->name, "Coffee Cup");
  // The permalink is resolved against the web base, not against the host in icon_url.
  EXPECT_EQ(read->icons[0]->iconURL.string(), "https://www.example.test/term/coffee-cup/1234");
  EXPECT_FALSE(readIconPage(recent, "icons", webBase()).has_value());
}

TEST(IconPageReaderTest, LeavesEverythingElseToTheGeneralWay) {
  struct Case {
    const char* name;
    std::string text;
    bool validJSON;  // whether it is JSON at all
  };
  // Every case must be refused by the reader. validJSON says whether the JSON library accepts the
  // text, which splits broken text from valid JSON the reader leaves to the general way. The valid
  // ones include a byte order mark, a list at the top level, members given twice, escaped names
  // inside the icon, a 19-digit total and nesting 100 deep.
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"truncated", page(kIcon).substr(0, 200), false},
      {"trailing text", page(kIcon) + " x", false},
      {"two documents", page(kIcon) + page(kIcon), false},
      {"trailing comma", R"({"icons": [], })", false},
      {"single quotes", R"({'icons': []})", false},
      {"leading zero", page(kIcon, R"("total": 012)"), false},
      {"bare minus", page(kIcon, R"("total": -)"), false},
      {"fraction without digits", page(kIcon, R"("total": 1.)"), false},
      {"exponent without digits", page(kIcon, R"("total": 1e+)"), false},
      {"number overflow", page(kIcon, R"("other": 1e999)"), false},
      {"bad literal", page(kIcon, R"("other": tru)"), false},
      {"control character in text", page(kIcon, "\"other\": \"a\x01b\""), false},
      {"bad escape", page(kIcon, R"("other": "\x")"), false},
      {"short unicode escape", page(kIcon, R"("other": "\u12")"), false},
      {"lone high surrogate", page(kIcon, R"("other": "\ud83d")"), false},
      {"high surrogate then text", page(kIcon, R"("other": "\ud83dx")"), false},
      {"high surrogate then no low", page(kIcon, R"("other": "\ud83d\u0041")"), false},
      {"lone low surrogate", page(kIcon, R"("other": "\ude00")"), false},
      {"overlong UTF-8", page(kIcon, "\"other\": \"\xc0\xaf\""), false},
      {"UTF-8 surrogate", page(kIcon, "\"other\": \"\xed\xa0\x80\""), false},
      {"UTF-8 past U+10FFFF", page(kIcon, "\"other\": \"\xf4\x90\x80\x80\""), false},
      {"cut UTF-8", page(kIcon, "\"other\": \"\xe2\x82\""), false},
      {"stray continuation byte", page(kIcon, "\"other\": \"\x80\""), false},
      {"nested past the general limit", page(kIcon, R"("deep": )" + std::string(600, '[') + std::string(600, ']')),
       true},
      {"byte order mark", "\xef\xbb\xbf" + page(kIcon), true},
      {"top-level list", "[" + kIcon + "]", true},
      {"no icon list", R"({"total": 3})", true},
      {"icons not a list", R"({"icons": {}})", true},
      {"element not an object", page(kIcon + ", 3"), true},
      {"icon the factory refuses", page(kIcon + "," + iconWith("id", "5")), true},
      {"icon without uploader", page(iconWith("uploader", "")), true},
      {"icon URL not a URL", page(iconWith("icon_url", R"("https://x.test/a b.svg")")), true},
      {"member given twice", page(R"({"id": "1", )" + kIcon.substr(1)), true},
      {"creator member given twice", page(replaced(kIcon, R"("name": "Ada)", R"("name": "x", "name": "Ada)")), true},
      {"collection member given twice", page(replaced(kIcon, R"("id": "9")", R"("id": "8", "id": "9")")), true},
      {"escaped member name", page(replaced(kIcon, R"("term":)", R"("te\u0072m":)")), true},
      {"icon list given twice", page(kIcon, R"("total": 1, "icons": [])"), true},
      {"total given twice", page(kIcon, R"("total": 1, "total": 2)"), true},
      {"integer beyond 18 digits", page(kIcon, R"("total": 1234567890123456789)"), true},
      {"nested deeper than pages do", page(kIcon, R"("deep": )" + std::string(100, '[') + std::string(100, ']')), true},
  };
  // Both checks run for every case, so a case changed into valid or broken JSON fails even if the
  // reader still refuses it.
  for (const auto& c : cases) {
    EXPECT_FALSE(readIconPage(c.text, "icons", webBase()).has_value()) << c.name;
    EXPECT_EQ(nlohmann::json::accept(c.text), c.validJSON) << c.name;
  }
}

}  // namespace
}  // namespace Vexelworks
