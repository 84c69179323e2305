// The application's one window. Its content is a stack of three kinds of page: the sign-in
// prompt, the signed-in search view, and a full-window overlay ("PoisonPill" when this build is
// out of date, "Tips"). Switching only changes which page the stack shows, so the connect and
// search controllers, made at most once each, keep their state (search text, list, zoom) across
// switches. The controller also answers the window-level commands that menu items and the
// overlays' buttons send along the responder chain: zoom in and out, the two export-menu
// forwards to the toolbar, the download page, and emptying the image caches. The window's
// frame is saved under the autosave name "MainWindow" and restored on the next start; the
// window carries the application's icon.
//
// Threads: main thread only.
#pragma once

#include "app/qt/ViewController.h"
#include "app/service/ZoomLevel.h"
#include "app/service/images/ImageStore.h"
#include "app/service/VexelUser.h"

#include <QPointer>
#include <QRect>
#include <QStackedWidget>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>

namespace Vexelworks {

class ConnectViewController;
class OverlayViewController;
class SearchViewController;
class UserUnavailableViewController;

class MainWindowController : public WindowController {
 public:
  static inline const std::string windowNibName = "MainWindow";
  static inline const std::string frameAutosaveName = "MainWindow";
  // The user-defaults key the frame is kept under: "x y width height" in whole points.
  static inline const std::string frameDefaultsKey = "Window Frame MainWindow";
  static constexpr const char* kTitle = "Vexelworks";
  static constexpr const char* kDownloadPath = "/for-mac/download/";

  // Builds the window from the "MainWindow" interface (register it first) and restores its
  // saved frame. The window is not shown: the application delegate shows it.
  MainWindowController();
  // Saves the frame.
  ~MainWindowController() override;

  // Registers "MainWindow", the connect view and overlays, and everything the search view
  // loads. Call once on the main thread at start-up.
  static void registerInterfaces();

  // Outlet, set by the "MainWindow" interface: the pages of the window.
  QPointer<QStackedWidget> contentStack;

  // Set by the application delegate at launch; handed to the search view when it is made.
  std::shared_ptr<ImageStore> imageStore;
  // Set to false by the version check; it never goes back to true.
  bool appUpToDate = true;
  // Kept in step with the application delegate's user.
  std::optional<VexelUser> user;

  OverlayViewController* overlayViewController() const { return overlay_.get(); }
  ConnectViewController* connectViewController() const { return connect_.get(); }
  UserUnavailableViewController* userUnavailableViewController() const { return unavailable_.get(); }
  bool respondsToAction(const std::string& action) const override;
  // The zoom pop-up and the search view at `level`.
  void zoomTo(const ZoomLevel& level);
  // After a sign-in: the content for the user, and the starter set in a search view that
  // already existed (one made now loads it by itself), so nothing of the signed-out time stays.
  void showContentAfterSignIn();
  SearchViewController* searchViewController() const { return search_.get(); }
  // The page the window shows now, or nullptr before the first switch.
  QWidget* currentContentView() const;

  // --- What the window shows ---
  // Decided here alone: the application delegate says what happened and this controller picks
  // the page and what the sign-in prompt shows (connecting or not, the line under its button).
  // Apart from the session's end, only a prompt already made carries a sign-in's end: a prompt
  // made later starts usable, with no line.

  // The prompt's line when the service refused the stored token while the application ran.
  static constexpr const char* kSessionEndedText = "Your Vexelworks session has ended. Please log in again.";

