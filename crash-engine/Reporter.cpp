/*
 * Installs one process-wide crash reporter and manages its on-disk report. Enabling fills a single
 * global report context (output path, log writer, earlier exception ports), registers handlers for
 * the fatal signals, and can add an exception server and a terminate hook. At crash time the first
 * crashing thread claims the report through an atomic thread id and writes it with the shared
 * image list. It then runs the client callback, wakes waiting threads through a futex word and
 * restores the default signal actions so the process ends. The reporter class also checks, loads
 * and removes the pending report, and writes live reports to a temporary file that it reads back.
 */
#include "crash-engine/Reporter.h"

#include "crash-engine/errors/Errors.h"
#include "crash-engine/host/HostInfo.h"
#include "crash-engine/signals/SignalHandler.h"
#include "crash-engine/signals/SignalHold.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/StandardPaths.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <typeinfo>

namespace {

// Process-wide crash state: prepared at enable, read by crash-time code only.
hxcrash_report_context g_report_context;
// Set once, under g_enable_lock, by the first enable call and never cleared, so at most one
// instance in the process installs handlers; an enable that fails after this point still leaves it
// set.
std::atomic<bool> g_enabled{false};
std::mutex g_enable_lock;
// Stays 0 until the first uncaught-exception hook call swaps it to 1; every later call returns
// without touching the writer.
std::atomic<std::uint32_t> g_uncaught_exception_flag{0};
// Written by setCrashCallbacks and read at crash time without locking, so they must be set before
// enabling.
void* g_crash_callback_context = nullptr;
HXCrashReporterPostCrashSignalCallback g_crash_callback = nullptr;

// The report data folder under the user's caches folder.
constexpr const char* kReportFolderName = "com.vexelworks.crash-engine";

// The same list is registered with the signal handler at enable and reset to SIG_DFL once a report
// is done; a signal added here changes both.
const int kFatalSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGTRAP};

// One report per crash. The first crashing thread records it; any other thread that crashes
// meanwhile waits (at most kOtherCrashWaitSeconds) until that report is closed, so it neither
// truncates the report file nor ends the process in the middle of the write.
constexpr long kOtherCrashWaitSeconds = 10;
// 0 means unclaimed; otherwise it holds the id of the thread that owns the report. It is never
// reset, so the process records at most one crash report.
std::atomic<pid_t> g_recording_thread{0};
std::atomic<std::uint32_t> g_report_closed{0};  // a futex word: 1 once the report is closed

// record is the first claimant, nested is the claiming thread faulting again, and wait is any
// other thread.
enum class CrashRole { record, nested, wait };

// Crash time.
CrashRole hxcrash_claim_report(pid_t self) {
  // The CAS succeeds only while unclaimed; on failure expected receives the owner's id. For
  // example, if thread 41 owns the report, a second fault on 41 gives nested and a fault on 57
  // gives wait.
  pid_t expected = 0;
  if (g_recording_thread.compare_exchange_strong(expected, self)) return CrashRole::record;
  return expected == self ? CrashRole::nested : CrashRole::wait;
}

// Crash time. Also lets the signals held during the write take their course.
void hxcrash_report_closed() {
  // The held signals are released first; the word is then stored before FUTEX_WAKE, so a waiter
  // that rechecks after waking sees 1 instead of sleeping again.
  MShxcrash_async_signals_release();
  g_report_closed.store(1);
  // INT_MAX wakes every thread parked on the word, not just one.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&g_report_closed), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX,
          nullptr, nullptr, 0);
}

// Crash time. Waits until the recording thread has closed its report, or the time is up.
void hxcrash_wait_for_report() {
  // The deadline is computed once, so repeated wakeups cannot stretch the total wait beyond
  // kOtherCrashWaitSeconds.
  struct timespec deadline {};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kOtherCrashWaitSeconds;
  while (g_report_closed.load() == 0) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The time check is done here because the futex call also returns early on interruption. After
    // a timeout the caller restores the default actions anyway, so the process still ends.
    if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
      MSHXCF_DEBUG("Another thread's crash report was not closed in time");
      return;
    }
    // Absolute monotonic deadline; interruptions (the writer parks this thread) just loop.
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&g_report_closed), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0,
            &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
}

