#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vx {

// HTTP header fields: names compare case-insensitively and keep their first spelling; a field
// that occurs several times is kept once per occurrence, in order.
class HTTPHeaderFields {
 public:
  HTTPHeaderFields() = default;
  HTTPHeaderFields(std::initializer_list<std::pair<std::string, std::string>> fields);

  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string value);
  // Adds a field, keeping earlier ones of the same name.
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of the field, if present.
  std::optional<std::string> value(std::string_view name) const;
  // Every value of the field joined with ", " (how HTTP combines repeated fields).
  std::optional<std::string> combinedValue(std::string_view name) const;
  bool contains(std::string_view name) const { return value(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

  static bool namesEqual(std::string_view a, std::string_view b);

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace vx
