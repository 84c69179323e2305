// Keeps a telemetry benchmark's files (database, journal, keychain, settings) out of the user's
// folders: the XDG folders move into a fresh folder below the temporary directory and the
// keychain uses its file backend.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/vfs.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

// The fresh folder below `base` (`pattern` ends in "XXXXXX"); empty when none could be made. The
// caller removes it when done.
inline std::string isolateBenchFilesIn(const std::filesystem::path& base, const char* pattern) {
  namespace fs = std::filesystem;
  std::string home = fs::absolute(base / pattern).string();
  if (mkdtemp(home.data()) == nullptr) return {};
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
    const fs::path dir = fs::path(home) / (std::string(name).substr(4));
    fs::create_directories(dir);
    setenv(name, dir.c_str(), 1);
  }
  setenv("VX_KEYCHAIN_BACKEND", "file", 1);
  return home;
}

// The same below the temporary directory.
inline std::string isolateBenchFiles(const char* pattern) {
  return isolateBenchFilesIn(std::filesystem::temp_directory_path(), pattern);
}

// A folder on a real disk for a run whose figures depend on it: /var/tmp unless that is tmpfs, else
// the working folder.
inline std::string realDiskFolder() {
  constexpr long kTmpfsMagic = 0x01021994;
  for (const char* base : {"/var/tmp", "."}) {
    struct statfs info {};
    if (statfs(base, &info) == 0 && static_cast<long>(info.f_type) != kTmpfsMagic) return base;
  }
  return ".";
}

// Runs the benchmarks the arguments select, removes `home` and ends the process at once (the
// local service's and the channel groups' threads end with it).
[[noreturn]] inline void runBenchmarksAndExit(const std::string& home, int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) std::_Exit(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  // _Exit flushes nothing: what the reporters still hold is written first.
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(0);
}