// Crash time. The fatal signals' default actions, so that raising the signal again (or any
// later fault) ends the process. Only once the report is closed: until then a second crashing
// thread must come to the reporter's handler and wait, not end the process mid-write.
void hxcrash_restore_fatal_actions() {
  for (int sig : kFatalSignals) {
    struct sigaction action;
    MShxcrash_async_memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

// Returns false on every path. Only the record role writes; the other roles first make sure the
// default actions are back in place.
bool hxcrash_signal_report_callback(int signo, siginfo_t* info, ucontext_t* uap, void* context,
                                    hxcrash_signal_next_handle*) {
  auto* report_context = static_cast<hxcrash_report_context*>(context);
  // The claim is keyed on this thread's id, so a fault inside the report writer is seen as nested
  // rather than as a second crash.
  const pid_t self = static_cast<pid_t>(MSpl_mach_thread_self());
  switch (hxcrash_claim_report(self)) {
    case CrashRole::record:
      // Another fatal signal (kill -TERM, -QUIT, -ABRT, a hang-up) waits until the report is
      // closed, as a second crashing thread does: ending the process now would leave the report
      // file opened and empty.
      MShxcrash_async_signals_hold();
      break;
    case CrashRole::nested:
      // A fault while this thread writes the report: end the process.
      hxcrash_restore_fatal_actions();
      return false;
    case CrashRole::wait:
      hxcrash_wait_for_report();
      hxcrash_restore_fatal_actions();
      return false;
  }
  hxcrash_async_thread_state state;
  // The register state comes from the signal's ucontext, so the report shows the faulting
  // registers rather than those of the handler.
  MShxcrash_async_thread_state_mcontext_init(&state, &uap->uc_mcontext);

  MShxcrash_log_bsd_signal_info bsd{info->si_signo, info->si_code, reinterpret_cast<std::uint64_t>(info->si_addr)};
  MShxcrash_log_signal_info siginfo{&bsd, nullptr};
  (void)signo;
  // The file is opened at the path that enable copied into the context.
  const hxcrash_error_t err = hxcrash_write_report(report_context, MSpl_mach_thread_self(), &state, &siginfo);
  // The client callback runs only after a successful write; the report is closed in either case.
  if (err == hxcrash_error_none && g_crash_callback != nullptr) {
    g_crash_callback(info, uap, g_crash_callback_context);
  }
  // The waiting threads go on (and end the process) only after the client's callback has saved
  // what it keeps for the next launch.
  hxcrash_report_closed();
  // Only now: the signal handler chain raises the signal again under the default action.
  hxcrash_restore_fatal_actions();
  return false;
}

// Bundles the arguments for MShxcrash_async_thread_state_current, which passes a single void* to
// its callback. The thread named here is the one from the exception, and the register state is
// whatever the async layer captures for the calling thread.
struct MachWriteRequest {
  hxcrash_report_context* context;
  vx::thread_t thread;
  const MShxcrash_log_signal_info* siginfo;
};

hxcrash_error_t hxcrash_write_report_current_thread(hxcrash_async_thread_state* state, void* context) {
  auto* request = static_cast<MachWriteRequest*>(context);
  return hxcrash_write_report(request->context, request->thread, state, request->siginfo);
}

vx::kern_return_t mach_exception_callback(vx::task_t task, vx::thread_t thread, std::int32_t exception_type,
                                          const std::int64_t* codes, std::uint32_t code_count, void* context) {
  // The crash-time counterpart of hxcrash_signal_report_callback for exception messages; it maps
  // the exception to a signal record and uses the same claim, wait and close steps.
  auto* report_context = static_cast<hxcrash_report_context*>(context);
  // An earlier handler that deals with the exception wins; nothing is written then.
  if (MSHXCrashMachExceptionForward(task, thread, exception_type, codes, code_count, &report_context->port_set) ==
      vx::KERN_SUCCESS) {
    return vx::KERN_SUCCESS;
  }
  siginfo_t info;
  MShxcrash_async_memset(&info, 0, sizeof info);
  if (!MShxcrash_async_mach_exception_get_siginfo(exception_type, codes, code_count, -1, &info)) {
    MSHXCF_DEBUG("Unexpected error mapping Mach exception to a POSIX signal");
    return vx::KERN_FAILURE;
  }
  MShxcrash_log_bsd_signal_info bsd{info.si_signo, info.si_code, reinterpret_cast<std::uint64_t>(info.si_addr)};
  MShxcrash_log_mach_signal_info mach{exception_type, codes, code_count};
  MShxcrash_log_signal_info siginfo{&bsd, &mach};
  // The claim uses the id of the thread running this callback. The nested and wait roles both go
  // to the wait.
  if (hxcrash_claim_report(static_cast<pid_t>(MSpl_mach_thread_self())) != CrashRole::record) {
    // Another crash is being recorded; its report is the one that stays.
    hxcrash_wait_for_report();
    return vx::KERN_FAILURE;
  }
  MachWriteRequest request{report_context, thread, &siginfo};
  const hxcrash_error_t err = MShxcrash_async_thread_state_current(hxcrash_write_report_current_thread, &request);
  if (err != hxcrash_error_none) {
    // A failed write still closes the report, so that threads waiting on it go on.
    hxcrash_report_closed();
    MSHXCF_DEBUG("Failed to write live report: %d", err);
    return vx::KERN_FAILURE;
  }
  if (g_crash_callback != nullptr) {
    static ucontext_t uap;
    // No signal context exists for an exception, so the callback gets a context that is zeroed
    // before each call.
    MShxcrash_async_memset(&uap, 0, sizeof uap);
    g_crash_callback(&info, &uap, g_crash_callback_context);
  }
  hxcrash_report_closed();
  // The default handling goes on and ends the process.
  return vx::KERN_FAILURE;
}

// Builds a name and reason for the exception being handled, if any, and passes them to
// hxcrash_uncaught_exception_hook. The final abort is reached only when that hook returns early
// because the flag was already set.
void terminateHook() {
  std::string name = "std::terminate";
  std::string reason = "terminate called without an active exception";
  if (auto current = std::current_exception()) {
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
      int status = 0;
      // __cxa_demangle returns malloc'd memory, which is freed at once. A nonzero status or a null
      // result falls back to the mangled name.
      char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
      name = status == 0 && demangled != nullptr ? demangled : type->name();
      std::free(demangled);
    }
    try {
      // Rethrowing is the only way to get what(); exceptions not derived from std::exception get
      // an empty reason.
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
      reason = "";
    }
  }
  hxcrash_uncaught_exception_hook(name.c_str(), reason.c_str(), nullptr, 0);
  std::abort();
}

// The identifier becomes one path component, so "a/b" becomes "a_b" rather than a subfolder.
std::string replaceSlashes(std::string text) {
  for (char& c : text) {
    if (c == '/') c = '_';
  }
  return text;
}

// Reads the whole file in binary mode. An empty file gives an empty vector, not nullopt, and errno
// in the error comes from the failed open.
std::optional<std::vector<std::uint8_t>> readFile(const std::filesystem::path& path, vx::Error* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) {
      *error = vx::Error(MSHXCrashPOSIXErrorDomain, errno, "The file " + path.string() + " could not be read");
    }
    return std::nullopt;
  }
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct LiveReportContext {
  MShxcrash_log_writer* writer;
  MShxcrash_async_file* file;
  const MShxcrash_log_signal_info* siginfo;
};

