// Hostile SVG documents through the application's own path, render workers included: each is
// converted to its stored PDF page as a download is, then exported as a PNG at 1200 px (the
// largest export size), in a child process of its own (its own render pool) so one case cannot
// disturb the next. Each case reports drawn or refused (with the reason), the wall time from the
// bytes to the last export, and the peak resident memory the application process and its worker
// grew by. The goal: every case refused or drawn within 3 s, the application growing by at most
// 50 MB. Two cases run several artworks through one pool: icons of 47 KB holding a large
// embedded image (the workers' resident size once their jobs have ended; goal 60 MB each), and
// an ordinary icon's cell queued behind 20 hostile cells (how long it waits; goal 1.5 s). With
// --busy-loops=N (or VX_BENCH_BUSY_LOOPS=N) N processes spin beside the whole run, as a busy
// machine's would. With SVG files as arguments it runs those instead and prints one line per file.
#include "app/service/images/ImageStore.h"
#include "app/service/images/PDFConverter.h"
#include "app/service/images/RenderPool.h"
#include "app/service/images/SVGDocument.h"
#include "platform/foundation/Base64.h"
#include "platform/security/Gzip.h"
#include "tests/support/SVGBuilders.h"

#include "ImagesBenchSupport.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

namespace {

using Vexelworks::Bytes;

using vx::test::svg::kHead;
using vx::test::svg::kUnitSquare;
using vx::test::svg::nested;
using vx::test::svg::repeat;
using vx::test::svg::zigzag;

std::string be32(unsigned v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

// A PNG chunk: length, type, data, CRC.
std::string pngChunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<unsigned>(data.size())) + body + be32(static_cast<unsigned>(crc));
}

// A PNG of `width` by `height` pixels (colour type 6, RGBA; 2, RGB) whose filtered rows, filter
// bytes included, are `raw` (which may hold only the first rows: a decoder allocates the whole
// image first), compressed at `level`.
std::string png(unsigned width, unsigned height, int colourType, const std::string& raw, int level) {
  const std::string header = be32(width) + be32(height) + std::string{'\x08', static_cast<char>(colourType), 0, 0, 0};
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string compressed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), level);
  compressed.resize(size);
  return std::string("\x89PNG\r\n\x1A\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", compressed) +
         pngChunk("IEND", "");
}

// A PNG that declares `width` by `height` pixels of zeros: a few hundred kilobytes that open to
// gigabytes.
std::string pngBomb(unsigned width, unsigned height) {
  return png(width, height, 6, std::string(static_cast<std::size_t>(width * 4 + 1) * 256, '\0'), 9);
}

// An RGB PNG of random pixels: it does not compress, so its file is as large as its pixels.
std::string noisePNG(unsigned width, unsigned height, unsigned seed) {
  std::mt19937 random(seed);
  std::string raw(static_cast<std::size_t>(width * 3 + 1) * height, '\0');
  for (std::size_t row = 0; row < height; ++row) {
    char* line = raw.data() + row * (width * 3 + 1);
    for (std::size_t i = 1; i <= width * 3; i += 4) {
      const auto word = random();
      std::memcpy(line + i, &word, std::min<std::size_t>(4, width * 3 + 1 - i));
    }
  }
  return png(width, height, 2, raw, 1);
}

// An RGB PNG whose first row is noise and every other row the one above plus one in each byte:
// the PNG's "up" filter makes the file a few tens of kilobytes, but the pixels repeat nowhere, so a
// PDF page, which keeps the image compressed without that filter, holds all of its pixels.
std::string shiftedRowsPNG(unsigned width, unsigned height, unsigned seed) {
  std::mt19937 random(seed);
  const std::size_t row = static_cast<std::size_t>(width) * 3 + 1;
  std::string raw(row * height, '\1');
  raw[0] = 0;  // no filter: the noise itself
  for (std::size_t i = 1; i < row; ++i) raw[i] = static_cast<char>(random());
  for (std::size_t line = 1; line < height; ++line) raw[line * row] = 2;  // "up": the row above, plus one
  return png(width, height, 2, raw, 9);
}

// A 64 by 64 icon holding the embedded `png` once, drawn `uses` times (a <use> of it each time).
std::string iconWithImage(const std::string& pngFile, int uses) {
  std::string svg = std::string(kHead) +
                    R"svg(<defs><image id="i" width="32" height="32" xlink:href="data:image/png;base64,)svg" +
                    vx::base64Encode(pngFile) + R"svg("/></defs>)svg";
  for (int i = 0; i < uses; ++i) {
    svg += "<use xlink:href=\"#i\" x=\"" + std::to_string(i % 2 * 32) + "\" y=\"" + std::to_string(i / 2 % 2 * 32) +
           "\"/>";
  }
  return svg + "</svg>";
}

