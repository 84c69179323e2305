/*
 * Tracks launch and session counts and active and background durations in one global record,
 * loaded from a JSON state file and written back when a launch starts, on each move to the
 * background, on terminate and on crash. plovercrashstate_initialize must run first to set the
 * path and load the previous run's values; enabling the monitor then calls plovercrashstate_reset,
 * which starts the new launch and saves. The notify functions add the time between
 * appStateTransitionTime and now to the active or background totals. saveState writes
 * crashedThisLaunch under the key crashedLastLaunch, so the next run reads this launch's crash
 * flag as the last launch's.
 */
#include "reporting/crash-recorder/Recording/Monitors/PloverCrashMonitor_AppState.h"

#include "reporting/crash-recorder/Recording/PloverCrashFileUtils.h"
#include "reporting/crash-recorder/Recording/PloverCrashFormat.h"
#include "reporting/crash-recorder/Recording/PloverCrashJSONCodec.h"
#include "reporting/crash-recorder/Recording/PloverCrashLogger.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Written into every saved file and required on load: any other value makes onIntegerElement fail
// the decode.
constexpr int kFormatVersion = 1;
// Passed to plovercrashfu_readEntireFile as the largest file size it will read.
constexpr int kMaxStateFileSize = 50000;

// Set once by plovercrashstate_initialize; while it is empty, loading is skipped and saveState's
// open fails and logs.
char g_stateFilePath[1024];
// Zeroed at initialize, then only the keys present in the file are filled in; the per-launch
// fields get their values from plovercrashstate_reset.
PloverCrash_AppState g_state;
std::atomic<bool> g_isEnabled{false};

// Wall-clock seconds as a double; for example, tv_sec 100 and tv_usec 250000 give 100.25.
double getCurrentTime() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

double timeSince(double timeInSeconds) { return getCurrentTime() - timeInSeconds; }

// A null name never matches, so elements without a key are ignored.
bool named(const char* name, const char* key) { return name != nullptr && std::strcmp(name, key) == 0; }

// Unknown keys are skipped and OK is returned, so decoding carries on past them.
int onBooleanElement(const char* name, bool value, void* userData) {
  auto* state = static_cast<PloverCrash_AppState*>(userData);
  if (named(name, "crashedLastLaunch")) state->crashedLastLaunch = value;
  return PloverCrashJSON_OK;
}

int onFloatingPointElement(const char* name, double value, void* userData) {
  auto* state = static_cast<PloverCrash_AppState*>(userData);
  if (named(name, "activeDurationSinceLastCrash")) state->activeDurationSinceLastCrash = value;
  if (named(name, "backgroundDurationSinceLastCrash")) {
    state->backgroundDurationSinceLastCrash = value;
  }
  return PloverCrashJSON_OK;
}

// Counts that do not fit an int are cut to its range rather than wrapped.
int clampToInt(std::int64_t value) {
  // For example, 3000000000 becomes 2147483647.
  if (value > 0x7FFFFFFF) return 0x7FFFFFFF;
  if (value < -0x7FFFFFFF - 1) return -0x7FFFFFFF - 1;
  return static_cast<int>(value);
}

// A wrong version returns an error to the decoder, which stops it; fields decoded before that
// point stay in g_state.
int onIntegerElement(const char* name, std::int64_t value, void* userData) {
  auto* state = static_cast<PloverCrash_AppState*>(userData);
  if (named(name, "version")) {
    if (value != kFormatVersion) {
      PLOVERCRASHLOG_ERROR("Expected version 1 but got %lld", static_cast<long long>(value));
      return PloverCrashJSON_ERROR_INVALID_DATA;
    }
  } else if (named(name, "launchesSinceLastCrash")) {
    state->launchesSinceLastCrash = clampToInt(value);
  } else if (named(name, "sessionsSinceLastCrash")) {
    state->sessionsSinceLastCrash = clampToInt(value);
  } else {
    // A duration written as an integer is still a duration.
    return onFloatingPointElement(name, static_cast<double>(value), userData);
  }
  return PloverCrashJSON_OK;
}

// userData points at the open descriptor; a failed write returns CANNOT_ADD_DATA, which the
// encoder passes back to saveState.
int addJSONData(const char* data, int length, void* userData) {
  const int fd = *static_cast<int*>(userData);
  return plovercrashfu_writeBytesToFD(fd, data, length) ? PloverCrashJSON_OK : PloverCrashJSON_ERROR_CANNOT_ADD_DATA;
}

