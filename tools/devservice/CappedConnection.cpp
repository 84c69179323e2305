/*
 * Implements the capped stream. Bytes are received into a fixed buffer, and each read hands out
 * part of the start_ to end_ range. While a request's head is being read, takeHead counts every
 * byte until the blank line that ends the head or until the cap. readLine takes from the same
 * buffer without counting. Writes go straight to the socket and record how many bytes were sent,
 * which answered() reports. Once the cap is passed, headTooLarge_ stays set, because beginRequest
 * does not clear it, so every later read on the connection fails.
 */
#include "tools/devservice/CappedConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vx::devservice {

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
  // Zero-filled so any other address family yields ""; INET6_ADDRSTRLEN fits the text of either
  // family.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  }
  return text;
}

bool CappedConnection::waitForRequest(std::chrono::seconds timeout, const std::atomic<bool>& stopping) {
  // Bytes already buffered, such as a pipelined next request, count as its arrival without
  // polling.
  if (start_ < end_) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!stopping.load()) {
    pollfd p{socket_, POLLIN, 0};
    // Polling in 100 ms slices lets a stop request end the wait promptly, however long the timeout
    // is.
    const int ready = ::poll(&p, 1, 100);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
  return false;
}

ssize_t CappedConnection::read(char* ptr, std::size_t size) {
  if (headTooLarge_) return -1;
  if (start_ == end_) {
    const ssize_t got = receive();
    if (got <= 0) return got;
  }
  std::size_t n = std::min(size, end_ - start_);
  // Example: with a cap of 8192 and 8190 bytes counted, a read of 100 takes 2 bytes and sets
  // headTooLarge_, so the next read fails. When the head ends mid-chunk, the read stops just past
  // its blank line and the body comes with the next read.
  if (inHead_) n = takeHead(n);
  if (n == 0) return -1;
  std::memcpy(ptr, buffer_ + start_, n);
  start_ += n;
  return static_cast<ssize_t>(n);
}

bool CappedConnection::readLine(std::string& line, std::size_t limit, bool& tooLong) {
  line.clear();
  tooLong = false;
  for (;;) {
    if (start_ == end_ && receive() <= 0) return false;
    const char* begin = buffer_ + start_;
    const std::size_t available = end_ - start_;
    const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', available));
    const std::size_t take = newline != nullptr ? static_cast<std::size_t>(newline - begin) + 1 : available;
    // line only grows by chunks that passed this check, so the subtraction cannot wrap. Example:
    // with limit 10 and 8 bytes kept, a 5-byte chunk with no newline sets tooLong, and start_
    // stays put.
    if (take > limit - line.size()) {
      tooLong = true;
      return false;
    }
    line.append(begin, take);
    start_ += take;
    if (newline != nullptr) return true;
  }
}

ssize_t CappedConnection::write(const char* ptr, std::size_t size) {
  if (!is_writable()) return -1;
  ssize_t n = 0;
  do {
    // MSG_NOSIGNAL makes a closed peer produce an EPIPE error instead of a SIGPIPE that would end
    // the process.
    n = ::send(socket_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n > 0) written_ += static_cast<std::size_t>(n);
  return n;
}

ssize_t CappedConnection::receive() {
  if (!waitFor(POLLIN, readTimeout_)) return -1;
  ssize_t n = 0;
  do {
    n = ::recv(socket_, buffer_, sizeof buffer_, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return n;
  // receive is only called once the buffer has been drained, so restarting at offset 0 loses
  // nothing.
  start_ = 0;
  end_ = static_cast<std::size_t>(n);
  return n;
}

// The head ends where the library stops reading header lines: at the first line after the
// request line that is exactly "\r\n" (it reads lines up to '\n' and skips any other line,
// "\r\r\n" or a bare "\n" among them).
std::size_t CappedConnection::takeHead(std::size_t n) {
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
      // A line of length 1 starting with '\r' is exactly "\r\n", and lines_ > 0 skips the request
      // line; a bare "\n" has length 0 and does not end the head.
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

bool CappedConnection::waitFor(short events, std::chrono::microseconds timeout) const {
  pollfd p{socket_, events, 0};
  int ready = 0;
  do {
    // The timeout is turned into milliseconds with a floor of 1, because a timeout of 0 would make
    // poll return at once without waiting.
    ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(1, timeout.count() / 1000)));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void CappedConnection::addressOfSocket(bool peer, std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int got = peer ? ::getpeername(socket_, reinterpret_cast<sockaddr*>(&address), &length)
                       : ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
  // When the lookup fails, ip and port keep whatever the caller passed in.
  if (got != 0) return;
  ip = addressOf(address);
  port = portOf(address);
}

}  // namespace vx::devservice
