// When the render workers start: once the main window has painted for the first time. That paint
// asks for no artwork, so it does not wait for them; the first icons a search shows find them
// running.
#pragma once

#include "app/service/images/RenderPool.h"

#include <memory>

class QWidget;

namespace Vexelworks {

// Starts `pool` just after `window`'s first paint (at once, on the next turn of the event loop,
// when the window has painted already). Nothing happens if the window is gone first.
void startRenderWorkersAfterFirstPaint(QWidget& window, std::shared_ptr<RenderPool> pool = RenderPool::shared());

}  // namespace Vexelworks
