/*
 * Checks how a curl result code maps onto the NSURLErrorDomain codes. The mapping also takes the
 * socket errno where one is known, and the curl code, its message and the errno are kept in
 * userInfo.
 */
#include "platform/net/URLError.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <string>

namespace vx {
namespace {

// One row: a curl code, the errno seen with it (0 for none) and the code it must map to.
struct Case {
  int curl;
  int osErrno;
  std::int64_t expected;
};

TEST(URLErrorTable, MapsTransportFailuresToPlatformCodes) {
  // CURLE_COULDNT_CONNECT alone depends on the errno: ENETUNREACH and ENETDOWN mean no network at
  // all, while ECONNREFUSED or no errno mean the host could not be reached. The last three rows
  // are codes that map to kURLErrorUnknown.
  const Case cases[] = {
      {CURLE_OPERATION_TIMEDOUT, 0, kURLErrorTimedOut},
      {CURLE_COULDNT_RESOLVE_HOST, 0, kURLErrorCannotFindHost},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, kURLErrorCannotConnectToHost},
      {CURLE_COULDNT_CONNECT, 0, kURLErrorCannotConnectToHost},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, kURLErrorNotConnectedToInternet},
      {CURLE_COULDNT_CONNECT, ENETDOWN, kURLErrorNotConnectedToInternet},
      {CURLE_GOT_NOTHING, 0, kURLErrorNetworkConnectionLost},
      {CURLE_PARTIAL_FILE, 0, kURLErrorNetworkConnectionLost},
      {CURLE_RECV_ERROR, ECONNRESET, kURLErrorNetworkConnectionLost},
      {CURLE_SEND_ERROR, EPIPE, kURLErrorNetworkConnectionLost},
      {CURLE_SSL_CONNECT_ERROR, 0, kURLErrorSecureConnectionFailed},
      {CURLE_PEER_FAILED_VERIFICATION, 0, kURLErrorServerCertificateUntrusted},
      {CURLE_SSL_ISSUER_ERROR, 0, kURLErrorServerCertificateHasUnknownRoot},
      {CURLE_SSL_CERTPROBLEM, 0, kURLErrorClientCertificateRejected},
      {CURLE_SSL_CLIENTCERT, 0, kURLErrorClientCertificateRequired},
      {CURLE_SSL_ENGINE_INITFAILED, 0, kURLErrorCannotLoadFromNetwork},
      {CURLE_SSL_SHUTDOWN_FAILED, 0, kURLErrorCannotLoadFromNetwork},
      {CURLE_ABORTED_BY_CALLBACK, 0, kURLErrorCancelled},
      {CURLE_URL_MALFORMAT, 0, kURLErrorBadURL},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, kURLErrorUnsupportedURL},
      {CURLE_TOO_MANY_REDIRECTS, 0, kURLErrorUnknown},
      {CURLE_BAD_CONTENT_ENCODING, 0, kURLErrorUnknown},
      {CURLE_WRITE_ERROR, 0, kURLErrorUnknown},
  };
  for (const auto& c : cases) {
    const Error error = urlErrorForCurlCode(c.curl, c.osErrno);
    EXPECT_EQ(error.domain, "NSURLErrorDomain") << c.curl;
    EXPECT_EQ(error.code, c.expected) << "curl " << c.curl << " errno " << c.osErrno;
    EXPECT_FALSE(error.description.empty());
    // The -1 fallback for a missing key never equals any curl code in the table.
    EXPECT_EQ(error.userInfo.value("curlCode", -1), c.curl);
    EXPECT_FALSE(error.userInfo.value("curlMessage", std::string()).empty());
  }
}

TEST(URLErrorTable, TLSCodesStayInTheirRange) {
  // Each TLS-related curl code, mapped without an errno, must land between -1200 and -1206 or on
  // -2000. The failure message prints the pair that falls outside.
  for (int code : {CURLE_SSL_CONNECT_ERROR, CURLE_SSL_CIPHER, CURLE_PEER_FAILED_VERIFICATION, CURLE_SSL_CACERT_BADFILE,
                   CURLE_SSL_CRL_BADFILE, CURLE_SSL_PINNEDPUBKEYNOTMATCH, CURLE_SSL_INVALIDCERTSTATUS,
                   CURLE_USE_SSL_FAILED, CURLE_SSL_ENGINE_NOTFOUND}) {
    const auto mapped = urlErrorForCurlCode(code).code;
    EXPECT_TRUE((mapped <= -1200 && mapped >= -1206) || mapped == -2000) << code << " -> " << mapped;
  }
}

TEST(URLErrorTable, KeepsCurlTextAndErrno) {
  // Given a curl message, the error keeps that text exactly as passed and stores the errno under
  // its own key.
  const Error error = urlErrorForCurlCode(CURLE_COULDNT_CONNECT, ECONNREFUSED, "Failed to connect");
  EXPECT_EQ(error.userInfo["curlMessage"], "Failed to connect");
  EXPECT_EQ(error.userInfo["errno"], ECONNREFUSED);
  // The cancelled error needs no curl code, and it still has code -999 and the same domain
  // constant.
  EXPECT_EQ(urlCancelledError().code, -999);
  EXPECT_EQ(urlCancelledError().domain, kURLErrorDomain);
}

}  // namespace
}  // namespace vx