bool loadState(const char* path) {
  // A file that cannot be opened means this is the first launch.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  // The open only probes for the file; returning true leaves g_state all zero.
  if (fd < 0) return true;
  close(fd);

  char* data = nullptr;
  int length = 0;
  // The buffer is allocated by the read and freed right after decoding.
  if (!plovercrashfu_readEntireFile(path, &data, &length, kMaxStateFileSize)) {
    PLOVERCRASHLOG_ERROR("%s: Could not load file", path);
    return false;
  }
  PloverCrashJSONDecodeCallbacks callbacks{};
  callbacks.onBooleanElement = onBooleanElement;
  callbacks.onFloatingPointElement = onFloatingPointElement;
  callbacks.onIntegerElement = onIntegerElement;
  // Scratch space for string values; no string callback is set, so string elements are not stored.
  char stringBuffer[1000];
  int errorOffset = 0;
  const int result =
      plovercrashjson_decode(data, length, stringBuffer, sizeof stringBuffer, &callbacks, &g_state, &errorOffset);
  std::free(data);
  if (result != PloverCrashJSON_OK) {
    PLOVERCRASHLOG_ERROR("%s, offset %d: %s", path, errorOffset, plovercrashjson_stringForError(result));
    return false;
  }
  return true;
}

// Crash-time safe: raw file calls and the streaming encoder only.
bool saveState(const char* path) {
  // O_TRUNC empties the old file before anything is written, so a failed write leaves a partial or
  // empty file.
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    PLOVERCRASHLOG_ERROR("Could not open file %s for writing: %s", path, plovercrashformat_errorText(errno));
    return false;
  }
  PloverCrashJSONEncodeContext context;
  // fd is passed by address because addJSONData reads it through userData.
  plovercrashjson_beginEncode(&context, true, addJSONData, &fd);
  // Each step runs only while every earlier one succeeded, so the first error is the one logged.
  int result = plovercrashjson_beginObject(&context, nullptr);
  if (result == PloverCrashJSON_OK) {
    result = plovercrashjson_addIntegerElement(&context, "version", kFormatVersion);
  }
  if (result == PloverCrashJSON_OK) {
    // This launch's crash flag is saved under the key the next launch loads as crashedLastLaunch.
    result = plovercrashjson_addBooleanElement(&context, "crashedLastLaunch", g_state.crashedThisLaunch);
  }
  if (result == PloverCrashJSON_OK) {
    result = plovercrashjson_addFloatingPointElement(&context, "activeDurationSinceLastCrash",
                                                     g_state.activeDurationSinceLastCrash);
  }
  if (result == PloverCrashJSON_OK) {
    result = plovercrashjson_addFloatingPointElement(&context, "backgroundDurationSinceLastCrash",
                                                     g_state.backgroundDurationSinceLastCrash);
  }
  if (result == PloverCrashJSON_OK) {
    result = plovercrashjson_addIntegerElement(&context, "launchesSinceLastCrash", g_state.launchesSinceLastCrash);
  }
  if (result == PloverCrashJSON_OK) {
    result = plovercrashjson_addIntegerElement(&context, "sessionsSinceLastCrash", g_state.sessionsSinceLastCrash);
  }
  if (result == PloverCrashJSON_OK) result = plovercrashjson_endEncode(&context);
  // The descriptor is closed whether or not encoding succeeded.
  close(fd);
  if (result != PloverCrashJSON_OK) {
    PLOVERCRASHLOG_ERROR("%s: %s", path, plovercrashjson_stringForError(result));
    return false;
  }
  return true;
}

void setEnabled(bool isEnabled) {
  // Setting the same value again does nothing, so plovercrashstate_reset runs once per enable.
  if (isEnabled == g_isEnabled.load()) return;
  g_isEnabled.store(isEnabled);
  // The flag is stored first because plovercrashstate_reset returns false while disabled.
  if (isEnabled) plovercrashstate_reset();
}

bool isEnabled() { return g_isEnabled.load(); }

void addContextualInfo(PloverCrash_MonitorContext* eventContext) {
  // Copies the whole record into the event, including fields that are never saved to the file.
  if (!g_isEnabled.load()) return;
  eventContext->AppState = g_state;
}

