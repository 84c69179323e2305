// Request bodies: read by the service itself within their caps (a length or chunks), held within
// a budget shared by every connection, and their content codings undone, each layer counted
// before it is kept.
#pragma once

#include "tools/devservice/CappedConnection.h"
#include "tools/devservice/DevService.h"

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

// The memory the service holds for requests being read, served or answered (kept log entries
// and kept records aside, which have bounds of their own), shared by every connection: one
// connection's body cap times many connections would otherwise be more than any machine has.
// Each request counts its body as it arrives, each decoded layer, and the work a route does on the
// text (a parsed tree, a kept copy), each taken before it is made.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t bytes);
  void give(std::size_t bytes) { held_ -= bytes; }

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(); }
  // The most held at once since the start, and the takes refused.
  std::size_t peak() const { return peak_.load(); }
  std::size_t refused() const { return refused_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::size_t> refused_{0};
};

// What a route's work on a decoded body of `text` bytes will hold besides the text itself.
using WorkEstimate = std::size_t (*)(std::size_t text);

// A JSON body's work: its parsed tree (the text again, plus the nodes of at most kMaxJSONValues
// values, a value taking at least two bytes of text) and one kept copy of it as text.
std::size_t jsonWork(std::size_t text);
// A form body's work: its fields (one for every two bytes at most) in a list, the list of their
// encoded pairs beside it, and the texts a signature check makes of them.
std::size_t formWork(std::size_t text);
// The estimate of a route's work on a body (none for BodyWork::none).
WorkEstimate workEstimateOf(BodyWork work);

// A request's share of the budget, given back when it ends.
class BodyHold {
 public:
  explicit BodyHold(BodyBudget& budget, WorkEstimate work = nullptr) : budget_(&budget), work_(work) {}
  ~BodyHold() { budget_->give(bytes_); }
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  bool take(std::size_t bytes);
  void give(std::size_t bytes);
  // Sets the reserve for the route's work to what a text of `text` bytes needs (the last call
  // wins: a text decoded once more replaces the estimate); false when that is not to be had.
  bool reserveWorkFor(std::size_t text);
  // True once a take failed because this request alone needs more than the whole budget: it
  // would never fit, however many others finish.
  bool neverFits() const { return neverFits_; }

 private:
  // False (and neverFits) when `more` bytes on top of this request's own share pass the limit.
  bool couldEverFit(std::size_t more);

  BodyBudget* budget_;
  WorkEstimate work_;
  std::size_t bytes_ = 0;
  std::size_t workBytes_ = 0;  // of bytes_
  bool neverFits_ = false;
};

// Why a take from the budget failed: a request that would never fit gets 413, one that fits once
// others finish 503 (sent with "Retry-After: 1").
Refusal budgetRefusal(const BodyHold& hold);

// The body as it arrived (chunks joined), before any content coding is undone: at most `cap`
// bytes, read here rather than by the server library, whose line reader takes a chunk's size
// line and trailers whole however long they are. A request says how long its body is (a length,
// or chunks); one that says neither has none. Trailer lines may take `maxTrailerBytes` together.
// A body that is its own text (`coded` false: no content coding to undo) has the route's work
// reserved too, before it is read when its length is announced.
std::optional<Refusal> readRequestBody(CappedConnection& connection, const httplib::Request& in, std::size_t cap,
                                       std::size_t maxTrailerBytes, bool coded, BodyHold& hold, std::string& body);

// A request body with its content codings undone.
struct ReceivedBody {
  std::string text;
  std::size_t rawSize = 0;  // bytes as they arrived
  bool wasGzip = false;
  std::optional<std::string> error;  // a gzip body inside the announced one that did not open
};

// True when "Content-Encoding" names a coding to undo (anything but identity).
bool hasContentCoding(std::string_view contentEncoding);

// Undoes the content codings of `raw` ("Content-Encoding", in the order they were applied: the
// last is undone first). Each layer is counted before it is kept, so the cap holds for the body
// as finally decoded whatever the layers, and a small body that would inflate past it is refused
// without holding any of it. The route's work on each opened layer is reserved before it opens.
std::optional<Refusal> decodeBody(std::string raw, std::string_view contentEncoding, std::size_t cap, BodyHold& hold,
                                  ReceivedBody& body);

}  // namespace vx::devservice
