// JSON from outside, parsed within bounds of nesting and values, and JSON shown back with text
// that is not UTF-8 repaired.
#include "tools/devservice/DevService.h"

#include "platform/foundation/JSONLimits.h"
#include "platform/foundation/UTF8.h"

#include <nlohmann/json.hpp>

namespace vx::devservice {
namespace {

// The library's tree builder, with every value and key counted as the parser meets it: parsing
// stops once the budget is spent, before a tree of millions of tiny values is built.
class BudgetedTreeBuilder {
 public:
  BudgetedTreeBuilder(nlohmann::json& result, std::size_t& valuesLeft, bool& tooManyValues)
      : tree_(result, false), valuesLeft_(valuesLeft), tooManyValues_(tooManyValues) {}

  bool null() { return spend() && tree_.null(); }
  bool boolean(bool value) { return spend() && tree_.boolean(value); }
  bool number_integer(nlohmann::json::number_integer_t value) { return spend() && tree_.number_integer(value); }
  bool number_unsigned(nlohmann::json::number_unsigned_t value) { return spend() && tree_.number_unsigned(value); }
  bool number_float(nlohmann::json::number_float_t value, const std::string& text) {
    return spend() && tree_.number_float(value, text);
  }
  bool string(std::string& value) { return spend() && tree_.string(value); }
  bool binary(nlohmann::json::binary_t& value) { return spend() && tree_.binary(value); }
  bool start_object(std::size_t size) { return spend() && tree_.start_object(size); }
  bool key(std::string& value) { return spend() && tree_.key(value); }
  bool end_object() { return tree_.end_object(); }
  bool start_array(std::size_t size) { return spend() && tree_.start_array(size); }
  bool end_array() { return tree_.end_array(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    return tree_.parse_error(position, token, error);
  }

 private:
  bool spend() {
    if (valuesLeft_ == 0) {
      tooManyValues_ = true;
      return false;
    }
    --valuesLeft_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<nlohmann::json> tree_;
  std::size_t& valuesLeft_;
  bool& tooManyValues_;
};

}  // namespace

nlohmann::json parseBoundedJSON(std::string_view text, std::size_t& valuesLeft, bool& tooManyValues) {
  tooManyValues = false;
  if (!jsonNestingWithin(text, kMaxJSONNesting)) return nlohmann::json::value_t::discarded;
  nlohmann::json result;
  BudgetedTreeBuilder builder(result, valuesLeft, tooManyValues);
  if (!nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true)) {
    return nlohmann::json::value_t::discarded;
  }
  return result;
}

nlohmann::json parseBoundedJSON(std::string_view text) {
  std::size_t budget = kMaxJSONValues;
  bool tooMany = false;
  return parseBoundedJSON(text, budget, tooMany);
}

std::optional<nlohmann::json> parseBoundedJSONBody(const Request& request, Response& response, std::string_view what) {
  std::size_t budget = kMaxJSONValues;
  bool tooMany = false;
  auto json = parseBoundedJSON(request.body, budget, tooMany);
  if (tooMany) {
    response.setJSON(R"({"error":")" + std::string(what) + R"( holds too many JSON values"})", 413);
    return std::nullopt;
  }
  return json;
}

namespace {

// Counts what a dump writes, keeping none of it.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
  std::size_t count = 0;
};

}  // namespace

std::size_t prepareForReading(nlohmann::json& json) {
  utf8::sanitizeJson(json);
  auto counter = std::make_shared<CountingOutput>();
  nlohmann::detail::serializer<nlohmann::json>(counter, ' ').dump(json, false, false, 0);
  return counter->count;
}

std::string dumpPrepared(const nlohmann::json& json, std::size_t size) {
  std::string text;
  text.reserve(size);
  nlohmann::detail::serializer<nlohmann::json>(nlohmann::detail::output_adapter<char>(text), ' ')
      .dump(json, false, false, 0);
  return text;
}

// Made at its final size, counted first: the text of a large body grown by doubling would hold up
// to twice its size at once.
std::string dumpForReading(nlohmann::json json) {
  const std::size_t size = prepareForReading(json);
  return dumpPrepared(json, size);
}

}  // namespace vx::devservice
