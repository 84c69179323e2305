/*
 * Provides the report filters and the key-path helpers they use. Reports are JSON values, and a
 * key path such as a/0/b is split into keys; each key selects an object member by name or an array
 * element by its leading digits. Pipeline and Combine both run their filters through a shared
 * Chain, starting each stage from the previous one's completion. A pipeline feeds each output to
 * the next filter, while a combine gives every filter the same input and zips their outputs into
 * one object per report under its keys. A filter that fails stops the chain and passes on its
 * partial output with the error.
 */
#include "reporting/error-client/PloverCrashReportFilters.h"

#include "platform/foundation/UTF8.h"
#include "reporting/crash-recorder/Recording/PloverCrashLogger.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace {

vx::Error filterError(const char* domain, std::string description) {
  return vx::Error(domain, 0, std::move(description));
}

// An empty key counts as integer-like, and so names index 0 on an array.
bool isIntegerLike(const std::string& key) { return key.empty() || (key[0] >= '0' && key[0] <= '9'); }

// The index a key names on an array, or none when the key is not integer-like or out of range.
std::optional<std::size_t> indexFor(const std::string& key, std::size_t size) {
  // Only leading digits are read, so 12abc names 12 and an empty key names 0.
  if (!isIntegerLike(key)) return std::nullopt;
  std::size_t index = 0;
  for (char c : key) {
    if (c < '0' || c > '9') break;
    // Stops before index * 10 + 9 could exceed SIZE_MAX, treating such keys as out of range.
    if (index > (SIZE_MAX - 9) / 10) return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(c - '0');
  }
  // Indexes never extend an array: on size 3, key 3 is out of range.
  if (index >= size) return std::nullopt;
  return index;
}

std::string describeKeys(const std::vector<std::string>& keys) { return PloverReport(keys).dump(); }

// The parent of the last key, or an error naming it (an empty deep key has none).
vx::Result<PloverReport*> parentFor(PloverReport& root, const std::vector<std::string>& deepKey) {
  if (deepKey.empty()) {
    return vx::Error("NSInvalidArgumentException", 0,
                     "deepKey " + describeKeys(deepKey) + " must contain at least one key");
  }
  // A single key's parent is the root itself.
  if (deepKey.size() == 1) return &root;
  std::vector<std::string> parentKeys(deepKey.begin(), deepKey.end() - 1);
  // The lookup is read-only, so its result is cast back to mutable in order to write through the
  // root the caller passed as mutable.
  auto* parent = const_cast<PloverReport*>(plover_objectForDeepKey(root, parentKeys));
  if (parent == nullptr) {
    return vx::Error("NSInternalInconsistencyException", 0,
                     "Parent " + describeKeys(parentKeys) + " does not resolve to a valid object");
  }
  return parent;
}

const char* typeName(const PloverReport& value) { return value.type_name(); }

// Runs filters one after another; `each` gets every stage's output, `done` the final values.
// A filter may answer synchronously or later on any thread; the shared state lives until the
// last completion has run.
struct Chain : std::enable_shared_from_this<Chain> {
  std::vector<PloverFilterPtr> filters;
  bool feedOutput = true;  // pipeline: output feeds the next; combine: every filter gets the input
  std::vector<PloverReport> input;
  // Every completed stage's output in order; Combine reads them back by filter position.
  std::vector<std::vector<PloverReport>> outputs;
  std::function<void(std::vector<PloverReport>, bool, std::optional<vx::Error>)> done;

  void run(std::size_t index, std::vector<PloverReport> reports) {
    auto self = shared_from_this();
    filters[index]->filterReports(std::move(reports), [self, index](std::vector<PloverReport> filtered, bool completed,
                                                                    std::optional<vx::Error> error) {
      // The first stage that does not complete ends the chain: its output and error go to done,
      // and later filters never run.
      if (!completed) {
        self->done(std::move(filtered), false, std::move(error));
        return;
      }
      self->outputs.push_back(filtered);
      if (index + 1 == self->filters.size()) {
        self->done(std::move(filtered), completed, std::move(error));
        return;
      }
      // In a combine, every stage gets a copy of the original input.
      self->run(index + 1, self->feedOutput ? std::move(filtered) : self->input);
    });
  }
};

}  // namespace

std::vector<std::string> plover_keysFromKeyPath(std::string_view keyPath) {
  while (!keyPath.empty() && keyPath.front() == '/') keyPath.remove_prefix(1);
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = keyPath.find('/', start);
    if (slash == std::string_view::npos) {
      keys.emplace_back(keyPath.substr(start));
      break;
    }
    keys.emplace_back(keyPath.substr(start, slash - start));
    start = slash + 1;
  }
  return keys;
}