// The live-report counterpart of hxcrash_write_report_current_thread: it writes with the register
// state the async layer captured for the current thread.
hxcrash_error_t hxcrash_live_report_callback(hxcrash_async_thread_state* state, void* context) {
  auto* live = static_cast<LiveReportContext*>(context);
  return MShxcrash_log_writer_write(live->writer, MSpl_mach_thread_self(), hxcrash_shared_image_list(), live->file,
                                    live->siginfo, state);
}

}  // namespace

namespace {

// Read only when the shared list is first created; setting it afterwards does not start background
// preparation on an existing list.
std::atomic<bool> g_prepare_shared_list_in_background{false};
// Published so that stop_preparing can reach an existing list without forcing it to be created.
std::atomic<MShxcrash_async_image_list*> g_shared_list{nullptr};

}  // namespace

// The function-local static is built once, is thread-safe, and is never freed. The constructor and
// enable call this, so crash-time calls only return the existing pointer.
MShxcrash_async_image_list* hxcrash_shared_image_list() {
  static MShxcrash_async_image_list* list = [] {
    auto* l = new MShxcrash_async_image_list();
    MShxcrash_nasync_image_list_init(l, vx::mach_task_self());
    if (g_prepare_shared_list_in_background.load()) MShxcrash_nasync_image_list_prepare_in_background(l);
    MShxcrash_nasync_image_list_track(l);
    g_shared_list.store(l);
    return l;
  }();
  return list;
}

