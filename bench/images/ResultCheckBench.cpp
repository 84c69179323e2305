// The result check's time for what workers send: a PNG of the largest export (1200 px, its image
// data inflated and every row's filter read), a bomb claiming that size, the largest sample
// icon's EPS in a translucent colour (its overlaps painted as images), and an EPS at the 40 MiB cap
// of page operators, read token by token. The check runs on the thread that asked for the result.
#include "app/service/Color.h"
#include "app/service/images/RenderPool.h"
#include "app/service/images/RenderResultCheck.h"
#include "app/service/images/SVGDocument.h"
#include "app/service/images/SVGRecolor.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Vexelworks::Bytes;
using Vexelworks::Color;
using Vexelworks::SVGDocument;

constexpr int kLargestExport = 1200;

// The sample icon whose EPS is the longest in a translucent colour, and that EPS.
const Bytes& largestSampleEPS() {
  static const Bytes eps = [] {
    Bytes longest;
    for (const auto& entry : std::filesystem::directory_iterator(VX_SAMPLE_ICONS_DIR)) {
      if (entry.path().extension() != ".svg") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const Bytes svg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const auto recoloured = Vexelworks::recoloredSVG(svg, Color::rgb(0.2, 0.4, 0.8, 0.5));
      const auto document = recoloured ? SVGDocument::make(*recoloured) : nullptr;
      if (!document) continue;
      auto drawn = document->epsData();
      if (drawn.size() > longest.size()) longest = std::move(drawn);
    }
    return longest;
  }();
  return eps;
}

const Bytes& largestSamplePNG() {
  static const Bytes png = [] {
    std::ifstream in(std::filesystem::path(VX_SAMPLE_ICONS_DIR) / "gear-30288.svg", std::ios::binary);
    const Bytes svg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto document = SVGDocument::make(svg);
    return document ? document->pngData(kLargestExport, kLargestExport) : Bytes{};
  }();
  return png;
}

void appendChunk(Bytes& png, std::string_view type, const Bytes& body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  const std::size_t start = png.size();
  for (int i = 0; i < 4; ++i) png.push_back(static_cast<std::uint8_t>(length >> (24 - 8 * i)));
  png.insert(png.end(), type.begin(), type.end());
  png.insert(png.end(), body.begin(), body.end());
  const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + start + 4, static_cast<uInt>(body.size() + 4)));
  for (int i = 0; i < 4; ++i) png.push_back(static_cast<std::uint8_t>(crc >> (24 - 8 * i)));
}

// A PNG claiming the largest export whose data inflates to 1 GiB of zeros.
const Bytes& bombPNG() {
  static const Bytes png = [] {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header(13);
    for (int i = 0; i < 4; ++i) {
      header[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(kLargestExport >> (24 - 8 * i));
      header[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(kLargestExport >> (24 - 8 * i));
    }
    header[8] = 8;
    header[9] = 6;
    appendChunk(out, "IHDR", header);
    z_stream stream{};
    deflateInit(&stream, 9);
    const std::vector<std::uint8_t> zeros(1 << 20, 0);
    Bytes data(2 << 20);
    stream.next_out = data.data();
    stream.avail_out = static_cast<uInt>(data.size());
    for (int mebibyte = 0; mebibyte < 1024; ++mebibyte) {
      stream.next_in = const_cast<Bytef*>(zeros.data());
      stream.avail_in = static_cast<uInt>(zeros.size());
      deflate(&stream, mebibyte == 1023 ? Z_FINISH : Z_NO_FLUSH);
    }
    data.resize(data.size() - stream.avail_out);
    deflateEnd(&stream);
    appendChunk(out, "IDAT", data);
    appendChunk(out, "IEND", {});
    return out;
  }();
  return png;
}

// A drawing's EPS whose page is drawing operators up to the EPS cap.
const Bytes& epsAtItsCap() {
  static const Bytes eps = [] {
    std::string text(largestSampleEPS().begin(), largestSampleEPS().end());
    const auto page = text.find("%%EndPageSetup\n") + 15;
    std::string body;
    const std::string line = "0.598431 0.698824 0.899608 rg 50 90 m 85 50 l 62 50 l 62 10 l h f\n";
    while (body.size() + line.size() < Vexelworks::RenderPool::kMaxEPSBytes - text.size()) body += line;
    text.insert(page, body);
    return Bytes(text.begin(), text.end());
  }();
  return eps;
}

void check(benchmark::State& state, const Bytes& bytes, bool png, bool accepted) {
  if (bytes.empty()) return state.SkipWithError("no result drawn");
  for (auto _ : state) {
    const auto wrong =
        png ? Vexelworks::render::wrongPNG(bytes, kLargestExport, kLargestExport) : Vexelworks::render::wrongEPS(bytes);
    if (wrong.has_value() == accepted) return state.SkipWithError(wrong ? wrong->c_str() : "accepted a bomb");
    benchmark::DoNotOptimize(wrong);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_CheckPNG_LargestExport(benchmark::State& state) { check(state, largestSamplePNG(), true, true); }
void BM_CheckPNG_Bomb(benchmark::State& state) { check(state, bombPNG(), true, false); }
void BM_CheckEPS_LargestSample(benchmark::State& state) { check(state, largestSampleEPS(), false, true); }
void BM_CheckEPS_AtItsCap(benchmark::State& state) { check(state, epsAtItsCap(), false, true); }

}  // namespace

BENCHMARK(BM_CheckPNG_LargestExport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckPNG_Bomb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckEPS_LargestSample)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckEPS_AtItsCap)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
