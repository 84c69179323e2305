// The regular expressions routes, faults and log queries match whole paths with.
#pragma once

#include <regex>
#include <string>

namespace vx::devservice {

// Patterns come from the code that sets up a test: a bad one is a programming fault, and stops
// the program (fatalError).
std::regex compilePattern(const std::string& pattern);

// The regular-expression engine recurses per nesting level and alternative while compiling: a
// pattern from outside (the admin call) is bounded in length and nesting first, then compiled.
bool isValidPattern(const std::string& pattern);

}  // namespace vx::devservice