  // No user: the sign-in prompt, or, while the stored token's user record cannot be loaded,
  // the page saying so. A user and an up-to-date build: the search view. A user and an
  // out-of-date build: a new "PoisonPill" overlay.
  void updateContent();
  // The stored token's user record did not come and the session stands: with no user, the
  // "UserUnavailable" page with `problem` as its line (kept until the record comes or the
  // session ends), unless a sign-in is under way; with a user, nothing changes.
  void userUnavailable(const std::string& problem);
  // Whether the window is waiting for the stored token's user record after a failure.
  bool waitingForUser() const { return waitingForUser_; }
  // The user record came: the page for the user, and a search view whose request failed
  // meanwhile asks again.
  void userRecordArrived();
  // Start-up: a stored token shows the search view at once (the user record follows); without
  // one, the sign-in prompt.
  void showLaunchContent(bool tokenStored);
  // A sign-in link's token is being exchanged: the prompt, connecting (its line cleared).
  void signInStarted();
  // The sign-in ended with a user: the prompt stops connecting; then showContentAfterSignIn.
  void signInSucceeded();
  // The sign-in failed (`errorDescription` may be empty): the prompt stops connecting. A user
  // who stays signed in (a link failed over their token) gets the content for that user and a
  // prompt with no line, which a later sign-out would show stale; anyone else, the prompt with
  // a line saying what happened.
  void signInFailed(const std::string& errorDescription, bool userStaysSignedIn);
  // The service no longer takes the stored token: the prompt, usable, with kSessionEndedText,
  // also when it was never shown before. A sign-in under way stays as it is: its own end
  // decides what the prompt says.
  void sessionEnded();
  // Signed out: the prompt, with no line left from an earlier sign-in.
  void signedOut();
  // The "UserUnavailable" page (made at first use).
  void showUserUnavailable();
  // The version check found this build too old: the "PoisonPill" overlay, now and from then on.
  void showOutOfDate();
  // The search view (made at first use), with the search field taking the keyboard.
  void showSearchView();
  // The sign-in prompt (made at first use), its texts chosen by "FirstLogin".
  void showConnectView();
  // A new overlay from the interface `nibName`, replacing the one shown before.
  void showOverlay(const std::string& nibName);
  void showPoisonPill();

  // --- actions (the sender is ignored unless said otherwise) ---
  void showMainView(QObject* sender);
  void showTips(QObject* sender);
  // Handed on to the toolbar, with the sender, when the search view has one.
  void didSelectColorOption(QObject* sender);
  void didSelectFileType(QObject* sender);
  // One step through the six zoom levels; at either end it stays (and reapplies the level).
  void didClickZoomIn(QObject* sender);
  void didClickZoomOut(QObject* sender);
  void downloadApp(QObject* sender);
  // Empties the image store's PDF, EPS and SVG caches.
  void clearImageCaches(QObject* sender);

  // Writes the window's frame to the user defaults now (it is also written, coalesced, after
  // every move or resize, and when this controller goes).
  void saveWindowFrame() const;
  // The frame kept in the user defaults, if one was saved and can be read.
  static std::optional<QRect> savedWindowFrame();
  // The frame a saved text stands for: four whole numbers, a width and height of at least 1
  // and no more than kMaxFrameSide; none for anything else.
  static std::optional<QRect> parseFrame(const std::string& text);
  static constexpr int kMaxFrameSide = 100000;
  // The size of a window that has no saved frame.
  static constexpr int kDefaultWidth = 900;
  static constexpr int kDefaultHeight = 640;

 private:
  class FrameWatcher;
  // Shows `page`. When the page changes, the page itself takes the keyboard, so no key typed
  // for the page that went (a space, Return) presses a button of the new one.
  void showPage(QWidget* page);
  // A prompt already made stops connecting.
  void endConnecting();
  void zoomStep(int delta);
  void restoreWindowFrame();
  // Once the window manager has framed the shown window: when the frame (title bar and borders
  // included) does not lie wholly on the screen's free area, the content is made small enough
  // for the frame to fit, and the frame is moved onto it (centred for the default frame). False
  // while the frame's size is not known yet (not shown, or no decorations reported).
  bool fitFrameOnScreen();

  // The frame was the default one, centred; false for a stored frame.
  bool centredDefaultFrame_ = false;
  std::unique_ptr<OverlayViewController> overlay_;
  std::unique_ptr<ConnectViewController> connect_;
  std::unique_ptr<UserUnavailableViewController> unavailable_;
  bool waitingForUser_ = false;
  std::unique_ptr<SearchViewController> search_;
  std::unique_ptr<FrameWatcher> frameWatcher_;
};

}  // namespace Vexelworks
