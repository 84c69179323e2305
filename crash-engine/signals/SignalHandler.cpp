/*
 * Keeps the process-wide callback chain and saved-action list, installs the engine's sa_sigaction
 * per signal, and walks the chain when a signal arrives. Registration runs under one mutex. It
 * appends a forwarding entry at the tail and prepends the client's callback at the head, so client
 * callbacks run before any forwarding entry. At crash time the handler starts the chain with
 * hxcrash_signal_callback_step, and each callback gets a handle naming its own node and decides
 * whether to forward. A chain that ends unhandled falls back to the signal's default action.
 */
#include "crash-engine/signals/SignalHandler.h"

#include "crash-engine/errors/Errors.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>

namespace {

using CallbackList = HXCrashAsyncLinkedList<hxcrash_signal_callback_entry>;
using SavedActionList = HXCrashAsyncLinkedList<hxcrash_saved_action_entry>;

// Every registering thread installs this same block as its alternate stack. SA_ONSTACK makes the
// handler run there, so a crash caused by stack overflow still has stack to run on.
constexpr std::size_t kAlternateStackSize = 65536;

// Constant-initialised and never destroyed: a thread that crashes while the process exits
// still walks valid lists.
CallbackList gCallbacks;
SavedActionList gSavedActions;
pthread_mutex_t gRegistrationMutex = PTHREAD_MUTEX_INITIALIZER;

// Runs the first entry after `after`, or the head when `after` is null. The handle lives on this
// frame and is valid only during the callback. next is null when the entry is the last one, so the
// callback can tell there is nothing to forward to. Returns false when no entry remains.
bool hxcrash_signal_callback_step(int signo, siginfo_t* info, ucontext_t* uap, CallbackList::node* after) {
  gCallbacks.set_reading(true);
  CallbackList::node* entry = gCallbacks.next(after);
  if (entry == nullptr) {
    gCallbacks.set_reading(false);
    return false;
  }
  hxcrash_signal_next_handle handle{hxcrash_signal_callback_step, entry};
  hxcrash_signal_next_handle* next = gCallbacks.next(entry) != nullptr ? &handle : nullptr;
  const bool handled = entry->value.callback(signo, info, uap, entry->value.context, next);
  gCallbacks.set_reading(false);
  return handled;
}

// Forwarding entry: the rest of the chain gets the signal first, and only if it stays unhandled
// does the first saved action for signo run. SIG_DFL reports unhandled, so the top-level handler
// restores the default and raises again; SIG_IGN counts as handled.
bool hxcrash_forward_to_saved_action(int signo, siginfo_t* info, ucontext_t* uap, void*,
                                     hxcrash_signal_next_handle* next) {
  if (next != nullptr && MSHXCrashSignalHandlerForward(next, signo, info, uap)) return true;
  gSavedActions.set_reading(true);
  bool found = false;
  struct sigaction action {};
  for (SavedActionList::node* item = gSavedActions.next(nullptr); item != nullptr; item = gSavedActions.next(item)) {
    if (item->value.signo == signo) {
      action = item->value.action;
      found = true;
      break;
    }
  }
  gSavedActions.set_reading(false);
  if (!found) return false;
  if ((action.sa_flags & SA_SIGINFO) != 0) {
    action.sa_sigaction(signo, info, uap);
    return true;
  }
  if (action.sa_handler == SIG_IGN) return true;
  if (action.sa_handler == SIG_DFL) return false;
  action.sa_handler(signo);
  return true;
}

}  // namespace

CallbackList& hxcrash_signal_callback_list() { return gCallbacks; }
SavedActionList& hxcrash_signal_saved_action_list() { return gSavedActions; }

bool MSHXCrashSignalHandlerForward(hxcrash_signal_next_handle* next, int signo, siginfo_t* info, ucontext_t* uap) {
  if (next == nullptr) return false;
  return next->step(signo, info, uap, next->entry);
}

void MShxcrash_signal_handler(int signo, siginfo_t* info, void* uap) {
  if (hxcrash_signal_callback_step(signo, info, static_cast<ucontext_t*>(uap), nullptr)) return;
  // Unhandled: end the way the signal would have ended without us. Raising it again while our
  // own handler is still installed would only bring it back here, so the default action is
  // restored first (the reporter's callback does the same; doing it twice is harmless).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signo, &fallback, nullptr);
  raise(signo);
}

// Function-local static, so it is built once even with concurrent first calls; the stack and the
// handler are never freed.
MSHXCrashSignalHandler* MSHXCrashSignalHandler::sharedHandler() {
  static MSHXCrashSignalHandler* const shared = []() -> MSHXCrashSignalHandler* {
    void* stack = std::malloc(kAlternateStackSize);
    if (stack == nullptr) return nullptr;
    auto* handler = new MSHXCrashSignalHandler();
    handler->sigstk_.ss_sp = stack;
    handler->sigstk_.ss_size = kAlternateStackSize;
    handler->sigstk_.ss_flags = 0;
    return handler;
  }();
  return shared;
}

bool MSHXCrashSignalHandler::registerHandlerWithSignal(int signo, vx::Error* error) {
  pthread_mutex_lock(&gRegistrationMutex);
  // Installs the stack for the calling thread only; another thread gets one only by calling
  // registration itself.
  if (sigaltstack(&sigstk_, nullptr) != 0) {
    MShxcrash_populate_posix_error(error, errno, "Could not initialize alternative signal stack");
    pthread_mutex_unlock(&gRegistrationMutex);
    return false;
  }
  gCallbacks.nasync_append({hxcrash_forward_to_saved_action, nullptr});

  bool registered = false;
  gSavedActions.set_reading(true);
  for (SavedActionList::node* item = gSavedActions.next(nullptr); item != nullptr; item = gSavedActions.next(item)) {
    if (item->value.signo == signo) {
      registered = true;
      break;
    }
  }
  gSavedActions.set_reading(false);
  // Installing once per signal keeps the saved action the one from before the engine. A second
  // sigaction would save MShxcrash_signal_handler itself, and forwarding would re-enter it.
  if (registered) {
    pthread_mutex_unlock(&gRegistrationMutex);
    return true;
  }

  struct sigaction action {};
  struct sigaction previous {};
  action.sa_sigaction = MShxcrash_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  if (sigaction(signo, &action, &previous) != 0) {
    MShxcrash_populate_posix_error(error, errno, "Failed to register signal handler");
    pthread_mutex_unlock(&gRegistrationMutex);
    return false;
  }
  gSavedActions.nasync_append({signo, previous});
  pthread_mutex_unlock(&gRegistrationMutex);
  return true;
}

bool MSHXCrashSignalHandler::registerHandlerForSignal(int signo, MShxcrash_signal_callback callback, void* context,
                                                      vx::Error* error) {
  if (!registerHandlerWithSignal(signo, error)) return false;
  gCallbacks.nasync_prepend({callback, context});
  return true;
}

// With both lists empty, the still-installed handler finds no entry and falls through to the
// default action.
void MSHXCrashSignalHandler::resetHandlers() {
  gSavedActions.nasync_remove_all();
  gCallbacks.nasync_remove_all();
}
