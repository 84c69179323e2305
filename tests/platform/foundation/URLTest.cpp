#include "platform/foundation/URL.h"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(URLTest, ParsesComponents) {
  const auto url = URL::parse("HTTPS://user:p%40ss@Example.com:8443/a/b%20c/?q=1&r#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->user(), "user");
  EXPECT_EQ(url->password(), "p%40ss");
  EXPECT_EQ(url->host(), "Example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b%20c/");
  EXPECT_EQ(url->decodedPath(), "/a/b c/");
  EXPECT_EQ(url->lastPathComponent(), "b c");
  EXPECT_EQ(url->query(), "q=1&r");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->string(), "https://user:p%40ss@Example.com:8443/a/b%20c/?q=1&r#frag");
  EXPECT_TRUE(url->isAbsolute());

  const auto v6 = URL::parse("http://[::1]:8080");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host(), "[::1]");
  EXPECT_EQ(v6->port(), 8080);
  EXPECT_EQ(v6->path(), "");

  const auto mail = URL::parse("mailto:someone@example.com");
  ASSERT_TRUE(mail.has_value());
  EXPECT_FALSE(mail->hasAuthority());
  EXPECT_EQ(mail->path(), "someone@example.com");

  const auto relative = URL::parse("../x?y");
  ASSERT_TRUE(relative.has_value());
  EXPECT_FALSE(relative->isAbsolute());
  EXPECT_EQ(relative->path(), "../x");

  const auto empty = URL::parse("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->string(), "");
}

TEST(URLTest, RejectsBadInput) {
  for (const char* bad :
       {"http://exa mple.com/", "http://example.com/a b", "http://example.com/\x01", "http://example.com/\xC3\xA9",
        "http://example.com/%zz", "http://example.com/%4", "http://example.com:99999/", "http://example.com:80a/",
        "http://[::1/", "http://[::1]x/", "1http://example.com", "ht~tp://x", "a:b:c/d?e<f", "http://exa<mple.com/",
        "http://example.com/?q={}", "http://example.com/#a#b", "x:y\\z"}) {
    EXPECT_FALSE(URL::parse(bad).has_value()) << bad;
  }
  // A relative reference whose first segment holds ':' would read as a scheme.
  EXPECT_FALSE(URL::parse("1a:b").has_value());
}

// RFC 3986 section 5.4: resolution against "http://a/b/c/d;p?q".
TEST(URLTest, ResolvesTheRfc3986Examples) {
  const auto base = URL::parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  struct Case {
    const char* reference;
    const char* expected;
  };
  const Case cases[] = {
      // 5.4.1 normal examples
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // 5.4.2 abnormal examples
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},  // strict parser
  };
  for (const auto& c : cases) {
    const auto resolved = URL::parse(c.reference, *base);
    ASSERT_TRUE(resolved.has_value()) << c.reference;
    EXPECT_EQ(resolved->string(), c.expected) << c.reference;
  }
  // A base with an authority and an empty path.
  EXPECT_EQ(URL::parse("x", *URL::parse("http://host"))->string(), "http://host/x");
}

TEST(URLTest, AResolvedURLReadsBackAsTheSameComponents) {
  struct Case {
    const char* base;
    const char* reference;
    const char* expected;
  };
  // Dot segments removed down to a path that, written out, would read as an authority or a scheme.
  const Case cases[] = {
      {"a:b", "x/..//evil.example/y", "a:/.//evil.example/y"},
      {"a:b", "a:/.//evil.example/y", "a:/.//evil.example/y"},
      {"a:", "/..//evil.example", "a:/.//evil.example"},
      {"b", "/.//evil.example/y?q#f", "/.//evil.example/y?q#f"},
      {"y", "./a:b", "./a:b"},
      {"y", "../a:b/c", "./a:b/c"},
      {"http://h", "x/..//y", "http://h//y"},
  };
  for (const auto& c : cases) {
    const auto resolved = URL::parse(c.reference, *URL::parse(c.base));
    ASSERT_TRUE(resolved.has_value()) << c.base << " + " << c.reference;
    EXPECT_EQ(resolved->string(), c.expected) << c.base << " + " << c.reference;
    const auto again = URL::parse(resolved->string());
    ASSERT_TRUE(again.has_value()) << resolved->string();
    EXPECT_EQ(again->scheme(), resolved->scheme()) << resolved->string();
    EXPECT_EQ(again->host(), resolved->host()) << resolved->string();
    EXPECT_EQ(again->path(), resolved->path()) << resolved->string();
    EXPECT_EQ(again->query(), resolved->query()) << resolved->string();
    EXPECT_EQ(again->fragment(), resolved->fragment()) << resolved->string();
  }
}

TEST(URLTest, BuildsPathsAndQueries) {
  const auto base = *URL::parse("https://api.example.com/v1?old=1#top");
  EXPECT_EQ(base.appendingPathComponent("icons").string(), "https://api.example.com/v1/icons?old=1#top");
  EXPECT_EQ(base.appendingPathComponent("a b/c?d").path(), "/v1/a%20b/c%3Fd");
  EXPECT_EQ(URL::parse("https://h/dir/")->appendingPathComponent("/x").path(), "/dir/x");
  EXPECT_EQ(URL::parse("https://h")->appendingPathComponent("x").string(), "https://h/x");
  EXPECT_EQ(base.appendingPathComponent("").string(), base.string());

  const auto withQuery =
      base.withQueryItems({{"term", "cat & dog"}, {"a=b", "1+1"}, {"flag", std::nullopt}, {"é", "ü"}});
  EXPECT_EQ(withQuery.query(), "term=cat%20%26%20dog&a%3Db=1%2B1&flag&%C3%A9=%C3%BC");
  EXPECT_EQ(withQuery.fragment(), "top");
  const std::vector<URLQueryItem> expected{{"term", "cat & dog"}, {"a=b", "1+1"}, {"flag", std::nullopt}, {"é", "ü"}};
  EXPECT_EQ(withQuery.queryItems(), expected);
  EXPECT_FALSE(base.withQueryItems({}).query().has_value());
  EXPECT_EQ(URL::parse("http://h/?a=1&&b=x+y&c=")->queryItems(),
            (std::vector<URLQueryItem>{{"a", "1"}, {"b", "x+y"}, {"c", ""}}));
  // What the builders make parses again to the same URL.
  EXPECT_EQ(URL::parse(withQuery.string()), withQuery);
}

