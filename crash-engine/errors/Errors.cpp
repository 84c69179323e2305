/*
 * Holds the engine's domain and user-info key strings and builds vx::Error values from them. The
 * Mach and POSIX helpers wrap the system code as the underlying error of a code-1 engine error.
 */
#include "crash-engine/errors/Errors.h"

#include <nlohmann/json.hpp>

const char* const MSHXCrashReporterErrorDomain = "HXCrashReporterErrorDomain";
const char* const MSHXCrashReporterException = "HXCrashReporterException";
const char* const MSHXCrashLocalizedDescriptionKey = "NSLocalizedDescription";
const char* const MSHXCrashUnderlyingErrorKey = "NSUnderlyingError";
const char* const MSHXCrashMachErrorDomain = "NSMachErrorDomain";
const char* const MSHXCrashPOSIXErrorDomain = "NSPOSIXErrorDomain";

void MShxcrash_populate_error(vx::Error* error, int code, const char* description,
                              const std::optional<vx::Error>& underlying) {
  if (error == nullptr) return;
  nlohmann::json userInfo = nlohmann::json::object();
  // A null description is stored as an empty string, both here and in the error itself.
  userInfo[MSHXCrashLocalizedDescriptionKey] = description != nullptr ? description : "";
  if (underlying) {
    // Only the underlying error's domain and code are kept, as a nested object: errno 2 gives
    // {"domain": POSIX domain, "code": 2}.
    userInfo[MSHXCrashUnderlyingErrorKey] = {{"domain", underlying->domain}, {"code", underlying->code}};
  }
  *error =
      vx::Error(MSHXCrashReporterErrorDomain, code, description != nullptr ? description : "", std::move(userInfo));
}

void MShxcrash_populate_mach_error(vx::Error* error, int kr, const char* description) {
  MShxcrash_populate_error(error, 1, description, vx::Error(MSHXCrashMachErrorDomain, kr));
}

void MShxcrash_populate_posix_error(vx::Error* error, int errnoValue, const char* description) {
  MShxcrash_populate_error(error, 1, description, vx::Error(MSHXCrashPOSIXErrorDomain, errnoValue));
}
