// The client's name and version as sent with every event and store request, and the level of
// its console log. Apart from the client (which hands them on as its own statics), so the event,
// request and log code read them without the whole client; it includes no other header here.
#pragma once

#include <string>

struct PloverSdkInfo {
  static std::string versionString() { return "4.3.4"; }
  static std::string sdkName() { return "plover-cocoa"; }
  // Levels as in PloverLogLevel (PloverError.h); kPloverLogLevelError until set. Any thread.
  static int logLevel();
  static void setLogLevel(int level);
};
