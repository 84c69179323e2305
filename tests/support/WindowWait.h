// How long a test waits for a window to be exposed or activated. Qt's default is five seconds,
// which a window manager or X server on a machine whose every core is busy can take; the wait
// still ends as soon as the window is there.
#pragma once

namespace vx::test {

inline constexpr int kWindowWaitMs = 60'000;

}  // namespace vx::test
