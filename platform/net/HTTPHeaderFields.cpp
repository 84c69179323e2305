/*
 * Keeps the fields in one ordered vector of name/value pairs and finds them by a linear scan with
 * case-insensitive names: set collapses all same-named fields into the first, add appends, value
 * returns the first match and combinedValue joins every match.
 */
#include "platform/net/HTTPHeaderFields.h"

#include <algorithm>
#include <cctype>

namespace vx {

HTTPHeaderFields::HTTPHeaderFields(std::initializer_list<std::pair<std::string, std::string>> fields)
    : fields_(fields) {}

bool HTTPHeaderFields::namesEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast to unsigned char keeps std::tolower defined for bytes above 127.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void HTTPHeaderFields::set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return namesEqual(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The first field keeps its place and spelling; later ones go, so "Accept: a", "accept: b" then
  // set("ACCEPT", "c") leaves only "Accept: c".
  it->second = std::move(value);
  auto next = std::next(it);
  fields_.erase(std::remove_if(next, fields_.end(), [&](const auto& f) { return namesEqual(f.first, name); }),
                fields_.end());
}

void HTTPHeaderFields::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HTTPHeaderFields::remove(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return namesEqual(f.first, name); }),
      fields_.end());
}

std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
  for (const auto& f : fields_) {
    if (namesEqual(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::optional<std::string> HTTPHeaderFields::combinedValue(std::string_view name) const {
  std::optional<std::string> result;
  for (const auto& f : fields_) {
    if (!namesEqual(f.first, name)) continue;
    if (result) {
      *result += ", ";
      *result += f.second;
    } else {
      // Values "a" then "b" give "a, b"; a single empty value gives "" rather than std::nullopt.
      result = f.second;
    }
  }
  return result;
}

}  // namespace vx
