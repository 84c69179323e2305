// The hop to the main thread for work that must run there (delegates, the user interface).
#pragma once

#include <functional>

namespace Vexelworks {

// Schedules the closure on the main queue and returns at once.
void runOnMain(std::function<void()> closure);

}  // namespace Vexelworks
