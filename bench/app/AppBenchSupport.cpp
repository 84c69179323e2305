/*
 * Supports benchmarks that run the real program on a private virtual X display. runAppBenchmarks
 * makes a PrivateHome of XDG folders, points this process at it and stores the demo token before
 * any benchmark runs. A benchmark then starts an XServer (Xvfb), builds the child's environment
 * with signedInEnvironment and launches the program with AppProcess, whose reader thread collects
 * stdout so that waitForLine can time markers. XDisplay checksums screen areas and injects scroll
 * events through XTest, DiskWriter adds background disk load, and the /proc readers measure the
 * memory of the program and of its worker children.
 */
#include "bench/app/AppBenchSupport.h"

#include "app/service/auth/TokenStore.h"
#include "tests/support/XTopLevelWindows.h"
#include "tools/devservice/IconAPI.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

extern char** environ;

namespace vx::bench {

namespace {

// The full path of `name` on PATH; empty when it is not there.
std::string findExecutable(const std::string& name) {
  const char* path = std::getenv("PATH");
  // When PATH is unset, a usual default list of folders is searched.
  std::stringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    // An empty entry would otherwise produce "/name", a path at the filesystem root.
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// argv or envp for exec: pointers into `strings`, ended by nullptr.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  // The pointers stay valid only while `strings` lives and is not resized.
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// This process's environment with `overrides` replacing or adding entries.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    // If the overrides contain HOME, an inherited "HOME=..." is dropped and the override is
    // appended after the inherited entries. Entries without '=' are kept.
    if (equals != std::string::npos && overrides.count(text.substr(0, equals)) != 0) continue;
    out.push_back(text);
  }
  for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
  return out;
}

// Waits for the child to end, at most `timeout`; true when it was reaped.
bool reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // ECHILD means the child was already reaped elsewhere (for instance by AppProcess::running),
    // so it counts as done.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    usleep(5000);
  }
}

void stopChild(pid_t pid) {
  kill(pid, SIGTERM);
  // SIGTERM comes first with 5 s to exit, then SIGKILL with another 5 s.
  if (reap(pid, std::chrono::seconds(5))) return;
  kill(pid, SIGKILL);
  reap(pid, std::chrono::seconds(5));
}

}  // namespace

// --- PrivateHome ---

