#pragma once

#include "platform/foundation/Error.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vx {

// Error domain and codes of URL loading. Transport failures map onto these in one table
// (URLError.cpp: urlErrorForCurlCode); the libcurl code and text travel in the user info under
// "curlCode" and "curlMessage".
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
enum URLErrorCode : std::int64_t {
  kURLErrorUnknown = -1,
  kURLErrorCancelled = -999,
  kURLErrorBadURL = -1000,
  kURLErrorTimedOut = -1001,
  kURLErrorUnsupportedURL = -1002,
  kURLErrorCannotFindHost = -1003,
  kURLErrorCannotConnectToHost = -1004,
  kURLErrorNetworkConnectionLost = -1005,
  kURLErrorNotConnectedToInternet = -1009,
  kURLErrorDataLengthExceedsMaximum = -1103,  // the reply body passed its cap
  kURLErrorSecureConnectionFailed = -1200,
  kURLErrorServerCertificateHasBadDate = -1201,
  kURLErrorServerCertificateUntrusted = -1202,
  kURLErrorServerCertificateHasUnknownRoot = -1203,
  kURLErrorServerCertificateNotYetValid = -1204,
  kURLErrorClientCertificateRejected = -1205,
  kURLErrorClientCertificateRequired = -1206,
  kURLErrorCannotLoadFromNetwork = -2000,  // catch-all for TLS failures without a closer code
};

// The platform error for a libcurl result code (CURLcode as an int) and, where curl has one, the
// operating-system errno of the failed connect (tells "no network" from "refused"). `message` is
// curl's error text; it and the code go into the user info. Never called for CURLE_OK.
Error urlErrorForCurlCode(int curlCode, int osErrno = 0, std::string_view message = {});
// The "cancelled" error (-999) every cancelled or abandoned task completes with.
Error urlCancelledError();
// The error of a reply whose body passed `limit` bytes (after decoding).
Error urlBodyTooLargeError(std::size_t limit);

}  // namespace vx