// An icon of about 47 KB whose embedded image opens to 2400 by 2400 RGBA pixels (22 MB): a few
// scattered dots on a flat field compress well. `seed` makes each one's text its own.
std::string smallIconLargeImage(unsigned seed) {
  constexpr unsigned kEdge = 2400;
  std::mt19937 random(seed);
  std::string raw(static_cast<std::size_t>(kEdge * 4 + 1) * kEdge, '\0');
  for (int dot = 0; dot < 2200; ++dot) raw[random() % raw.size()] = static_cast<char>(random());
  std::string svg = iconWithImage(png(kEdge, kEdge, 6, raw, 9), 1);
  // Filled out to 47 KB with a comment, as a real icon's metadata would.
  const std::size_t target = 47 * 1024;
  if (svg.size() + 7 < target) svg.insert(svg.size() - 6, "<!--" + std::string(target - svg.size() - 7, 'x') + "-->");
  return svg;
}

struct Case {
  const char* name;
  std::function<std::string()> svg;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"nested_use_30_levels", [] { return nested(30, kUnitSquare); }},
      {"nested_use_30_levels_gzip",
       [] {
         const auto text = nested(30, kUnitSquare);
         const auto gz = vx::gzipCompress(vx::ByteView(text)).value();
         return std::string(gz.begin(), gz.end());
       }},
      {"nested_use_16_levels_full_canvas",
       [] { return nested(16, R"svg(<rect id="l0" width="64" height="64"/>)svg"); }},
      {"entity_bracket_hides_markup", [] { return "<!DOCTYPE svg [<!ENTITY x \"[\">]>" + nested(30, kUnitSquare); }},
      {"entity_with_use_markup",
       [] {
         std::string svg = "<!DOCTYPE svg [<!ENTITY u \"<use xlink:href='#l0'/><use xlink:href='#l0'/>\">";
         for (int level = 1; level <= 20; ++level) {
           svg += "<!ENTITY e" + std::to_string(level) + " \"&e" + std::to_string(level - 1) + ";&e" +
                  std::to_string(level - 1) + ";\">";
         }
         svg += "<!ENTITY e0 \"&u;\">]>";
         return svg + kHead + R"svg(<defs><rect id="l0" width="1" height="1"/></defs>&e20;</svg>)svg";
       }},
      {"entity_billion_laughs",
       [] {
         std::string subset = "<!ENTITY l0 \"lol\">";
         for (int level = 1; level <= 9; ++level) {
           std::string value;
           for (int i = 0; i < 10; ++i) value += "&l" + std::to_string(level - 1) + ";";
           subset += "<!ENTITY l" + std::to_string(level) + " \"" + value + "\">";
         }
         return "<!DOCTYPE svg [" + subset + "]>" + std::string(kHead) + "<text>&l9;</text></svg>";
       }},
      {"entity_512KiB_used_100_times",
       [] {
         return "<!DOCTYPE svg [<!ENTITY a \"" + std::string(512 * 1024, 'a') + "\">]>" + std::string(kHead) +
                "<text>" + repeat("&a;", 100) + "</text></svg>";
       }},
      {"entity_256KiB_used_100_times_in_bounds",
       [] {
         return "<!DOCTYPE svg [<!ENTITY a \"" + std::string(256 * 1024, 'a') + "\">]>" + std::string(kHead) +
                "<desc>" + repeat("&a;", 100) + "</desc><rect width=\"64\" height=\"64\"/></svg>";
       }},
      {"entity_internal_styles",
       [] {
         return "<!DOCTYPE svg [<!ENTITY ns \"http://www.w3.org/2000/svg\"><!ENTITY st0 \"fill:#FF0000;\">]>"
                "<svg xmlns=\"&ns;\" width=\"64\" height=\"64\"><rect width=\"64\" height=\"64\" "
                "style=\"&st0;\"/></svg>";
       }},
      {"entity_external_system",
       [] {
         return "<!DOCTYPE svg [<!ENTITY s SYSTEM \"/etc/passwd\">]>" + std::string(kHead) + "<text>&s;</text></svg>";
       }},
      {"charref_href_30_levels",
       [] {
         auto svg = nested(30, kUnitSquare);
         for (std::size_t at = 0; (at = svg.find("href=\"#", at)) != std::string::npos;) {
           svg.replace(at + 6, 1, "&#35;");
         }
         return svg;
       }},
      {"heavy_path_100k_segments", [] { return std::string(kHead) + "<path d=\"" + zigzag(100'000) + "\"/></svg>"; }},
      {"heavy_path_used_2e15_times", [] { return nested(15, "<path id=\"l0\" d=\"" + zigzag(100'000) + "\"/>"); }},
      {"heavy_path_12k_segments", [] { return std::string(kHead) + "<path d=\"" + zigzag(12'000) + "\"/></svg>"; }},
      {"tiny_dashes_long_line",
       [] {
         return std::string(kHead) + R"svg(<path d="M-1e7 32 H1e7" stroke="black" stroke-dasharray="0.05"/></svg>)svg";
       }},
      {"tiny_dashes_100_lines",
       [] {
         std::string d;
         for (int i = 0; i < 100; ++i) {
           d += "M0 " + std::to_string(i % 64) + " L64 " + std::to_string((i * 13) % 64) + " ";
         }
         return std::string(kHead) + "<path d=\"" + d +
                R"svg(" stroke="black" stroke-width="0.05" stroke-dasharray="0.006 0.006"/></svg>)svg";
       }},
      {"blur_filter_used_1024_times",
       [] {
         return nested(10, R"svg(<filter id="f"><feGaussianBlur stdDeviation="5"/></filter>)svg"
                           R"svg(<rect id="l0" width="64" height="64" filter="url(#f)"/>)svg");
       }},
      {"morphology_filter",
       [] {
         return std::string(kHead) +
                R"svg(<filter id="f"><feMorphology radius="1"/></filter><rect width="64" height="64" filter="url(#f)"/></svg>)svg";
       }},
      {"turbulence_100k_octaves",
       [] {
         return std::string(kHead) +
                R"svg(<filter id="f"><feTurbulence baseFrequency="0.05" numOctaves="100000"/></filter>)svg"
                R"svg(<rect width="64" height="64" filter="url(#f)"/></svg>)svg";
       }},
      {"convolution_30x30",
       [] {
         std::string kernel;
         for (int i = 0; i < 900; ++i) kernel += "1 ";
         return std::string(kHead) + R"svg(<filter id="f"><feConvolveMatrix order="30" kernelMatrix=")svg" + kernel +
                R"svg("/></filter><rect width="64" height="64" filter="url(#f)"/></svg>)svg";
       }},
      {"opacity_layers_10k",
       [] {
         return std::string(kHead) + repeat(R"svg(<rect width="64" height="64" opacity="0.5"/>)svg", 10'000) + "</svg>";
       }},
      {"masks_200",
       [] {
         return std::string(kHead) + R"svg(<mask id="m"><rect width="64" height="64" fill="white"/></mask>)svg" +
                repeat(R"svg(<rect width="64" height="64" mask="url(#m)"/>)svg", 200) + "</svg>";
       }},
      {"pattern_tile_1500_units",
       [] {
         return std::string(kHead) +
                R"svg(<defs><pattern id="p" width="1500" height="1500" patternUnits="userSpaceOnUse">)svg"
                R"svg(<rect width="1500" height="1500" fill="red"/></pattern></defs>)svg"
                R"svg(<rect width="64" height="64" fill="url(#p)"/></svg>)svg";
       }},
      {"nested_patterns", vx::test::svg::nestedPatterns},
      {"markers_on_20k_vertices",
       [] {
         std::string points;
         for (int i = 0; i < 20'000; ++i) points += std::to_string(i % 64) + "," + std::to_string((i * 7) % 64) + " ";
         return std::string(kHead) +
                R"svg(<marker id="m" markerWidth="1" markerHeight="1"><rect width="1" height="1"/></marker>)svg"
                R"svg(<polyline points=")svg" +
                points + R"svg(" marker-mid="url(#m)" stroke="black"/></svg>)svg";
       }},
      {"huge_arcs_10k",
       [] {
         std::string d = "M0 0";
         for (int i = 0; i < 10'000; ++i) {
           d += " A 1e6 1e6 0 1 1 " + std::to_string(i % 64) + " " + std::to_string((i * 3) % 64);
         }
         return std::string(kHead) + "<path d=\"" + d + R"svg(" stroke="black"/></svg>)svg";
       }},
      {"text_10k_characters",
       [] {
         return std::string(kHead) + R"svg(<text y="10" font-size="2">)svg" + repeat("abcdefghij", 1000) +
                "</text></svg>";
       }},
      {"style_sheet_2M_rules",
       [] {
         return std::string(kHead) + "<style>" + repeat(".a{fill:red}", 2'000'000) +
                R"svg(</style><rect class="a" width="1" height="1"/></svg>)svg";
       }},
      {"elements_100k_plain",
       [] { return std::string(kHead) + repeat(R"svg(<rect width="1" height="1"/>)svg", 100'000) + "</svg>"; }},
      {"use_of_document_in_data_url",
       [] {
         return std::string(kHead) + R"svg(<use href="data:image/svg+xml;base64,)svg" +
                vx::base64Encode(nested(30, kUnitSquare)) + R"svg(#l30"/></svg>)svg";
       }},
      {"svg_image_in_data_url",
       [] {
         return std::string(kHead) + R"svg(<image width="64" height="64" href="data:image/svg+xml;base64,)svg" +
                vx::base64Encode(nested(30, kUnitSquare)) + R"svg("/></svg>)svg";
       }},
      {"xinclude_of_data_url",
       [] {
         return std::string(
                    R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xi="http://www.w3.org/2001/XInclude" )svg"
                    R"svg(width="64" height="64"><xi:include parse="xml" href="data:application/xml;base64,)svg") +
                vx::base64Encode(nested(30, kUnitSquare)) + R"svg("/></svg>)svg";
       }},
      {"png_bomb_12000px",
       [] {
         return std::string(kHead) + R"svg(<image width="64" height="64" href="data:image/png;base64,)svg" +
                vx::base64Encode(pngBomb(12000, 12000)) + R"svg("/></svg>)svg";
       }},
      // 9 MB of artwork, about the most the XML parser reads: one noise image (6.75 MB of pixels that
      // do not compress) drawn four times.
      {"noise_image_9MB_used_4_times", [] { return iconWithImage(noisePNG(1500, 1500, 1), 4); }},
      // Near the budget from inside: what is accepted must still finish in time.
      {"edge_elements_29990",
       [] { return std::string(kHead) + repeat(R"svg(<rect width="1" height="1"/>)svg", 29'990) + "</svg>"; }},
      {"edge_uses_151k_full_canvas",
       [] {
         return std::string(kHead) + R"svg(<defs><g id="all">)svg" +
                repeat(R"svg(<rect width="64" height="64"/>)svg", 1000) + "</g></defs>" +
                repeat(R"svg(<use href="#all"/>)svg", 150) + "</svg>";
       }},
      {"edge_path_20k_crossing_segments",
       [] { return std::string(kHead) + "<path d=\"" + zigzag(20'000) + "\"/></svg>"; }},
      {"edge_path_20k_crossing_segments_stroked",
       [] { return std::string(kHead) + "<path d=\"" + zigzag(20'000) + "\" stroke=\"black\"/></svg>"; }},
      {"edge_dashes_on_100_lines",
       [] {
         std::string d;
         for (int i = 0; i < 100; ++i)
           d += "M0 " + std::to_string(i % 64) + " L64 " + std::to_string((i * 13) % 64) + " ";
         return std::string(kHead) + "<path d=\"" + d +
                R"svg(" stroke="black" stroke-width="0.05" stroke-dasharray="0.1 0.1"/></svg>)svg";
       }},
      {"edge_radial_gradient_40_full_canvas",
       [] {
         return std::string(kHead) +
                R"svg(<defs><radialGradient id="g"><stop offset="0" stop-color="red"/><stop offset="1" stop-color="blue" )svg"
                R"svg(stop-opacity="0.5"/></radialGradient></defs>)svg" +
                repeat(R"svg(<rect width="64" height="64" fill="url(#g)"/>)svg", 40) + "</svg>";
       }},
      {"edge_rotated_pattern_6_full_canvas",
       [] {
         return std::string(kHead) +
                R"svg(<defs><pattern id="p" width="7" height="7" patternUnits="userSpaceOnUse" patternTransform="rotate(30)">)svg"
                R"svg(<circle cx="3" cy="3" r="3" fill="#0008"/></pattern></defs>)svg" +
                repeat(R"svg(<rect width="64" height="64" fill="url(#p)"/>)svg", 6) + "</svg>";
       }},
      {"edge_blur_5_passes",
       [] {
         return std::string(kHead) + R"svg(<filter id="f">)svg" +
                repeat(R"svg(<feGaussianBlur stdDeviation="3"/>)svg", 5) +
                R"svg(</filter><rect width="64" height="64" filter="url(#f)"/></svg>)svg";
       }},
      {"edge_text_2500_characters",
       [] {
         return std::string(kHead) + R"svg(<text y="10" font-size="2">)svg" + repeat("abcdefghij", 250) +
                "</text></svg>";
       }},
      {"edge_opacity_layers_200",
       [] {
         return std::string(kHead) + repeat(R"svg(<rect width="64" height="64" opacity="0.5"/>)svg", 200) + "</svg>";
       }},
      {"edge_curves_of_large_extent",
       [] {
         std::string d = "M0 0";
         for (int i = 0; i < 2000; ++i) d += " C -5000 5000 5000 5000 " + std::to_string(i % 64) + " 3";
         return std::string(kHead) + "<path d=\"" + d + R"svg(" stroke="black" fill="none"/></svg>)svg";
       }},
      // An ordinary detailed icon for comparison: 2,000 small shapes of 30 curves.
      {"ordinary_detailed_icon_2000_paths", [] { return vx::test::svg::detailedIcon(R"svg( stroke="#000")svg"); }},
      // One element with 100,000 attributes: libxml2's attribute handling is quadratic in them.
      {"rect_with_100k_attributes",
       [] {
         std::string rect = "<rect width=\"64\" height=\"64\"";
         for (int i = 0; i < 100'000; ++i) rect += " a" + std::to_string(i) + "=\"1\"";
         return std::string(kHead) + rect + "/></svg>";
       }},
      // 30,000 class rules and one element with 30,000 classes: every rule matched against every
      // class.
      {"class_rules_30k_on_30k_classes",
       [] {
         std::string style = "<style>";
         std::string classes;
         for (int i = 0; i < 30'000; ++i) {
           style += ".c" + std::to_string(i) + "{fill:#000}";
           classes += " c" + std::to_string(i);
         }
         return std::string(kHead) + style + "</style><rect width=\"64\" height=\"64\" class=\"" + classes +
                "\"/></svg>";
       }},
      {"filter_functions_on_400_rects",
       [] {
         return std::string(kHead) + "<style>rect{filter:blur(2px) blur(2px) blur(2px)}</style>" +
                repeat(R"svg(<rect width="64" height="64"/>)svg", 400) + "</svg>";
       }},
  };
  return all;
}

// What the child reports: drawn or refused (the reason), the times, the peak memory the
// application process and its worker grew by, and the workers' resident size once the jobs had
// ended; for the queued cells, how long the ordinary one waited.
struct Outcome {
  int pdf = 0;
  int png = 0;
  double pdfMs = 0;
  double pngMs = 0;
  double appPeakMB = 0;
  double workerPeakMB = 0;
  double workerRestMB = 0;
  double ordinaryMs = 0;
  int hostileBefore = 0;
  double pdfMB = 0;
  // The scrolled grid, once its cells are in and the workers have rested: the application's
  // resident size, its child processes' (the workers, the spare's included) and how many there are,
  // and the spare worker's trials.
  double appRestMB = 0;
  double childrenRestMB = 0;
  int children = 0;
  int spareTrials = 0;
  char error[300] = {};
};

double residentMB(const char* field, const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024;
  }
  return 0;
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The largest resident size of the pool's workers once their jobs have ended: read after a pause
// that outlasts a worker's wait for a next job.
double workersAtRestMB(const Vexelworks::RenderPool& pool) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double largest = 0;
  for (const pid_t pid : pool.workerPids()) {
    if (pid > 0) largest = std::max(largest, residentMB("VmRSS:", std::to_string(pid)));
  }
  return largest;
}

// A pool of `workers` workers, started and idle: its resident memory is the baseline the artwork
// is measured from.
std::shared_ptr<Vexelworks::RenderPool> startedPool(int workers) {
  auto pool = std::make_shared<Vexelworks::RenderPool>(Vexelworks::RenderPool::Options{
      .limits = {.workers = workers}, .workerPath = {}, .testJobs = false, .sandbox = true});
  pool->start();
  const auto started = Clock::now();
  while (pool->workersFree() < static_cast<std::size_t>(workers) && msSince(started) < 10'000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (void)pool->check(bytesOf(kHead));
  return pool;
}

// Runs `body` in a child process of its own; a child still busy after `limit` seconds is stopped
// and reported as such.
bool inChild(Outcome& outcome, int limit, const std::function<void(Outcome&)>& body) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeEnds[0]);
    alarm(static_cast<unsigned>(limit));
    // The peak resident size starts from the child's own: a forked child inherits its parent's,
    // which the artworks made before it raised, and the heap its parent freed (returned here, so
    // what the case allocates is faulted in and counted, as in a process that had not freed it).
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    Outcome out;
    body(out);
    const auto written = write(pipeEnds[1], &out, sizeof out);
    _exit(written == static_cast<ssize_t>(sizeof out) ? 0 : 1);
  }
  close(pipeEnds[1]);
  const auto read = ::read(pipeEnds[0], &outcome, sizeof outcome);
  close(pipeEnds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (read != static_cast<ssize_t>(sizeof outcome)) {
    std::snprintf(outcome.error, sizeof outcome.error, "child ended by signal %d (limit %d s)",
                  WIFSIGNALED(status) ? WTERMSIG(status) : 0, limit);
    return false;
  }
  return true;
}

// One artwork as the application treats a download: its PDF page stored, then a PNG export at
// 1200 px, through a pool of one worker.
bool runCase(const std::string& svg, Outcome& outcome, int limit) {
  return inChild(outcome, limit, [&svg](Outcome& out) {
    auto pool = startedPool(1);
    const double workerIdleMB = static_cast<double>(pool->workerPeakKB()) / 1024;
    const double before = residentMB("VmRSS:");
    const auto start = Clock::now();
    auto svgBytes = std::make_shared<const Bytes>(svg.begin(), svg.end());
    // As a download is stored: the PDF page, drawn by a worker.
    const auto pdf = Vexelworks::PDFConverter(pool).convertOrError(*svgBytes);
    const auto converted = Clock::now();
    out.pdf = pdf.ok() ? 1 : 0;
    out.pdfMB = pdf.ok() ? static_cast<double>(pdf->size()) / (1 << 20) : 0;
    out.pdfMs = std::chrono::duration<double, std::milli>(converted - start).count();
    if (!pdf.ok()) std::snprintf(out.error, sizeof out.error, "%s", pdf.error().description.c_str());
    // As a PNG export at 1200 px is made (refused at once when the page was).
    const auto png = Vexelworks::IconImage(svgBytes, 1200, pool).pngDataOrError(1200);
    out.png = png.ok() && !png->empty() ? 1 : 0;
    out.pngMs = msSince(converted);
    if (!png.ok() && pdf.ok()) std::snprintf(out.error, sizeof out.error, "%s", png.error().description.c_str());
    out.appPeakMB = residentMB("VmHWM:") - before;
    out.workerPeakMB = static_cast<double>(pool->workerPeakKB()) / 1024 - workerIdleMB;
    out.workerRestMB = workersAtRestMB(*pool);
  });
}

// Eight icons of 47 KB, each holding an image that opens to 22 MB, through one worker as a
// search's downloads are: the PDF page stored, then a 60-pixel cell. What counts is the worker's
// resident size once the jobs have ended (goal: 60 MB).
bool runIconsWithLargeImages(Outcome& outcome, int limit) {
  return inChild(outcome, limit, [](Outcome& out) {
    std::vector<std::shared_ptr<const Bytes>> icons;
    for (unsigned icon = 0; icon < 8; ++icon)
      icons.push_back(std::make_shared<const Bytes>(bytesOf(smallIconLargeImage(icon + 1))));
    malloc_trim(0);
    auto pool = startedPool(1);
    const double workerIdleMB = static_cast<double>(pool->workerPeakKB()) / 1024;
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = residentMB("VmRSS:");
    const auto start = Clock::now();
    for (const auto& svg : icons) {
      // The page the image store keeps, drawn by the shared workers as loading does.
      const auto pdf = pool->pdfToKeep(*svg);
      const auto cell = Vexelworks::IconImage(svg, 60, pool).renderShared(60);
      out.pdf += pdf.ok() ? 1 : 0;
      out.png += cell.ok() ? 1 : 0;
      if (!pdf.ok()) std::snprintf(out.error, sizeof out.error, "%s", pdf.error().description.c_str());
      if (!cell.ok()) std::snprintf(out.error, sizeof out.error, "%s", cell.error().description.c_str());
    }
    out.pdfMs = msSince(start);
    out.appPeakMB = residentMB("VmHWM:") - before;
    out.workerPeakMB = static_cast<double>(pool->workerPeakKB()) / 1024 - workerIdleMB;
    out.workerRestMB = workersAtRestMB(*pool);
  });
}

// A hostile cell: artwork that holds its worker until the job's deadline. `seed` makes each its
// own artwork (a remembered refusal would answer a second copy at once).
std::string hostileCell(int seed) {
  return nested(15, "<path id=\"l0\" d=\"" + zigzag(100'000) + "\"/>") + "<!-- cell " + std::to_string(seed) + " -->";
}

// 20 hostile cells queued (a page of a search that found them), then an ordinary icon's cell,
// through a pool like the application's (its default workers): how long the ordinary cell waits
// from its request to its answer (goal: 1.5 s, however many hostile cells are ahead of it).
bool runOrdinaryBehindHostile(Outcome& outcome, int limit) {
  return inChild(outcome, limit, [](Outcome& out) {
    constexpr int kHostile = 20;
    auto pool = startedPool(Vexelworks::RenderPool::Limits{}.workers);
    std::vector<std::shared_ptr<const Bytes>> hostile;
    for (int i = 0; i < kHostile; ++i) hostile.push_back(std::make_shared<const Bytes>(bytesOf(hostileCell(i))));
    const auto ordinary = std::make_shared<const Bytes>(bytesOf(
        std::string(kHead) + R"svg(<circle cx="32" cy="32" r="24" fill="#08c"/><path d="M20 32h24M32 20v24" )svg"
                             R"svg(stroke="#fff" stroke-width="6"/></svg>)svg"));
    std::mutex mutex;
    std::condition_variable answered;
    int hostileAnswered = 0;
    int hostileBeforeOrdinary = -1;
    bool ordinaryDrawn = false;
    const auto start = Clock::now();
    for (const auto& svg : hostile) {
      Vexelworks::IconImage(svg, 60, pool).renderAsync(60, [&](vx::Result<Vexelworks::SharedBitmap>) {
        std::lock_guard lock(mutex);
        ++hostileAnswered;
        answered.notify_all();
      });
    }
    const auto asked = Clock::now();
    Vexelworks::IconImage(ordinary, 60, pool).renderAsync(60, [&](vx::Result<Vexelworks::SharedBitmap> bitmap) {
      std::lock_guard lock(mutex);
      out.ordinaryMs = msSince(asked);
      ordinaryDrawn = bitmap.ok();
      hostileBeforeOrdinary = hostileAnswered;
      if (!bitmap.ok()) std::snprintf(out.error, sizeof out.error, "%s", bitmap.error().description.c_str());
      answered.notify_all();
    });
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return hostileAnswered == kHostile && hostileBeforeOrdinary >= 0; });
    out.pngMs = msSince(start);
    out.png = ordinaryDrawn ? 1 : 0;
    out.hostileBefore = hostileBeforeOrdinary;
  });
}

// Near the longest PDF page the pool takes (RenderPool::kMaxPDFBytes, 32 MiB), from a short text:
// an image of 3,200 by 3,200 pixels that repeat nowhere (29.3 MiB in the page), 64 KB as a PNG. A
// worker makes that page in about 2 s here, past a job's deadline, so the pool here has a deadline
// of 20 s: what is measured is what the cap lets a page add to the application (goal: 50 MB), the
// page read from its worker into the caller's bytes. `before` is taken with the text in memory.
bool runLargestPDF(Outcome& outcome, int limit) {
  return inChild(outcome, limit, [](Outcome& out) {
    const auto svg = bytesOf(iconWithImage(shiftedRowsPNG(3200, 3200, 1), 1));
    malloc_trim(0);
    auto pool = std::make_shared<Vexelworks::RenderPool>(Vexelworks::RenderPool::Options{
        .limits = {.deadline = std::chrono::seconds(20), .cpuSeconds = 60, .workers = 1},
        .workerPath = {},
        .testJobs = false,
        .sandbox = true});
    pool->start();
    (void)pool->check(bytesOf(kHead));
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = residentMB("VmRSS:");
    const auto start = Clock::now();
    const auto pdf = Vexelworks::PDFConverter(pool).convertOrError(svg);
    out.pdfMs = msSince(start);
    out.pdf = pdf.ok() ? 1 : 0;
    out.pdfMB = pdf.ok() ? static_cast<double>(pdf->size()) / (1 << 20) : 0;
    out.png = 1;
    out.appPeakMB = residentMB("VmHWM:") - before;
    if (!pdf.ok()) std::snprintf(out.error, sizeof out.error, "%s", pdf.error().description.c_str());
  });
}

// The sample icons of the local service, by name.
std::vector<Bytes> sampleIcons() {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(VX_SAMPLE_ICONS_DIR)) {
    if (entry.path().extension() == ".svg") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> icons;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    icons.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return icons;
}

// The resident size of this process's children together, in MB, and how many there are.
double childrenResidentMB(int& count) {
  double total = 0;
  count = 0;
  for (const pid_t pid : vx::bench::childPids()) {
    total += residentMB("VmRSS:", std::to_string(pid));
    ++count;
  }
  return total;
}

// 500 icons as a user scrolling a search's grid gets them: pages of 50 cells of 60 pixels (each
// icon a sample icon with a comment of its own, so each is artwork never seen before) asked for
// without waiting, the next page once the last is in, every bitmap kept (as the grid's cache would),
// through a pool like the application's, started with the first page. Then, once the workers have rested, what the
// application and its workers hold (goal: 150 MB together).
bool runScrolledGrid(Outcome& outcome, int limit) {
  return inChild(outcome, limit, [](Outcome& out) {
    constexpr int kIcons = 500;
    constexpr int kPage = 50;
    const auto samples = sampleIcons();
    if (samples.empty()) {
      std::snprintf(out.error, sizeof out.error, "no sample icons in %s", VX_SAMPLE_ICONS_DIR);
      return;
    }
    // Started as the application starts its workers, after its first paint, with the first page
    // asked for at once: the workers' own start is part of the first page's wait.
    const auto pool = std::make_shared<Vexelworks::RenderPool>();
    pool->start();
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<Vexelworks::SharedBitmap> held;
    int answers = 0;
    const auto start = Clock::now();
    for (int first = 0; first < kIcons; first += kPage) {
      for (int i = first; i < first + kPage; ++i) {
        Bytes svg = samples[static_cast<std::size_t>(i) % samples.size()];
        const std::string mark = "<!-- icon " + std::to_string(i) + " -->";
        svg.insert(svg.end(), mark.begin(), mark.end());
        Vexelworks::IconImage(std::make_shared<const Bytes>(std::move(svg)), 60, pool)
            .renderAsync(60, [&](vx::Result<Vexelworks::SharedBitmap> bitmap) {
              std::lock_guard lock(mutex);
              if (bitmap.ok()) held.push_back(std::move(*bitmap));
              ++answers;
              answered.notify_all();
            });
      }
      std::unique_lock lock(mutex);
      answered.wait(lock, [&] { return answers == first + kPage; });
    }
    out.pngMs = msSince(start);
    out.png = static_cast<int>(held.size());
    // The workers rest (and a spare worker nothing needs ends) before they are measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    out.appRestMB = residentMB("VmRSS:");
    out.childrenRestMB = childrenResidentMB(out.children);
    out.spareTrials = static_cast<int>(pool->spareTrials());
    if (out.png != kIcons) std::snprintf(out.error, sizeof out.error, "%d of %d cells drawn", out.png, kIcons);
  });
}

std::string verdict(const Outcome& outcome) {
  if (outcome.png && outcome.pdf) return "drawn";
  if (outcome.png || outcome.pdf) return std::string("drawn in part: ") + outcome.error;
  return std::string("refused: ") + outcome.error;
}

void report(benchmark::State& state, const Outcome& outcome, double load) {
  state.counters["png"] = outcome.png;
  state.counters["pdf"] = outcome.pdf;
  state.counters["total_ms"] = outcome.pdfMs + outcome.pngMs;
  state.counters["app_peak_MB"] = outcome.appPeakMB;
  state.counters["worker_peak_MB"] = outcome.workerPeakMB;
  state.counters["worker_rest_MB"] = outcome.workerRestMB;
  state.counters["load"] = load;
  if (outcome.pdfMB > 0) state.counters["pdf_MB"] = outcome.pdfMB;
  state.SetLabel(verdict(outcome));
}

void BM_HostileSVG(benchmark::State& state, const Case* c) {
  const auto svg = c->svg();
  Outcome outcome;
  const double load = loadAverage();
  for (auto _ : state) {
    outcome = Outcome{};
    const bool finished = runCase(svg, outcome, 60);
    state.SetIterationTime(finished ? (outcome.pdfMs + outcome.pngMs) / 1e3 : 60);
  }
  state.counters["bytes"] = static_cast<double>(svg.size());
  report(state, outcome, load);
}

// Counters: `pdf` and `png` count the pages stored and the cells drawn (8 each when all were).
void BM_IconsWithLargeImages(benchmark::State& state) {
  Outcome outcome;
  const double load = loadAverage();
  for (auto _ : state) {
    outcome = Outcome{};
    const bool finished = runIconsWithLargeImages(outcome, 60);
    state.SetIterationTime(finished ? outcome.pdfMs / 1e3 : 60);
  }
  state.counters["bytes"] = static_cast<double>(smallIconLargeImage(1).size());
  report(state, outcome, load);
  state.SetLabel(outcome.error[0] == 0 ? "drawn" : std::string("refused in part: ") + outcome.error);
}

// The benchmark's time is the ordinary cell's wait; `total_ms` is until every cell was answered,
// `hostile_answered_before` how many hostile cells were answered before the ordinary one.
void BM_OrdinaryBehindHostile(benchmark::State& state) {
  Outcome outcome;
  const double load = loadAverage();
  for (auto _ : state) {
    outcome = Outcome{};
    const bool finished = runOrdinaryBehindHostile(outcome, 120);
    state.SetIterationTime(finished ? outcome.ordinaryMs / 1e3 : 120);
  }
  report(state, outcome, load);
  state.counters["ordinary_icon_ms"] = outcome.ordinaryMs;
  state.counters["hostile_answered_before"] = outcome.hostileBefore;
  state.SetLabel(outcome.png ? "drawn" : std::string("refused: ") + outcome.error);
}

// The largest PDF page: `app_peak_MB` is what reading it grew the application by, `pdf_MB` its
// length.
void BM_LargestPDF(benchmark::State& state) {
  Outcome outcome;
  const double load = loadAverage();
  for (auto _ : state) {
    outcome = Outcome{};
    const bool finished = runLargestPDF(outcome, 120);
    state.SetIterationTime(finished ? outcome.pdfMs / 1e3 : 120);
  }
  state.counters["pdf"] = outcome.pdf;
  state.counters["pdf_MB"] = outcome.pdfMB;
  state.counters["app_peak_MB"] = outcome.appPeakMB;
  state.counters["load"] = load;
  state.SetLabel(outcome.pdf ? "drawn" : std::string("refused: ") + outcome.error);
}

// The benchmark's time is the grid's (every cell in); `total_MB` is what the application and its
// workers hold once rested (`app_MB`, `workers_MB`), `workers` how many processes those are.
void BM_ScrolledGrid(benchmark::State& state) {
  Outcome outcome;
  const double load = loadAverage();
  for (auto _ : state) {
    outcome = Outcome{};
    const bool finished = runScrolledGrid(outcome, 120);
    state.SetIterationTime(finished ? outcome.pngMs / 1e3 : 120);
  }
  state.counters["cells"] = outcome.png;
  state.counters["app_MB"] = outcome.appRestMB;
  state.counters["workers_MB"] = outcome.childrenRestMB;
  state.counters["total_MB"] = outcome.appRestMB + outcome.childrenRestMB;
  state.counters["workers"] = outcome.children;
  state.counters["spare_trials"] = outcome.spareTrials;
  state.counters["load"] = load;
  state.SetLabel(outcome.error[0] == 0 ? "drawn" : outcome.error);
}

const bool registered = [] {
  for (const auto& c : cases()) {
    benchmark::RegisterBenchmark((std::string("BM_HostileSVG/") + c.name).c_str(), BM_HostileSVG, &c)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_HostileSVG/icons_47KB_with_22MB_image_x8", BM_IconsWithLargeImages)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_HostileSVG/ordinary_icon_behind_20_hostile_cells", BM_OrdinaryBehindHostile)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_HostileSVG/largest_pdf_3200px_image_short_text", BM_LargestPDF)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ScrolledGrid/500_sample_icons", BM_ScrolledGrid)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  return true;
}();

// The files named on the command line, one line each.
int runFiles(const std::vector<std::string>& paths) {
  int failures = 0;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::printf("%s: cannot be read\n", path.c_str());
      ++failures;
      continue;
    }
    const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Outcome outcome;
    runCase(svg, outcome, 60);
    std::printf(
        "%s: %s; %.0f ms bytes to last export (PDF %.0f, PNG 1200 px %.0f); peak growth: application "
        "%.1f MB, worker %.1f MB\n",
        path.c_str(), verdict(outcome).c_str(), outcome.pdfMs + outcome.pngMs, outcome.pdfMs, outcome.pngMs,
        outcome.appPeakMB, outcome.workerPeakMB);
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // --busy-loops=N, or VX_BENCH_BUSY_LOOPS=N: N spinning processes beside the whole run.
  std::vector<char*> arguments;
  const int busy = vx::bench::takeBusyLoops(argc, argv, arguments);
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') files.emplace_back(argv[i]);
  }
  const vx::bench::BusyLoops loops(busy);
  if (!files.empty()) return runFiles(files);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
