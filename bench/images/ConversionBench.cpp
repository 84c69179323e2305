// Icons per second: the image pipeline (its render workers) versus one rsvg-convert process per
// icon; and the PNG and PDF exports at each export size versus librsvg and cairo called directly
// in this process, in the same run.
#include "app/service/ExportSettings.h"
#include "app/service/images/ImageStore.h"
#include "app/service/images/PDFConverter.h"
#include "app/service/images/RenderPool.h"
#include "app/service/images/SVGDocument.h"

#include "ImagesBenchSupport.h"

#include <benchmark/benchmark.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <librsvg/rsvg.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Vexelworks::Bytes;

struct SampleIcon {
  std::string path;
  Bytes svg;
};

const std::vector<SampleIcon>& sampleIcons() {
  static const std::vector<SampleIcon> icons = [] {
    std::vector<SampleIcon> out;
    for (const auto& entry : std::filesystem::directory_iterator(VX_SAMPLE_ICONS_DIR)) {
      if (entry.path().extension() != ".svg") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      out.push_back(
          {entry.path().string(), Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
    }
    std::sort(out.begin(), out.end(), [](const SampleIcon& a, const SampleIcon& b) { return a.path < b.path; });
    return out;
  }();
  return icons;
}

// Runs a program to its end; its exit status, -1 when it could not be started.
int runProgram(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveRsvgConvert() {
  static const bool have = runProgram({"rsvg-convert", "--version"}) == 0;
  return have;
}

const std::shared_ptr<Vexelworks::RenderPool>& pool();
Bytes exportPNG(const Bytes& svg, int pixels);

void BM_Ours_SVGToPNG300(benchmark::State& state) {
  const auto& icons = sampleIcons();
  for (auto _ : state) {
    for (const auto& icon : icons) {
      auto png = exportPNG(icon.svg, 300);
      if (png.empty()) {
        state.SkipWithError("unreadable sample icon");
        return;
      }
      benchmark::DoNotOptimize(png.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * icons.size()));
}

void BM_Ours_SVGToPDF(benchmark::State& state) {
  const auto& icons = sampleIcons();
  const Vexelworks::PDFConverter converter(pool());
  for (auto _ : state) {
    for (const auto& icon : icons) {
      auto pdf = converter.convert(icon.svg);
      if (pdf.empty()) {
        state.SkipWithError("unreadable sample icon");
        return;
      }
      benchmark::DoNotOptimize(pdf.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * icons.size()));
}

void runRsvgConvert(benchmark::State& state, const std::vector<std::string>& options) {
  if (!haveRsvgConvert()) {
    state.SkipWithError("rsvg-convert is not installed (librsvg2-bin)");
    return;
  }
  const auto& icons = sampleIcons();
  // rsvg-convert writes only to regular files: one scratch file, overwritten per icon.
  std::string folder = (std::filesystem::temp_directory_path() / "vx-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string output = folder + "/out";
  for (auto _ : state) {
    for (const auto& icon : icons) {
      std::vector<std::string> arguments{"rsvg-convert"};
      arguments.insert(arguments.end(), options.begin(), options.end());
      arguments.insert(arguments.end(), {"-o", output, icon.path});
      if (runProgram(arguments) != 0) {
        state.SkipWithError("rsvg-convert failed");
        std::filesystem::remove_all(folder);
        return;
      }
    }
  }
  std::filesystem::remove_all(folder);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * icons.size()));
}

void BM_RsvgConvert_SVGToPNG300(benchmark::State& state) {
  runRsvgConvert(state, {"-f", "png", "-w", "300", "-h", "300"});
}

void BM_RsvgConvert_SVGToPDF(benchmark::State& state) { runRsvgConvert(state, {"-f", "pdf"}); }

cairo_status_t appendToBytes(void* closure, const unsigned char* data, unsigned int length) {
  auto* bytes = static_cast<Bytes*>(closure);
  bytes->insert(bytes->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// The PNG a caller of librsvg and cairo gets with no layer between: parse, draw into an image
// surface of the size, and encode that surface.
Bytes directPNG(const Bytes& svg, int pixels) {
  Bytes out;
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(svg.data(), svg.size(), &error);
  if (error != nullptr) g_error_free(error);
  if (handle == nullptr) return out;
  rsvg_handle_set_dpi(handle, 72);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels);
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, static_cast<double>(pixels), static_cast<double>(pixels)};
  if (rsvg_handle_render_document(handle, cr, &viewport, &error)) {
    cairo_surface_write_to_png_stream(surface, appendToBytes, &out);
  }
  if (error != nullptr) g_error_free(error);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  return out;
}

// The one-page PDF of the same direct calls: a cairo PDF surface of the document's size.
Bytes directPDF(const Bytes& svg, int) {
  Bytes out;
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(svg.data(), svg.size(), &error);
  if (error != nullptr) g_error_free(error);
  if (handle == nullptr) return out;
  rsvg_handle_set_dpi(handle, 72);
  double width = 0;
  double height = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &width, &height)) {
    gboolean hw = FALSE, hh = FALSE, hv = FALSE;
    RsvgLength w{}, h{};
    RsvgRectangle box{};
    rsvg_handle_get_intrinsic_dimensions(handle, &hw, &w, &hh, &h, &hv, &box);
    width = box.width;
    height = box.height;
  }
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(appendToBytes, &out, width, height);
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, width, height};
  const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &error);
  if (error != nullptr) g_error_free(error);
  cairo_show_page(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  g_object_unref(handle);
  if (!drawn) out.clear();
  return out;
}

// The application's render workers, started once for the whole run (as the application's are).
const std::shared_ptr<Vexelworks::RenderPool>& pool() {
  static const auto shared = [] {
    auto made = std::make_shared<Vexelworks::RenderPool>();
    made->start();
    return made;
  }();
  return shared;
}

// The icons an export is measured on once each has its worker: every sixth sample icon, each
// given a worker of its own (the application keeps fewer: a user exports one icon at a time).
constexpr std::size_t kKeptIcons = 12;
const std::vector<SampleIcon>& keptIcons() {
  static const std::vector<SampleIcon> icons = [] {
    std::vector<SampleIcon> out;
    const auto& all = sampleIcons();
    // VX_BENCH_KEPT_ICONS=1: one artwork's exports back to back, its worker never asleep.
    const char* asked = std::getenv("VX_BENCH_KEPT_ICONS");
    const std::size_t most =
        asked != nullptr ? std::clamp<std::size_t>(std::strtoul(asked, nullptr, 10), 1, kKeptIcons) : kKeptIcons;
    for (std::size_t i = 0; i < all.size() && out.size() < most; i += 6) out.push_back(all[i]);
    return out;
  }();
  return icons;
}

// The workers of exports measured once each artwork has its own: one kept for each of keptIcons().
const std::shared_ptr<Vexelworks::RenderPool>& keptPool() {
  static const auto shared = [] {
    Vexelworks::RenderPool::Options options;
    options.limits.ownWorkers = static_cast<int>(kKeptIcons);
    auto made = std::make_shared<Vexelworks::RenderPool>(options);
    made->start();
    return made;
  }();
  return shared;
}

// The export's PNG as the application makes it: the icon image drawn and encoded by a worker.
Bytes exportPNGWith(const std::shared_ptr<Vexelworks::RenderPool>& from, const Bytes& svg, int pixels) {
  const Vexelworks::IconImage image(std::make_shared<const Bytes>(svg), pixels, from);
  auto png = image.pngDataOrError(pixels);
  return png.ok() ? std::move(*png) : Bytes{};
}

Bytes exportPNGKept(const Bytes& svg, int pixels) { return exportPNGWith(keptPool(), svg, pixels); }

Bytes exportPDFKept(const Bytes& svg, int) {
  auto pdf = Vexelworks::PDFConverter(keptPool()).convertOrError(svg);
  return pdf.ok() ? std::move(*pdf) : Bytes{};
}

Bytes exportPNG(const Bytes& svg, int pixels) {
  const Vexelworks::IconImage image(std::make_shared<const Bytes>(svg), pixels, pool());
  auto png = image.pngDataOrError(pixels);
  return png.ok() ? std::move(*png) : Bytes{};
}

// The export's PDF as the application makes it: the page drawn by a worker.
Bytes exportPDF(const Bytes& svg, int) {
  auto pdf = Vexelworks::PDFConverter(pool()).convertOrError(svg);
  return pdf.ok() ? std::move(*pdf) : Bytes{};
}

using Maker = Bytes (*)(const Bytes&, int);

// Documents reused by the kept pool's workers of their artwork's own.
std::uint64_t ownReused() { return keptPool()->ownDocumentsReused(); }

// Each iteration makes every kept icon's export both ways, four times, one after the other, so both
// see the same machine; the iteration's time is the export's, direct_speed_ratio is the direct calls' time
// over the export's (1.0: as fast as calling the libraries directly), and export_ms and direct_ms
// are the two times per iteration. Each icon has its worker before the clock runs (an export before
// the loop started it, untimed: BM_FirstExport measures that start). That worker keeps the icon
// parsed, where the direct calls parse it every time: reused_documents counts the exports drawn
// from a kept document.
void exportVersusDirect(benchmark::State& state, Maker exportMaker, Maker directMaker) {
  const int pixels = static_cast<int>(state.range(0));
  const auto& icons = keptIcons();
  for (const auto& icon : icons) {
    if (exportMaker(icon.svg, pixels).empty()) {
      state.SkipWithError("a sample icon gave no export");
      return;
    }
  }
  using Clock = std::chrono::steady_clock;
  double oursSeconds = 0;
  double directSeconds = 0;
  std::uint64_t turn = 0;
  const auto reusedBefore = ownReused();
  const auto startedBefore = keptPool()->ownWorkersStarted();
  const auto endedBefore = keptPool()->workersEndedAtRest();
  // Jobs of one artwork come in a row (an export's sizes and forms, a drag's types): each icon's
  // turn is kRounds exports each way, so its worker is awake for all but the first (one that slept
  // since the icon's last turn wakes on the first).
  constexpr int kRounds = 4;
  for (auto _ : state) {
    double iteration = 0;
    for (std::size_t at = 0; at < icons.size() * kRounds; ++at) {
      const auto& icon = icons[at / kRounds];
      // Which goes first alternates, so neither always meets the caches the other left.
      const bool oursFirst = (turn++ % 2) == 0;
      Bytes ours;
      Bytes direct;
      const auto start = Clock::now();
      if (oursFirst) {
        ours = exportMaker(icon.svg, pixels);
      } else {
        direct = directMaker(icon.svg, pixels);
      }
      const auto middle = Clock::now();
      if (oursFirst) {
        direct = directMaker(icon.svg, pixels);
      } else {
        ours = exportMaker(icon.svg, pixels);
      }
      const auto end = Clock::now();
      if (ours.empty() || direct.empty()) {
        state.SkipWithError("a sample icon gave no export");
        return;
      }
      benchmark::DoNotOptimize(ours.data());
      benchmark::DoNotOptimize(direct.data());
      const double first = std::chrono::duration<double>(middle - start).count();
      const double second = std::chrono::duration<double>(end - middle).count();
      iteration += oursFirst ? first : second;
      directSeconds += oursFirst ? second : first;
    }
    oursSeconds += iteration;
    state.SetIterationTime(iteration);
  }
  state.counters["direct_speed_ratio"] = oursSeconds > 0 ? directSeconds / oursSeconds : 0;
  // Milliseconds per iteration (every sample icon once), each way.
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["export_ms"] = oursSeconds * 1e3 / iterations;
  state.counters["direct_ms"] = directSeconds * 1e3 / iterations;
  // Workers of the icons' own started during the run (none: each has its worker) and ended for their
  // size at rest.
  state.counters["workers_started"] = static_cast<double>(keptPool()->ownWorkersStarted() - startedBefore);
  state.counters["ended_at_rest"] = static_cast<double>(keptPool()->workersEndedAtRest() - endedBefore);
  state.counters["reused_documents"] = static_cast<double>(ownReused() - reusedBefore);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * icons.size() * kRounds));
}