const PloverReport* plover_objectForDeepKey(const PloverReport& root, const std::vector<std::string>& deepKey) {
  const PloverReport* current = &root;
  for (const auto& key : deepKey) {
    // Objects are looked up by name and arrays by index; a step into any other value fails.
    if (current->is_object()) {
      auto it = current->find(key);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      auto index = indexFor(key, current->size());
      if (!index) return nullptr;
      current = &(*current)[*index];
    } else {
      return nullptr;
    }
    // A null value counts as missing, so a key holding null is reported as not found.
    if (current->is_null()) return nullptr;
  }
  return current;
}

const PloverReport* plover_objectForKeyPath(const PloverReport& root, std::string_view keyPath) {
  return plover_objectForDeepKey(root, plover_keysFromKeyPath(keyPath));
}

std::optional<vx::Error> plover_setObjectForDeepKey(PloverReport& root, PloverReport value,
                                                    const std::vector<std::string>& deepKey) {
  auto parent = parentFor(root, deepKey);
  if (!parent) return parent.error();
  PloverReport& target = **parent;
  const std::string& last = deepKey.back();
  // Objects get the key created or replaced; arrays only have an existing index replaced and are
  // never appended to.
  if (target.is_object()) {
    target[last] = std::move(value);
    return std::nullopt;
  }
  if (target.is_array() && isIntegerLike(last)) {
    if (auto index = indexFor(last, target.size())) {
      target[*index] = std::move(value);
      return std::nullopt;
    }
    // Setting key 5 on a three-element array lands here.
    return vx::Error("NSRangeException", 0, "Index " + last + " is out of range");
  }
  // Any other parent, such as a string or a number, cannot hold a child, and the error names its
  // type.
  std::vector<std::string> parentKeys(deepKey.begin(), deepKey.end() - 1);
  return vx::Error(
      "NSInternalInconsistencyException", 0,
      "Parent " + describeKeys(parentKeys) + " of type " + typeName(target) +
          (isIntegerLike(last) ? " does not respond to \"setObject:forKey:\" or \"replaceObjectAtIndex:withObject:\""
                               : " does not respond to \"setObject:forKey:\""));
}

std::optional<vx::Error> plover_setObjectForKeyPath(PloverReport& root, PloverReport value, std::string_view keyPath) {
  return plover_setObjectForDeepKey(root, std::move(value), plover_keysFromKeyPath(keyPath));
}

std::optional<vx::Error> plover_removeObjectForDeepKey(PloverReport& root, const std::vector<std::string>& deepKey) {
  auto parent = parentFor(root, deepKey);
  if (!parent) return parent.error();
  PloverReport& target = **parent;
  const std::string& last = deepKey.back();
  if (target.is_object()) {
    // Removing a missing object key succeeds without an error; an erased array element shifts the
    // later ones down.
    target.erase(last);
    return std::nullopt;
  }
  if (target.is_array() && isIntegerLike(last)) {
    if (auto index = indexFor(last, target.size())) {
      target.erase(*index);
      return std::nullopt;
    }
    return vx::Error("NSRangeException", 0, "Index " + last + " is out of range");
  }
  std::vector<std::string> parentKeys(deepKey.begin(), deepKey.end() - 1);
  return vx::Error("NSInternalInconsistencyException", 0,
                   "Parent " + describeKeys(parentKeys) + " of type " + typeName(target) +
                       (isIntegerLike(last) ? " does not respond to \"removeObjectForKey:\" or \"removeObjectAtIndex:\""
                                            : " does not respond to \"removeObjectForKey:\""));
}

std::optional<vx::Error> plover_removeObjectForKeyPath(PloverReport& root, std::string_view keyPath) {
  return plover_removeObjectForDeepKey(root, plover_keysFromKeyPath(keyPath));
}

std::uint64_t plover_unsignedLongLongValue(std::string_view text) {
  std::string copy(text);  // strtoull needs a terminated string
  errno = 0;
  // Base 0 accepts 0x for hexadecimal and a leading 0 for octal, so 0x10 and 020 both give 16;
  // text with no digits gives 0, and a value too large gives UINT64_MAX.
  unsigned long long value = std::strtoull(copy.c_str(), nullptr, 0);
  if (errno == ERANGE) return UINT64_MAX;
  return value;
}

std::uint64_t plover_unsignedValue(const PloverReport& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A negative integer is converted modulo 2^64, so -1 gives UINT64_MAX.
  if (value.is_number_integer()) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Written as !(d >= 0) so that NaN, which fails every comparison, gives 0 along with
    // negatives.
    if (!(d >= 0)) return 0;
    // The literal rounds to 2^64 as a double, so every double from 2^64 up is clamped before a
    // conversion that would otherwise be undefined.
    if (d >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(d);
  }
  if (value.is_string()) return plover_unsignedLongLongValue(std::string_view(value.get_ref<const std::string&>()));
  // Booleans, null, objects and arrays give 0.
  return 0;
}

