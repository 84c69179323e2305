#include "tools/devservice/DevService.h"
#include "tools/devservice/JSONStream.h"

#include "platform/foundation/Clock.h"
#include "platform/foundation/JSONLimits.h"
#include "platform/foundation/UTF8.h"
#include "platform/security/Gzip.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#ifndef VX_DEVSERVICE_DATA_DIR
#define VX_DEVSERVICE_DATA_DIR "tools/devservice/data"
#endif

namespace vx::devservice {

// ---------------------------------------------------------------------------------------------
// Small helpers

namespace {

bool namesEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> items;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      items.emplace_back(percentDecode(item), "");
    } else {
      items.emplace_back(percentDecode(item.substr(0, eq)), percentDecode(item.substr(eq + 1)));
    }
  }
  return items;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", independent of the locale.
std::string httpDate(std::chrono::system_clock::time_point when) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

bool acceptsGzip(const Request& request) {
  const auto value = request.header("Accept-Encoding");
  return value && value->find("gzip") != std::string::npos;
}

std::uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return 0;
}

std::string addressOf(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  }
  return text;
}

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

// What a logged request holds in memory, roughly: its text and a little for each piece of it.
std::size_t keptBytes(const Request& request) {
  constexpr std::size_t kPerPiece = 64;
  std::size_t bytes = sizeof(Request) + request.method.size() + request.path.size() + request.query.size() +
                      request.body.size() + request.remoteAddress.size() +
                      (request.bodyError ? request.bodyError->size() : 0);
  for (const auto& [name, value] : request.headers) bytes += kPerPiece + name.size() + value.size();
  for (const auto& [name, value] : request.queryItems) bytes += kPerPiece + name.size() + value.size();
  for (const auto& match : request.pathMatches) bytes += kPerPiece + match.size();
  return bytes;
}

// An accepted connection of the server, found among the process's descriptors.
struct OpenSocket {
  int fd = -1;
  ino_t inode = 0;  // tells a connection apart from a later one on a reused descriptor
  std::string peerAddress;
  int peerPort = 0;
};

// The server side of the connections accepted on `port`. The server library owns these
// descriptors and tells nobody about them, so they are found by what they are connected to.
std::vector<OpenSocket> acceptedSockets(int port) {
  std::vector<OpenSocket> sockets;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return sockets;
  std::vector<int> fds;
  while (dirent* entry = readdir(dir)) {
    int fd = -1;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() && fd > 2) {
      fds.push_back(fd);
    }
  }
  closedir(dir);
  for (int fd : fds) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
    if (portOf(local) != port) continue;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;  // listener
    sockets.push_back(OpenSocket{fd, st.st_ino, addressOf(peer), portOf(peer)});
  }
  return sockets;
}

// The server's listening socket on `port`; -1 when not found.
int listeningSocket(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    int fd = -1;
    const std::string_view name(entry->d_name);
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd <= 2) {
      continue;
    }
    int listening = 0;
    socklen_t length = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 && portOf(local) == port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Shuts down the connection a scan found as (fd, inode). The library may have closed that
// descriptor since and another thread may have got the number again for a socket of its own:
// a copy of the descriptor pins whatever it names now, and only the same socket (same inode)
// is shut down, through the copy (shutting down acts on the socket, not the descriptor).
void shutdownSocket(int fd, ino_t inode) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  struct stat st {};
  if (::fstat(copy, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode) ::shutdown(copy, SHUT_RDWR);
  ::close(copy);
}

// Shuts down the server side of accepted connections on `port` (every one, or only the one whose
// peer uses `peerPort`). The server library closes them itself once its reads and writes fail;
// shutting down is what makes them fail now.
void shutdownConnections(int port, std::optional<int> peerPort) {
  for (const auto& socket : acceptedSockets(port)) {
    if (peerPort && socket.peerPort != *peerPort) continue;
    shutdownSocket(socket.fd, socket.inode);
  }
}

// The server's workers: one thread per connection being served, started when none is free, up to
// `limit`; past it connections wait in order. The library's own pool has a fixed size, so a few
// slow clients would hold every worker.
class ConnectionWorkers : public httplib::TaskQueue {
 public:
  explicit ConnectionWorkers(std::size_t limit) : limit_(limit) {}
  ~ConnectionWorkers() override { shutdown(); }

