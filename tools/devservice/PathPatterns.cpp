/*
 * Compiles patterns, stopping the program on a bad one, and vets patterns from outside by counting
 * open brackets against a nesting bound (escaped characters skipped) before a trial compile.
 */
#include "tools/devservice/PathPatterns.h"

#include "tools/devservice/DevService.h"

namespace vx::devservice {

std::regex compilePattern(const std::string& pattern) {
  try {
    return std::regex(pattern);
  } catch (const std::regex_error& e) {
    vx::fatalError("devservice: bad path pattern \"" + pattern + "\": " + e.what());
  }
}

bool isValidPattern(const std::string& pattern) {
  if (pattern.size() > kMaxFaultPatternLength) return false;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      // Skips the escaped character, so "\(" adds no depth.
      ++i;
    } else if (c == '(' || c == '[' || c == '{') {
      if (++depth > kMaxFaultPatternNesting) return false;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  try {
    std::regex compiled(pattern);
    return true;
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace vx::devservice