void hxcrash_shared_image_list_prepare_in_background() { g_prepare_shared_list_in_background.store(true); }

// The flag is cleared first, so a list created after this point does not start preparing; an
// already created list is then told to stop.
void hxcrash_shared_image_list_stop_preparing() {
  g_prepare_shared_list_in_background.store(false);
  if (MShxcrash_async_image_list* list = g_shared_list.load()) MShxcrash_nasync_image_list_stop_preparing(list);
}

hxcrash_error_t hxcrash_write_report(hxcrash_report_context* context, vx::thread_t crashed_thread,
                                     const hxcrash_async_thread_state* thread_state,
                                     const MShxcrash_log_signal_info* siginfo) {
  // O_TRUNC makes each report replace any earlier pending report at the same path.
  const int fd = open(context->path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    MSHXCF_DEBUG("Could not open the crashlog output file: %s", MShxcrash_async_errno_text(errno));
    return hxcrash_error_internal;
  }
  MShxcrash_async_file file;
  // Output is capped at MSHXCRASH_REPORT_MAX_SIZE bytes.
  MShxcrash_async_file_init(&file, fd, MSHXCRASH_REPORT_MAX_SIZE);
  const hxcrash_error_t result = MShxcrash_log_writer_write(&context->writer, crashed_thread,
                                                            hxcrash_shared_image_list(), &file, siginfo, thread_state);
  // The writer is closed, then the file is flushed, then it is closed. A failure in any of these
  // returns hxcrash_error_internal instead of the write result, and the file is still closed after
  // the first two.
  if (MShxcrash_log_writer_close(&context->writer) != hxcrash_error_none) {
    MSHXCF_DEBUG("Failed to close the log writer");
    MShxcrash_async_file_close(&file);
    return hxcrash_error_internal;
  }
  if (!MShxcrash_async_file_flush(&file)) {
    MSHXCF_DEBUG("Failed to flush output file");
    MShxcrash_async_file_close(&file);
    return hxcrash_error_internal;
  }
  if (!MShxcrash_async_file_close(&file)) {
    MSHXCF_DEBUG("Failed to close output file");
    return hxcrash_error_internal;
  }
  return result;
}

// Only the first caller records the exception into the global writer. The abort that follows
// raises SIGABRT, whose registered handler writes the report with this exception attached.
// return_addresses may be null with a count of 0, as terminateHook passes.
void hxcrash_uncaught_exception_hook(const char* name, const char* reason, const std::uint64_t* return_addresses,
                                     std::size_t count) {
  std::uint32_t expected = 0;
  if (!g_uncaught_exception_flag.compare_exchange_strong(expected, 1)) return;
  MShxcrash_log_writer_set_exception(&g_report_context.writer, name, reason, return_addresses, count);
  abort();
}

MSHXCrashReporter* MSHXCrashReporter::sharedReporter() {
  // Created on the first call and never deleted.
  static MSHXCrashReporter* shared = new MSHXCrashReporter();
  return shared;
}

