// The service's connections. The transport listens, accepts, and owns every connection it
// accepted until it closes it: each is served by a worker of its own (up to a limit), read through
// a CappedConnection, and noted in a registry from the moment it is accepted, so that connections
// that take too long to send a request or take a reply, and an address's connections beyond its
// cap, can be closed, and stopping closes every one of them.
#pragma once

#include "tools/devservice/CappedConnection.h"

#include "platform/foundation/Error.h"

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace vx::devservice {

struct TransportOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  // Connections served at once; past it new connections wait for a free worker.
  std::size_t threads = 512;
  // Open connections one client address may hold; the newest beyond it are closed.
  std::size_t maxConnectionsPerAddress = 256;
  // Time a connection gets to send one whole request and to take one whole reply.
  std::chrono::milliseconds requestDeadline{std::chrono::seconds(30)};
  // Time one read may wait for the client to send bytes, and one write for it to take them.
  std::chrono::seconds readTimeout{10};
  std::chrono::seconds writeTimeout{10};
  // Time an idle keep-alive connection waits for its next request.
  std::chrono::seconds keepAliveTimeout{5};
  // The request line and headers of one request, together; past it 431.
  std::size_t maxRequestHeaderBytes = 64u << 10;
};

class Transport {
 public:
  // Called on the connection's worker for every request whose head was read, before its body is
  // (the handler reads it from currentConnection()).
  using RequestHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

  Transport(TransportOptions options, RequestHandler handler);
  ~Transport();  // stops
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Binds, listens and starts accepting; the port. Fails when the address cannot be bound.
  Result<int> start();
  // Stops accepting, closes every connection and waits for the workers. Safe to call twice.
  void stop();
  // Connections accepted and not yet closed (those waiting for a worker too).
  std::size_t openConnections() const;

  // The connection the calling thread serves; null off a connection's worker.
  static CappedConnection* currentConnection();
  // Closes the calling worker's connection without a reply (no-op off a worker).
  static void dropCurrentConnection();

  // While one lives, a route works on the calling worker's request: the connection's time to
  // send does not run. When it ends, the connection's time to take the reply (and to send its
  // next request) starts.
  class Handling {
   public:
    Handling();
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
  };

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::devservice
