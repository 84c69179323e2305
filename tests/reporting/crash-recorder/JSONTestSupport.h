// Helpers for the JSON codec tests: an encoder sink that collects text (and can be told to fail
// after a number of bytes) and a decoder that records every callback as text.
#pragma once

#include "reporting/crash-recorder/Recording/PloverCrashJSONCodec.h"
#include "reporting/crash-recorder/Recording/PloverCrashFormat.h"

#include <cstdio>
#include <string>
#include <vector>

// Collects what the encoder emits. add has the encoder's add-data callback shape, and userData
// must point at the sink itself.
struct JSONSink {
  std::string text;
  long failAfter = -1;  // bytes accepted before every further write fails; -1: never

  static int add(const char* data, int length, void* userData) {
    auto* sink = static_cast<JSONSink*>(userData);
    // A chunk is refused whole when the bytes already kept plus the chunk would pass failAfter,
    // and none of it is kept. For example, with failAfter 5 and text "abc", a 3-byte chunk gives 3
    // + 3 = 6 > 5 and fails. failAfter 0 refuses every non-empty chunk.
    if (sink->failAfter >= 0 && static_cast<long>(sink->text.size()) + length > sink->failAfter) {
      return PloverCrashJSON_ERROR_CANNOT_ADD_DATA;
    }
    sink->text.append(data, static_cast<std::size_t>(length));
    return PloverCrashJSON_OK;
  }
};

// Turns each decode callback into one text event, "name: what" or just "what" when no name is
// given, so a test can compare the whole run with one string from joined().
class JSONRecorder {
 public:
  std::vector<std::string> events;
  int endDataCalls = 0;
  int failOnEvent = -1;  // index of the event whose callback returns an error

  // Each lambda gets back the recorder through self(user), so the table only works when decode
  // passes this as its user data.
  static PloverCrashJSONDecodeCallbacks callbacks() {
    return {
        [](const char* name, bool value, void* user) { return self(user)->record(name, value ? "true" : "false"); },
        [](const char* name, double value, void* user) {
          char text[40];
          if (plovercrashformat_double(value, text, sizeof text) < 0) {
            // A negative return falls back to a fixed spelling. value != value holds only for NaN,
            // and otherwise the sign picks "-inf" or "inf".
            std::snprintf(text, sizeof text, "%s", value != value ? "nan" : value < 0 ? "-inf" : "inf");
          }
          return self(user)->record(name, std::string("float ") + text);
        },
        [](const char* name, std::int64_t value, void* user) {
          return self(user)->record(name, "int " + std::to_string(value));
        },
        [](const char* name, void* user) { return self(user)->record(name, "null"); },
        [](const char* name, const char* value, void* user) {
          return self(user)->record(name, std::string("string ") + value);
        },
        [](const char* name, void* user) { return self(user)->record(name, "{"); },
        [](const char* name, void* user) { return self(user)->record(name, "["); },
        [](void* user) { return self(user)->record(nullptr, "end"); },
        [](void* user) {
          // The end-of-data callback only counts and adds no event, so joined() never shows it.
          self(user)->endDataCalls++;
          return 0;
        },
    };
  }

  // Returns whatever plovercrashjson_decode returns. scratchSize sets the decoder's working
  // buffer, so a small value can test a name or string that does not fit.
  int decode(const std::string& json, int scratchSize = 1000, int* errorOffset = nullptr) {
    std::vector<char> scratch(static_cast<std::size_t>(scratchSize));
    const PloverCrashJSONDecodeCallbacks table = callbacks();
    return plovercrashjson_decode(json.data(), static_cast<int>(json.size()), scratch.data(), scratchSize, &table, this,
                                  errorOffset);
  }

  // Events are joined with " | ". For example, {"a: null", "end"} gives "a: null | end", and no
  // events give an empty string.
  std::string joined() const {
    std::string all;
    for (const std::string& e : events) {
      if (!all.empty()) all += " | ";
      all += e;
    }
    return all;
  }

 private:
  static JSONRecorder* self(void* user) { return static_cast<JSONRecorder*>(user); }
  int record(const char* name, const std::string& what) {
    events.push_back(name != nullptr ? std::string(name) + ": " + what : what);
    // The event is stored before the check, so the failing callback still shows up. Its index is
    // size - 1 after the push, so failOnEvent 0 fails the first callback, and -1 never matches.
    return static_cast<int>(events.size()) - 1 == failOnEvent ? PloverCrashJSON_ERROR_INVALID_DATA : 0;
  }
};