void BM_PNGExport_VersusDirect(benchmark::State& state) { exportVersusDirect(state, exportPNGKept, directPNG); }
// The page does not depend on the export size; it is measured at each beside the PNG all the same.
void BM_PDFExport_VersusDirect(benchmark::State& state) { exportVersusDirect(state, exportPDFKept, directPDF); }

// An export's first PNG (256 px) of artwork never exported before, which starts the artwork's
// worker, against the next export of the same artwork right after it (300 px, drawn by that worker
// from the document it kept, as an export's further sizes are). Each iteration goes through the
// kept icons, each made new by a comment of its own. Its time is the first export's; counters
// first_ms and later_ms per export, start_ms the difference (what a first export pays), and
// over_in_process_ms: the first export's time over the same PNG parsed and drawn in this process
// (the libraries called directly, before or after it in turn).
void BM_FirstExport(benchmark::State& state) {
  static std::uint64_t round = 0;
  const auto& icons = keptIcons();
  using Clock = std::chrono::steady_clock;
  double first = 0;
  double later = 0;
  double direct = 0;
  std::size_t exports = 0;
  for (auto _ : state) {
    double iteration = 0;
    for (const auto& icon : icons) {
      const std::string comment = "<!-- first export " + std::to_string(++round) + " -->";
      Bytes svg = icon.svg;
      svg.insert(svg.end(), comment.begin(), comment.end());
      const bool directFirst = (round % 2) == 0;
      const auto drawDirect = [&] {
        const auto began = Clock::now();
        benchmark::DoNotOptimize(directPNG(svg, 256));
        direct += std::chrono::duration<double>(Clock::now() - began).count();
      };
      if (directFirst) drawDirect();
      const auto start = Clock::now();
      const auto made = exportPNG(svg, 256);
      const auto middle = Clock::now();
      const auto again = exportPNG(svg, 300);
      const auto end = Clock::now();
      if (made.empty() || again.empty()) {
        state.SkipWithError("a sample icon gave no export");
        return;
      }
      iteration += std::chrono::duration<double>(middle - start).count();
      later += std::chrono::duration<double>(end - middle).count();
      if (!directFirst) drawDirect();
      ++exports;
    }
    first += iteration;
    state.SetIterationTime(iteration);
  }
  const double count = static_cast<double>(std::max<std::size_t>(1, exports));
  state.counters["first_ms"] = first * 1e3 / count;
  state.counters["later_ms"] = later * 1e3 / count;
  state.counters["start_ms"] = (first - later) * 1e3 / count;
  state.counters["over_in_process_ms"] = (first - direct) * 1e3 / count;
}

