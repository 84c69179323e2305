/*
 * Resolves site paths to URLs and opens them, either through an installed URL opener or by
 * spawning xdg-open. The opener and the browser-failure handler live in one process-wide holder
 * guarded by a mutex. Each reader copies the shared_ptr under the lock and calls the function
 * after releasing it, so a replacement made during the call cannot destroy the function being run.
 * When xdg-open fails to spawn or exits badly, the failure handler hears of it on the main queue.
 */
#include "app/service/WebPageOpener.h"

#include "app/service/ServiceConfig.h"
#include "platform/foundation/DispatchQueue.h"

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace Vexelworks {

namespace {

struct OpenerHolder {
  std::mutex mutex;
  std::shared_ptr<const URLOpener> opener;
  std::shared_ptr<const BrowserFailureHandler> failureHandler;
};

// A function-local static is built on first use, and that first use is thread-safe, so the holder
// exists before any setter or opener touches it.
OpenerHolder& openerHolder() {
  static OpenerHolder instance;
  return instance;
}

// Tells the browser-failure handler, on the main queue, that `url` did not open.
void reportBrowserFailure(const vx::URL& url) {
  std::shared_ptr<const BrowserFailureHandler> handler;
  {
    std::lock_guard lock(openerHolder().mutex);
    handler = openerHolder().failureHandler;
  }
  if (handler) vx::DispatchQueue::main()->async([handler, url] { (*handler)(url); });
}

void openWithXdgOpen(const vx::URL& url) {
  const std::string text = url.string();
  char program[] = "xdg-open";
  // posix_spawnp takes non-const char* arguments, so the program name is a writable array and the
  // URL text is cast. `text` must stay alive until the spawn call returns.
  char* argv[] = {program, const_cast<char*>(text.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) {
    std::cout << "Could not start xdg-open for " << text << std::endl;
    reportBrowserFailure(url);
    return;
  }
  // Reap the child so it does not linger as a zombie; a failure (no browser found, or the
  // browser would not start) is told to the user, who may open the link by hand.
  std::thread([pid, url] {
    int status = 0;
    // Only a normal exit with status 0 counts as success; death by signal or a nonzero exit is
    // reported. If waitpid itself fails, nothing is reported.
    if (waitpid(pid, &status, 0) == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      std::cout << "xdg-open could not open " << url.string() << std::endl;
      reportBrowserFailure(url);
    }
  }).detach();
}

}  // namespace

std::optional<vx::URL> webPageURL(std::string_view path) { return vx::URL::parse(path, webBaseURL()); }

void openWebPage(std::string_view path) {
  auto url = webPageURL(path);
  if (!url) {
    std::cout << "Not a web page path: " << path << std::endl;
    return;
  }
  std::shared_ptr<const URLOpener> opener;
  {
    std::lock_guard lock(openerHolder().mutex);
    opener = openerHolder().opener;
  }
  if (opener) {
    (*opener)(*url);
  } else {
    openWithXdgOpen(*url);
  }
}

BrowserFailureHandler setBrowserFailureHandler(BrowserFailureHandler handler) {
  auto next = handler ? std::make_shared<const BrowserFailureHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(openerHolder().mutex);
  auto previous = std::exchange(openerHolder().failureHandler, next);
  return previous ? *previous : BrowserFailureHandler();
}

URLOpener setURLOpener(URLOpener opener) {
  auto next = opener ? std::make_shared<const URLOpener>(std::move(opener)) : nullptr;
  std::shared_ptr<const URLOpener> previous;
  {
    std::lock_guard lock(openerHolder().mutex);
    previous = std::exchange(openerHolder().opener, std::move(next));
  }
  return previous ? *previous : URLOpener();
}

}  // namespace Vexelworks
