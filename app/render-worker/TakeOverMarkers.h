// The take-over markers, for tests only: artwork whose text holds `<!--vx-takeover:NAME[:ARG]-->`
// makes a worker that knows them (the tests' worker, TakeOver.cpp, inside its sandbox; the pool
// tests' hostile worker, without one) act as a worker taken over by that artwork would. One list
// and one reading of it for both; the worker users get has neither.
#pragma once

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vexelworks::render::takeover {

// When a marker acts: while its job runs (before the answer), or once the job is answered.
enum class When { inJob, afterAnswer };

struct MarkerKind {
  std::string_view name;
  When when;
};

// Every marker. A new one is a row here and a branch in each worker that acts on it.
inline constexpr MarkerKind kMarkers[] = {
    {"thread-storm", When::inJob},             // starts threads until refused (256 at most)
    {"disarm-spin", When::inJob},              // ignores SIGXCPU, disarms its CPU timer, spins beside
    {"spin", When::inJob},                     // spins in its job for ever
    {"crash-next-job", When::inJob},           // the worker's next job, whatever its artwork, ends it
                                               // by SIGSEGV
    {"spin-next-job", When::inJob},            // the worker's next job spins for ever
    {"stop-self", When::inJob},                // stops itself (SIGSTOP); continued, it answers
    {"kill-self", When::inJob},                // ARG KILL, TERM or HUP: raises it, default action
    {"hoard", When::inJob},                    // ARG MiB allocated and touched, kept for its life
    {"block", When::inJob},                    // waits for ever, using no processor
    {"sleep", When::inJob},                    // sleeps for ever in its job (no thread left runnable)
    {"exit", When::inJob},                     // ARG a status: exits with it
    {"raise", When::inJob},                    // ARG a signal number: raised with its default action
    {"spin-then-refuse", When::inJob},         // ARG ms of the processor, then refuses as unreadable
    {"spin-after-each-job", When::inJob},      // ARG ms of the processor after every answer from now on
    {"forge", When::inJob},                    // ARG html, js-pdf or picture: every later result forged;
                                               // huge-pdf: every PDF after this job's padded to 9 MiB;
                                               // pipe-eps: a pipe opened in every EPS; png-bomb:
                                               // every PNG's data inflating to 16 MiB
    {"refuse-later", When::inJob},             // every later job refused in the worker's own words
    {"spin-after-answer", When::afterAnswer},  // spins for ever
    {"stop-after-answer", When::afterAnswer},  // stops itself
    {"second-reply", When::afterAnswer},       // the same reply again
    {"early-reply", When::afterAnswer},        // a reply for the next job, before it is asked
    {"stray-doorbell", When::afterAnswer},     // a doorbell no job asked for
    {"big-doorbell", When::afterAnswer},       // a doorbell of 201 bytes
    {"doorbell-fd", When::afterAnswer},        // a doorbell carrying a descriptor
    {"hold-after-answer", When::afterAnswer},  // holds its main thread: the next job waits
};

// A marker found in a text: its name, its argument ("" when none), and its kind (none for a name
// not in the list).
struct Marker {
  std::string name;
  std::string argument;
  std::optional<MarkerKind> kind;
};

inline constexpr std::string_view kMarkerOpen = "<!--vx-takeover:";
inline constexpr std::string_view kMarkerClose = "-->";

inline std::optional<MarkerKind> markerKind(std::string_view name) {
  for (const auto& kind : kMarkers) {
    if (kind.name == name) return kind;
  }
  return std::nullopt;
}

// Every marker in `text`, in order.
inline std::vector<Marker> markersIn(std::string_view text) {
  std::vector<Marker> found;
  for (auto at = text.find(kMarkerOpen); at != std::string_view::npos; at = text.find(kMarkerOpen, at + 1)) {
    const auto begin = at + kMarkerOpen.size();
    const auto end = text.find(kMarkerClose, begin);
    if (end == std::string_view::npos) break;
    const auto body = text.substr(begin, end - begin);
    const auto colon = body.find(':');
    Marker marker;
    marker.name = std::string(body.substr(0, colon));
    if (colon != std::string_view::npos) marker.argument = std::string(body.substr(colon + 1));
    marker.kind = markerKind(marker.name);
    found.push_back(std::move(marker));
  }
  return found;
}

// The marker `nameAndArgument` ("hoard:512") as it stands in artwork.
inline std::string markerText(std::string_view nameAndArgument) {
  return std::string(kMarkerOpen) + std::string(nameAndArgument) + std::string(kMarkerClose);
}

// The signal kill-self's argument names, 0 for none.
inline int killSelfSignal(std::string_view argument) {
  return argument == "KILL" ? SIGKILL : argument == "TERM" ? SIGTERM : argument == "HUP" ? SIGHUP : 0;
}

}  // namespace Vexelworks::render::takeover
