// The reply of a route that makes its body piece by piece while the client takes it.
#pragma once

#include "tools/devservice/DevService.h"
#include "tools/devservice/RequestBody.h"

#include <httplib.h>

#include <memory>

namespace vx::devservice {

// Sends `response.streamedBody` with its length announced, gzipped in chunks when the route allows
// and the client accepts, or cut at half its announced length for a truncate fault. A piece is
// made only when the connection can take it. The body may be made from `request`, which lives,
// with the body's share of the budget (`hold`), as long as the reply does.
void streamReply(std::shared_ptr<const Request> request, std::shared_ptr<BodyHold> hold, const Response& response,
                 bool truncate, httplib::Response& out);

// The client said it takes gzip ("Accept-Encoding").
bool acceptsGzip(const Request& request);

}  // namespace vx::devservice
