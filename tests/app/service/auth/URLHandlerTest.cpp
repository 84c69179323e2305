/*
 * Tests URLHandler, which takes the shared GetURLEventManager's URL events and passes each
 * parseable URL to its delegate on the main thread. Events that arrive while no handler exists
 * stay pending until a handler is made. The second group checks how the program registers for its
 * scheme: a desktop entry whose Exec line launches this executable, and the launch hand-off that
 * keeps a URL from argv for the handler. The event manager is a shared singleton, so each test
 * removes the handler and discards pending events when it ends.
 */
#include "app/service/auth/URLHandler.h"

#include "platform/desktop/DesktopEntry.h"
#include "platform/desktop/GetURLEvents.h"
#include "platform/foundation/DispatchQueue.h"

#include "platform/foundation/Bundle.h"

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace Vexelworks {
namespace {

using namespace std::chrono_literals;

// Records each delivered URL as a string. onMain stays true only if every call came on the main
// thread.
class RecordingDelegate : public URLHandlerDelegate {
 public:
  void handleURL(const vx::URL& url) override {
    urls.push_back(url.string());
    onMain = onMain && vx::DispatchQueue::isMainThread();
  }
  std::vector<std::string> urls;
  bool onMain = true;
};

class URLHandlerTest : public testing::Test {
 protected:
  // Resetting the singleton here keeps a handler or an undelivered event from reaching the next
  // test.
  void TearDown() override {
    vx::GetURLEventManager::shared().removeEventHandler();
    vx::GetURLEventManager::shared().discardPendingEvents();
  }
};

TEST_F(URLHandlerTest, ValidURLsReachTheDelegateOnTheMainThreadAndOthersAreIgnored) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto handler = URLHandler::make(delegate);
  EXPECT_EQ(handler->delegate(), delegate);
  for (const char* text : {"", "not a url", "/relative/path", "%zz", "vexelworks://login/%",
                           "vexelworks://login/abc123", "VEXELWORKS://login/xyz", "ht tp://x"}) {
    vx::GetURLEventManager::shared().postGetURLEvent(text);
  }
  // An event that carries no URL delivers nothing to the delegate.
  handler->handleGetURLEvent(std::nullopt);
  // One more, delivered after everything posted before it: up to it, only the valid two came.
  vx::GetURLEventManager::shared().postGetURLEvent("vexelworks://login/last");
  // Events are delivered in order, so once "last" has arrived every earlier event has been
  // handled, and the exact list proves that the rest were dropped.
  ASSERT_TRUE(vx::RunLoop::runUntil(
      [&] { return !delegate->urls.empty() && delegate->urls.back() == "vexelworks://login/last"; }));
  EXPECT_EQ(delegate->urls, (std::vector<std::string>{"vexelworks://login/abc123", "vexelworks://login/xyz",
                                                      "vexelworks://login/last"}));
  EXPECT_EQ(vx::GetURLEventManager::shared().pendingCount(), 0u);
  EXPECT_TRUE(delegate->onMain);
}

// drainMainQueue reports how many tasks it ran, and at least one is the delivery attempt. The
// event is still pending afterwards, and making a handler later delivers it.
TEST_F(URLHandlerTest, AURLThatArrivedBeforeTheHandlerExistedIsNotLost) {
  vx::GetURLEventManager::shared().postGetURLEvent("vexelworks://login/early");
  // Its delivery turn on the main queue has come and gone without a handler; the event stays.
  EXPECT_GE(vx::DispatchQueue::drainMainQueue(), 1u);
  EXPECT_EQ(vx::GetURLEventManager::shared().pendingCount(), 1u);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto handler = URLHandler::make(delegate);
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return delegate->urls.size() == 1; }));
  EXPECT_EQ(delegate->urls[0], "vexelworks://login/early");
}

// Destroying the first handler after the second has registered must not unregister the second.
// Only the second's own teardown leaves the manager with no handler.
TEST_F(URLHandlerTest, AHandlerThatGoesAwayNeverRemovesItsSuccessor) {
  auto firstDelegate = std::make_shared<RecordingDelegate>();
  auto secondDelegate = std::make_shared<RecordingDelegate>();
  auto first = URLHandler::make(firstDelegate);
  auto second = URLHandler::make(secondDelegate);
  first.reset();
  vx::GetURLEventManager::shared().postGetURLEvent("vexelworks://login/t");
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return secondDelegate->urls.size() == 1; }));
  EXPECT_TRUE(firstDelegate->urls.empty());
  second.reset();
  EXPECT_FALSE(vx::GetURLEventManager::shared().hasEventHandler());
}

}  // namespace
}  // namespace Vexelworks

namespace Vexelworks {
namespace {

// The entry file is named after the bundle identifier and claims the scheme's MIME type. Its Exec
// value is the program followed by " %u", the desktop-entry field code for one URL.
TEST(URLSchemeRegistration, DesktopFileLaunchesThisProgramForItsScheme) {
  auto installed = installURLSchemeHandler();
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(installed->path.filename(), vx::Bundle::main().bundleIdentifier() + ".desktop");
  std::ifstream in(installed->path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("MimeType=x-scheme-handler/vexelworks;\n"), std::string::npos) << text;
  // Exec names this program: as it is where its path needs no quotes, else through a link.
  const std::string key = "\nExec=";
  const auto at = text.find(key);
  ASSERT_NE(at, std::string::npos) << text;
  const auto begin = at + key.size();
  // Takes the Exec value up to the end of its line. The leading newline in the key keeps it from
  // matching a key that merely ends in "Exec=".
  const std::string line = text.substr(begin, text.find('\n', begin) - begin);
  ASSERT_TRUE(line.ends_with(" %u")) << line;
  const std::string named = line.substr(0, line.size() - 3);
  const auto program = vx::Bundle::main().executablePath();
  // A path that would need quoting is named through a link, so both paths are compared after
  // resolving links. Otherwise the text must be the path itself.
  if (vx::execArgumentNeedsQuotes(program.string())) {
    EXPECT_EQ(std::filesystem::canonical(named), std::filesystem::canonical(program)) << line;
  } else {
    EXPECT_EQ(named, program.string());
  }
}

// The runtime folder points at a temporary one, so the hand-off state of this launch does not meet
// that of any other instance.
TEST(URLSchemeRegistration, TheFirstLaunchKeepsItsOwnSignInURLForTheHandler) {
  const vx::test::TemporaryFolder runtime("vx-run");
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  vx::GetURLEventManager::shared().discardPendingEvents();
  // argc 3 leaves out the trailing nullptr. The flag is passed over and the scheme URL is kept for
  // the handler created afterwards.
  const char* argv[] = {"vexelworks", "--flag", "vexelworks://login/first-launch", nullptr};
  auto launch = handOffLaunchURLs(3, argv);
  ASSERT_TRUE(launch.ok()) << launch.error();
  EXPECT_EQ(launch->outcome, vx::URLHandOff::Outcome::primary);
  auto delegate = std::make_shared<RecordingDelegate>();
  auto handler = URLHandler::make(delegate);
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return delegate->urls.size() == 1; }));
  EXPECT_EQ(delegate->urls[0], "vexelworks://login/first-launch");
  // The handler goes first, then the primary instance that the hand-off returned.
  handler.reset();
  launch->instance.reset();
}

}  // namespace
}  // namespace Vexelworks
