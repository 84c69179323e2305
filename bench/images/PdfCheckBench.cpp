// The PDF result check (what a worker's page must be before anyone gets it) on the inputs that
// cost it most, at the sizes a worker may send (up to the 32 MiB cap): a page drawn by many empty
// streams (each read, its length resolved, its operators read), one long string, arrays nested
// past the bound; and an honest icon's page as the drawing writes it. The goal: the 32 MiB cases
// well under a second in the optimised build. Counters: bytes checked per second, and 1 when the
// page was accepted.
#include "app/service/images/RenderPdfCheck.h"
#include "app/service/images/SVGDocument.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Vexelworks::Bytes;

// A page laid out as the drawing lays one out: `objects` numbered from 1, the table of where each
// is, the trailer.
Bytes laidOut(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.5\n";
  std::string table = "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t i = 0; i < objects.size(); ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    table += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t start = pdf.size();
  pdf += table + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(start) + "\n%%EOF\n";
  return Bytes(pdf.begin(), pdf.end());
}

// A page drawn by as many empty streams as make about `size` bytes, each of them read.
Bytes manyEmptyStreams(std::size_t size) {
  constexpr std::size_t kPerStream = 88;  // its object, its entry in the table and in /Contents
  const std::size_t count = size / kPerStream;
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      "<< /Type /Pages /Kids [ 3 0 R ] /Count 1 >>"};
  std::string contents = "<< /Type /Page /Parent 2 0 R /MediaBox [ 0 0 16 16 ] /Resources << >> /Contents [";
  for (std::size_t i = 0; i < count; ++i) contents += " " + std::to_string(i + 5) + " 0 R";
  objects.push_back(contents + " ] >>");
  objects.push_back("0");  // the streams' length, an object of its own as the drawing writes it
  for (std::size_t i = 0; i < count; ++i) objects.emplace_back("<< /Length 4 0 R >>\nstream\n\nendstream");
  return laidOut(objects);
}

// A page whose catalog holds one string of about `size` bytes.
Bytes longString(std::size_t size) {
  return laidOut({"<< /Type /Catalog /Pages 2 0 R /Producer (" + std::string(size, 'x') + ") >>",
                  "<< /Type /Pages /Kids [ ] /Count 0 >>"});
}

// A page whose catalog nests arrays `size` deep (refused at the bound).
Bytes deepArrays(std::size_t size) {
  return laidOut(
      {"<< /Type /Catalog /Pages 2 0 R /MediaBox " + std::string(size / 2, '[') + std::string(size / 2, ']') + " >>",
       "<< /Type /Pages /Kids [ ] /Count 0 >>"});
}

void run(benchmark::State& state, const Bytes& pdf) {
  bool accepted = false;
  for (auto _ : state) {
    const auto wrong = Vexelworks::render::wrongPDFPage(pdf, false);
    accepted = !wrong.has_value();
    benchmark::DoNotOptimize(wrong);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pdf.size()));
  state.counters["accepted"] = accepted ? 1 : 0;
  state.counters["MiB"] = static_cast<double>(pdf.size()) / (1 << 20);
}

void BM_ManyEmptyStreams(benchmark::State& state) {
  static std::vector<std::pair<std::int64_t, Bytes>> made;
  const auto mib = state.range(0);
  auto found = std::find_if(made.begin(), made.end(), [&](const auto& each) { return each.first == mib; });
  if (found == made.end()) found = made.emplace(made.end(), mib, manyEmptyStreams(static_cast<std::size_t>(mib) << 20));
  run(state, found->second);
}
BENCHMARK(BM_ManyEmptyStreams)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_LongString(benchmark::State& state) {
  static const Bytes pdf = longString(std::size_t{32} << 20);
  run(state, pdf);
}
BENCHMARK(BM_LongString)->Unit(benchmark::kMillisecond);

void BM_DeepArrays(benchmark::State& state) {
  static const Bytes pdf = deepArrays(std::size_t{32} << 20);
  run(state, pdf);
}
BENCHMARK(BM_DeepArrays)->Unit(benchmark::kMillisecond);

// The largest sample icon's page, drawn in process as the worker draws it.
void BM_HonestIcon(benchmark::State& state) {
  static const Bytes pdf = [] {
    std::filesystem::path largest;
    std::uintmax_t most = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VX_SAMPLE_ICONS_DIR)) {
      if (entry.path().extension() == ".svg" && entry.file_size() > most) {
        most = entry.file_size();
        largest = entry.path();
      }
    }
    std::ifstream in(largest, std::ios::binary);
    const Bytes svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto document = Vexelworks::SVGDocument::make(svg);
    return document ? document->pdfData() : Bytes{};
  }();
  if (pdf.empty()) {
    state.SkipWithError("the sample icon was not drawn");
    return;
  }
  run(state, pdf);
}
BENCHMARK(BM_HonestIcon)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
