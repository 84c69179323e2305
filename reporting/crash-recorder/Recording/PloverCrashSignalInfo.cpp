/*
 * Gives signal names only for the eight signals in the fatal list and code names only for the five
 * signals hasCodeNames accepts, returning null for any other signal. The list and its count are
 * exposed so callers can act on exactly these signals.
 */
#include "reporting/crash-recorder/Recording/PloverCrashSignalInfo.h"

#include "crash-engine/signals/SignalInfo.h"

#include <signal.h>

namespace {

constexpr int kFatalSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGSEGV, SIGSYS, SIGTRAP};
constexpr int kFatalSignalCount = sizeof kFatalSignals / sizeof *kFatalSignals;

bool isFatal(int signal) {
  for (int fatal : kFatalSignals) {
    if (fatal == signal) return true;
  }
  return false;
}

bool hasCodeNames(int signal) {
  return signal == SIGBUS || signal == SIGFPE || signal == SIGILL || signal == SIGSEGV || signal == SIGTRAP;
}

}  // namespace

const char* plovercrashsignal_signalName(int signal) {
  return isFatal(signal) ? MShxcrash_async_signal_signame(signal) : nullptr;
}

const char* plovercrashsignal_signalCodeName(int signal, int code) {
  return hasCodeNames(signal) ? MShxcrash_async_signal_sigcode(signal, code) : nullptr;
}

const int* plovercrashsignal_fatalSignals() { return kFatalSignals; }

int plovercrashsignal_numFatalSignals() { return kFatalSignalCount; }
