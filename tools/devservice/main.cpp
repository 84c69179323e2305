// devservice: the local stand-in service as a program.
//   devservice [--port N] [--data DIR] [--host ADDRESS] [--kept-bytes N] [--bodies-in-flight-bytes N]
//              [--write-timeout-s N] [--request-deadline-s N]
// Serves until SIGINT or SIGTERM, logging one line per request on standard output.
#include "tools/devservice/DevService.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: devservice [--port N] [--data DIR] [--host ADDRESS] [--kept-bytes N] "
               "[--bodies-in-flight-bytes N] [--write-timeout-s N] [--request-deadline-s N]\n");
}

// The whole of `text` as a number within [low, high], or nothing.
std::optional<long long> numberArgument(const char* text, long long low, long long high) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  vx::devservice::DevService::Options options;
  options.logRequests = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      const auto port = numberArgument(next(), 0, 65535);
      if (!port) {
        std::fprintf(stderr, "devservice: bad port\n");
        return 2;
      }
      options.port = static_cast<int>(*port);
    } else if (arg == "--kept-bytes" || arg == "--bodies-in-flight-bytes") {
      // What each ingestion route keeps for reading back, and the request bodies held at once,
      // in bytes (tests lower them).
      const auto bytes = numberArgument(next(), 1, std::numeric_limits<long long>::max());
      if (!bytes) {
        std::fprintf(stderr, "devservice: bad byte count\n");
        return 2;
      }
      (arg == "--kept-bytes" ? options.maxKeptRecordBytes : options.maxBodyBytesInFlight) =
          static_cast<std::size_t>(*bytes);
    } else if (arg == "--write-timeout-s" || arg == "--request-deadline-s") {
      // How long a client may leave a reply unread, or take over one request and its reply,
      // before its connection is closed (tests that hold replies unread on a busy machine raise them).
      const auto seconds = numberArgument(next(), 1, 86400);
      if (!seconds) {
        std::fprintf(stderr, "devservice: bad number of seconds\n");
        return 2;
      }
      if (arg == "--write-timeout-s") {
        options.writeTimeout = std::chrono::seconds(*seconds);
      } else {
        options.requestDeadline = std::chrono::seconds(*seconds);
      }
    } else if (arg == "--data") {
      options.dataDirectory = next();
    } else if (arg == "--host") {
      options.host = next();
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }

  if (!options.dataDirectory.empty() && !std::filesystem::is_directory(options.dataDirectory)) {
    std::fprintf(stderr, "devservice: data directory %s does not exist\n", options.dataDirectory.c_str());
    return 2;
  }

  // Signals are taken synchronously so stopping runs on the main thread, outside a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  vx::devservice::DevService service(options);
  auto port = service.start();
  if (!port) {
    std::fprintf(stderr, "devservice: %s\n", port.error().description.c_str());
    return 1;
  }
  std::printf("devservice listening on %s (data: %s)\n", service.baseURL().c_str(), service.dataDirectory().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  std::printf("devservice stopping (signal %d)\n", received);
  std::fflush(stdout);
  service.stop();
  return 0;
}
