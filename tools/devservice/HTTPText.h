// Text of HTTP the service reads and writes: header names, query strings, dates, list items.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx::devservice {

// Header names compare without regard to case.
bool namesEqual(std::string_view a, std::string_view b);
// "%41" and "+" undone; a '%' not followed by two hexadecimal digits stays as it is.
std::string percentDecode(std::string_view text);
// "a=1&b=2" as decoded pairs, in order; empty items skipped.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);
// "Sun, 06 Nov 1994 08:49:37 GMT", independent of the locale.
std::string httpDate(std::chrono::system_clock::time_point when);
// Without leading and trailing spaces and tabs.
std::string trimmed(std::string_view text);
std::string lowered(std::string text);

}  // namespace vx::devservice
