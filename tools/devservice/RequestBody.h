// Request bodies: read by the service itself within their caps (a length or chunks), held within
// a budget shared by every connection, and their content codings undone, each layer counted
// before it is kept.
#pragma once

#include "tools/devservice/CappedConnection.h"

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vx::devservice {

// Why a request is refused before any route sees it.
struct Refusal {
  int status = 400;
  std::string error;
};

// The bytes of request bodies the service holds for requests being read, served or answered
// (kept log entries aside, which have a bound of their own), shared by every connection: one
// connection's body cap times many connections would otherwise be more than any machine has.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t bytes);
  void give(std::size_t bytes) { held_ -= bytes; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// A request's share of the budget, given back when it ends.
class BodyHold {
 public:
  explicit BodyHold(BodyBudget& budget) : budget_(&budget) {}
  ~BodyHold() { budget_->give(bytes_); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  bool take(std::size_t bytes);
  void give(std::size_t bytes);

 private:
  BodyBudget* budget_;
  std::size_t bytes_ = 0;
};

// The body as it arrived (chunks joined), before any content coding is undone: at most `cap`
// bytes, read here rather than by the server library, whose line reader takes a chunk's size
// line and trailers whole however long they are. A request says how long its body is (a length,
// or chunks); one that says neither has none. Trailer lines may take `maxTrailerBytes` together.
std::optional<Refusal> readRequestBody(CappedConnection& connection, const httplib::Request& in, std::size_t cap,
                                       std::size_t maxTrailerBytes, BodyHold& hold, std::string& body);

// A request body with its content codings undone.
struct ReceivedBody {
  std::string text;
  std::size_t rawSize = 0;  // bytes as they arrived
  bool wasGzip = false;
  std::optional<std::string> error;  // a gzip body inside the announced one that did not open
};

// Undoes the content codings of `raw` ("Content-Encoding", in the order they were applied: the
// last is undone first). Each layer is counted before it is kept, so the cap holds for the body
// as finally decoded whatever the layers, and a small body that would inflate past it is refused
// without holding any of it.
std::optional<Refusal> decodeBody(std::string raw, std::string_view contentEncoding, std::size_t cap, BodyHold& hold,
                                  ReceivedBody& body);

}  // namespace vx::devservice
