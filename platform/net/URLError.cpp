// The one table from libcurl's result codes to the URL-loading errors callers see.
#include "platform/net/URLError.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <string>

namespace vx {

namespace {

// One row of the table: a libcurl result code and the URL error code and description it becomes.
struct CurlErrorMapping {
  // Compared against the caller's plain int, so codes from any source match the same way.
  CURLcode curl;
  std::int64_t code;
  const char* description;
};

// Every transport failure maps here, and only here. Codes not listed become kURLErrorUnknown.
constexpr CurlErrorMapping kCurlErrorTable[] = {
    {CURLE_ABORTED_BY_CALLBACK, kURLErrorCancelled, "cancelled"},
    {CURLE_OPERATION_TIMEDOUT, kURLErrorTimedOut, "The request timed out."},
    {CURLE_COULDNT_RESOLVE_HOST, kURLErrorCannotFindHost, "A server with the specified hostname could not be found."},
    {CURLE_COULDNT_RESOLVE_PROXY, kURLErrorCannotFindHost, "A server with the specified hostname could not be found."},
    {CURLE_COULDNT_CONNECT, kURLErrorCannotConnectToHost, "Could not connect to the server."},
    {CURLE_GOT_NOTHING, kURLErrorNetworkConnectionLost, "The network connection was lost."},
    {CURLE_PARTIAL_FILE, kURLErrorNetworkConnectionLost, "The network connection was lost."},
    {CURLE_SEND_ERROR, kURLErrorNetworkConnectionLost, "The network connection was lost."},
    {CURLE_RECV_ERROR, kURLErrorNetworkConnectionLost, "The network connection was lost."},
    {CURLE_URL_MALFORMAT, kURLErrorBadURL, "bad URL"},
    {CURLE_UNSUPPORTED_PROTOCOL, kURLErrorUnsupportedURL, "unsupported URL"},
    {CURLE_SSL_CONNECT_ERROR, kURLErrorSecureConnectionFailed,
     "An SSL error has occurred and a secure connection to the server cannot be made."},
    {CURLE_SSL_CIPHER, kURLErrorSecureConnectionFailed,
     "An SSL error has occurred and a secure connection to the server cannot be made."},
    {CURLE_PEER_FAILED_VERIFICATION, kURLErrorServerCertificateUntrusted,
     "The certificate for this server is invalid."},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, kURLErrorServerCertificateUntrusted,
     "The certificate for this server is invalid."},
    {CURLE_SSL_INVALIDCERTSTATUS, kURLErrorServerCertificateUntrusted, "The certificate for this server is invalid."},
    {CURLE_SSL_ISSUER_ERROR, kURLErrorServerCertificateHasUnknownRoot,
     "The certificate for this server was signed by an unknown certifying authority."},
    {CURLE_SSL_CACERT_BADFILE, kURLErrorServerCertificateHasUnknownRoot,
     "The certificate for this server was signed by an unknown certifying authority."},
    {CURLE_SSL_CERTPROBLEM, kURLErrorClientCertificateRejected, "The server did not accept the certificate."},
    {CURLE_SSL_CLIENTCERT, kURLErrorClientCertificateRequired, "The server requires a client certificate."},
    {CURLE_SSL_ENGINE_NOTFOUND, kURLErrorCannotLoadFromNetwork, "A TLS error occurred."},
    {CURLE_SSL_ENGINE_SETFAILED, kURLErrorCannotLoadFromNetwork, "A TLS error occurred."},
    {CURLE_SSL_ENGINE_INITFAILED, kURLErrorCannotLoadFromNetwork, "A TLS error occurred."},
    {CURLE_SSL_SHUTDOWN_FAILED, kURLErrorCannotLoadFromNetwork, "A TLS error occurred."},
    {CURLE_SSL_CRL_BADFILE, kURLErrorCannotLoadFromNetwork, "A TLS error occurred."},
    {CURLE_USE_SSL_FAILED, kURLErrorCannotLoadFromNetwork, "A TLS error occurred."},
};

// A failed connect whose socket error says the machine has no route out.
bool isNoNetworkErrno(int osErrno) { return osErrno == ENETUNREACH || osErrno == ENETDOWN || osErrno == EHOSTUNREACH; }

}  // namespace

// Builds the caller-facing error for a failed transfer by a linear scan of kCurlErrorTable, where
// the first row with an equal curl code wins. A code with no row keeps kURLErrorUnknown and the
// generic text. The raw curl code, a message and any socket errno go into the error's info, so
// nothing of curl's own report is lost.
Error urlErrorForCurlCode(int curlCode, int osErrno, std::string_view message) {
  std::int64_t code = kURLErrorUnknown;
  std::string description = "An unknown error occurred.";
  for (const auto& entry : kCurlErrorTable) {
    if (static_cast<int>(entry.curl) == curlCode) {
      code = entry.code;
      description = entry.description;
      break;
    }
  }
  // Runs after the table lookup so it overrides the table's row for this code. For example,
  // CURLE_COULDNT_CONNECT with ENETUNREACH becomes kURLErrorNotConnectedToInternet, while with
  // ECONNREFUSED it stays kURLErrorCannotConnectToHost.
  if (curlCode == CURLE_COULDNT_CONNECT && isNoNetworkErrno(osErrno)) {
    code = kURLErrorNotConnectedToInternet;
    description = "The Internet connection appears to be offline.";
  }
  // An empty message falls back to curl's own text for the code, so curlMessage is never empty for
  // a code curl knows.
  nlohmann::json info = {
      {"curlCode", curlCode},
      {"curlMessage",
       message.empty() ? std::string(curl_easy_strerror(static_cast<CURLcode>(curlCode))) : std::string(message)},
  };
  // An errno of 0 means none was reported, and the key is then left out rather than stored as 0.
  if (osErrno != 0) info["errno"] = osErrno;
  return Error(kURLErrorDomain, code, std::move(description), std::move(info));
}

// Carries the same code and text as the CURLE_ABORTED_BY_CALLBACK row but no info, since no curl
// result is involved.
Error urlCancelledError() { return Error(kURLErrorDomain, kURLErrorCancelled, "cancelled"); }

// The limit appears both in the text and as a number in the info. With limit 1048576 the
// description reads "The reply body is larger than the 1048576 bytes allowed." and maximumBytes is
// 1048576.
Error urlBodyTooLargeError(std::size_t limit) {
  return Error(kURLErrorDomain, kURLErrorDataLengthExceedsMaximum,
               "The reply body is larger than the " + std::to_string(limit) + " bytes allowed.",
               nlohmann::json{{"maximumBytes", limit}});
}

}  // namespace vx
