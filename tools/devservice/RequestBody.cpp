#include "tools/devservice/RequestBody.h"

#include "tools/devservice/DevService.h"
#include "tools/devservice/HTTPText.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace vx::devservice {

bool BodyBudget::take(std::size_t bytes) {
  std::size_t held = held_.load();
  do {
    if (bytes > limit_ || held > limit_ - bytes) {
      ++refused_;
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + bytes));
  const std::size_t now = held + bytes;
  std::size_t peak = peak_.load();
  while (peak < now && !peak_.compare_exchange_weak(peak, now)) {
  }
  return true;
}

std::size_t jsonWork(std::size_t text) {
  // A tree node with its share of an object's or array's bookkeeping, as the allocator hands it
  // out: measured at about 100 bytes a value for small values.
  constexpr std::size_t kBytesPerValue = 128;
  const std::size_t values = std::min(kMaxJSONValues, text / 2 + 1);
  return 2 * text + values * kBytesPerValue;
}

std::size_t formWork(std::size_t text) {
  // A field in the parsed list and its encoded pair in the next (72 and 64 bytes), each list
  // grown by doubling, so up to half as much again while it moves; the texts: the fields decoded
  // and encoded again (up to three bytes for one), joined, encoded once more and prefixed, up to
  // nine bytes for one each.
  constexpr std::size_t kBytesPerField = 3 * (72 + 64);
  constexpr std::size_t kTextCopies = 1 + 3 + 3 + 9 + 9;
  const std::size_t fields = text / 2 + 1;
  return kTextCopies * text + fields * kBytesPerField;
}

WorkEstimate workEstimateOf(BodyWork work) {
  switch (work) {
    case BodyWork::json:
      return &jsonWork;
    case BodyWork::form:
      return &formWork;
    case BodyWork::none:
      break;
  }
  return nullptr;
}

bool BodyHold::couldEverFit(std::size_t more) {
  if (more > budget_->limit() - std::min(bytes_, budget_->limit())) neverFits_ = true;
  return !neverFits_;
}

