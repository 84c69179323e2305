// The sample icons the local service serves, for tests that check every one.
#pragma once

#include "tools/devservice/DevService.h"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace Vexelworks::testing {

// The sample icons' SVG files, in order of their paths.
inline std::vector<std::filesystem::path> sampleIcons() {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(vx::devservice::defaultDataDirectory() / "icons")) {
    if (entry.path().extension() == ".svg") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace Vexelworks::testing