std::string plover_describe(const PloverReport& value) {
  // Strings come back without quotes; other values are dumped compactly, with invalid UTF-8
  // replaced rather than throwing.
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void PloverCrashReportFilterPassthrough::filterReports(std::vector<Report> reports, Completion onCompletion) {
  if (onCompletion) onCompletion(std::move(reports), true, std::nullopt);
}

PloverCrashReportFilterPipeline::PloverCrashReportFilterPipeline(std::vector<PloverFilterArg> filters) {
  // Flattens single filters and lists into one ordered list, dropping null entries.
  for (auto& arg : filters) {
    if (arg.filter) filters_.push_back(std::move(arg.filter));
    for (auto& inner : arg.list) {
      if (inner) filters_.push_back(std::move(inner));
    }
  }
}

void PloverCrashReportFilterPipeline::addFilter(PloverFilterPtr filter) {
  // Added filters go to the front: adding A then B runs B, then A, then the filters given at
  // construction.
  if (filter) filters_.insert(filters_.begin(), std::move(filter));
}

void PloverCrashReportFilterPipeline::filterReports(std::vector<Report> reports, Completion onCompletion) {
  // With no filters, the input passes through as completed.
  if (filters_.empty()) {
    if (onCompletion) onCompletion(std::move(reports), true, std::nullopt);
    return;
  }
  auto chain = std::make_shared<Chain>();
  // The chain copies the filter list, so filters added during a run do not affect it.
  chain->filters = filters_;
  chain->done = [onCompletion](std::vector<PloverReport> filtered, bool completed, std::optional<vx::Error> error) {
    if (onCompletion) onCompletion(std::move(filtered), completed, std::move(error));
  };
  chain->run(0, std::move(reports));
}

std::shared_ptr<PloverCrashReportFilterCombine> PloverCrashReportFilterCombine::filterWithFiltersAndKeys(
    std::vector<Arg> args) {
  std::vector<PloverFilterPtr> filters;
  std::vector<std::string> keys;
  bool expectFilter = true;
  // Arguments alternate filter, key, filter, key; a list in a filter slot becomes a pipeline.
  for (auto& arg : args) {
    if (expectFilter) {
      PloverFilterPtr filter = arg.isList ? PloverCrashReportFilterPipeline::filterWithFilters({arg.list}) : arg.filter;
      if (!filter) {
        PLOVERCRASHLOG_ERROR("Not a filter: %s", arg.key ? arg.key->c_str() : "(null)");
        // The continue also skips the toggle below, so the next argument is again taken as a
        // filter slot.
        continue;
      }
      filters.push_back(std::move(filter));
    } else {
      if (!arg.key) {
        PLOVERCRASHLOG_ERROR("key entry was nil");
      } else {
        keys.push_back(*arg.key);
      }
    }
    expectFilter = !expectFilter;
  }
  return std::make_shared<PloverCrashReportFilterCombine>(std::move(filters), std::move(keys));
}

void PloverCrashReportFilterCombine::filterReports(std::vector<Report> reports, Completion onCompletion) {
  if (filters_.empty()) {
    if (onCompletion) onCompletion(std::move(reports), true, std::nullopt);
    return;
  }
  // Keys pair with filters by position, so the counts must match; with two filters and one key,
  // nothing runs.
  if (keys_.size() != filters_.size()) {
    if (onCompletion) {
      onCompletion(
          std::move(reports), false,
          filterError("PloverCrashReportFilterCombine", "Key/filter mismatch (" + std::to_string(keys_.size()) +
                                                            " keys, " + std::to_string(filters_.size()) + " filters"));
    }
    return;
  }
  auto chain = std::make_shared<Chain>();
  chain->filters = filters_;
  chain->feedOutput = false;
  chain->input = reports;
  // done is stored inside the chain, so it holds the chain only weakly; a strong capture would
  // keep the chain alive through its own member.
  std::weak_ptr<Chain> weak = chain;
  auto keys = keys_;
  chain->done = [weak, keys, onCompletion](std::vector<PloverReport> filtered, bool completed,
                                           std::optional<vx::Error> error) {
    auto self = weak.lock();
    if (!completed || !self) {
      if (onCompletion) onCompletion(std::move(filtered), false, std::move(error));
      return;
    }
    std::vector<PloverReport> combined;
    // One object per report of the first filter's output: with keys a and b and outputs [x1, x2]
    // and [y1], the result is {a: x1, b: y1} then {a: x2}.
    std::size_t count = self->outputs.empty() ? 0 : self->outputs[0].size();
    for (std::size_t i = 0; i < count; ++i) {
      PloverReport dict = PloverReport::object();
      for (std::size_t f = 0; f < self->outputs.size(); ++f) {
        if (i < self->outputs[f].size()) dict[keys[f]] = self->outputs[f][i];
      }
      combined.push_back(std::move(dict));
    }
    if (onCompletion) onCompletion(std::move(combined), completed, std::move(error));
  };
  chain->run(0, std::move(reports));
}

void PloverCrashReportFilterObjectForKey::filterReports(std::vector<Report> reports, Completion onCompletion) {
  std::vector<Report> values;
  for (const auto& report : reports) {
    // A missing key yields an empty object when that is allowed; otherwise the filter fails with
    // the values gathered so far.
    if (const Report* value = plover_objectForKeyPath(report, key_)) {
      values.push_back(*value);
    } else if (allowNotFound_) {
      values.push_back(Report::object());
    } else {
      if (onCompletion) {
        onCompletion(std::move(values), false,
                     filterError("PloverCrashReportFilterObjectForKey", "Key not found: " + key_));
      }
      return;
    }
  }
  if (onCompletion) onCompletion(std::move(values), true, std::nullopt);
}

void PloverCrashReportFilterConcatenate::filterReports(std::vector<Report> reports, Completion onCompletion) {
  std::vector<Report> texts;
  for (const auto& report : reports) {
    std::string text;
    bool first = true;
    for (const auto& key : keys_) {
      if (!first) {
        // Before each key but the first, the separator is added with its first %@ replaced by that
        // key: keys a and b with separator --%@-- give A--b--B.
        std::string separator = separatorFmt_;
        auto at = separator.find("%@");
        if (at != std::string::npos) separator.replace(at, 2, key);
        text += separator;
      }
      first = false;
      const Report* value = plover_objectForKeyPath(report, key);
      // A missing value is written as (null).
      text += value ? plover_describe(*value) : "(null)";
    }
    texts.emplace_back(std::move(text));
  }
  if (onCompletion) onCompletion(std::move(texts), true, std::nullopt);
}

void PloverCrashReportFilterSubset::filterReports(std::vector<Report> reports, Completion onCompletion) {
  std::vector<Report> subsets;
  for (const auto& report : reports) {
    Report subset = Report::object();
    for (const auto& path : keyPaths_) {
      const Report* value = plover_objectForKeyPath(report, path);
      if (value == nullptr) {
        if (onCompletion) {
          onCompletion(std::move(subsets), false,
                       filterError("PloverCrashReportFilterSubset", "Report did not have key path " + path));
        }
        return;
      }
      // The subset is keyed by the last path component, so user/name is stored as name, and two
      // paths ending in the same key overwrite each other.
      subset[plover_keysFromKeyPath(path).back()] = *value;
    }
    subsets.push_back(std::move(subset));
  }
  if (onCompletion) onCompletion(std::move(subsets), true, std::nullopt);
}

void PloverCrashReportFilterDataToString::filterReports(std::vector<Report> reports, Completion onCompletion) {
  std::vector<Report> texts;
  for (const auto& report : reports) {
    std::string text;
    // Binary bytes and strings are both accepted; anything else, or bytes that are not valid
    // UTF-8, fails the whole batch.
    if (report.is_binary()) {
      const auto& bytes = report.get_binary();
      text.assign(bytes.begin(), bytes.end());
    } else if (report.is_string()) {
      text = report.get<std::string>();
    }
    if ((!report.is_binary() && !report.is_string()) || !vx::utf8::isValid(text)) {
      if (onCompletion) {
        onCompletion(std::move(texts), false,
                     filterError("PloverCrashReportFilterDataToString", "Could not convert report to UTF-8"));
      }
      return;
    }
    texts.emplace_back(std::move(text));
  }
  if (onCompletion) onCompletion(std::move(texts), true, std::nullopt);
}

void PloverCrashReportFilterStringToData::filterReports(std::vector<Report> reports, Completion onCompletion) {
  std::vector<Report> data;
  for (const auto& report : reports) {
    // Only valid UTF-8 strings are accepted, and each becomes a binary value with the same bytes.
    if (!report.is_string() || !vx::utf8::isValid(report.get_ref<const std::string&>())) {
      if (onCompletion) {
        onCompletion(std::move(data), false,
                     filterError("PloverCrashReportFilterStringToData", "Could not convert report to UTF-8"));
      }
      return;
    }
    const auto& text = report.get_ref<const std::string&>();
    data.push_back(Report::binary(std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  if (onCompletion) onCompletion(std::move(data), true, std::nullopt);
}