bool BodyHold::take(std::size_t bytes) {
  if (!couldEverFit(bytes) || !budget_->take(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void BodyHold::give(std::size_t bytes) {
  bytes = std::min(bytes, bytes_ - workBytes_);
  budget_->give(bytes);
  bytes_ -= bytes;
}

bool BodyHold::reserveWorkFor(std::size_t text) {
  // An empty body is no work, whatever its route does with one.
  const std::size_t wanted = work_ == nullptr || text == 0 ? 0 : work_(text);
  if (wanted > workBytes_) {
    if (!couldEverFit(wanted - workBytes_) || !budget_->take(wanted - workBytes_)) return false;
    bytes_ += wanted - workBytes_;
  } else {
    budget_->give(workBytes_ - wanted);
    bytes_ -= workBytes_ - wanted;
  }
  workBytes_ = wanted;
  return true;
}

Refusal budgetRefusal(const BodyHold& hold) {
  if (hold.neverFits()) return Refusal{413, "request body too large for the bodies the service holds at once"};
  return Refusal{503, "too many request bodies at once"};
}

namespace {

// What inflating a body gave.
enum class Inflated { within, past, bad };

// Inflates gzip data (one member or more, as the gzip tool writes them) or zlib data into `out`,
// or only counts what it inflates to when `out` is null, in a small buffer thrown away. Stops as
// soon as the count passes `cap`, so a small body that would expand past it costs neither memory
// nor time. `size` gets the inflated length when within.
Inflated inflateCapped(std::string_view data, std::size_t cap, std::string* out, std::size_t& size) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 32) != Z_OK) return Inflated::bad;
  std::size_t consumed = 0;
  std::size_t produced = 0;
  unsigned char scratch[16384];
  Inflated result = Inflated::bad;
  for (;;) {
    if (stream.avail_in == 0 && consumed < data.size()) {
      const std::size_t slice = std::min<std::size_t>(data.size() - consumed, 1u << 30);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
      stream.avail_in = static_cast<uInt>(slice);
      consumed += slice;
    }
    stream.next_out = scratch;
    stream.avail_out = sizeof scratch;
    const int status = inflate(&stream, Z_NO_FLUSH);
    const std::size_t made = sizeof scratch - stream.avail_out;
    produced += made;
    if (produced > cap) {
      result = Inflated::past;
      break;
    }
    if (out != nullptr) out->append(reinterpret_cast<const char*>(scratch), made);
    if (status == Z_STREAM_END) {
      const bool moreInput = stream.avail_in > 0 || consumed < data.size();
      if (!moreInput) {
        result = Inflated::within;
        break;
      }
      // Another member may follow; anything else after the end is damage.
      if (stream.avail_in == 0) {
        const std::size_t slice = std::min<std::size_t>(data.size() - consumed, 1u << 30);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
        stream.avail_in = static_cast<uInt>(slice);
        consumed += slice;
      }
      const bool member = stream.avail_in >= 2 && stream.next_in[0] == 0x1f && stream.next_in[1] == 0x8b;
      if (!member || inflateReset(&stream) != Z_OK) break;
      continue;
    }
    if (status == Z_BUF_ERROR && stream.avail_in == 0 && consumed == data.size()) break;  // cut short
    if (status != Z_OK && status != Z_BUF_ERROR) break;
  }
  inflateEnd(&stream);
  size = produced;
  return result;
}

// Appends exactly `length` body bytes from the connection to `body`; false when it ends first.
bool readBodyBytes(CappedConnection& connection, std::size_t length, std::string& body) {
  char buffer[65536];
  while (length > 0) {
    const ssize_t n = connection.read(buffer, std::min(length, sizeof buffer));
    if (n <= 0) return false;
    body.append(buffer, static_cast<std::size_t>(n));
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool isLineEnd(const std::string& line) { return line == "\r\n" || line == "\n"; }

// A chunked body joined, at most `cap` bytes. Size lines (with any extensions) are read up to
// kMaxChunkLineBytes and the trailer section up to `maxTrailerBytes`, never further, whatever the
// client sends.
std::optional<Refusal> readChunkedBody(CappedConnection& connection, std::size_t cap, std::size_t maxTrailerBytes,
                                       bool coded, BodyHold& hold, std::string& body) {
  std::string line;
  bool tooLong = false;
  for (;;) {
    if (!connection.readLine(line, kMaxChunkLineBytes, tooLong)) {
      if (tooLong) return Refusal{400, "chunk size line too long"};
      return Refusal{400, "chunked body cut short"};
    }
    std::size_t size = 0;
    std::size_t digits = 0;
    for (; digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])); ++digits) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
      if (size > (cap + 1) / 16) return Refusal{413, "request body too large"};
      size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    const char after = digits < line.size() ? line[digits] : '\0';
    if (digits == 0 || (after != ';' && after != ' ' && after != '\t' && after != '\r' && after != '\n')) {
      return Refusal{400, "malformed chunk size"};
    }
    if (size == 0) break;
    if (size > cap - body.size()) return Refusal{413, "request body too large"};
    if (!hold.take(size)) return budgetRefusal(hold);
    if (!coded && !hold.reserveWorkFor(body.size() + size)) return budgetRefusal(hold);
    if (!readBodyBytes(connection, size, body)) return Refusal{400, "chunked body cut short"};
    if (!connection.readLine(line, 2, tooLong) || !isLineEnd(line)) return Refusal{400, "malformed chunk"};
  }
  // Trailer fields, ignored, up to an empty line.
  std::size_t trailerBytes = 0;
  for (;;) {
    if (!connection.readLine(line, maxTrailerBytes - trailerBytes, tooLong)) {
      if (tooLong) return Refusal{431, "request trailers too large"};
      return Refusal{400, "chunked body cut short"};
    }
    trailerBytes += line.size();
    if (isLineEnd(line)) return std::nullopt;
  }
}

}  // namespace