// Appending a path component keeps the base's scheme and authority, whatever the component
// holds, and never doubles a slash.
TEST(URLTest, AppendingPathComponentNeverChangesSchemeOrAuthority) {
  struct Case {
    const char* base;
    const char* component;
    const char* expected;
  };
  const Case cases[] = {
      {"f:/", "//evil/x", "f:/evil/x"},
      {"f:", "//evil/x", "f:/evil/x"},
      {"", "//evil/x", "/evil/x"},
      {"", "javascript:x", "javascript%3Ax"},
      {"", "a/b:c", "a/b:c"},
      {"dir", "x:y", "dir/x:y"},
      {"https://h/a/", "///b//c/", "https://h/a/b/c/"},
      {"https://h", "//evil.example/x", "https://h/evil.example/x"},
      {"https://h/v1", "x:y", "https://h/v1/x:y"},
      {"mailto:", "javascript:x", "mailto:javascript:x"},
      {"/", "//", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.component);
    const auto base = URL::parse(c.base);
    ASSERT_TRUE(base);
    const URL joined = base->appendingPathComponent(c.component);
    EXPECT_EQ(joined.string(), c.expected);
    EXPECT_EQ(joined.string().find("//", joined.hasAuthority() ? joined.string().find("//") + 2 : 0),
              std::string::npos);
    const auto reparsed = URL::parse(joined.string());
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(reparsed->scheme(), base->scheme());
    EXPECT_EQ(reparsed->host(), base->host());
    EXPECT_EQ(reparsed->path(), joined.path());
  }
}

TEST(URLTest, PercentEncodesPerComponent) {
  const std::string all = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~Az09é";
  struct Case {
    PercentEncoding set;
    const char* expected;
  };
  const Case cases[] = {
      {PercentEncoding::PathSegment, "%20!%22%23$%25&'()*+,-.%2F:;%3C=%3E%3F@%5B%5C%5D%5E_%60%7B%7C%7D~Az09%C3%A9"},
      {PercentEncoding::Path, "%20!%22%23$%25&'()*+,-./:;%3C=%3E%3F@%5B%5C%5D%5E_%60%7B%7C%7D~Az09%C3%A9"},
      {PercentEncoding::Query, "%20!%22%23$%25&'()*+,-./:;%3C=%3E?@%5B%5C%5D%5E_%60%7B%7C%7D~Az09%C3%A9"},
      {PercentEncoding::QueryItem, "%20!%22%23$%25%26'()*%2B,-./:;%3C%3D%3E?@%5B%5C%5D%5E_%60%7B%7C%7D~Az09%C3%A9"},
      {PercentEncoding::Form,
       "+%21%22%23%24%25%26%27%28%29*%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~Az09%C3%A9"},
      {PercentEncoding::UserInfo, "%20!%22%23$%25&'()*+,-.%2F%3A;%3C=%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~Az09%C3%A9"},
      {PercentEncoding::Unreserved,
       "%20%21%22%23%24%25%26%27%28%29%2A%2B%2C-.%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E_%60%7B%7C%7D~Az09%C3%A9"},
  };
  for (const auto& c : cases) {
    const auto encoded = URL::percentEncode(all, c.set);
    EXPECT_EQ(encoded, c.expected) << static_cast<int>(c.set);
    EXPECT_EQ(URL::percentDecode(encoded, c.set == PercentEncoding::Form), all) << static_cast<int>(c.set);
    EXPECT_EQ(encoded.find('<'), std::string::npos);
  }
  EXPECT_EQ(URL::percentEncode("a b/c", PercentEncoding::PathSegment), "a%20b%2Fc");
  EXPECT_EQ(URL::percentEncode("a b&c=d+e", PercentEncoding::QueryItem), "a%20b%26c%3Dd%2Be");
  EXPECT_EQ(URL::percentEncode("a b&c", PercentEncoding::Form), "a+b%26c");
  EXPECT_EQ(URL::percentEncode("a:b@c", PercentEncoding::UserInfo), "a%3Ab%40c");
  EXPECT_EQ(URL::percentEncode("~-._", PercentEncoding::Unreserved), "~-._");

  EXPECT_EQ(URL::percentDecode("%41%6a%2B+"), "Aj++");
  EXPECT_EQ(URL::percentDecode("%41%6a%2B+", true), "Aj+ ");
  EXPECT_FALSE(URL::percentDecode("%4").has_value());
  EXPECT_FALSE(URL::percentDecode("%G1").has_value());
  EXPECT_FALSE(URL::percentDecode("abc%").has_value());

  const std::vector<URLQueryItem> form{{"name", "Jane Doe"}, {"tags", "a&b=c"}, {"bare", std::nullopt}};
  EXPECT_EQ(URL::formURLEncode(form), "name=Jane+Doe&tags=a%26b%3Dc&bare");
  EXPECT_EQ(URL::parseFormURLEncoded(URL::formURLEncode(form)), form);
  EXPECT_FALSE(URL::parseFormURLEncoded("a=%zz").has_value());
}

}  // namespace
}  // namespace vx
