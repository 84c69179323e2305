// SVG text built up for the tests and benchmarks of the image pipeline: a 64 by 64 document head,
// groups that each draw the one below twice, long zigzag paths, nested pattern tiles and a
// detailed icon of many curves.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vx::test::svg {

// The start of a 64 by 64 document, with the xlink namespace declared.
inline constexpr const char* kHead =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="64" )svg"
    R"svg(height="64" viewBox="0 0 64 64">)svg";

// The leaf of `nested` most cases use: one unit square.
inline const std::string kUnitSquare = R"svg(<rect id="l0" width="1" height="1"/>)svg";

inline std::string repeat(const std::string& text, int times) {
  std::string out;
  out.reserve(text.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// `levels` groups, each using the one below twice, over `leaf` (whose id is `idPrefix` "l0"):
// 2^levels drawings of it. `ref` writes the reference to level n.
inline std::string nested(
    int levels, const std::string& leaf,
    const std::function<std::string(int)>& ref = [](int n) { return "#l" + std::to_string(n); },
    const std::string& idPrefix = "") {
  std::string svg = std::string(kHead) + "<defs>" + leaf;
  for (int level = 1; level <= levels; ++level) {
    svg += "<g id=\"" + idPrefix + "l" + std::to_string(level) + "\"><use xlink:href=\"" + ref(level - 1) +
           "\"/><use xlink:href=\"" + ref(level - 1) + "\"/></g>";
  }
  return svg + "</defs><use xlink:href=\"" + ref(levels) + "\"/></svg>";
}

// Path data of `segments` lines crossing back and forth over the 64 by 64 canvas.
inline std::string zigzag(int segments) {
  std::string d = "M0 0";
  for (int i = 0; i < segments; ++i) d += " L" + std::to_string(i % 64) + " " + std::to_string((i * 7) % 64);
  return d;
}

// Twelve levels of pattern tiles, each filled four times with the one below.
inline std::string nestedPatterns() {
  std::string svg = std::string(kHead) +
                    R"svg(<defs><pattern id="p0" width="1" height="1" patternUnits="userSpaceOnUse">)svg"
                    R"svg(<rect width="1" height="1"/></pattern>)svg";
  for (int level = 1; level < 12; ++level) {
    svg += "<pattern id=\"p" + std::to_string(level) +
           R"svg(" width="64" height="64" patternUnits="userSpaceOnUse">)svg" +
           repeat("<rect width=\"64\" height=\"64\" fill=\"url(#p" + std::to_string(level - 1) + ")\"/>", 4) +
           "</pattern>";
  }
  return svg + R"svg(</defs><rect width="64" height="64" fill="url(#p11)"/></svg>)svg";
}

// An ordinary detailed icon: 2,000 blobs of 30 curves each in a scaled group, every path carrying
// `pathAttributes` (e.g. ` stroke="#000"`) besides its fill.
inline std::string detailedIcon(std::string_view pathAttributes = "") {
  std::string svg =
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1024 1024"><g transform="scale(0.5)">)svg";
  for (int i = 0; i < 2000; ++i) {
    const double cx = 40 + (i * 37) % 1960;
    const double cy = 40 + (i * 53) % 1960;
    const double r = 20 + i % 17;
    std::string d = "M" + std::to_string(cx + r) + " " + std::to_string(cy);
    for (int k = 1; k <= 30; ++k) {
      const double a = 2 * 3.14159265 * k / 30;
      const double m = 2 * 3.14159265 * (k - 0.5) / 30;
      const double rc = r * (k % 2 ? 1.2 : 0.9);
      d += "Q" + std::to_string(cx + rc * std::cos(m)) + " " + std::to_string(cy + rc * std::sin(m)) + " " +
           std::to_string(cx + r * std::cos(a)) + " " + std::to_string(cy + r * std::sin(a));
    }
    svg += "<path fill=\"#" + std::string(i % 2 ? "333" : "999") + "\"" + std::string(pathAttributes) + " d=\"" + d +
           "Z\"/>";
  }
  return svg + "</g></svg>";
}

}  // namespace vx::test::svg