  void enqueue(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < limit_) {
      threads_.emplace_back([this] { work(); });
    } else {
      changed_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      if (ending_) return;
      ending_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      changed_.wait(lock, [&] { return ending_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // ending, and nothing left to serve
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool ending_ = false;
};

// A connection's socket as the server library reads and writes it, with a cap on the request
// line and headers of each request: the library reads them line by line and caps only each
// line, so a client could send headers until memory runs out. Past the cap reads fail, and the
// connection is answered 431 and closed. Bytes read ahead stay buffered for the next request.
class CappedConnection : public httplib::Stream {
 public:
  CappedConnection(int socket, std::chrono::microseconds readTimeout, std::chrono::microseconds writeTimeout,
                   std::size_t maxHeadBytes)
      : socket_(socket), readTimeout_(readTimeout), writeTimeout_(writeTimeout), maxHeadBytes_(maxHeadBytes) {}

  // A new request starts: its head is counted from here.
  void beginRequest() {
    inHead_ = true;
    headBytes_ = 0;
    lineLength_ = 0;
    lines_ = 0;
    written_ = 0;
    routed_ = false;
  }
  bool headTooLarge() const { return headTooLarge_; }
  bool answered() const { return written_ > 0; }
  // The request's body was not read to its end: the connection ends after this reply.
  void closeAfterReply() { closeAfterReply_ = true; }
  bool closingAfterReply() const { return closeAfterReply_; }
  // The request's head was parsed and handed to the service (the library answers a head it
  // cannot parse itself, without routing it).
  void markRouted() { routed_ = true; }
  bool routed() const { return routed_; }

  // Waits for the next request's first byte: false once `timeout` passes, the connection closed
  // or the server stops.
  bool waitForRequest(std::chrono::seconds timeout, const std::atomic<socket_t>& listener) {
    if (start_ < end_) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (listener != INVALID_SOCKET) {
      pollfd p{socket_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 100);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  }

  bool is_readable() const override { return start_ < end_ || waitFor(POLLIN, readTimeout_); }
  bool is_writable() const override { return waitFor(POLLOUT, writeTimeout_); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (headTooLarge_) return -1;
    if (start_ == end_) {
      const ssize_t got = receive();
      if (got <= 0) return got;
    }
    std::size_t n = std::min(size, end_ - start_);
    if (inHead_) n = takeHead(n);
    if (n == 0) return -1;
    std::memcpy(ptr, buffer_ + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }

  // Reads the next line, up to and including its '\n', into `line`. False when the connection
  // ends first or the line would pass `limit` bytes (`tooLong` is then set, and what was past the
  // limit is left unread).
  bool readLine(std::string& line, std::size_t limit, bool& tooLong) {
    line.clear();
    tooLong = false;
    for (;;) {
      if (start_ == end_ && receive() <= 0) return false;
      const char* begin = buffer_ + start_;
      const std::size_t available = end_ - start_;
      const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', available));
      const std::size_t take = newline != nullptr ? static_cast<std::size_t>(newline - begin) + 1 : available;
      if (take > limit - line.size()) {
        tooLong = true;
        return false;
      }
      line.append(begin, take);
      start_ += take;
      if (newline != nullptr) return true;
    }
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n = 0;
    do {
      n = ::send(socket_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n > 0) written_ += static_cast<std::size_t>(n);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOfSocket(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOfSocket(false, ip, port); }
  socket_t socket() const override { return socket_; }

 private:
  // Fills the empty buffer from the socket: the bytes read, 0 when the peer closed, -1 on an error
  // or when nothing came within the read timeout.
  ssize_t receive() {
    if (!waitFor(POLLIN, readTimeout_)) return -1;
    ssize_t n = 0;
    do {
      n = ::recv(socket_, buffer_, sizeof buffer_, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
    return n;
  }

  // How many of the next `n` buffered bytes the head may still take; counts them and notes where
  // the head ends. The head ends where the library stops reading header lines: at the first line
  // after the request line that is exactly "\r\n" (it reads lines up to '\n' and skips any other
  // line, "\r\r\n" or a bare "\n" among them).
  std::size_t takeHead(std::size_t n) {
    std::size_t taken = 0;
    while (taken < n && inHead_) {
      if (headBytes_ >= maxHeadBytes_) {
        headTooLarge_ = true;
        break;
      }
      const char c = buffer_[start_ + taken];
      ++taken;
      ++headBytes_;
      if (c == '\n') {
        if (lines_ > 0 && lineLength_ == 1 && lineStart_ == '\r') inHead_ = false;
        ++lines_;
        lineLength_ = 0;
      } else {
        if (lineLength_ == 0) lineStart_ = c;
        ++lineLength_;
      }
    }
    return taken;
  }

  bool waitFor(short events, std::chrono::microseconds timeout) const {
    pollfd p{socket_, events, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(1, timeout.count() / 1000)));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
  }

  void addressOfSocket(bool peer, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int got = peer ? ::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    if (got != 0) return;
    ip = addressOf(address);
    port = portOf(address);
  }

  const int socket_;
  const std::chrono::microseconds readTimeout_;
  const std::chrono::microseconds writeTimeout_;
  const std::size_t maxHeadBytes_;
  char buffer_[16384];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool inHead_ = false;
  bool headTooLarge_ = false;
  bool closeAfterReply_ = false;
  bool routed_ = false;
  std::size_t headBytes_ = 0;
  std::size_t lines_ = 0;       // lines of the head so far (the first is the request line)
  std::size_t lineLength_ = 0;  // bytes of the current line before its '\n'
  char lineStart_ = 0;          // the current line's first byte
  std::size_t written_ = 0;
};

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
  bool take(std::size_t bytes) {
    std::size_t held = held_.load();
    do {
      if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
  }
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

  bool take(std::size_t bytes) {
    if (!budget_->take(bytes)) return false;
    bytes_ += bytes;
    return true;
  }
  void give(std::size_t bytes) {
    bytes = std::min(bytes, bytes_);
    budget_->give(bytes);
    bytes_ -= bytes;
  }

 private:
  BodyBudget* budget_;
  std::size_t bytes_ = 0;
};

const Refusal kBudgetSpent{503, "too many request bodies at once"};

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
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
                                       BodyHold& hold, std::string& body) {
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
    if (!hold.take(size)) return kBudgetSpent;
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

// The body as it arrived (chunks joined), before any content coding is undone: at most `cap`
// bytes, read here rather than by the server library, whose line reader takes a chunk's size
// line and trailers whole however long they are. A request says how long its body is (a length,
// or chunks); one that says neither has none.
std::optional<Refusal> readRequestBody(CappedConnection& connection, const httplib::Request& in, std::size_t cap,
                                       std::size_t maxTrailerBytes, BodyHold& hold, std::string& body) {
  if (in.has_header("Transfer-Encoding")) {
    if (lowered(trimmed(in.get_header_value("Transfer-Encoding"))) != "chunked") {
      return Refusal{501, "unsupported transfer encoding"};
    }
    return readChunkedBody(connection, cap, maxTrailerBytes, hold, body);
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
  if (!hold.take(length)) return kBudgetSpent;
  body.reserve(length);
  if (!readBodyBytes(connection, length, body)) return Refusal{400, "request body cut short"};
  return std::nullopt;
}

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
                                  ReceivedBody& body) {
  body.rawSize = raw.size();
  std::vector<std::string> codings;
  for (std::size_t start = 0; start <= contentEncoding.size();) {
    const auto comma = contentEncoding.find(',', start);
    const auto end = comma == std::string_view::npos ? contentEncoding.size() : comma;
    std::string coding = lowered(trimmed(contentEncoding.substr(start, end - start)));
    if (!coding.empty() && coding != "identity") codings.push_back(std::move(coding));
    start = end + 1;
  }
  // Opens one layer into `decoded`, the bytes it takes counted first (`spent` when they are not
  // to be had).
  bool spent = false;
  auto open = [&](std::string& data, std::string& decoded) {
    std::size_t size = 0;
    if (const Inflated first = inflateCapped(data, cap, nullptr, size); first != Inflated::within) return first;
    const std::size_t counted = size;
    if (!hold.take(counted)) {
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
    if (spent) return kBudgetSpent;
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
    if (spent) return kBudgetSpent;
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

// The connection a worker thread is serving: for the error handler that turns the library's
// answer to a head cut short into 431, and for reading request bodies.
thread_local CappedConnection* currentConnection = nullptr;

constexpr char kHeadTooLargeBody[] = R"({"error":"request headers too large"})";
constexpr char kMalformedHeadBody[] = R"({"error":"malformed request line or header"})";

// The library's server with its connection loop replaced: each connection is read through a
// CappedConnection.
class Server : public httplib::Server {
 public:
  explicit Server(std::size_t maxHeadBytes) : maxHeadBytes_(maxHeadBytes) {
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (currentConnection == nullptr) return HandlerResponse::Unhandled;
      if (currentConnection->headTooLarge()) {
        res.status = 431;
        res.set_header("Connection", "close");
        res.set_content(kHeadTooLargeBody, "application/json");
        return HandlerResponse::Handled;
      }
      if (currentConnection->routed()) return HandlerResponse::Unhandled;
      // A request line or header the library could not parse: where this request ends and the
      // next begins is unknown, so the connection ends after the answer instead of reading each
      // following line as a request of its own.
      currentConnection->closeAfterReply();
      res.set_header("Connection", "close");
      res.set_content(kMalformedHeadBody, "application/json");
      return HandlerResponse::Handled;
    }));
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    CappedConnection connection(sock, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                                seconds(write_timeout_sec_) + microseconds(write_timeout_usec_), maxHeadBytes_);
    currentConnection = &connection;
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!connection.waitForRequest(seconds(keep_alive_timeout_sec_), svr_sock_)) break;
      connection.beginRequest();
      bool closed = false;
      ok = process_request(connection, left == 1, closed, nullptr);
      if (connection.headTooLarge()) {
        // A request line alone past the cap ends before the library answers anything.
        if (!connection.answered()) {
          const std::string reply =
              "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
              "Content-Type: application/json\r\nContent-Length: " +
              std::to_string(sizeof kHeadTooLargeBody - 1) + "\r\n\r\n" + kHeadTooLargeBody;
          connection.write(reply.data(), reply.size());
        }
        lingerBeforeClose(sock);
        ok = false;
        break;
      }
      if (connection.closingAfterReply()) {
        lingerBeforeClose(sock);
        ok = false;
        break;
      }
      if (!ok || closed) break;
    }
    currentConnection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Closing a socket with unread bytes resets the connection, and the client may lose the answer
  // before reading it: the rest is read and dropped for a moment first.
  static void lingerBeforeClose(int sock) {
    ::shutdown(sock, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char sink[16384];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::recv(sock, sink, sizeof sink, 0) <= 0) break;
    }
  }

  const std::size_t maxHeadBytes_;
};

struct RouteSetRegistry {
  std::mutex mutex;
  std::vector<std::pair<std::string, RouteSetInstaller>> sets;
  static RouteSetRegistry& instance() {
    static auto* registry = new RouteSetRegistry();  // outlives static destructors
    return *registry;
  }
};

void installCoreRoutes(DevService& service);

// Patterns come from the code that sets up a test: a bad one is a programming fault.
std::regex compilePattern(const std::string& pattern) {
  try {
    return std::regex(pattern);
  } catch (const std::regex_error& e) {
    vx::fatalError("devservice: bad path pattern \"" + pattern + "\": " + e.what());
  }
}

// The regular-expression engine recurses per nesting level and alternative while compiling: a
// pattern from outside (the admin call) is bounded in length and nesting first.
bool isValidPattern(const std::string& pattern) {
  if (pattern.size() > kMaxFaultPatternLength) return false;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (c == '(' || c == '[' || c == '{') {
      if (++depth > kMaxFaultPatternNesting) return false;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  try {
    std::regex compiled(pattern);
    return true;
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace

std::optional<std::string> headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (namesEqual(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  for (const auto& [key, value] : queryItems) {
    if (key == name) return value;
  }
  return std::nullopt;
}

void Response::setHeader(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (namesEqual(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

bool registerRouteSet(std::string name, RouteSetInstaller installer) {
  auto& registry = RouteSetRegistry::instance();
  std::lock_guard lock(registry.mutex);
  registry.sets.emplace_back(std::move(name), std::move(installer));
  return true;
}

std::vector<std::string> registeredRouteSets() {
  auto& registry = RouteSetRegistry::instance();
  std::lock_guard lock(registry.mutex);
  std::vector<std::string> names;
  for (const auto& set : registry.sets) names.push_back(set.first);
  return names;
}

std::filesystem::path defaultDataDirectory() { return VX_DEVSERVICE_DATA_DIR; }

namespace {

// The library's tree builder, with every value and key counted as the parser meets it: parsing
// stops once the budget is spent, before a tree of millions of tiny values is built.
class BudgetedTreeBuilder {
 public:
  BudgetedTreeBuilder(nlohmann::json& result, std::size_t& valuesLeft, bool& tooManyValues)
      : tree_(result, false), valuesLeft_(valuesLeft), tooManyValues_(tooManyValues) {}

  bool null() { return spend() && tree_.null(); }
  bool boolean(bool value) { return spend() && tree_.boolean(value); }
  bool number_integer(nlohmann::json::number_integer_t value) { return spend() && tree_.number_integer(value); }
  bool number_unsigned(nlohmann::json::number_unsigned_t value) { return spend() && tree_.number_unsigned(value); }
  bool number_float(nlohmann::json::number_float_t value, const std::string& text) {
    return spend() && tree_.number_float(value, text);
  }
  bool string(std::string& value) { return spend() && tree_.string(value); }
  bool binary(nlohmann::json::binary_t& value) { return spend() && tree_.binary(value); }
  bool start_object(std::size_t size) { return spend() && tree_.start_object(size); }
  bool key(std::string& value) { return spend() && tree_.key(value); }
  bool end_object() { return tree_.end_object(); }
  bool start_array(std::size_t size) { return spend() && tree_.start_array(size); }
  bool end_array() { return tree_.end_array(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    return tree_.parse_error(position, token, error);
  }

 private:
  bool spend() {
    if (valuesLeft_ == 0) {
      tooManyValues_ = true;
      return false;
    }
    --valuesLeft_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<nlohmann::json> tree_;
  std::size_t& valuesLeft_;
  bool& tooManyValues_;
};

}  // namespace

nlohmann::json parseBoundedJSON(std::string_view text, std::size_t& valuesLeft, bool& tooManyValues) {
  tooManyValues = false;
  if (!jsonNestingWithin(text, kMaxJSONNesting)) return nlohmann::json::value_t::discarded;
  nlohmann::json result;
  BudgetedTreeBuilder builder(result, valuesLeft, tooManyValues);
  if (!nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true)) {
    return nlohmann::json::value_t::discarded;
  }
  return result;
}

nlohmann::json parseBoundedJSON(std::string_view text) {
  std::size_t budget = kMaxJSONValues;
  bool tooMany = false;
  return parseBoundedJSON(text, budget, tooMany);
}

std::optional<nlohmann::json> parseBoundedJSONBody(const Request& request, Response& response, std::string_view what) {
  std::size_t budget = kMaxJSONValues;
  bool tooMany = false;
  auto json = parseBoundedJSON(request.body, budget, tooMany);
  if (tooMany) {
    response.setJSON(R"({"error":")" + std::string(what) + R"( holds too many JSON values"})", 413);
    return std::nullopt;
  }
  return json;
}

std::string dumpForReading(nlohmann::json json) {
  utf8::sanitizeJson(json);
  return json.dump();
}

// ---------------------------------------------------------------------------------------------
// Faults

std::optional<Fault::Kind> Fault::kindNamed(std::string_view name) {
  static const std::pair<const char*, Kind> kinds[] = {
      {"status", Kind::status},        {"delay", Kind::delay},         {"drop", Kind::drop},
      {"truncate", Kind::truncate},    {"malformed", Kind::malformed}, {"skew_date", Kind::skewDate},
      {"rate_limit", Kind::rateLimit}, {"hold", Kind::hold},
  };
  for (const auto& [text, kind] : kinds) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

const char* Fault::nameOf(Kind kind) {
  switch (kind) {
    case Kind::status:
      return "status";
    case Kind::delay:
      return "delay";
    case Kind::drop:
      return "drop";
    case Kind::truncate:
      return "truncate";
    case Kind::malformed:
      return "malformed";
    case Kind::skewDate:
      return "skew_date";
    case Kind::rateLimit:
      return "rate_limit";
    case Kind::hold:
      return "hold";
  }
  return "?";
}

Result<Fault> Fault::fromParameters(const std::map<std::string, std::string>& parameters) {
  auto number = [&](const char* key, long long fallback) -> std::optional<long long> {
    auto it = parameters.find(key);
    if (it == parameters.end()) return fallback;
    long long value = 0;
    const auto& text = it->second;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  auto kindText = parameters.find("kind");
  if (kindText == parameters.end()) return Error("vx.devservice", 1, "missing fault kind");
  auto kind = kindNamed(kindText->second);
  if (!kind) return Error("vx.devservice", 1, "unknown fault kind: " + kindText->second);
  Fault fault;
  fault.kind = *kind;
  auto status = number("status", 500);
  auto delay = number("delay_ms", 0);
  auto skew = number("skew_s", 0);
  auto retry = number("retry_after", 1);
  auto times = number("times", -1);
  if (!status || !delay || !skew || !retry || !times) {
    return Error("vx.devservice", 2, "fault parameter is not a number");
  }
  if (*status < 100 || *status > 599) return Error("vx.devservice", 2, "status out of range");
  // Bounds that keep every later time computation in range (no overflow when added to a clock).
  if (*delay < 0 || *delay > kMaxFaultDelay.count()) {
    return Error("vx.devservice", 2, "delay_ms out of range");
  }
  if (*skew < -kMaxFaultSkew.count() || *skew > kMaxFaultSkew.count()) {
    return Error("vx.devservice", 2, "skew_s out of range");
  }
  if (*retry < 0 || *retry > kMaxFaultSkew.count()) {
    return Error("vx.devservice", 2, "retry_after out of range");
  }
  if (*times > 1'000'000'000) return Error("vx.devservice", 2, "times out of range");
  fault.status = static_cast<int>(*status);
  fault.delay = std::chrono::milliseconds(*delay);
  fault.dateSkew = std::chrono::seconds(*skew);
  fault.retryAfterSeconds = static_cast<int>(*retry);
  if (*times >= 0) fault.times = static_cast<int>(*times);
  return fault;
}

// ---------------------------------------------------------------------------------------------
// Service state

struct DevService::State {
  struct Route {
    std::string method;
    std::string pattern;
    std::regex regex;
    Handler handler;
    std::uint64_t id = 0;
  };
  struct FaultEntry {
    std::string pattern;
    std::regex regex;
    std::string method;
    Fault fault;
  };

  Options options;
  std::unique_ptr<BodyBudget> bodies;  // made with the options
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<int> port{0};
  std::atomic<bool> running{false};

  mutable std::mutex mutex;  // routes, faults, log
  mutable std::condition_variable logChanged;
  std::vector<Route> routes;
  std::uint64_t routesAdded = 0;
  std::vector<FaultEntry> faults;
  // A logged request never changes, so readers share it instead of copying its body.
  struct LogEntry {
    std::shared_ptr<const Request> request;
    std::size_t bytes = 0;  // keptBytes
  };
  std::deque<LogEntry> log;  // the oldest leave from the front at a constant cost
  std::size_t logBodyBytes = 0;
  std::size_t logBytes = 0;  // everything the entries hold (keptBytes)

  std::mutex stopMutex;
  std::condition_variable stopChanged;
  bool stopping = false;
  std::uint64_t releases = 0;  // how often held requests were let go (under stopMutex)

  // What the watchdog knows of each open connection, by the client's address and port.
  struct Peer {
    ino_t inode = 0;
    int fd = -1;
    std::uint64_t order = 0;                      // when it was first seen, among the others
    std::chrono::steady_clock::time_point since;  // since when it is sending or being answered
    bool inHandler = false;                       // a whole request arrived and a route is working on it
    bool seen = false;
  };
  using PeerKey = std::pair<std::string, int>;
  std::mutex peersMutex;
  std::map<PeerKey, Peer> peers;
  std::uint64_t peerOrder = 0;
  std::thread watchdog;
  std::condition_variable watchdogWake;
  bool watchdogEnding = false;

  // A route works on a request from `in`'s connection: its time to send does not run meanwhile.
  // When the route is done, the connection's time to take the reply (and to send its next
  // request) starts.
  class Handling {
   public:
    Handling(State& state, const httplib::Request& in) : state_(state), key_(in.remote_addr, in.remote_port) {
      std::lock_guard lock(state_.peersMutex);
      auto [it, added] = state_.peers.try_emplace(key_);
      if (added) it->second.order = ++state_.peerOrder;
      it->second.inHandler = true;
    }
    ~Handling() {
      std::lock_guard lock(state_.peersMutex);
      auto& peer = state_.peers[key_];
      peer.inHandler = false;
      peer.since = std::chrono::steady_clock::now();
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

   private:
    State& state_;
    PeerKey key_;
  };

  // Closes connections that take longer than the deadline to send a request or take a reply,
  // and the newest of an address's connections beyond its cap. Each look is a scan of the open
  // connections, a few times a second.
  void watchConnections() {
    std::unique_lock wakeLock(stopMutex);
    while (!watchdogEnding) {
      wakeLock.unlock();
      const auto sockets = acceptedSockets(port.load());
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::pair<int, ino_t>> toClose;
      {
        std::lock_guard lock(peersMutex);
        for (auto& [key, peer] : peers) peer.seen = false;
        for (const auto& socket : sockets) {
          auto [it, added] = peers.try_emplace(PeerKey(socket.peerAddress, socket.peerPort));
          Peer& peer = it->second;
          if (!added && peer.inode != 0 && peer.inode != socket.inode) {
            peer = Peer();  // the port was reused by a new connection
            added = true;
          }
          if (added) {
            peer.order = ++peerOrder;
            peer.since = now;
          }
          peer.inode = socket.inode;
          peer.fd = socket.fd;
          peer.seen = true;
        }
        std::map<std::string, std::vector<const Peer*>> byAddress;
        for (auto it = peers.begin(); it != peers.end();) {
          if (!it->second.seen && !it->second.inHandler) {
            it = peers.erase(it);
            continue;
          }
          const Peer& peer = it->second;
          if (peer.seen) {
            byAddress[it->first.first].push_back(&peer);
            if (!peer.inHandler && now - peer.since > options.requestDeadline) {
              toClose.emplace_back(peer.fd, peer.inode);
            }
          }
          ++it;
        }
        for (auto& [address, list] : byAddress) {
          if (list.size() <= options.maxConnectionsPerAddress) continue;
          std::sort(list.begin(), list.end(), [](const Peer* a, const Peer* b) { return a->order < b->order; });
          for (std::size_t i = options.maxConnectionsPerAddress; i < list.size(); ++i) {
            toClose.emplace_back(list[i]->fd, list[i]->inode);
          }
        }
      }
      // The library closes the descriptor once its read or write fails; shutting it down is
      // what makes them fail now.
      for (const auto& [fd, inode] : toClose) shutdownSocket(fd, inode);
      wakeLock.lock();
      watchdogWake.wait_for(wakeLock, std::chrono::milliseconds(100), [&] { return watchdogEnding; });
    }
  }

  // Finds the fault for a request and uses up one of its times.
  std::optional<Fault> takeFault(const Request& request) {
    std::lock_guard lock(mutex);
    for (auto it = faults.rbegin(); it != faults.rend(); ++it) {
      if (!it->method.empty() && it->method != request.method) continue;
      if (!std::regex_match(request.path, it->regex)) continue;
      Fault fault = it->fault;
      if (it->fault.times) {
        if (--*it->fault.times <= 0) faults.erase(std::next(it).base());
      }
      return fault;
    }
    return std::nullopt;
  }

  // Waits `delay` unless the service stops first.
  void pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(stopMutex);
    stopChanged.wait_for(lock, delay, [&] { return stopping; });
  }
  // How often held requests were let go so far: a held request reads it before it is logged, so
  // a release made as soon as a test sees the request in the log lets that request go.
  std::uint64_t releasesSoFar() {
    std::lock_guard lock(stopMutex);
    return releases;
  }
  void holdUntilReleased(std::uint64_t arrived) {
    std::unique_lock lock(stopMutex);
    stopChanged.wait(lock, [&] { return stopping || releases != arrived; });
  }

  // The route for a request, and the captures of its pattern.
  struct FoundRoute {
    Handler handler;
    std::uint64_t route = 0;  // which route (0: none)
    bool pathKnown = false;
    std::vector<std::string> matches;
  };
  FoundRoute findRoute(const Request& request) {
    FoundRoute found;
    std::lock_guard lock(mutex);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      std::smatch match;
      if (!std::regex_match(request.path, match, it->regex)) continue;
      found.pathKnown = true;
      const bool methodMatches =
          it->method == "*" || it->method == request.method || (request.method == "HEAD" && it->method == "GET");
      if (!methodMatches) continue;
      for (const auto& part : match) found.matches.push_back(part.str());
      found.handler = it->handler;
      found.route = it->id;
      break;
    }
    return found;
  }

  static void answer(const FoundRoute& found, const Request& request, Response& response) {
    if (!found.handler) {
      response.setJSON(found.pathKnown ? R"({"error":"method not allowed"})" : R"({"error":"not found"})",
                       found.pathKnown ? 405 : 404);
      return;
    }
    try {
      found.handler(request, response);
    } catch (const std::exception& e) {
      response = Response();
      response.setJSON(nlohmann::json{{"error", e.what()}}.dump(), 500);
    }
  }

  void logLine(const Request& request, const std::string& outcome) {
    if (!options.logRequests) return;
    const std::string target = request.query.empty() ? request.path : request.path + "?" + request.query;
    std::fprintf(stdout, "%s %s %s %s (%zu bytes in)\n", httpDate(request.receivedAt).c_str(), request.method.c_str(),
                 target.c_str(), outcome.c_str(), request.rawBodySize);
    std::fflush(stdout);
  }

  void receive(const httplib::Request& in, httplib::Response& out);
  void serve(const httplib::Request& in, ReceivedBody body, std::unique_ptr<BodyHold> hold, httplib::Response& out);
  static void streamReply(std::shared_ptr<const Request> request, std::shared_ptr<BodyHold> hold,
                          const Response& response, bool truncate, httplib::Response& out);
};

// Every request comes here, before the server library would read its body: the body is read and
// decoded within the cap, then served. A refused body is answered at once and ends the connection
// (what is left of it would otherwise be taken for the next request).
void DevService::State::receive(const httplib::Request& in, httplib::Response& out) {
  CappedConnection* connection = currentConnection;
  if (connection != nullptr) connection->markRouted();
  std::string raw;
  ReceivedBody body;
  auto hold = std::make_unique<BodyHold>(*bodies);
  std::optional<Refusal> refusal;
  if (connection == nullptr) {
    refusal = Refusal{500, "no connection"};
  } else {
    refusal = readRequestBody(*connection, in, kMaxRequestBodyBytes, options.maxRequestHeaderBytes, *hold, raw);
  }
  if (!refusal) {
    refusal = decodeBody(std::move(raw), in.get_header_value("Content-Encoding"), kMaxRequestBodyBytes, *hold, body);
  }
  if (refusal) {
    if (connection != nullptr) connection->closeAfterReply();
    out.status = refusal->status;
    out.set_header("Connection", "close");
    if (refusal->status == 503) out.set_header("Retry-After", "1");
    out.set_content(nlohmann::json{{"error", refusal->error}}.dump(), "application/json");
    return;
  }
  Handling handling(*this, in);
  serve(in, std::move(body), std::move(hold), out);
}

// `hold` is the body's share of the budget: given back once the answer is made, or once it has
// been sent when it is made from the request while it is sent.
void DevService::State::serve(const httplib::Request& in, ReceivedBody body, std::unique_ptr<BodyHold> hold,
                              httplib::Response& out) {
  auto request = std::make_shared<Request>();
  request->method = in.method;
  request->receivedAt = std::chrono::system_clock::now();
  request->remoteAddress = in.remote_addr;
  request->remotePort = in.remote_port;
  const auto question = in.target.find('?');
  request->path = in.path;
  request->query = question == std::string::npos ? std::string() : in.target.substr(question + 1);
  request->queryItems = parseQuery(request->query);
  for (const auto& [name, value] : in.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;  // added by the server library, not sent by the client
    }
    request->headers.emplace_back(name, value);
  }
  request->body = std::move(body.text);
  request->rawBodySize = body.rawSize;
  request->bodyWasGzip = body.wasGzip;
  request->bodyError = std::move(body.error);
  // The library would compress replies on its own; this service decides that per route.
  const_cast<httplib::Request&>(in).headers.erase("Accept-Encoding");

  const bool admin = request->path.rfind("/_admin/", 0) == 0;
  std::optional<Fault> fault;
  if (!admin) {
    fault = takeFault(*request);
  }
  request->serviceTime = vx::wallNow();
  if (fault && fault->kind == Fault::Kind::skewDate) request->serviceTime += fault->dateSkew;
  // The route is found before the request is logged, so the logged request (captures included)
  // never changes afterwards.
  FoundRoute found = findRoute(*request);
  request->pathMatches = found.matches;
  std::shared_ptr<const Request> served = request;
  const std::uint64_t releasesBeforeLogged = fault && fault->kind == Fault::Kind::hold ? releasesSoFar() : 0;
  if (!admin) {
    const std::size_t bytes = keptBytes(*served);
    std::lock_guard lock(mutex);
    log.push_back({served, bytes});
    logBodyBytes += served->body.size();
    logBytes += bytes;
    // The oldest entries go once the log holds too many requests, too many body bytes or too
    // many bytes in all (headers, path and query count as much as bodies).
    while (!log.empty() && (log.size() > options.maxLoggedRequests || logBodyBytes > options.maxLoggedBodyBytes ||
                            logBytes > options.maxLoggedBytes)) {
      logBodyBytes -= log.front().request->body.size();
      logBytes -= log.front().bytes;
      log.pop_front();
    }
  }
  logChanged.notify_all();

  Response response;
  bool waited = false;
  if (fault) {
    switch (fault->kind) {
      case Fault::Kind::delay:
        pause(fault->delay);
        waited = true;
        break;
      case Fault::Kind::hold:
        holdUntilReleased(releasesBeforeLogged);
        waited = true;
        break;
      case Fault::Kind::status:
        response.setJSON(nlohmann::json{{"error", "injected fault"}, {"status", fault->status}}.dump(), fault->status);
        break;
      case Fault::Kind::rateLimit:
        response.setJSON(R"({"error":"rate limited"})", 429);
        response.setHeader("Retry-After", std::to_string(fault->retryAfterSeconds));
        break;
      case Fault::Kind::drop:
        shutdownConnections(port.load(), in.remote_port);
        logLine(*served, "dropped");
        out.status = 500;
        return;
      default:
        break;
    }
  }
  const bool answered = fault && (fault->kind == Fault::Kind::status || fault->kind == Fault::Kind::rateLimit);
  if (!answered) {
    // A route added while the request waited answers it, with its own captures.
    if (waited) {
      FoundRoute now = findRoute(*served);
      if (now.route != found.route) {
        auto copy = std::make_shared<Request>(*served);
        copy->pathMatches = now.matches;
        served = copy;
      }
      found = std::move(now);
    }
    answer(found, *served, response);
  }
  if (fault && fault->kind == Fault::Kind::malformed) {
    response = Response();
    response.setJSON(R"({"icons":[{"id":"1","term":"broken)", 200);
  }

  if (response.status < 200 || response.status == 204 || response.status == 304) {
    response.body.clear();  // these statuses carry no body; one would corrupt the connection
  }
  auto date = vx::wallNow();
  if (fault && fault->kind == Fault::Kind::skewDate) date += fault->dateSkew;
  out.status = response.status;
  out.set_header("Date", httpDate(date));
  if (auto type = headerValue(response.headers, "Content-Type")) response.contentType = *type;
  for (const auto& [name, value] : response.headers) {
    if (namesEqual(name, "Content-Type") || namesEqual(name, "Content-Length")) continue;
    out.set_header(name, value);
  }

  if (response.streamedBody) {
    streamReply(served, std::move(hold), response, fault && fault->kind == Fault::Kind::truncate, out);
    logLine(*served,
            std::to_string(response.status) + (fault && fault->kind == Fault::Kind::truncate ? " truncated" : ""));
    return;
  }
  if (fault && fault->kind == Fault::Kind::truncate) {
    const std::size_t full = std::max<std::size_t>(response.body.size(), 2);
    auto body = std::make_shared<std::string>(response.body);
    body->resize(full, ' ');
    out.set_content_provider(full, response.contentType,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(body->data(), body->size() / 2);
                               return false;  // ends the connection short of the announced length
                             });
    logLine(*served, std::to_string(response.status) + " truncated");
    return;
  }
  if (response.gzipIfAccepted && acceptsGzip(*served) && !response.body.empty()) {
    auto compressed = gzipCompress(ByteView(response.body));
    if (compressed) {
      response.body.assign(compressed->begin(), compressed->end());
      out.set_header("Content-Encoding", "gzip");
      out.set_header("Vary", "Accept-Encoding");
    }
  }
  if (response.body.empty() && (response.status < 200 || response.status == 204 || response.status == 304)) {
    logLine(*served, std::to_string(response.status));
    return;
  }
  out.set_content(response.body, response.contentType);
  logLine(*served, std::to_string(response.status));
}

namespace {

constexpr std::size_t kStreamPiece = 64u << 10;

// A streamed body gzipped piece by piece as the client takes it.
struct GzipStream {
  z_stream zstream{};
  bool ready = false;
  std::size_t offset = 0;  // of the next uncompressed byte
  bool finished = false;
  GzipStream() {
    ready = deflateInit2(&zstream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipStream() {
    if (ready) deflateEnd(&zstream);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
};

}  // namespace

// The reply of a route that streams its body: with its length announced, gzipped in chunks when
// the route allows and the client accepts, or cut at half its announced length for a truncate
// fault. A piece is made only when the connection can take it.
void DevService::State::streamReply(std::shared_ptr<const Request> request, std::shared_ptr<BodyHold> hold,
                                    const Response& response, bool truncate, httplib::Response& out) {
  const std::size_t size = response.streamedSize;
  // The body may be made from the request: it lives, and counts, as long as the reply does.
  const auto fill = [request, hold, make = response.streamedBody](std::size_t offset, char* to, std::size_t length) {
    make(offset, to, length);
  };
  if (size == 0 && !truncate) {
    out.set_content(std::string(), response.contentType);
    return;
  }
  if (truncate) {
    out.set_content_provider(std::max<std::size_t>(size, 2), response.contentType,
                             [fill, size](std::size_t, std::size_t, httplib::DataSink& sink) {
                               std::vector<char> piece(kStreamPiece);
                               const std::size_t half = std::max<std::size_t>(size, 2) / 2;
                               for (std::size_t at = 0; at < half;) {
                                 const std::size_t n = std::min(piece.size(), half - at);
                                 std::fill(piece.begin(), piece.end(), ' ');
                                 fill(at, piece.data(), std::min(n, size > at ? size - at : 0));
                                 if (!sink.write(piece.data(), n)) break;
                                 at += n;
                               }
                               return false;  // ends the connection short of the announced length
                             });
    return;
  }
  if (response.gzipIfAccepted && acceptsGzip(*request) && size > 0) {
    out.set_header("Content-Encoding", "gzip");
    out.set_header("Vary", "Accept-Encoding");
    auto gzip = std::make_shared<GzipStream>();
    out.set_chunked_content_provider(response.contentType, [gzip, fill, size](std::size_t, httplib::DataSink& sink) {
      if (!gzip->ready) return false;
      std::vector<char> in(kStreamPiece);
      std::vector<char> compressed(kStreamPiece);
      const std::size_t n = std::min(in.size(), size - gzip->offset);
      fill(gzip->offset, in.data(), n);
      gzip->offset += n;
      const int flush = gzip->offset == size ? Z_FINISH : Z_NO_FLUSH;
      gzip->zstream.next_in = reinterpret_cast<Bytef*>(in.data());
      gzip->zstream.avail_in = static_cast<uInt>(n);
      int status = Z_OK;
      do {
        gzip->zstream.next_out = reinterpret_cast<Bytef*>(compressed.data());
        gzip->zstream.avail_out = static_cast<uInt>(compressed.size());
        status = deflate(&gzip->zstream, flush);
        const std::size_t produced = compressed.size() - gzip->zstream.avail_out;
        if (produced > 0 && !sink.write(compressed.data(), produced)) return false;
      } while (gzip->zstream.avail_out == 0 || (flush == Z_FINISH && status == Z_OK));
      if (flush == Z_FINISH) sink.done();
      return true;
    });
    return;
  }
  out.set_content_provider(size, response.contentType,
                           [fill](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             std::vector<char> piece(std::min(length, kStreamPiece));
                             fill(offset, piece.data(), piece.size());
                             return sink.write(piece.data(), piece.size());
                           });
}

// ---------------------------------------------------------------------------------------------
// DevService

DevService::DevService() : DevService(Options{}) {}

DevService::DevService(Options options) : state_(std::make_unique<State>()) {
  if (options.dataDirectory.empty()) options.dataDirectory = defaultDataDirectory();
  if (options.threads == 0) options.threads = 1;
  if (options.maxConnectionsPerAddress == 0) options.maxConnectionsPerAddress = 1;
  state_->options = std::move(options);
  state_->bodies = std::make_unique<BodyBudget>(state_->options.maxBodyBytesInFlight);
  installCoreRoutes(*this);
  std::vector<std::pair<std::string, RouteSetInstaller>> sets;
  {
    auto& registry = RouteSetRegistry::instance();
    std::lock_guard lock(registry.mutex);
    sets = registry.sets;
  }
  for (auto& [name, install] : sets) install(*this);
}

DevService::~DevService() { stop(); }

Result<int> DevService::start() {
  if (state_->running.load()) return state_->port.load();
  {
    std::lock_guard lock(state_->stopMutex);
    state_->stopping = false;
  }
  auto server = std::make_unique<Server>(state_->options.maxRequestHeaderBytes);
  State* state = state_.get();
  // Every request, whatever its method, is taken before the library would read its body.
  server->set_pre_routing_handler([state](const httplib::Request& in, httplib::Response& out) {
    state->receive(in, out);
    return httplib::Server::HandlerResponse::Handled;
  });
  server->set_keep_alive_max_count(100000);
  server->set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which lets a second service share a taken port.
  server->set_socket_options([](int socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });  // headers and body go out in separate writes
  server->set_keep_alive_timeout(5);
  server->set_read_timeout(10);
  server->set_write_timeout(state_->options.writeTimeout.count());
  const std::size_t threads = state_->options.threads;
  server->new_task_queue = [threads] { return new ConnectionWorkers(threads); };

  int port = state_->options.port;
  if (port == 0) {
    port = server->bind_to_any_port(state_->options.host);
    if (port <= 0) return Error("vx.devservice", 3, "could not bind to " + state_->options.host);
  } else if (!server->bind_to_port(state_->options.host, port)) {
    return Error("vx.devservice", 3, "could not bind to " + state_->options.host + ":" + std::to_string(port));
  }
  state_->port = port;
  // The library listens with a queue of five: a burst of clients (a few slow ones among them)
  // would find connections refused or dropped. Listening again on the same socket only deepens
  // the queue.
  if (const int listener = listeningSocket(port); listener >= 0) ::listen(listener, SOMAXCONN);
  httplib::Server* raw = server.get();
  state_->server = std::move(server);
  state_->thread = std::thread([raw] { raw->listen_after_bind(); });
  // stop() only takes effect once the loop runs; wait for it so start/stop pairs are safe.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!raw->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard lock(state_->stopMutex);
    state_->watchdogEnding = false;
  }
  state_->watchdog = std::thread([state] { state->watchConnections(); });
  state_->running = true;
  return port;
}

void DevService::stop() {
  if (!state_->server) return;
  {
    std::lock_guard lock(state_->stopMutex);
    state_->stopping = true;
  }
  state_->stopChanged.notify_all();
  {
    std::lock_guard lock(state_->stopMutex);
    state_->watchdogEnding = true;
  }
  state_->watchdogWake.notify_all();
  if (state_->watchdog.joinable()) state_->watchdog.join();
  state_->server->stop();
  // Idle keep-alive connections would hold the server's workers for their whole timeout, so
  // every open connection is shut down until the server's loop has ended.
  std::atomic<bool> ended{false};
  std::thread closer([this, &ended] {
    while (!ended.load()) {
      shutdownConnections(state_->port.load(), std::nullopt);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  if (state_->thread.joinable()) state_->thread.join();
  ended = true;
  closer.join();
  state_->running = false;
  state_->server.reset();
  std::lock_guard lock(state_->peersMutex);
  state_->peers.clear();
}

bool DevService::isRunning() const { return state_->running.load(); }
int DevService::port() const { return state_->port.load(); }
std::string DevService::baseURL() const { return "http://" + state_->options.host + ":" + std::to_string(port()); }
std::string DevService::url(std::string_view path) const { return baseURL() + std::string(path); }
const std::filesystem::path& DevService::dataDirectory() const { return state_->options.dataDirectory; }
const DevService::Options& DevService::options() const { return state_->options; }
std::size_t DevService::openConnections() const { return isRunning() ? acceptedSockets(port()).size() : 0; }

void DevService::addRoute(std::string method, std::string pattern, Handler handler) {
  std::lock_guard lock(state_->mutex);
  auto& routes = state_->routes;
  routes.erase(std::remove_if(routes.begin(), routes.end(),
                              [&](const State::Route& r) { return r.method == method && r.pattern == pattern; }),
               routes.end());
  std::regex regex = compilePattern(pattern);
  routes.push_back(
      {std::move(method), std::move(pattern), std::move(regex), std::move(handler), ++state_->routesAdded});
}

std::vector<Request> DevService::requestLog() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Request> copies;
  copies.reserve(state_->log.size());
  for (const auto& entry : state_->log) copies.push_back(*entry.request);
  return copies;
}

std::vector<Request> DevService::requests(std::string_view pathPattern) const {
  const std::regex regex = compilePattern(std::string(pathPattern));
  std::lock_guard lock(state_->mutex);
  std::vector<Request> found;
  for (const auto& entry : state_->log) {
    if (std::regex_match(entry.request->path, regex)) found.push_back(*entry.request);
  }
  return found;
}

std::vector<std::shared_ptr<const Request>> DevService::loggedRequests() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::shared_ptr<const Request>> entries;
  entries.reserve(state_->log.size());
  for (const auto& entry : state_->log) entries.push_back(entry.request);
  return entries;
}

void DevService::clearRequestLog() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
  state_->logBodyBytes = 0;
  state_->logBytes = 0;
}

bool DevService::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->logChanged.wait_for(lock, timeout, [&] { return state_->log.size() >= count; });
}

void DevService::setFault(std::string pathPattern, Fault fault, std::string method) {
  std::lock_guard lock(state_->mutex);
  auto& faults = state_->faults;
  faults.erase(
      std::remove_if(faults.begin(), faults.end(),
                     [&](const State::FaultEntry& f) { return f.pattern == pathPattern && f.method == method; }),
      faults.end());
  if (fault.times && *fault.times <= 0) return;
  std::regex regex = compilePattern(pathPattern);
  faults.push_back({std::move(pathPattern), std::move(regex), std::move(method), fault});
}

void DevService::clearFaults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

void DevService::releaseHeldRequests() {
  {
    std::lock_guard lock(state_->stopMutex);
    ++state_->releases;
  }
  state_->stopChanged.notify_all();
}

// ---------------------------------------------------------------------------------------------
// The generic routes every service has

namespace {

// A request as the read-back answers show it, without its body.
nlohmann::json requestJSONWithoutBody(const Request& request) {
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : request.headers) headers.push_back({name, value});
  nlohmann::json query = nlohmann::json::array();
  for (const auto& [name, value] : request.queryItems) query.push_back({name, value});
  return {{"method", request.method},
          {"path", request.path},
          {"query", request.query},
          {"queryItems", query},
          {"headers", headers},
          {"bodyWasGzip", request.bodyWasGzip},
          {"rawBodySize", request.rawBodySize}};
}

// Adds the request as a JSON object, its fields in the order a dump sorts them ("body" first),
// the body escaped as it is sent and the rest made again when needed; `owner` keeps it alive.
void addRequest(JSONStream& stream, std::shared_ptr<const void> owner, const Request& request) {
  stream.addText(R"({"body":)");
  stream.addString(owner, request.body);
  stream.addMadeText([owner, &request] {
    const std::string rest = dumpForReading(requestJSONWithoutBody(request));
    return "," + rest.substr(1);
  });
}

std::string contentTypeFor(const std::filesystem::path& path) {
  const auto ext = path.extension().string();
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json") return "application/json";
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".png") return "image/png";
  return "application/octet-stream";
}

void installCoreRoutes(DevService& service) {
  service.addRoute("GET", "/health",
                   [](const Request&, Response& response) { response.setJSON(R"({"status":"ok"})"); });

  // Answers with what arrived, as JSON.
  // Streamed from the request itself (which lives until the reply is sent): a large body is never
  // held again as escaped text.
  service.addRoute("*", "/echo(/.*)?", [](const Request& request, Response& response) {
    auto stream = std::make_shared<JSONStream>();
    addRequest(*stream, nullptr, request);
    JSONStream::reply(response, std::move(stream));
    response.gzipIfAccepted = true;
  });

  // Any status, e.g. /status/503.
  service.addRoute("*", "/status/([0-9]{3})", [](const Request& request, Response& response) {
    const int status = std::stoi(request.pathMatches.at(1));
    // A final answer needs a code from 200 to 599 (1xx are interim, the rest are not codes).
    if (status < 200 || status > 599) {
      response.setJSON(R"({"error":"status out of range"})", 400);
      return;
    }
    response.setJSON(nlohmann::json{{"status", status}}.dump(), status);
  });

  // N bytes of text, gzipped when accepted; at most 64 MiB.
  // Streamed: many clients asking for large replies hold no copy of them.
  service.addRoute("GET", "/bytes/([0-9]{1,9})", [](const Request& request, Response& response) {
    response.streamedSize = std::min<std::size_t>(std::stoull(request.pathMatches.at(1)), 64u << 20);
    response.streamedBody = [](std::size_t offset, char* out, std::size_t length) {
      for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>('a' + (offset + i) % 26);
    };
    response.gzipIfAccepted = true;
  });

  // Reply headers taken from the query: /response-headers?X-Name=value
  service.addRoute("GET", "/response-headers", [](const Request& request, Response& response) {
    for (const auto& [name, value] : request.queryItems) response.headers.emplace_back(name, value);
    response.setJSON("{}");
  });

  // Files of the data directory, e.g. /static/icons/anchor.svg.
  service.addRoute("GET", "/static/(.+)", [&service](const Request& request, Response& response) {
    // The path is already decoded; only a relative path that stays under the data folder, once
    // resolved (symbolic links too), is served.
    // A decoded NUL would end the name at the system call ("catalog.json%00.png" would open
    // catalog.json), so a path holding one is refused.
    const std::string& text = request.pathMatches.at(1);
    const std::filesystem::path relative(text);
    bool bad = text.find('\0') != std::string::npos || relative.is_absolute() || relative.has_root_name() ||
               relative.has_root_directory();
    for (const auto& part : relative) bad = bad || part == "..";
    std::error_code ec;
    const auto root = std::filesystem::weakly_canonical(service.dataDirectory(), ec);
    const auto path = ec ? std::filesystem::path() : std::filesystem::weakly_canonical(root / relative, ec);
    if (!bad && !ec) {
      const auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
      bad = rootEnd != root.end();
    }
    if (bad || ec) {
      response.setJSON(R"({"error":"bad path"})", 400);
      return;
    }
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr || std::filesystem::is_directory(path)) {
      if (file != nullptr) std::fclose(file);
      response.setJSON(R"({"error":"not found"})", 404);
      return;
    }
    char buffer[65536];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) response.body.append(buffer, n);
    std::fclose(file);
    response.contentType = contentTypeFor(path);
    response.gzipIfAccepted = true;
  });

  // --- admin calls (never logged, never faulted) ---
  service.addRoute("POST", "/_admin/faults", [&service](const Request& request, Response& response) {
    std::map<std::string, std::string> parameters;
    for (const auto& [name, value] : request.queryItems) parameters[name] = value;
    if (!request.body.empty()) {
      auto json = parseBoundedJSON(request.body);
      if (json.is_object()) {
        for (const auto& [key, value] : json.items()) {
          parameters[key] = value.is_string() ? value.get<std::string>() : value.dump();
        }
      }
    }
    auto path = parameters.find("path");
    if (path == parameters.end() || path->second.empty()) {
      response.setJSON(R"({"error":"missing path"})", 400);
      return;
    }
    auto fault = Fault::fromParameters(parameters);
    if (!fault) {
      response.setJSON(nlohmann::json{{"error", fault.error().description}}.dump(), 400);
      return;
    }
    if (!isValidPattern(path->second)) {
      response.setJSON(R"({"error":"bad path pattern"})", 400);
      return;
    }
    service.setFault(path->second, *fault, parameters.count("method") ? parameters["method"] : "");
    response.setJSON(R"({"ok":true})");
  });
  service.addRoute("DELETE", "/_admin/faults", [&service](const Request&, Response& response) {
    service.clearFaults();
    response.setJSON(R"({"ok":true})");
  });
  // The log as it is now, streamed from the logged requests themselves.
  service.addRoute("GET", "/_admin/requests", [&service](const Request&, Response& response) {
    auto stream = std::make_shared<JSONStream>();
    stream->addText("[");
    bool first = true;
    for (auto& request : service.loggedRequests()) {
      if (!first) stream->addText(",");
      first = false;
      const Request& logged = *request;
      addRequest(*stream, std::move(request), logged);
    }
    stream->addText("]");
    JSONStream::reply(response, std::move(stream));
  });
  service.addRoute("POST", "/_admin/release", [&service](const Request&, Response& response) {
    service.releaseHeldRequests();
    response.setJSON(R"({"ok":true})");
  });
  service.addRoute("DELETE", "/_admin/requests", [&service](const Request&, Response& response) {
    service.clearRequestLog();
    response.setJSON(R"({"ok":true})");
  });
}

}  // namespace

}  // namespace vx::devservice