PrivateHome::PrivateHome() {
  std::error_code error;
  std::string pattern = (std::filesystem::temp_directory_path(error) / "vx-appbench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700. On failure root_
  // stays empty.
  if (error || mkdtemp(pattern.data()) == nullptr) return;
  root_ = pattern;
  for (const char* folder : {"config", "cache", "data", "state", "runtime"}) {
    if (mkdir((root_ / folder).c_str(), 0700) != 0) {
      // An empty root_ marks the failure, and the destructor then removes nothing.
      root_.clear();
      return;
    }
  }
}

PrivateHome::~PrivateHome() {
  if (root_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::map<std::string, std::string> PrivateHome::environment() const {
  return {{"XDG_CONFIG_HOME", (root_ / "config").string()},
          {"XDG_CACHE_HOME", (root_ / "cache").string()},
          {"XDG_DATA_HOME", (root_ / "data").string()},
          {"XDG_STATE_HOME", (root_ / "state").string()},
          {"XDG_RUNTIME_DIR", (root_ / "runtime").string()}};
}

void PrivateHome::applyToThisProcess() const {
  // Overwriting replaces inherited values, so what this process saves afterwards lands in the
  // private folders.
  for (const auto& [name, value] : environment()) setenv(name.c_str(), value.c_str(), 1);
  // The keychain file in the data folder: the program is started with the same choice.
  setenv("VX_KEYCHAIN_BACKEND", "file", 1);
}

void storeDemoToken() {
  // runAppBenchmarks calls this after applyToThisProcess, so the token is written into the private
  // data folder with the file backend.
  Vexelworks::TokenStore().saveToken(Vexelworks::AccessToken{std::string(vx::devservice::kDemoTokenKey),
                                                             std::string(vx::devservice::kDemoTokenSecret)});
}

// --- XServer ---

std::unique_ptr<XServer> XServer::startOrSkip(benchmark::State& state) {
  std::string whyNot;
  auto server = start(whyNot);
  // The benchmark is marked skipped; the caller still has to return when it gets nullptr.
  if (!server) state.SkipWithError(("skipped: " + whyNot).c_str());
  return server;
}

std::unique_ptr<XServer> XServer::start(std::string& whyNot) {
  const std::string program = findExecutable("Xvfb");
  if (program.empty()) {
    whyNot = "Xvfb is not installed (package xvfb)";
    return nullptr;
  }
  int ready[2];
  // Both ends are close-on-exec; the child re-adds the write end at kReadyFd with dup2, whose copy
  // does not inherit that flag.
  if (pipe2(ready, O_CLOEXEC) != 0) {
    whyNot = std::string("no pipe: ") + std::strerror(errno);
    return nullptr;
  }
  // The server writes its display number on this descriptor once it accepts clients.
  constexpr int kReadyFd = 9;
  std::vector<std::string> arguments = {
      program, "-displayfd", std::to_string(kReadyFd), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"};
  auto argv = pointers(arguments);
  const pid_t pid = fork();
  if (pid == 0) {
    // Xvfb gets SIGTERM if the bench process dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The server's output goes to /dev/null so it doesn't mix with the benchmark report.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    dup2(ready[1], kReadyFd);  // without close-on-exec
    execv(argv[0], argv.data());
    // When exec fails, the pipe closes without a number and the parent reports that Xvfb did not
    // start.
    _exit(127);
  }
  // The parent closes its write end so that read returns 0 once the server exits; otherwise the
  // loop would wait the full 20 s.
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    whyNot = std::string("cannot start Xvfb: ") + std::strerror(errno);
    return nullptr;
  }
  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The loop reads until a whole line has arrived, for at most 20 s, polling in 100 ms steps.
  while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd fd{ready[0], POLLIN, 0};
    if (poll(&fd, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the server ended without saying where it listens
    number.append(buffer, static_cast<std::size_t>(n));
  }
  close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    stopChild(pid);
    whyNot = "Xvfb did not start";
    return nullptr;
  }
  // "1\n" becomes the display name ":1".
  number.erase(number.find('\n'));
  return std::unique_ptr<XServer>(new XServer(pid, ":" + number));
}

XServer::~XServer() { stopChild(pid_); }

// --- AppProcess ---

std::unique_ptr<AppProcess> AppProcess::start(const std::map<std::string, std::string>& environment,
                                              const std::filesystem::path& errorFile, std::string& whyNot) {
  return start(VX_APP_BINARY, environment, errorFile, whyNot);
}

std::unique_ptr<AppProcess> AppProcess::start(const std::filesystem::path& program,
                                              const std::map<std::string, std::string>& environment,
                                              const std::filesystem::path& errorFile, std::string& whyNot) {
  std::vector<std::string> arguments = {program.string()};
  std::vector<std::string> variables = mergedEnvironment(environment);
  auto argv = pointers(arguments);
  auto envp = pointers(variables);
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    whyNot = std::string("no pipe: ") + std::strerror(errno);
    return nullptr;
  }
  // If the error file cannot be opened, the child's stderr goes to /dev/null instead.
  const int errors = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::unique_ptr<AppProcess> app(new AppProcess);
  // The start time is taken before fork, so startup timings include fork and exec.
  app->startedAt_ = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    // Unlike Xvfb, the program gets SIGKILL when the bench dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(output[1], 1);
    dup2(errors >= 0 ? errors : null, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(output[1]);
  if (errors >= 0) close(errors);
  if (pid < 0) {
    close(output[0]);
    whyNot = std::string("cannot start the program: ") + std::strerror(errno);
    return nullptr;
  }
  app->pid_ = pid;
  // The destructor joins this thread after quit, so the raw pointer is used only while the object
  // exists.
  app->reader_ = std::thread([raw = app.get(), fd = output[0]] { raw->readOutput(fd); });
  return app;
}

AppProcess::~AppProcess() {
  quit();
  // quit sets reaped_, which lets readOutput leave at its next 50 ms timeout even while a helper
  // still holds the pipe open.
  if (reader_.joinable()) reader_.join();
}

void AppProcess::readOutput(int fd) {
  char buffer[4096];
  for (;;) {
    pollfd watched{fd, POLLIN, 0};
    // The 50 ms timeout is what lets the loop check reaped_ regularly.
    const int ready = poll(&watched, 1, 50);
    if (ready == 0) {
      // A helper the program started may hold the pipe open after the program ended.
      std::lock_guard lock(mutex_);
      if (reaped_) break;
      continue;
    }
    if (ready < 0 && errno == EINTR) continue;
    // A poll error other than EINTR is treated as n = -1, which ends the loop.
    const ssize_t n = ready > 0 ? read(fd, buffer, sizeof buffer) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    changed_.notify_all();
  }
  close(fd);
  {
    std::lock_guard lock(mutex_);
    // This lets a waiting waitForLine give up at once instead of sleeping until its deadline.
    outputEnded_ = true;
  }
  changed_.notify_all();
}

std::optional<Clock::time_point> AppProcess::waitForLine(const std::string& text, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The search covers all output collected so far, so text printed before the call still
    // matches. The returned time is when it was found, not when it was printed.
    if (output_.find(text) != std::string::npos) return Clock::now();
    if (outputEnded_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // The check is repeated after a timeout because output may have arrived just before the
      // deadline.
      if (output_.find(text) != std::string::npos) return Clock::now();
      return std::nullopt;
    }
  }
}

std::string AppProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

bool AppProcess::running() {
  std::lock_guard lock(mutex_);
  if (reaped_) return false;
  int status = 0;
  // A reaped pid cannot be waited for again, so the flag remembers the outcome.
  if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void AppProcess::quit() {
  {
    std::lock_guard lock(mutex_);
    if (reaped_ || pid_ <= 0) return;
  }
  // stopChild runs outside the lock, so output() and the reader are not blocked for its up to 10
  // s.
  stopChild(pid_);
  std::lock_guard lock(mutex_);
  reaped_ = true;
}

// --- DiskWriter ---

std::unique_ptr<DiskWriter> DiskWriter::start(const std::filesystem::path& folder, std::string& whyNot) {
  const auto file = folder / "disk-writer.bin";
  // O_DSYNC makes each write reach the storage before pwrite returns, which keeps the disk
  // steadily busy.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    whyNot = "the disk writer cannot write in " + folder.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    close(fd);
    whyNot = std::string("no pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    constexpr std::size_t kBlock = 64 * 1024;
    // The offset wraps, so the file stays at 64 MiB at most: after 1024 blocks of 64 KiB the
    // offset returns to 0.
    constexpr off_t kWrapAt = 64 * 1024 * 1024;
    std::vector<char> block(kBlock, 'w');
    off_t offset = 0;
    bool told = false;
    for (;;) {
      // Any write error other than EINTR ends the child with status 1.
      if (pwrite(fd, block.data(), block.size(), offset) < 0 && errno != EINTR) _exit(1);
      offset = offset + static_cast<off_t>(kBlock) >= kWrapAt ? 0 : offset + static_cast<off_t>(kBlock);
      // A single byte after the first block tells the parent that the folder is writable.
      if (!told) {
        told = true;
        const char one = 1;
        (void)!write(ready[1], &one, 1);
        close(ready[1]);
      }
    }
  }
  close(fd);
  close(ready[1]);
  if (pid < 0) {
    close(ready[0]);
    whyNot = std::string("cannot start the disk writer: ") + std::strerror(errno);
    return nullptr;
  }
  // The writer is created before waiting, so returning nullptr on failure destroys it, which kills
  // and reaps the child and removes the file.
  std::unique_ptr<DiskWriter> writer(new DiskWriter(pid, file));
  char one = 0;
  ssize_t n = 0;
  // Blocks until the byte arrives; if the child exits first, read returns 0 and start fails.
  do {
    n = read(ready[0], &one, 1);
  } while (n < 0 && errno == EINTR);
  close(ready[0]);
  if (n != 1) {
    whyNot = "the disk writer could not write its first block";
    return nullptr;
  }
  return writer;
}

DiskWriter::~DiskWriter() {
  kill(pid_, SIGKILL);
  // The loop retries waitpid after EINTR until the killed child is reaped.
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
}

namespace {

// VmRSS and VmHWM (bytes), PPid and Name of a process from /proc/<pid>/status.
struct ProcessStatus {
  std::uint64_t residentBytes = 0;
  std::uint64_t peakResidentBytes = 0;
  pid_t parent = 0;
  std::string name;
  // rss and hwm record whether those lines appeared, so a missing line can be told apart from a
  // reading of zero.
  bool rss = false;
  bool hwm = false;
};

std::optional<ProcessStatus> readStatus(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  ProcessStatus read;
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "Name:") {
      fields >> read.name;
    } else if (name == "PPid:") {
      fields >> read.parent;
    } else if (name == "VmRSS:" || name == "VmHWM:") {
      std::uint64_t kilobytes = 0;
      // /proc reports kB: "VmRSS: 2048 kB" gives 2097152 bytes.
      fields >> kilobytes;
      (name == "VmRSS:" ? read.residentBytes : read.peakResidentBytes) = kilobytes * 1024;
      (name == "VmRSS:" ? read.rss : read.hwm) = true;
    }
  }
  return read;
}

// A process's proportional set size: its pages, each shared one divided among its sharers.
std::uint64_t proportionalSetBytes(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    // rfind from position 0 tests for the prefix. The value is in kB; a missing file or line gives
    // 0.
    if (line.rfind("Pss:", 0) == 0) return std::strtoull(line.c_str() + 4, nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace

std::uint64_t AppProcess::proportionalBytes() const { return proportionalSetBytes(pid_); }

std::optional<AppProcess::Memory> AppProcess::memory() const {
  const auto status = readStatus(pid_);
  // Both readings are required; a process that has ended gives nullopt.
  if (!status || !status->rss || !status->hwm) return std::nullopt;
  return Memory{status->residentBytes, status->peakResidentBytes};
}

AppProcess::WorkersMemory AppProcess::workersMemory() const {
  // The kernel cuts a process's name at 15 bytes.
  static const std::string kWorkerName = std::string("vexelworks-render-worker").substr(0, 15);
  WorkersMemory sum;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only the numeric entries in /proc are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto status = readStatus(static_cast<pid_t>(std::stol(name)));
    // A worker that ended between the listing and the read has no memory to count.
    if (!status || status->parent != pid_ || status->name != kWorkerName || !status->rss) continue;
    // Only direct children of the program with the worker's name are counted.
    ++sum.workers;
    sum.residentBytes += status->residentBytes;
    sum.peakResidentBytes += status->peakResidentBytes;
    // PSS splits shared pages among their sharers, so summing it across workers counts each shared
    // page once.
    sum.proportionalBytes += proportionalSetBytes(static_cast<pid_t>(std::stol(name)));
  }
  return sum;
}

// --- XDisplay ---

XDisplay::XDisplay(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}

XDisplay::~XDisplay() {
  // display_ is null when XOpenDisplay failed.
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

bool XDisplay::ok() const {
  int event = 0, error = 0, major = 0, minor = 0;
  // ok() also requires the XTest extension, which scrollDown uses.
  return display_ != nullptr && XTestQueryExtension(static_cast<Display*>(display_), &event, &error, &major, &minor);
}

std::optional<XDisplay::Rect> XDisplay::window(const std::string& title) {
  const auto found = vx::test::topLevelWindow(static_cast<Display*>(display_), title);
  if (!found) return std::nullopt;
  return Rect{found->x, found->y, found->width, found->height};
}

std::optional<std::uint64_t> XDisplay::checksum(const Rect& area) {
  auto* display = static_cast<Display*>(display_);
  XImage* image = XGetImage(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  // The hash covers bytes_per_line × height, so padding at the ends of lines is included too.
  const auto size = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
  const auto* bytes = reinterpret_cast<const unsigned char*>(image->data);
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  XDestroyImage(image);
  return hash;
}

void XDisplay::scrollDown(int x, int y, int notches) {
  auto* display = static_cast<Display*>(display_);
  // Screen -1 means the current screen; moving the pointer first sends the scroll to the window
  // under (x, y).
  XTestFakeMotionEvent(display, -1, x, y, 0);
  for (int i = 0; i < notches; ++i) {
    // In X, button 5 is scroll-down; each notch is a press followed by a release.
    XTestFakeButtonEvent(display, 5, True, 0);
    XTestFakeButtonEvent(display, 5, False, 0);
  }
  // XSync sends the fake events and waits until the server has processed them.
  XSync(display, False);
}

std::map<std::string, std::string> signedInEnvironment(const PrivateHome& home, const XServer& x,
                                                       const std::string& serviceBaseURL) {
  // The program starts from the same private folders as this process, so it sees the stored demo
  // token.
  std::map<std::string, std::string> environment = home.environment();
  environment["DISPLAY"] = x.display();
  environment["QT_QPA_PLATFORM"] = "xcb";
  // This matches applyToThisProcess, so the program reads the same keychain file.
  environment["VX_KEYCHAIN_BACKEND"] = "file";
  environment["VX_API_BASE_URL"] = serviceBaseURL;
  environment["VX_WEB_BASE_URL"] = serviceBaseURL;
  environment[kStartupMarkerVariable] = "1";
  return environment;
}

int runAppBenchmarks(int argc, char** argv, PrivateHome*& home) {
  benchmark::Initialize(&argc, argv);
  // Unknown command-line arguments end the run with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PrivateHome privateHome;
  if (!privateHome.ok()) {
    std::cerr << "no temporary folder for the program's files" << std::endl;
    return 1;
  }
  privateHome.applyToThisProcess();
  storeDemoToken();
  // home points to the local PrivateHome only while the benchmarks run, and is reset before that
  // object is destroyed.
  home = &privateHome;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  home = nullptr;
  return 0;
}

// samples is taken by value, so sorting leaves the caller's vector unchanged.
double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // {3,1,2} sorts to {1,2,3} and gives 2; {4,1,3,2} gives (2+3)/2 = 2.5. An empty input gives 0.
  const std::size_t middle = samples.size() / 2;
  if (samples.size() % 2 == 1) return samples[middle];
  return (samples[middle - 1] + samples[middle]) / 2;
}

}  // namespace vx::bench