// The first screen of a search (every sample icon once, 60-pixel cells as at zoom 100%) from the
// artwork's bytes to pixels: as the grid cells drew before render workers (each cell parsing and
// drawing in process, one after the other, inside paint), and as they draw now (every cell asks a
// worker without waiting, and each answer is handed to the waiting thread as a cell's answer is
// handed to the main thread; the screen is complete when the last answer is in). The workers are
// running already, as the application's are by the time a search answers (they start after the
// first paint). A first screen is artwork never seen before, so each iteration's documents differ
// from every earlier one's by a comment at their end: neither way finds anything of an earlier
// iteration (a parse kept, a refusal remembered). The old way here lacks the cost estimate the old
// cells ran before parsing, so its time is a lower bound. The time is the new way's;
// old_over_new is the old way's time over the new way's (1.0: as soon as before; the goal is 0.9
// or more); first_answer_ms is how long the new way's first cell waits.
void BM_FirstPage_OldOverNew(benchmark::State& state) {
  constexpr int kCellPixels = 60;
  const auto& icons = sampleIcons();
  using Clock = std::chrono::steady_clock;
  double oldSeconds = 0;
  double newSeconds = 0;
  double firstAnswerSeconds = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string mark = "<!-- first page " + std::to_string(round++) + " -->\n";
    std::vector<std::shared_ptr<const Bytes>> texts;
    for (const auto& icon : icons) {
      Bytes text = icon.svg;
      text.insert(text.end(), mark.begin(), mark.end());
      texts.push_back(std::make_shared<const Bytes>(std::move(text)));
    }
    state.ResumeTiming();
    const auto start = Clock::now();
    for (const auto& text : texts) {
      const auto document = Vexelworks::SVGDocument::make(*text);
      auto bitmap = document ? document->render(kCellPixels, kCellPixels) : std::nullopt;
      benchmark::DoNotOptimize(bitmap);
    }
    const auto middle = Clock::now();
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<vx::Result<Vexelworks::SharedBitmap>> answers;
    for (const auto& text : texts) {
      Vexelworks::IconImage(text, kCellPixels, pool())
          .renderAsync(kCellPixels, [&](vx::Result<Vexelworks::SharedBitmap> bitmap) {
            std::lock_guard lock(mutex);
            answers.push_back(std::move(bitmap));
            arrived.notify_one();
          });
    }
    std::size_t received = 0;
    std::optional<Clock::time_point> first;
    while (received < texts.size()) {
      std::unique_lock lock(mutex);
      arrived.wait(lock, [&] { return !answers.empty(); });
      auto answer = std::move(answers.front());
      answers.pop_front();
      lock.unlock();
      if (!first) first = Clock::now();
      if (!answer.ok()) {
        state.SkipWithError("a sample icon was not drawn");
        return;
      }
      benchmark::DoNotOptimize(answer->pixels.get());
      ++received;
    }
    const auto end = Clock::now();
    oldSeconds += std::chrono::duration<double>(middle - start).count();
    const double fresh = std::chrono::duration<double>(end - middle).count();
    newSeconds += fresh;
    firstAnswerSeconds += std::chrono::duration<double>(*first - middle).count();
    state.SetIterationTime(fresh);
  }
  state.counters["old_over_new"] = newSeconds > 0 ? oldSeconds / newSeconds : 0;
  const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  state.counters["old_ms"] = oldSeconds * 1e3 / iterations;
  state.counters["new_ms"] = newSeconds * 1e3 / iterations;
  state.counters["first_answer_ms"] = firstAnswerSeconds * 1e3 / iterations;
}
// This process's threads and, per thread, the times it has been switched out (woken again after).
std::map<long, long> threadSwitches() {
  std::map<long, long> switches;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    long count = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        count += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
    switches[std::stol(task.path().filename().string())] = count;
  }
  return switches;
}