// Takes the identity from the main bundle. An empty identifier falls back to the process's short
// name, and the process stops with a fatal error if both are empty. An empty build number only
// prints a warning, and an empty marketing version becomes nullopt before the instance is assigned
// from the four-argument constructor.
MSHXCrashReporter::MSHXCrashReporter(std::shared_ptr<MSHXCrashReporterConfig> configuration) {
  auto& bundle = vx::Bundle::main();
  std::string identifier = bundle.bundleIdentifier();
  std::string version = bundle.buildNumber();
  const std::string marketing = bundle.shortVersion();
  if (identifier.empty()) {
    const char* name = program_invocation_short_name;
    if (name == nullptr || *name == '\0') {
      vx::fatalError("Can not determine process identifier or process name");
    }
    std::cerr << "[HXCrashReporter] Warning -- bundle identifier, using process name " << name << "\n";
    identifier = name;
  }
  if (version.empty()) std::cerr << "[HXCrashReporter] Warning -- bundle version unavailable\n";
  *this =
      MSHXCrashReporter(identifier, version, marketing.empty() ? std::nullopt : std::optional<std::string>(marketing),
                        std::move(configuration));
}

// A null configuration is replaced by the default configuration.
MSHXCrashReporter::MSHXCrashReporter(std::string applicationIdentifier, std::string appVersion,
                                     std::optional<std::string> appMarketingVersion,
                                     std::shared_ptr<MSHXCrashReporterConfig> configuration)
    : config_(configuration ? std::move(configuration) : MSHXCrashReporterConfig::defaultConfiguration()),
      applicationIdentifier_(std::move(applicationIdentifier)),
      applicationVersion_(std::move(appVersion)),
      applicationMarketingVersion_(std::move(appMarketingVersion)) {
  // If cachesPath() is "/a/b/caches", the folder becomes "/a/b/" + kReportFolderName + "/" + the
  // identifier with slashes replaced.
  crashReportDirectory_ =
      vx::StandardPaths::cachesPath().parent_path() / kReportFolderName / replaceSlashes(applicationIdentifier_);
  // The image list is complete before any reporter is enabled.
  hxcrash_shared_image_list();
}

void MSHXCrashReporter::setCrashCallbacks(const HXCrashReporterCallbacks* callbacks) {
  if (enabled_) vx::fatalError("The crash reporter has alread been enabled");
  // A null pointer or any version other than 0 is ignored silently. A null handleSignal leaves no
  // callback to run.
  if (callbacks == nullptr || callbacks->version != 0) return;
  g_crash_callback_context = callbacks->context;
  g_crash_callback = callbacks->handleSignal;
}

bool MSHXCrashReporter::populateCrashReportDirectoryAndReturnError(vx::Error* error) const {
  // Both folders are created. A creation error stops at once, while a failure to set permissions
  // is ignored because ec is reused.
  for (const auto& folder : {crashReportDirectory(), queuedCrashReportDirectory()}) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      if (error != nullptr) {
        *error = vx::Error(MSHXCrashPOSIXErrorDomain, ec.value(),
                           "Could not create " + folder.string() + ": " + ec.message());
      }
      return false;
    }
    std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
  }
  return true;
}

