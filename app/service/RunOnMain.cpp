/*
 * Hands the closure to the main dispatch queue asynchronously, so the caller never waits for it.
 */
#include "app/service/RunOnMain.h"

#include "platform/foundation/DispatchQueue.h"

#include <utility>

namespace Vexelworks {

void runOnMain(std::function<void()> closure) { vx::DispatchQueue::main()->async(std::move(closure)); }

}  // namespace Vexelworks