// The pool at rest, with its default limits: a page of cells (every sample icon at 60 px) and two
// exports, then nothing. `rest_after_s`: when its last process had ended, after the last job (at
// most 30 s looked for); then, over 3 s, `rest_processes`, the render processes left, and
// `rest_wakeups_per_min`, how often the pool's threads woke (this process's threads made since the
// pool, each switch out counted).
void BM_AtRest(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto& icons = sampleIcons();
  for (auto _ : state) {
    const auto before = threadSwitches();
    Vexelworks::RenderPool restPool;
    restPool.start();
    for (const auto& icon : icons) benchmark::DoNotOptimize(restPool.bitmap(icon.svg, 60, 60));
    benchmark::DoNotOptimize(restPool.png(icons.front().svg, 256, 256));
    benchmark::DoNotOptimize(restPool.pdf(icons.back().svg));
    const auto last = Clock::now();
    while (!vx::bench::childPids().empty() && Clock::now() - last < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto rested = Clock::now();
    const auto ours = [&] {
      auto now = threadSwitches();
      std::erase_if(now, [&](const auto& entry) { return before.contains(entry.first); });
      now.erase(gettid());
      long sum = 0;
      for (const auto& [tid, count] : now) sum += count;
      return sum;
    };
    const long from = ours();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long to = ours();
    state.SetIterationTime(std::chrono::duration<double>(rested - last).count());
    state.counters["rest_after_s"] = std::chrono::duration<double>(rested - last).count();
    state.counters["rest_processes"] = static_cast<double>(vx::bench::childPids().size());
    state.counters["rest_wakeups_per_min"] = static_cast<double>(to - from) * 20;
  }
}

BENCHMARK(BM_FirstPage_OldOverNew)->Unit(benchmark::kMillisecond)->UseManualTime();

// A 60-pixel cell's bitmap in memory handed with its job (a memfd of its own, as a bitmap without
// room in its worker's arena gets) beside one drawn in the arena, one cell after the other on every
// sample icon, taking turns. Each way has a pool of its own, started once; the second's arena is
// off, so every bitmap gets its own memory. The time is the handed memory's;
// `handed_us_per_cell` and `arena_us_per_cell` are each way's time per cell, `extra_us_per_cell`
// what handed memory adds (the goal: at most 100).
void BM_CellInHandedMemory(benchmark::State& state) {
  constexpr int kCellPixels = 60;
  static const auto handedPool = [] {
    Vexelworks::RenderPool::Options options;
    options.limits.arenaBytes = 0;
    auto made = std::make_shared<Vexelworks::RenderPool>(options);
    made->start();
    return made;
  }();
  const auto& icons = sampleIcons();
  using Clock = std::chrono::steady_clock;
  double handedSeconds = 0;
  double arenaSeconds = 0;
  std::uint64_t turn = 0;
  for (auto _ : state) {
    double iteration = 0;
    for (const auto& icon : icons) {
      const bool handedFirst = (turn++ % 2) == 0;
      for (int way = 0; way < 2; ++way) {
        const bool handed = (way == 0) == handedFirst;
        const auto start = Clock::now();
        auto bitmap = (handed ? handedPool : pool())->bitmap(icon.svg, kCellPixels, kCellPixels);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (!bitmap.ok()) {
          state.SkipWithError("a sample icon was not drawn");
          return;
        }
        benchmark::DoNotOptimize(bitmap->pixels.get());
        (handed ? iteration : arenaSeconds) += took;
      }
    }
    handedSeconds += iteration;
    state.SetIterationTime(iteration);
  }
  const double cells = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations())) *
                       static_cast<double>(icons.size());
  state.counters["handed_us_per_cell"] = handedSeconds * 1e6 / cells;
  state.counters["arena_us_per_cell"] = arenaSeconds * 1e6 / cells;
  state.counters["extra_us_per_cell"] = (handedSeconds - arenaSeconds) * 1e6 / cells;
  state.counters["in_arena"] = static_cast<double>(handedPool->bitmapsInArena());
}
BENCHMARK(BM_CellInHandedMemory)->Unit(benchmark::kMillisecond)->UseManualTime();

