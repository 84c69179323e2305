// The devservice program run as a child process on an ephemeral port, for tests and benchmarks
// that look at the service's own resident memory, a plain socket client that sends exactly the
// bytes it is given over loopback, and the raw requests and bodies they send. Free of the test
// framework, so the benchmarks of the local service use it too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vx::testing {

class ServiceProcess {
 public:
  struct Options {
    // Added to the service's ASAN_OPTIONS after those it inherits (later options win). Under the
    // address sanitizer freed memory waits in a quarantine: keep it small so the resident size
    // shows what the service holds.
    std::string sanitizerOptions = "quarantine_size_mb=4:thread_local_quarantine_size_kb=64";
    // How long to wait for each byte of the line saying where it listens; -1 waits for good.
    int bannerTimeoutMs = -1;
  };

  ServiceProcess() = default;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess() { stop(); }

  // Starts the program named by VX_DEVSERVICE_PROGRAM (with `arguments` after its port) and waits
  // for the line saying where it listens. False when it could not be started.
  bool start(std::vector<std::string> arguments = {}) {
    const char* program = std::getenv("VX_DEVSERVICE_PROGRAM");
    if (program == nullptr) return false;
    return start(program, std::move(arguments), Options());
  }

  // The same for `program`.
  bool start(const std::string& program, std::vector<std::string> arguments, const Options& options) {
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    if (!options.sanitizerOptions.empty()) asan += (asan.empty() ? "" : ":") + options.sanitizerOptions;
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--port"), const_cast<char*>("0")};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      if (!asan.empty()) setenv("ASAN_OPTIONS", asan.c_str(), 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    std::string banner;
    char c = 0;
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, options.bannerTimeoutMs) > 0 && read(out_, &c, 1) == 1 && c != '\n') banner += c;
    std::smatch match;
    if (!std::regex_search(banner, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)"))) return false;
    port_ = std::stoi(match[1]);
    // One line per request follows; nobody reads them, but a full pipe would stop the service.
    drain_ = std::thread([fd = out_] {
      char buffer[65536];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    return true;
  }

  // Ends the service with SIGTERM and waits for it to go; with `killAfter`, one still there by
  // then (an old build may not stop while a client holds it) is killed.
  void stop(std::optional<std::chrono::milliseconds> killAfter = std::nullopt) {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (killAfter) {
        using namespace std::chrono_literals;
        for (auto waited = 0ms; waited < *killAfter && waitpid(pid_, nullptr, WNOHANG) == 0; waited += 10ms) {
          std::this_thread::sleep_for(10ms);
        }
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
        }
      } else {
        int status = 0;
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (drain_.joinable()) drain_.join();
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when not found.
  long memoryKiB(std::string_view field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(std::string(field) + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::thread drain_;
};

// A loopback connection that sends raw bytes and reads one reply.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends everything; false once the service stops taking bytes (it answered or closed).
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // True when the service has something to read (or closed), without waiting.
  bool answerWaiting() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  struct Reply {
    int status = 0;
    std::string head;
    std::string body;
  };
  // Reads one reply (status line, headers, a Content-Length body or one up to the close). Gives
  // up after `patience` without bytes (a minute unless a test that waits for slow work on a busy
  // machine gives more) so a broken service cannot hang the test.
  std::optional<Reply> readReply(std::chrono::milliseconds patience = std::chrono::minutes(1)) {
    Reply reply;
    std::size_t headEnd = std::string::npos;
    std::optional<std::size_t> length;
    for (;;) {
      if (headEnd == std::string::npos) {
        headEnd = buffer_.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
          reply.head = buffer_.substr(0, headEnd);
          buffer_.erase(0, headEnd + 4);
          std::smatch match;
          if (std::regex_search(reply.head, match, std::regex("^HTTP/1\\.[01] ([0-9]{3})"))) {
            reply.status = std::stoi(match[1]);
          }
          if (std::regex_search(reply.head, match, std::regex("\r\nContent-Length: ([0-9]+)", std::regex::icase))) {
            length = std::stoull(match[1]);
          }
        }
      }
      if (headEnd != std::string::npos && length && buffer_.size() >= *length) {
        reply.body = buffer_.substr(0, *length);
        buffer_.erase(0, *length);
        return reply;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(patience.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (headEnd == std::string::npos) return std::nullopt;
        reply.body = std::move(buffer_);
        return reply;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// A POST of `body` to `path` with `headers` (each ending in CRLF) and its Content-Length.
inline std::string postRequest(const std::string& path, const std::string& body, const std::string& headers) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One gzip member of `size` bytes of text, deflated piece by piece so the text is never whole;
// empty when zlib cannot start.
inline std::string gzipOfText(std::size_t size) {
  std::string piece(std::size_t{1} << 20, ' ');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
  z_stream stream{};
  if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  char buffer[65536];
  std::size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t now = std::min(left, piece.size());
    left -= now;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(piece.data());
    stream.avail_in = static_cast<uInt>(now);
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof buffer;
      deflate(&stream, flush);
      out.append(buffer, sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  return out;
}

}  // namespace vx::testing