std::optional<Refusal> readRequestBody(CappedConnection& connection, const httplib::Request& in, std::size_t cap,
                                       std::size_t maxTrailerBytes, bool coded, BodyHold& hold, std::string& body) {
  if (in.has_header("Transfer-Encoding")) {
    if (lowered(trimmed(in.get_header_value("Transfer-Encoding"))) != "chunked") {
      return Refusal{501, "unsupported transfer encoding"};
    }
    return readChunkedBody(connection, cap, maxTrailerBytes, coded, hold, body);
  }
  if (!in.has_header("Content-Length")) return std::nullopt;
  const std::string text = trimmed(in.get_header_value("Content-Length"));
  for (std::size_t i = 1; i < in.get_header_value_count("Content-Length"); ++i) {
    if (trimmed(in.get_header_value("Content-Length", i)) != text) return Refusal{400, "conflicting Content-Length"};
  }
  // A length past what the parser can hold leaves `length` 0 with every digit taken: the error
  // is checked whether or not the parse went to the end, else the body would be read as empty and
  // its bytes taken for the next request.
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec == std::errc::result_out_of_range) return Refusal{413, "request body too large"};
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Refusal{400, "malformed Content-Length"};
  }
  // Refused before a byte of it is read.
  if (length > cap) return Refusal{413, "request body too large"};
  if (!hold.take(length)) return budgetRefusal(hold);
  if (!coded && !hold.reserveWorkFor(length)) return budgetRefusal(hold);
  body.reserve(length);
  if (!readBodyBytes(connection, length, body)) return Refusal{400, "request body cut short"};
  return std::nullopt;
}

namespace {

// The codings named, in the order they were applied, identity left out.
std::vector<std::string> contentCodings(std::string_view contentEncoding) {
  std::vector<std::string> codings;
  for (std::size_t start = 0; start <= contentEncoding.size();) {
    const auto comma = contentEncoding.find(',', start);
    const auto end = comma == std::string_view::npos ? contentEncoding.size() : comma;
    std::string coding = lowered(trimmed(contentEncoding.substr(start, end - start)));
    if (!coding.empty() && coding != "identity") codings.push_back(std::move(coding));
    start = end + 1;
  }
  return codings;
}

}  // namespace

bool hasContentCoding(std::string_view contentEncoding) { return !contentCodings(contentEncoding).empty(); }

std::optional<Refusal> decodeBody(std::string raw, std::string_view contentEncoding, std::size_t cap, BodyHold& hold,
                                  ReceivedBody& body) {
  body.rawSize = raw.size();
  const std::vector<std::string> codings = contentCodings(contentEncoding);
  // Opens one layer into `decoded`, the bytes it takes counted first (`spent` when they are not
  // to be had).
  bool spent = false;
  auto open = [&](std::string& data, std::string& decoded) {
    std::size_t size = 0;
    if (const Inflated first = inflateCapped(data, cap, nullptr, size); first != Inflated::within) return first;
    const std::size_t counted = size;
    if (!hold.reserveWorkFor(counted) || !hold.take(counted)) {
      spent = true;
      return Inflated::past;
    }
    decoded.clear();
    decoded.reserve(counted);
    const Inflated opened = inflateCapped(data, cap, &decoded, size);
    if (opened != Inflated::within) {
      hold.give(counted);
      decoded = std::string();
    }
    return opened;
  };
  std::string decoded;
  for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
    if (*coding != "gzip" && *coding != "x-gzip" && *coding != "deflate") {
      return Refusal{415, "unsupported content encoding: " + *coding};
    }
    body.wasGzip = body.wasGzip || *coding != "deflate";
    if (raw.empty()) continue;  // no body at all, whatever its coding
    const Inflated opened = open(raw, decoded);
    if (spent) return budgetRefusal(hold);
    if (opened == Inflated::past) return Refusal{413, "request body too large"};
    if (opened == Inflated::bad) return Refusal{400, "request body is not valid " + *coding};
    hold.give(raw.size());  // the layer it came from
    raw.swap(decoded);
    decoded = std::string();
  }
  // A body announced as gzip whose bytes are gzip again (some clients compress twice) is opened
  // once more, within the same cap.
  if (body.wasGzip && raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0x1f &&
      static_cast<unsigned char>(raw[1]) == 0x8b) {
    const Inflated opened = open(raw, decoded);
    if (spent) return budgetRefusal(hold);
    if (opened == Inflated::past) return Refusal{413, "request body too large"};
    if (opened == Inflated::within) {
      hold.give(raw.size());
      raw.swap(decoded);
    } else {
      body.error = "gzip inside the body is damaged";
    }
  }
  body.text = std::move(raw);
  return std::nullopt;
}

}  // namespace vx::devservice