PloverCrashMonitorOps g_api = {setEnabled, isEnabled, addContextualInfo};

}  // namespace

// Must run before the monitor is enabled; the memset also clears fields that the file never holds.
void plovercrashstate_initialize(const char* stateFilePath) {
  plovercrashformat_format(g_stateFilePath, sizeof g_stateFilePath, "%s",
                           stateFilePath != nullptr ? stateFilePath : "");
  std::memset(&g_state, 0, sizeof g_state);
  if (g_stateFilePath[0] != '\0') loadState(g_stateFilePath);
}

bool plovercrashstate_reset() {
  if (!g_isEnabled.load()) return false;
  g_state.sessionsSinceLaunch = 1;
  g_state.activeDurationSinceLaunch = 0;
  g_state.backgroundDurationSinceLaunch = 0;
  // After a crash, the since-last-crash figures restart: launchesSinceLastCrash 7 becomes 0 and
  // then 1 below; without a crash, it goes from 7 to 8.
  if (g_state.crashedLastLaunch) {
    g_state.activeDurationSinceLastCrash = 0;
    g_state.backgroundDurationSinceLastCrash = 0;
    g_state.launchesSinceLastCrash = 0;
    g_state.sessionsSinceLastCrash = 0;
  }
  g_state.crashedThisLaunch = false;
  // Simulate that we have been through the foreground once.
  g_state.launchesSinceLastCrash++;
  g_state.sessionsSinceLastCrash++;
  g_state.applicationIsInForeground = true;
  // A failed save is logged by saveState and returned to the caller.
  return saveState(g_stateFilePath);
}

void plovercrashstate_notifyAppActive(bool isActive) {
  if (!g_isEnabled.load()) return;
  g_state.applicationIsActive = isActive;
  if (isActive) {
    // Going active stamps the start time; going inactive adds the time since then.
    g_state.appStateTransitionTime = getCurrentTime();
  } else {
    // For example, active at 100.0 and inactive at 130.5 adds 30.5 to both active totals.
    const double duration = timeSince(g_state.appStateTransitionTime);
    g_state.activeDurationSinceLastCrash += duration;
    g_state.activeDurationSinceLaunch += duration;
  }
}

void plovercrashstate_notifyAppInForeground(bool isInForeground) {
  if (!g_isEnabled.load()) return;
  g_state.applicationIsInForeground = isInForeground;
  if (isInForeground) {
    // Adds the time since the move to the background stamped below, and counts a new session.
    const double duration = timeSince(g_state.appStateTransitionTime);
    g_state.backgroundDurationSinceLastCrash += duration;
    g_state.backgroundDurationSinceLaunch += duration;
    g_state.sessionsSinceLastCrash++;
    g_state.sessionsSinceLaunch++;
  } else {
    g_state.appStateTransitionTime = getCurrentTime();
    // The file is saved on each move to the background.
    saveState(g_stateFilePath);
  }
}

void plovercrashstate_notifyAppTerminate() {
  if (!g_isEnabled.load()) return;
  // Only the since-last-crash background total grows here.
  g_state.backgroundDurationSinceLastCrash += timeSince(g_state.appStateTransitionTime);
  saveState(g_stateFilePath);
}

void plovercrashstate_notifyAppCrash() {
  if (!g_isEnabled.load()) return;
  const double duration = timeSince(g_state.appStateTransitionTime);
  // Active time goes to the active totals and background time to the background totals; a
  // foreground but inactive app adds nothing.
  if (g_state.applicationIsActive) {
    g_state.activeDurationSinceLastCrash += duration;
    g_state.activeDurationSinceLaunch += duration;
  } else if (!g_state.applicationIsInForeground) {
    g_state.backgroundDurationSinceLastCrash += duration;
    g_state.backgroundDurationSinceLaunch += duration;
  }
  // Saved so the next launch sees crashedLastLaunch and restarts its counts.
  g_state.crashedThisLaunch = true;
  saveState(g_stateFilePath);
}

// Points at the live record, so its values change with later notifications.
const PloverCrash_AppState* plovercrashstate_currentState() { return &g_state; }

PloverCrashMonitorOps* plovercrashcm_appstate_getAPI() { return &g_api; }
