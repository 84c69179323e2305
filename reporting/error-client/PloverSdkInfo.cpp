/*
 * Keeps the console log level in one atomic, readable and settable from any thread, starting at
 * the error level.
 */
#include "reporting/error-client/PloverSdkInfo.h"

#include "reporting/error-client/PloverError.h"

#include <atomic>

namespace {

std::atomic<int> gLogLevel{kPloverLogLevelError};

}  // namespace

int PloverSdkInfo::logLevel() { return gLogLevel.load(); }
void PloverSdkInfo::setLogLevel(int level) { gLogLevel = level; }
