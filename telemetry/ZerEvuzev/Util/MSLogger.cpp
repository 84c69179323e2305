/*
 * Keeps the logger's level, handler and user-defined flag in one process-wide state behind a
 * mutex, and a per-thread count of quiet scopes. logMessage lowers warnings and errors to debug
 * inside a quiet scope, copies the handler under the lock and calls it outside, and passes a
 * provider that bounds the text and builds it only when called. MSFormat prints into a stack
 * buffer first and allocates only for longer text.
 */
#include "telemetry/ZerEvuzev/Util/MSLogger.h"

#include "platform/foundation/LogText.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace {

struct LoggerState {
  std::mutex mutex;
  MSLogLevel level = MSLogLevel::Assert;
  MSLogHandler handler = MSLogger::defaultLogHandler();
  bool userDefined = false;
};

LoggerState& state() {
  static LoggerState* shared = new LoggerState();  // never destroyed: lines may come at exit
  return *shared;
}

// Nested scopes stack: with two alive the count is 2, and closing the inner one leaves 1, so the
// thread stays quiet.
thread_local int quietScopes = 0;

}  // namespace

MSLogQuietScope::MSLogQuietScope() { ++quietScopes; }
MSLogQuietScope::~MSLogQuietScope() { --quietScopes; }
bool MSLogQuietScope::active() { return quietScopes > 0; }

MSLogLevel MSLogger::currentLogLevel() {
  std::lock_guard lock(state().mutex);
  return state().level;
}

void MSLogger::setCurrentLogLevel(MSLogLevel level) {
  std::lock_guard lock(state().mutex);
  state().userDefined = true;
  state().level = level;
}

void MSLogger::setLogHandler(MSLogHandler handler) {
  std::lock_guard lock(state().mutex);
  state().userDefined = true;
  state().handler = std::move(handler);
}

void MSLogger::logMessage(const MSLogMessageProvider& message, MSLogLevel level, const std::string& tag,
                          const char* file, const char* function, unsigned line) {
  // Only Warning and Error are lowered; an Assert line inside a quiet scope keeps its level.
  if (quietScopes > 0 && (level == MSLogLevel::Warning || level == MSLogLevel::Error)) level = MSLogLevel::Debug;
  MSLogHandler handler;
  {
    std::lock_guard lock(state().mutex);
    // The handler is copied so that it runs after the lock is released: the default handler calls
    // currentLogLevel, which takes this non-recursive mutex again.
    handler = state().handler;
  }
  if (!handler) return;
  // A null provider is passed through unwrapped; the default handler drops such a line.
  if (!message) {
    handler(message, level, tag, file, function, line);
    return;
  }
  // Messages quote outside input (replies, stored logs): every handler gets a bounded text, and
  // the text is still built only when a handler asks for it.
  const MSLogMessageProvider bounded = [&message] { return vx::boundedLogMessage(message()); };
  handler(bounded, level, tag, file, function, line);
}

bool MSLogger::isUserDefinedLogLevel() {
  std::lock_guard lock(state().mutex);
  return state().userDefined;
}

void MSLogger::setIsUserDefinedLogLevel(bool value) {
  std::lock_guard lock(state().mutex);
  state().userDefined = value;
}

const char* MSLogger::levelName(MSLogLevel level) {
  switch (level) {
    case MSLogLevel::Verbose:
      return "VERBOSE";
    case MSLogLevel::Debug:
      return "DEBUG";
    case MSLogLevel::Info:
      return "INFO";
    case MSLogLevel::Warning:
      return "WARNING";
    case MSLogLevel::Error:
      return "ERROR";
    case MSLogLevel::Assert:
      return "ASSERT";
    default:
      return "";
  }
}

std::string MSLogger::formatLine(const std::string& tag, MSLogLevel level, const char* function, unsigned line,
                                 const std::string& message) {
  return MSFormat("[%s] %s: %s/%u %s", tag.c_str(), levelName(level), function != nullptr ? function : "", line,
                  message.c_str());
}

MSLogHandler MSLogger::defaultLogHandler() {
  return [](const MSLogMessageProvider& message, MSLogLevel level, const std::string& tag, const char* /*file*/,
            const char* function, unsigned line) {
    // Levels compare by value: at the default Assert (7), an Error (6) line is dropped.
    if (!message || static_cast<unsigned>(level) < static_cast<unsigned>(currentLogLevel())) {
      return;
    }
    // None (99) passes the level check whenever the current level is at most 99, so it is dropped
    // here.
    if (level == MSLogLevel::None) return;
    const std::string text = formatLine(tag, level, function, line, message()) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  };
}

void MSLogger::resetForTesting() {
  std::lock_guard lock(state().mutex);
  state().level = MSLogLevel::Assert;
  state().handler = defaultLogHandler();
  state().userDefined = false;
}

void MSWrapperLogger::MSWrapperLog(const MSLogMessageProvider& message, const std::string& tag, MSLogLevel level) {
  // Wrapper lines carry this fixed file, function and line rather than the caller's.
  MSLogger::logMessage(message, level, tag, "MSWrapperLogger", "MSWrapperLog", 10);
}

std::string MSFormatV(const char* format, va_list arguments) {
  va_list copy;
  // The first vsnprintf consumes its va_list, so it works on a copy and the original stays usable
  // for the second pass.
  va_copy(copy, arguments);
  char small[256];
  const int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  // A negative count means formatting failed, which yields an empty string.
  if (needed < 0) return {};
  if (static_cast<std::size_t>(needed) < sizeof small) return std::string(small, static_cast<std::size_t>(needed));
  // For example, 300 characters do not fit in 256, so this allocates 301 bytes (with the
  // terminator) and formats again.
  std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
  std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
  return std::string(buffer.data(), static_cast<std::size_t>(needed));
}

std::string MSFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::string text = MSFormatV(format, arguments);
  va_end(arguments);
  return text;
}
