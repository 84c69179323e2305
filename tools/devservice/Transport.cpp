#include "tools/devservice/Transport.h"

#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vx::devservice {
namespace {

constexpr char kHeadTooLargeBody[] = R"({"error":"request headers too large"})";
constexpr char kMalformedHeadBody[] = R"({"error":"malformed request line or header"})";

// The workers: one thread per connection being served, started when none is free, up to `limit`;
// past it connections wait in order, so a few slow clients never hold every worker.
class ConnectionWorkers {
 public:
  explicit ConnectionWorkers(std::size_t limit) : limit_(limit) {}
  ~ConnectionWorkers() { shutdown(); }
  ConnectionWorkers(const ConnectionWorkers&) = delete;
  ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

  void enqueue(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < limit_) {
      threads_.emplace_back([this] { work(); });
    } else {
      changed_.notify_one();
    }
  }

  // Runs what is queued, then ends every worker.
  void shutdown() {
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

// The server library's request parsing and answering, used one connection at a time: the
// transport accepts the connections itself and reads each through a CappedConnection.
class Server : public httplib::Server {
 public:
  Server() {
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      CappedConnection* connection = Transport::currentConnection();
      if (connection == nullptr) return HandlerResponse::Unhandled;
      if (connection->headTooLarge()) {
        res.status = 431;
        res.set_header("Connection", "close");
        res.set_content(kHeadTooLargeBody, "application/json");
        return HandlerResponse::Handled;
      }
      if (connection->routed()) return HandlerResponse::Unhandled;
      // A request line or header the library could not parse: where this request ends and the
      // next begins is unknown, so the connection ends after the answer instead of reading each
      // following line as a request of its own.
      connection->closeAfterReply();
      res.set_header("Connection", "close");
      res.set_content(kMalformedHeadBody, "application/json");
      return HandlerResponse::Handled;
    }));
  }

  // Parses and answers one request held in memory. The library builds some of its tables on first
  // use, behind a guard that ThreadSanitizer cannot see in a library built without it: done here,
  // on the thread that then starts the workers, the tables are built before any worker reads them.
  void buildTablesOnce() {
    class MemoryStream : public httplib::Stream {
     public:
      bool is_readable() const override { return true; }
      bool is_writable() const override { return true; }
      ssize_t read(char* ptr, std::size_t size) override {
        const std::size_t n = std::min(size, request_.size() - at_);
        std::memcpy(ptr, request_.data() + at_, n);
        at_ += n;
        return static_cast<ssize_t>(n);
      }
      ssize_t write(const char*, std::size_t size) override { return static_cast<ssize_t>(size); }
      void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 1;
      }
      void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 2;
      }
      socket_t socket() const override { return INVALID_SOCKET; }

     private:
      const std::string request_ = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      std::size_t at_ = 0;
    };
    MemoryStream stream;
    bool closed = false;
    process_request(stream, true, closed, nullptr);
  }

  // The library stops a reply made piece by piece once its listening socket is gone: the socket
  // the transport listens on stands for it while the transport runs.
  void setListening(int listener) { svr_sock_ = listener; }

  // Serves the requests of one connection, one after another, until it ends; true when the last
  // was answered in full. The socket stays open: its owner closes it.
  bool serve(CappedConnection& connection, std::size_t keepAliveMax, std::chrono::seconds keepAliveTimeout,
             const std::atomic<bool>& stopping) {
    bool ok = false;
    for (std::size_t left = keepAliveMax; left > 0; --left) {
      if (!connection.waitForRequest(keepAliveTimeout, stopping)) break;
      connection.beginRequest();
      bool closed = false;
      ok = process_request(connection, left == 1, closed, nullptr);
      // The request, its body and its reply are gone: what the allocator kept of them (in this
      // worker's arena, where no other request may use it) goes back to the system.
      if (connection.givingBackMemoryAfterReply()) ::malloc_trim(0);
      if (connection.headTooLarge()) {
        // A request line alone past the cap ends before the library answers anything.
        if (!connection.answered()) {
          const std::string reply =
              "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
              "Content-Type: application/json\r\nContent-Length: " +
              std::to_string(sizeof kHeadTooLargeBody - 1) + "\r\n\r\n" + kHeadTooLargeBody;
          connection.write(reply.data(), reply.size());
        }
        lingerBeforeClose(connection.socket());
        return false;
      }
      if (connection.closingAfterReply()) {
        lingerBeforeClose(connection.socket());
        return false;
      }
      if (!ok || closed) break;
    }
    return ok;
  }

 private:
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
};

