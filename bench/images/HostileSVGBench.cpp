// Hostile SVG documents through the application's own path, render workers included: each is
// converted to its stored PDF page as a download is, then exported as a PNG at 1200 px (the
// largest export size), in a child process of its own (its own render pool) so one case cannot
// disturb the next. Each case reports drawn or refused (with the reason), the wall time from the
// bytes to the last export, and the peak resident memory the application process and its worker
// grew by. The goal: every case refused or drawn within 3 s, the application growing by at most
// 50 MB. With SVG files as arguments it runs those instead and prints one line per file.
#include "app/service/images/ImageStore.h"
#include "app/service/images/PDFConverter.h"
#include "app/service/images/RenderPool.h"
#include "app/service/images/SVGDocument.h"
#include "platform/foundation/Base64.h"
#include "platform/security/Gzip.h"
#include "tests/support/SVGBuilders.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

using Vexelworks::Bytes;

using vx::test::svg::kHead;
using vx::test::svg::kUnitSquare;
using vx::test::svg::nested;
using vx::test::svg::repeat;
using vx::test::svg::zigzag;

// A PNG that declares `width` by `height` pixels of zeros: a few hundred kilobytes that open to
// gigabytes.
std::string pngBomb(unsigned width, unsigned height) {
  const auto be32 = [](unsigned v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<unsigned>(data.size())) + body + be32(static_cast<unsigned>(crc));
  };
  const std::string header = be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5);
  // Only the first rows' worth of compressed zeros: the decoder allocates the whole image first.
  std::string raw(static_cast<std::size_t>(width * 4 + 1) * 256, '\0');
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string compressed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  compressed.resize(size);
  return std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", header) + chunk("IDAT", compressed) + chunk("IEND", "");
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

// What the child reports: drawn or refused (the reason), the times, and the peak memory the
// application process and its worker grew by.
struct Outcome {
  int pdf = 0;
  int png = 0;
  double pdfMs = 0;
  double pngMs = 0;
  double appPeakMB = 0;
  double workerPeakMB = 0;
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

// Runs one case in a child; a child still busy after `limit` is stopped and reported as such.
bool runCase(const std::string& svg, Outcome& outcome, int limit) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeEnds[0]);
    alarm(static_cast<unsigned>(limit));
    Outcome out;
    auto pool = std::make_shared<Vexelworks::RenderPool>(Vexelworks::RenderPool::Options{
        .limits = {.workers = 1}, .workerPath = {}, .testJobs = false, .sandbox = true});
    // A started, idle worker is the baseline: what the artwork makes it grow by is measured.
    const auto idle = pool->check(Bytes(std::string_view(kHead).begin(), std::string_view(kHead).end()));
    (void)idle;
    const double workerIdleMB = static_cast<double>(pool->workerPeakKB()) / 1024;
    const double before = residentMB("VmRSS:");
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto svgBytes = std::make_shared<const Bytes>(svg.begin(), svg.end());
    // As a download is stored: the PDF page, drawn by a worker.
    const auto pdf = Vexelworks::PDFConverter(pool).convertOrError(*svgBytes);
    const auto converted = Clock::now();
    out.pdf = pdf.ok() ? 1 : 0;
    out.pdfMs = std::chrono::duration<double, std::milli>(converted - start).count();
    if (!pdf.ok()) std::snprintf(out.error, sizeof out.error, "%s", pdf.error().description.c_str());
    // As a PNG export at 1200 px is made (refused at once when the page was).
    const auto png = Vexelworks::IconImage(svgBytes, 1200, pool).pngDataOrError(1200);
    out.png = png.ok() && !png->empty() ? 1 : 0;
    out.pngMs = std::chrono::duration<double, std::milli>(Clock::now() - converted).count();
    if (!png.ok() && pdf.ok()) std::snprintf(out.error, sizeof out.error, "%s", png.error().description.c_str());
    out.appPeakMB = residentMB("VmHWM:") - before;
    out.workerPeakMB = static_cast<double>(pool->workerPeakKB()) / 1024 - workerIdleMB;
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

std::string verdict(const Outcome& outcome) {
  if (outcome.png && outcome.pdf) return "drawn";
  if (outcome.png || outcome.pdf) return std::string("drawn in part: ") + outcome.error;
  return std::string("refused: ") + outcome.error;
}

void BM_HostileSVG(benchmark::State& state, const Case* c) {
  const auto svg = c->svg();
  Outcome outcome;
  for (auto _ : state) {
    outcome = Outcome{};
    const bool finished = runCase(svg, outcome, 60);
    state.SetIterationTime(finished ? (outcome.pdfMs + outcome.pngMs) / 1e3 : 60);
  }
  state.counters["bytes"] = static_cast<double>(svg.size());
  state.counters["png"] = outcome.png;
  state.counters["pdf"] = outcome.pdf;
  state.counters["total_ms"] = outcome.pdfMs + outcome.pngMs;
  state.counters["app_peak_MB"] = outcome.appPeakMB;
  state.counters["worker_peak_MB"] = outcome.workerPeakMB;
  state.SetLabel(verdict(outcome));
}

const bool registered = [] {
  for (const auto& c : cases()) {
    benchmark::RegisterBenchmark((std::string("BM_HostileSVG/") + c.name).c_str(), BM_HostileSVG, &c)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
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
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') files.emplace_back(argv[i]);
  }
  if (!files.empty()) return runFiles(files);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
