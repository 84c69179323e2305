// A connection's socket as the server library reads and writes it, with a cap on the request
// line and headers of each request: the library reads them line by line and caps only each
// line, so a client could send headers until memory runs out. Past the cap reads fail, and the
// connection is answered 431 and closed. Bytes read ahead stay buffered for the next request.
#pragma once

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace vx::devservice {

// The address text and port of a socket address (IPv4 or IPv6; "" and 0 for others).
std::string addressOf(const sockaddr_storage& address);
std::uint16_t portOf(const sockaddr_storage& address);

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
    giveBackMemory_ = false;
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
  // The request used much memory: it is given back to the system once the reply has been sent.
  void giveBackMemoryAfterReply() { giveBackMemory_ = true; }
  bool givingBackMemoryAfterReply() const { return giveBackMemory_; }

  // Waits for the next request's first byte: false once `timeout` passes, the connection closed
  // or the service stops.
  bool waitForRequest(std::chrono::seconds timeout, const std::atomic<bool>& stopping);

  bool is_readable() const override { return start_ < end_ || waitFor(POLLIN, readTimeout_); }
  bool is_writable() const override { return waitFor(POLLOUT, writeTimeout_); }

  ssize_t read(char* ptr, std::size_t size) override;
  // Reads the next line, up to and including its '\n', into `line`. False when the connection
  // ends first or the line would pass `limit` bytes (`tooLong` is then set, and what was past the
  // limit is left unread).
  bool readLine(std::string& line, std::size_t limit, bool& tooLong);
  ssize_t write(const char* ptr, std::size_t size) override;

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOfSocket(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOfSocket(false, ip, port); }
  socket_t socket() const override { return socket_; }

 private:
  // Fills the empty buffer from the socket: the bytes read, 0 when the peer closed, -1 on an error
  // or when nothing came within the read timeout.
  ssize_t receive();
  // How many of the next `n` buffered bytes the head may still take; counts them and notes where
  // the head ends.
  std::size_t takeHead(std::size_t n);
  bool waitFor(short events, std::chrono::microseconds timeout) const;
  void addressOfSocket(bool peer, std::string& ip, int& port) const;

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
  bool giveBackMemory_ = false;
  std::size_t headBytes_ = 0;
  std::size_t lines_ = 0;       // lines of the head so far (the first is the request line)
  std::size_t lineLength_ = 0;  // bytes of the current line before its '\n'
  char lineStart_ = 0;          // the current line's first byte
  std::size_t written_ = 0;
};

}  // namespace vx::devservice