// Requests one keep-alive connection may send; in effect, no limit.
constexpr std::size_t kKeepAliveMax = 100000;

// The worker's connection, for the request handler, the error handler and Handling.
struct Current {
  Transport::Impl* transport = nullptr;
  CappedConnection* connection = nullptr;
  std::uint64_t id = 0;
};
thread_local Current current;

// A listening socket for `host`:`port` with a deep queue, or -1 with `reason` saying why. Only
// SO_REUSEADDR is set, not SO_REUSEPORT, which would let a second service share a taken port.
int listenOn(const std::string& host, int port, std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); error != 0) {
    reason = ::gai_strerror(error);
    return -1;
  }
  int listener = -1;
  for (addrinfo* at = found; at != nullptr && listener < 0; at = at->ai_next) {
    const int fd = ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, at->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (at->ai_family == AF_INET6) {
      int no = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    // A burst of clients (a few slow ones among them) must not find connections refused.
    if (::bind(fd, at->ai_addr, at->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      listener = fd;
    } else {
      reason = std::strerror(errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(found);
  return listener;
}

void setTimeout(int fd, int option, std::chrono::seconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count());
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

struct Transport::Impl {
  // An accepted connection, from its accept until its worker closes it.
  struct Accepted {
    int fd = -1;
    std::string address;  // the client's
    std::uint64_t order = 0;
    std::chrono::steady_clock::time_point since;  // since when it is sending or being answered
    bool inHandler = false;                       // a whole request arrived and a route works on it
  };

  TransportOptions options;
  Server server;
  std::unique_ptr<ConnectionWorkers> workers;
  int listener = -1;
  int wake = -1;  // an eventfd that ends the accept loop
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  bool started = false;

  // Every connection accepted and not yet closed, by the order it was accepted in. A socket is
  // shut down only under `mutex` and closed only after it has left the registry, so a shutdown
  // never reaches a descriptor that has since been closed and reused.
  mutable std::mutex mutex;
  std::map<std::uint64_t, Accepted> accepted;
  std::uint64_t acceptedSoFar = 0;

  std::thread watchdog;
  std::mutex watchdogMutex;
  std::condition_variable watchdogWake;
  bool watchdogEnding = false;

  void acceptConnections() {
    for (;;) {
      pollfd waits[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      const int ready = ::poll(waits, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (waits[1].revents != 0) return;
      if ((waits[0].revents & POLLIN) == 0) {
        if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
        continue;
      }
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors or memory: try again in a moment rather than stop serving.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        continue;  // and the connection gone before it was accepted (ECONNABORTED, EAGAIN)
      }
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      setTimeout(fd, SO_RCVTIMEO, options.readTimeout);
      setTimeout(fd, SO_SNDTIMEO, options.writeTimeout);
      std::uint64_t id = 0;
      {
        std::lock_guard lock(mutex);
        id = ++acceptedSoFar;
        accepted.emplace(id, Accepted{fd, addressOf(peer), id, std::chrono::steady_clock::now(), false});
      }
      workers->enqueue([this, fd, id] { serveConnection(fd, id); });
    }
  }

  void serveConnection(int fd, std::uint64_t id) {
    CappedConnection connection(fd, options.readTimeout, options.writeTimeout, options.maxRequestHeaderBytes);
    current = Current{this, &connection, id};
    server.serve(connection, kKeepAliveMax, options.keepAliveTimeout, stopping);
    current = Current{};
    {
      std::lock_guard lock(mutex);
      accepted.erase(id);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  void setHandling(std::uint64_t id, bool inHandler) {
    std::lock_guard lock(mutex);
    auto it = accepted.find(id);
    if (it == accepted.end()) return;
    it->second.inHandler = inHandler;
    if (!inHandler) it->second.since = std::chrono::steady_clock::now();
  }

  // Closes connections that take longer than the deadline to send a request or take a reply,
  // and the newest of an address's connections beyond its cap, a few times a second. The worker
  // closes the descriptor once its read or write fails; shutting it down is what makes them fail
  // now.
  void watchConnections() {
    std::unique_lock wakeLock(watchdogMutex);
    while (!watchdogEnding) {
      wakeLock.unlock();
      {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        std::map<std::string, std::vector<const Accepted*>> byAddress;
        for (const auto& [id, connection] : accepted) {
          byAddress[connection.address].push_back(&connection);  // in the order they were accepted
          if (!connection.inHandler && now - connection.since > options.requestDeadline) {
            ::shutdown(connection.fd, SHUT_RDWR);
          }
        }
        for (const auto& [address, list] : byAddress) {
          for (std::size_t i = options.maxConnectionsPerAddress; i < list.size(); ++i) {
            ::shutdown(list[i]->fd, SHUT_RDWR);
          }
        }
      }
      wakeLock.lock();
      watchdogWake.wait_for(wakeLock, std::chrono::milliseconds(100), [&] { return watchdogEnding; });
    }
  }

  void shutDownEveryConnection() {
    std::lock_guard lock(mutex);
    for (const auto& [id, connection] : accepted) ::shutdown(connection.fd, SHUT_RDWR);
  }
};

Transport::Transport(TransportOptions options, RequestHandler handler) : impl_(std::make_unique<Impl>()) {
  if (options.threads == 0) options.threads = 1;
  if (options.maxConnectionsPerAddress == 0) options.maxConnectionsPerAddress = 1;
  impl_->options = std::move(options);
  impl_->server.set_pre_routing_handler(
      [handler = std::move(handler)](const httplib::Request& in, httplib::Response& out) {
        handler(in, out);
        return httplib::Server::HandlerResponse::Handled;
      });
  impl_->server.set_keep_alive_max_count(kKeepAliveMax);
  impl_->server.set_keep_alive_timeout(impl_->options.keepAliveTimeout.count());
  impl_->server.set_read_timeout(impl_->options.readTimeout.count());
  impl_->server.set_write_timeout(impl_->options.writeTimeout.count());
}

Transport::~Transport() { stop(); }

Result<int> Transport::start() {
  Impl& impl = *impl_;
  if (impl.started) return Error("vx.devservice", 3, "already started");
  const auto& host = impl.options.host;
  std::string reason;
  impl.listener = listenOn(host, impl.options.port, reason);
  if (impl.listener < 0) {
    // The reason too ("Address already in use"): the one who started it learns the port is taken.
    return Error("vx.devservice", 3,
                 "could not bind to " + host + (impl.options.port == 0 ? "" : ":" + std::to_string(impl.options.port)) +
                     ": " + reason);
  }
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  ::getsockname(impl.listener, reinterpret_cast<sockaddr*>(&local), &localLength);
  impl.wake = ::eventfd(0, EFD_CLOEXEC);
  if (impl.wake < 0) {
    ::close(impl.listener);
    impl.listener = -1;
    return Error("vx.devservice", 3, "could not make an eventfd");
  }
  static std::once_flag tablesBuilt;
  std::call_once(tablesBuilt, [] { Server().buildTablesOnce(); });
  impl.started = true;
  impl.stopping = false;
  impl.server.setListening(impl.listener);
  impl.workers = std::make_unique<ConnectionWorkers>(impl.options.threads);
  impl.acceptor = std::thread([&impl] { impl.acceptConnections(); });
  impl.watchdog = std::thread([&impl] { impl.watchConnections(); });
  return static_cast<int>(portOf(local));
}

void Transport::stop() {
  Impl& impl = *impl_;
  if (!impl.started) return;
  impl.started = false;
  impl.stopping = true;
  impl.server.setListening(INVALID_SOCKET);
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto woken = ::write(impl.wake, &one, sizeof one);
  impl.acceptor.join();
  {
    std::lock_guard lock(impl.watchdogMutex);
    impl.watchdogEnding = true;
  }
  impl.watchdogWake.notify_all();
  impl.watchdog.join();
  // No connection is accepted any more: every one is in the registry. Shut down, each one's
  // worker (or the next free one, for those still waiting) finds it ended.
  impl.shutDownEveryConnection();
  impl.workers->shutdown();
  impl.workers.reset();
  ::close(impl.listener);
  ::close(impl.wake);
  impl.listener = -1;
  impl.wake = -1;
  impl.watchdogEnding = false;
}

std::size_t Transport::openConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted.size();
}

CappedConnection* Transport::currentConnection() { return current.connection; }

void Transport::dropCurrentConnection() {
  if (current.connection != nullptr) ::shutdown(current.connection->socket(), SHUT_RDWR);
}

Transport::Handling::Handling() {
  if (current.transport != nullptr) current.transport->setHandling(current.id, true);
}

Transport::Handling::~Handling() {
  if (current.transport != nullptr) current.transport->setHandling(current.id, false);
}

}  // namespace vx::devservice