bool MSHXCrashReporter::enableCrashReporterAndReturnError(vx::Error* error) {
  {
    // The lock covers only the check and set, so that two concurrent enable calls cannot both
    // pass.
    std::lock_guard<std::mutex> lock(g_enable_lock);
    if (g_enabled.load()) {
      MShxcrash_populate_error(error, 3, "A HXCrashReporter instance has already been enabled");
      return false;
    }
    g_enabled.store(true);
  }
  if (!populateCrashReportDirectoryAndReturnError(error)) return false;

  const std::string path = crashReportPath().string();
  // The path must fit with its terminating NUL: a buffer of N bytes takes at most N-1 characters.
  if (path.size() >= sizeof g_report_context.path) {
    MShxcrash_populate_error(error, 1, "The crash report path is too long");
    return false;
  }
  // Copies size()+1 bytes so that the NUL is included.
  std::memcpy(g_report_context.path, path.c_str(), path.size() + 1);
  // What the crash path uses and only set-up code may make: the image list (its first call
  // allocates) and, through the writer's init, the layer that reads other threads' registers.
  hxcrash_shared_image_list();
  MShxcrash_log_writer_init(&g_report_context.writer, applicationIdentifier_.c_str(), applicationVersion_.c_str(),
                            applicationMarketingVersion_ ? applicationMarketingVersion_->c_str() : nullptr,
                            mapToAsyncSymbolicationStrategy(config_->symbolicationStrategy()), false);
  // Zeroed so that crash-time forwarding finds no earlier handler unless the exception server
  // setup below fills it in.
  std::memset(&g_report_context.port_set, 0, sizeof g_report_context.port_set);

  // Any other handler type registers neither signals nor the exception server.
  const std::uint64_t type = config_->signalHandlerType();
  // Linux delivers hardware faults only as signals: the Mach mode catches the same fatal
  // signals as the BSD mode.
  if (type == MSHXCrashReporterSignalHandlerTypeBSD || type == MSHXCrashReporterSignalHandlerTypeMach) {
    MSHXCrashSignalHandler* handler = MSHXCrashSignalHandler::sharedHandler();
    if (handler == nullptr) {
      MShxcrash_populate_error(error, 1, "The signal handler could not be made");
      return false;
    }
    for (int sig : kFatalSignals) {
      // A failure returns at once, and the signals registered before it stay registered.
      if (!handler->registerHandlerForSignal(sig, hxcrash_signal_report_callback, &g_report_context, error)) {
        return false;
      }
    }
  }
  if (type == MSHXCrashReporterSignalHandlerTypeMach) {
    std::shared_ptr<MSHXCrashMachExceptionPortSet> previous;
    auto server = enableMachExceptionServerWithPreviousPortSet(&previous, &g_report_context, error);
    if (!server) return false;
    // The server and the previous registrations live for the rest of the process.
    server.release();  // NOLINT(bugprone-unused-return-value): kept for good on purpose
    // NOLINTNEXTLINE(bugprone-throw-keyword-missing): a deliberate leak, not an exception object
    new std::shared_ptr<MSHXCrashMachExceptionPortSet>(previous);
    // The async-safe copy is what mach_exception_callback forwards to at crash time.
    if (previous) g_report_context.port_set = previous->asyncSafeRepresentation();
  }
  if (config_->shouldRegisterUncaughtExceptionHandler()) std::set_terminate(terminateHook);
  // Set only once every step has succeeded, so a failed enable leaves this instance not enabled.
  enabled_ = true;
  return true;
}

bool MSHXCrashReporter::hasPendingCrashReport() const {
  std::error_code ec;
  // A filesystem error is reported as no pending report.
  return std::filesystem::exists(crashReportPath(), ec);
}

std::optional<std::vector<std::uint8_t>> MSHXCrashReporter::loadPendingCrashReportDataAndReturnError(
    vx::Error* error) const {
  return readFile(crashReportPath(), error);
}