void exportSizes(benchmark::internal::Benchmark* bench) {
  for (const auto& size : Vexelworks::ExportSize::all()) bench->Arg(size.pixels);
}

BENCHMARK(BM_PNGExport_VersusDirect)->Apply(exportSizes)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PDFExport_VersusDirect)->Apply(exportSizes)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_FirstExport)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_AtRest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Ours_SVGToPNG300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RsvgConvert_SVGToPNG300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours_SVGToPDF)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RsvgConvert_SVGToPDF)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the rate of every run so the comparison can be printed at the end.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const auto found = run.counters.find("items_per_second");
      if (found != run.counters.end()) rates[run.run_name.function_name] = found->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  // The direct calls get the heap the workers have. Left adaptive, glibc's thresholds stay low
  // until the first large bitmap is freed, and until then every direct call maps and faults in
  // fresh pages: the direct PDF took half as long again before the PNG cases as after them, so the
  // ratio depended on which benchmarks ran first.
  Vexelworks::render::useDrawingHeapThresholds();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nIcons per second on %zu sample icons (rsvg-convert: one process per icon)\n", sampleIcons().size());
  for (const char* task : {"SVGToPNG300", "SVGToPDF"}) {
    const auto ours = reporter.rates.find(std::string("BM_Ours_") + task);
    const auto peer = reporter.rates.find(std::string("BM_RsvgConvert_") + task);
    if (ours == reporter.rates.end() || peer == reporter.rates.end()) continue;
    std::printf("  %-12s image pipeline %9.1f/s   rsvg-convert %9.1f/s   ratio %.2fx\n", task, ours->second,
                peer->second, ours->second / peer->second);
  }
  benchmark::Shutdown();
  return 0;
}
