// What the channel tests' child processes share with each other and with their tests: the app
// secret their ingestion sends and the device their logs carry. Free of the test framework: the
// children are plain programs.
#pragma once

#include "telemetry/support/MSTestDevice.h"

#include <memory>

inline constexpr const char* kChannelTestAppSecret = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// The id of the event the restart child's "validated" mode enqueues.
inline constexpr const char* kChannelValidatedEventId = "5d0c6a4e-2f1b-4c8d-9e7a-3b6f1a2c4d5e";

// The device of every log a child enqueues.
inline std::shared_ptr<MSDevice> channelChildDevice() { return MSTestDevice(); }
