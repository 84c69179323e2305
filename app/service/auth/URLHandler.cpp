/*
 * Connects the process's get-URL events to a URLHandler and its delegate, and sets up how URLs
 * reach the process. make() registers a callback that holds the handler weakly, and the destructor
 * removes that registration. The two free functions run at start-up: one declares the scheme, the
 * other sends launch URLs to a running instance or into this process's events.
 */
#include "app/service/auth/URLHandler.h"

#include "platform/desktop/GetURLEvents.h"
#include "platform/foundation/Bundle.h"

namespace Vexelworks {

std::shared_ptr<URLHandler> URLHandler::make(std::shared_ptr<URLHandlerDelegate> delegate) {
  // Built with new because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<URLHandler> handler(new URLHandler(std::move(delegate)));
  std::weak_ptr<URLHandler> weak = handler;
  // The callback captures a weak_ptr because a strong capture would let the registration keep the
  // handler alive, and the destructor that unregisters it would never run.
  handler->registration_ = vx::GetURLEventManager::shared().setEventHandler([weak](const std::string& text) {
    if (auto strong = weak.lock()) strong->handleGetURLEvent(text);
  });
  return handler;
}

URLHandler::~URLHandler() {
  // Events that come later wait for the next handler instead of reaching a dead one.
  vx::GetURLEventManager::shared().removeEventHandler(registration_);
}

void URLHandler::handleGetURLEvent(const std::optional<std::string>& urlText) {
  if (!urlText || urlText->empty()) return;
  auto url = vx::URL::parse(*urlText);
  if (!url || !url->isAbsolute()) return;
  if (delegate_) delegate_->handleURL(*url);
}

vx::Result<vx::DesktopEntryInstallation> installURLSchemeHandler(std::string icon) {
  auto& bundle = vx::Bundle::main();
  vx::DesktopEntry entry;
  entry.fileId = bundle.bundleIdentifier();
  // Falls back to the identifier so the entry is not left nameless when the bundle has no display
  // name.
  entry.name = bundle.displayName().empty() ? bundle.bundleIdentifier() : bundle.displayName();
  entry.comment = "Icons from the Vexelworks library";
  entry.executable = bundle.executablePath();
  entry.schemes = {kURLScheme};
  entry.icon = std::move(icon);
  return vx::installDesktopEntry(entry);
}

vx::Result<vx::URLHandOff> handOffLaunchURLs(int argc, const char* const* argv) {
  vx::SingleInstance::Options options;
  options.name = vx::Bundle::main().bundleIdentifier();
  return vx::handOffURLsOrListen(options, vx::urlArguments(argc, argv, {kURLScheme}));
}

}  // namespace Vexelworks
