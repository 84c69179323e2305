// The devservice program run as a child process on an ephemeral port, for tests that look at the
// service's own resident memory, and a plain socket client that sends exactly the bytes it is
// given over loopback.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
  ServiceProcess() = default;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess() { stop(); }

  // Starts the program named by VX_DEVSERVICE_PROGRAM (with `arguments` after its port) and waits
  // for the line saying where it listens. False when it could not be started.
  bool start(std::vector<std::string> arguments = {}) {
    const char* program = std::getenv("VX_DEVSERVICE_PROGRAM");
    if (program == nullptr) return false;
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      // Under the address sanitizer freed memory waits in a quarantine: keep it small so the
      // resident size shows what the service holds.
      std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
      asan += (asan.empty() ? "" : ":") + std::string("quarantine_size_mb=4:thread_local_quarantine_size_kb=64");
      setenv("ASAN_OPTIONS", asan.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(program), const_cast<char*>("--port"), const_cast<char*>("0")};
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(program, argv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
    std::string banner;
    char c = 0;
    while (read(out_, &c, 1) == 1 && c != '\n') banner += c;
    std::smatch match;
    if (!std::regex_search(banner, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)"))) return false;
    port_ = std::stoi(match[1]);
    // One line per request follows; nobody reads them, but a full pipe would stop the service.
    drain_ = std::thread([fd = out_] {
      char buffer[4096];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    return true;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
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
  // up after a minute without bytes so a broken service cannot hang the test.
  std::optional<Reply> readReply() {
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
      if (poll(&p, 1, 60000) <= 0) return std::nullopt;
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

}  // namespace vx::testing
