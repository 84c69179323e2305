// The sign-in prompt of the main window: a picture, a headline, a sentence and the button that
// opens the authorisation page in the browser; while a sign-in runs, a spinner and a label take
// the button's place.
#pragma once

#include "app/qt/ViewController.h"

#include <QPointer>

class QLabel;
class QPushButton;

namespace Vexelworks {

class CBProgressView;

class ConnectViewController : public ViewController {
 public:
  explicit ConnectViewController(std::string nibName = "ConnectViewController");

  // First launch (or never signed in) or a returning user; chooses the texts.
  bool firstTime = true;
  // A sign-in is under way; the main window's controller sets it, then calls updateConnectingState.
  bool connecting = false;

  // Outlets, set by the "ConnectViewController" interface.
  QPointer<QLabel> connectImage;
  QPointer<QLabel> connectHeadlineLabel;
  QPointer<QLabel> connectTextLabel;
  QPointer<CBProgressView> connectProgressIndicator;
  QPointer<QLabel> connectProgressLabel;
  QPointer<QPushButton> connectButton;
  QPointer<QLabel> connectErrorLabel;

  // Sets the picture, headline, text and button title from firstTime. A missing outlet stops the
  // program: the interface is part of the application.
  void updateTexts();
  // Shows the connecting state from `connecting`. Starting to connect clears the error line.
  void updateConnectingState();
  // The line under the button that says why the last sign-in failed; empty hides it.
  void showError(const QString& text);
  QString errorText() const;
  // The connect button's action: the authorisation page ("?beta=true" outside the release build).
  void connect();

  // Whether the spinner runs (the indicator itself only animates).
  bool progressAnimating() const { return progressAnimating_; }
  // The spinner's last stop has finished showing: its hiding animation is over.
  bool progressStopShown() const { return progressStopShown_; }
  // The asset name of the picture shown.
  const char* imageAssetName() const;

 protected:
  void loadView() override;

 private:
  bool progressAnimating_ = false;
  bool progressStopShown_ = true;
  // Counts the spinner's starts and stops, so that only the newest stop's end is taken.
  unsigned progressChanges_ = 0;
};

// The view of one interface by name, with no behaviour of its own ("PoisonPill", "Tips").
class OverlayViewController : public ViewController {
 public:
  explicit OverlayViewController(std::string nibName) : ViewController(std::move(nibName)) {}
};

// What the window shows while the stored token's user record cannot be loaded (the service not
// reached, its error, its refusal of the clock): the user is still signed in, a line says what
// failed, and "Try Again" sends "retryUserRecord:" along the responder chain.
class UserUnavailableViewController : public ViewController {
 public:
  static constexpr const char* kHeadline = "Your account could not be loaded";
  static constexpr const char* kStillSignedIn =
      "You are still signed in. Vexelworks tries again by itself, or now with Try Again.";
  UserUnavailableViewController() : ViewController("UserUnavailable") {}

  // Outlets, set by the "UserUnavailable" interface.
  QPointer<QLabel> problemLabel;
  QPointer<QPushButton> retryButton;

  // The line saying what failed.
  void showProblem(const QString& text);
  QString problemText() const;
};

// Registers the interfaces of the connect view and the overlays ("ConnectViewController",
// "PoisonPill", "Tips", "UserUnavailable") with the shared interface registry. Call once at
// start-up.
void registerConnectAndOverlayInterfaces();

}  // namespace Vexelworks
