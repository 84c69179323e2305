// Opening a page of the web site in the user's browser, and who opens it.
#pragma once

#include "platform/foundation/URL.h"

#include <functional>
#include <optional>
#include <string_view>

namespace Vexelworks {

// Resolves `path` (with optional query, "/for-mac/download/") against the web-site base URL and
// opens it in the user's browser. When no browser could be opened (xdg-open missing or failing),
// the browser-failure handler hears it on the main queue.
void openWebPage(std::string_view path);
// Who is told that a page could not be opened in a browser (the shell shows the link to copy);
// nullptr: nobody. Returns the handler it replaced.
using BrowserFailureHandler = std::function<void(const vx::URL&)>;
BrowserFailureHandler setBrowserFailureHandler(BrowserFailureHandler handler);
// The URL openWebPage opens for `path`; std::nullopt when the path does not form a URL.
std::optional<vx::URL> webPageURL(std::string_view path);

// Who opens URLs: by default "xdg-open" in a child process. The shell (or a test) may install
// its own; nullptr restores the default. Returns the opener it replaced.
using URLOpener = std::function<void(const vx::URL&)>;
URLOpener setURLOpener(URLOpener opener);

}  // namespace Vexelworks