bool MSHXCrashReporter::purgePendingCrashReportAndReturnError(vx::Error* error) const {
  std::error_code ec;
  // remove returns false both when the file is missing (ec clear, reported as ENOENT) and when
  // removal fails.
  if (!std::filesystem::remove(crashReportPath(), ec)) {
    if (error != nullptr) {
      *error = vx::Error(MSHXCrashPOSIXErrorDomain, ec ? ec.value() : ENOENT,
                         "Could not remove " + crashReportPath().string());
    }
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> MSHXCrashReporter::generateLiveReportAndReturnError(vx::Error* error) const {
  return generateLiveReportWithThread(MSpl_mach_thread_self(), error);
}

// Writes a report for the given thread with its own local writer, so the global crash context is
// not touched, and returns the bytes. The temporary file goes under TMPDIR only when TMPDIR is
// absolute, otherwise under /tmp, and it is unlinked whether or not the write succeeded.
std::optional<std::vector<std::uint8_t>> MSHXCrashReporter::generateLiveReportWithThread(vx::thread_t thread,
                                                                                         vx::Error* error) const {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/live_crash_report.XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    MShxcrash_populate_posix_error(error, errno, "Failed to create temporary path");
    return std::nullopt;
  }
  MShxcrash_log_writer writer;
  MShxcrash_log_writer_init(&writer, applicationIdentifier_.c_str(), applicationVersion_.c_str(),
                            applicationMarketingVersion_ ? applicationMarketingVersion_->c_str() : nullptr,
                            mapToAsyncSymbolicationStrategy(config_->symbolicationStrategy()), true);
  MShxcrash_async_file file;
  MShxcrash_async_file_init(&file, fd, MSHXCRASH_REPORT_MAX_SIZE);
  // A synthetic trap record whose address is this function's return address.
  MShxcrash_log_bsd_signal_info bsd{SIGTRAP, 2 /* TRAP_TRACE */,
                                    reinterpret_cast<std::uint64_t>(__builtin_return_address(0))};
  MShxcrash_log_signal_info siginfo{&bsd, nullptr};
  hxcrash_error_t err;
  // The current thread's registers are captured through the async callback. For any other thread
  // the state is null and the writer obtains it itself.
  if (thread == MSpl_mach_thread_self()) {
    LiveReportContext live{&writer, &file, &siginfo};
    err = MShxcrash_async_thread_state_current(hxcrash_live_report_callback, &live);
  } else {
    err = MShxcrash_log_writer_write(&writer, thread, hxcrash_shared_image_list(), &file, &siginfo, nullptr);
  }
  // The writer and the file are closed before reading back, so the data is complete on disk.
  MShxcrash_log_writer_close(&writer);
  MShxcrash_async_file_close(&file);
  std::optional<std::vector<std::uint8_t>> data;
  if (err != hxcrash_error_none) {
    std::cerr << "Write failed with error " << MShxcrash_async_strerror(err) << "\n";
    MShxcrash_populate_error(error, 0, "Failed to write the crash report to disk");
  } else {
    // The file is read back only after a successful write.
    data = readFile(pattern, nullptr);
    if (!data) MShxcrash_populate_error(error, 0, "Unable to open live crash report for reading");
  }
  MShxcrash_log_writer_free(&writer);
  if (unlink(pattern.c_str()) != 0) {
    std::cerr << "Failure occured deleting live crash report: " << std::strerror(errno) << "\n";
  }
  return data;
}

// Creates the server, then an exception port for the chosen mask, then registers it for this task,
// which stores the earlier ports in *previous. Each failure returns nullptr with the underlying
// error wrapped.
std::unique_ptr<MSHXCrashMachExceptionServer> MSHXCrashReporter::enableMachExceptionServerWithPreviousPortSet(
    std::shared_ptr<MSHXCrashMachExceptionPortSet>* previous, void* context, vx::Error* error) {
  std::uint32_t mask = 0x6E;  // bad access, bad instruction, arithmetic, software, breakpoint
  if (const auto host = MSHXCrashHostInfo::currentHostInfo()) {
    if (host->darwinVersion().major > 12) mask = 0x106E;  // and guard exceptions
  }
  vx::Error underlying;
  auto server = MSHXCrashMachExceptionServer::make(mach_exception_callback, context, &underlying);
  if (!server) {
    MShxcrash_populate_error(error, 1, "Failed to instantiate the Mach exception server.", underlying);
    return nullptr;
  }
  auto port = server->exceptionPortWithMask(mask, &underlying);
  if (!port) {
    MShxcrash_populate_error(error, 1, "Failed to instantiate the Mach exception port.", underlying);
    return nullptr;
  }
  if (!port->registerForTask(vx::mach_task_self(), previous, &underlying)) {
    MShxcrash_populate_error(error, 1, "Failed to set the target task's mach exception ports.", underlying);
    return nullptr;
  }
  return server;
}
