/*
 * Builds the sign-in prompt and the full-window overlays in code and registers them under
 * interface names. buildConnectView lays out the picture, headline, text, progress spinner,
 * "Connecting…" label, button and error label and fills a ConnectViewController's outlets;
 * updateTexts picks first-time or returning wording and picture, updateConnectingState swaps the
 * button for the spinner, and connect opens the authorisation page. buildOverlay makes a headline,
 * a sentence and a button that sends a named action through ActionRouter. The out-of-date,
 * user-unavailable and tips screens use it, the user-unavailable one with an extra problem label
 * that UserUnavailableViewController writes and reads.
 */
#include "app/shell/ConnectViewController.h"

#include "app/qt/ActionRouter.h"
#include "app/qt/InterfaceRegistry.h"
#include "app/service/WebPageOpener.h"
#include "app/shell/AppIdentity.h"
#include "app/shell/ApplicationIcon.h"
#include "app/views/CBProgressView.h"
#include "platform/foundation/Error.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace Vexelworks {
namespace {

// Names returned by imageAssetName; connectAsset compares with the first and draws the door for
// any other name.
constexpr const char* kFirstTimeAsset = "VX-final-step";
constexpr const char* kReturningAsset = "VX-enter-through-door";

// The two pictures of the prompt, drawn at the device pixel ratio of the screen they go to.
QPixmap connectAsset(const char* name, qreal ratio) {
  const int side = 96;
  // Drawn in device pixels: at ratio 2 the pixmap is 192 by 192 yet lays out as 96 points, and the
  // painter keeps working in the 96-unit space.
  QPixmap pixmap(QSize(side, side) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor accent(0x33, 0x99, 0xff);
  painter.setPen(QPen(accent, 4));
  // Compared as text rather than as pointers, so any string equal to the name gets the steps.
  if (std::string_view(name) == kFirstTimeAsset) {
    // Steps leading up to a flag: the last step before using the app.
    painter.drawPath(finalStepPath());
    painter.fillRect(kFinalStepFlag, accent);
  } else {
    // An open door.
    painter.drawRect(QRectF(24, 10, 48, 76));
    QPainterPath leaf;
    leaf.moveTo(24, 10);
    leaf.lineTo(50, 18);
    leaf.lineTo(50, 80);
    leaf.lineTo(24, 86);
    // The door's leaf is filled with a lighter tint of the accent and outlined in the accent pen.
    painter.setBrush(accent.lighter(160));
    painter.drawPath(leaf);
  }
  return pixmap;
}

QWidget* buildConnectView(QObject* owner) {
  auto* view = new QWidget;
  auto* layout = new QVBoxLayout(view);
  layout->setAlignment(Qt::AlignCenter);
  layout->setSpacing(12);
  auto* image = new QLabel(view);
  image->setAlignment(Qt::AlignCenter);
  auto* headline = new QLabel(view);
  headline->setAlignment(Qt::AlignCenter);
  QFont headlineFont = headline->font();
  // The headline is 1.6 times the label's default size, in bold, as in the overlays.
  headlineFont.setPointSizeF(headlineFont.pointSizeF() * 1.6);
  headlineFont.setBold(true);
  headline->setFont(headlineFont);
  auto* text = new QLabel(view);
  text->setAlignment(Qt::AlignCenter);
  auto* progress = new CBProgressView(view);
  progress->setFixedSize(32, 32);
  progress->setIndeterminateTint(QColor(0x33, 0x99, 0xff));
  auto* progressLabel = new QLabel(QStringLiteral("Connecting…"), view);
  progressLabel->setAlignment(Qt::AlignCenter);
  progressLabel->hide();
  auto* button = new QPushButton(view);
  button->setObjectName(QStringLiteral("connectButton"));
  button->setDefault(true);
  auto* error = new QLabel(view);
  error->setObjectName(QStringLiteral("connectErrorLabel"));
  error->setTextFormat(Qt::PlainText);  // descriptions come from outside
  error->setAlignment(Qt::AlignCenter);
  error->setWordWrap(true);
  error->setStyleSheet(QStringLiteral("color: #c0392b;"));
  error->hide();
  for (QWidget* widget : {static_cast<QWidget*>(image), static_cast<QWidget*>(headline), static_cast<QWidget*>(text),
                          static_cast<QWidget*>(progress), static_cast<QWidget*>(progressLabel),
                          static_cast<QWidget*>(button), static_cast<QWidget*>(error)}) {
    layout->addWidget(widget, 0, Qt::AlignHCenter);
  }
  // Only a ConnectViewController owner gets the outlets and the button's click; any other owner
  // receives an unconnected view.
  if (auto* controller = dynamic_cast<ConnectViewController*>(owner)) {
    controller->connectImage = image;
    controller->connectHeadlineLabel = headline;
    controller->connectTextLabel = text;
    controller->connectProgressIndicator = progress;
    controller->connectProgressLabel = progressLabel;
    controller->connectButton = button;
    controller->connectErrorLabel = error;
    // The controller is the connection's context, so the connection ends when the controller is
    // destroyed.
    QObject::connect(button, &QPushButton::clicked, controller, [controller] { controller->connect(); });
  }
  return view;
}

// A full-window overlay: a sentence and one button that sends `action` along the responder chain.
QWidget* buildOverlay(const QString& headline, const QString& text, const QString& buttonTitle, std::string action) {
  auto* view = new QWidget;
  view->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(view);
  layout->setAlignment(Qt::AlignCenter);
  auto* title = new QLabel(headline, view);
  QFont font = title->font();
  font.setPointSizeF(font.pointSizeF() * 1.6);
  font.setBold(true);
  title->setFont(font);
  auto* body = new QLabel(text, view);
  body->setAlignment(Qt::AlignCenter);
  auto* button = new QPushButton(buttonTitle, view);
  // The object name is the action's name, which is how buildUserUnavailableView finds its retry
  // button.
  button->setObjectName(QString::fromStdString(action));
  QObject::connect(button, &QPushButton::clicked, button,
                   [button, action] { ActionRouter::sendAction(action, nullptr, button, button); });
  layout->addWidget(title, 0, Qt::AlignHCenter);
  layout->addWidget(body, 0, Qt::AlignHCenter);
  layout->addWidget(button, 0, Qt::AlignHCenter);
  return view;
}

QWidget* buildUserUnavailableView(QObject* owner) {
  auto* view = buildOverlay(QString::fromUtf8(UserUnavailableViewController::kHeadline),
                            QString::fromUtf8(UserUnavailableViewController::kStillSignedIn),
                            QStringLiteral("Try Again"), "retryUserRecord:");
  auto* problem = new QLabel(view);
  problem->setObjectName(QStringLiteral("problemLabel"));
  problem->setTextFormat(Qt::PlainText);  // descriptions come from outside
  problem->setAlignment(Qt::AlignCenter);
  problem->setWordWrap(true);
  // Wide enough for a line of a description; longer ones wrap onto lines of their own.
  problem->setMinimumWidth(440);
  problem->setStyleSheet(QStringLiteral("color: #c0392b;"));
  // Under the headline, above the sentence and the button.
  if (auto* layout = qobject_cast<QVBoxLayout*>(view->layout())) layout->insertWidget(1, problem, 0, Qt::AlignHCenter);
  if (auto* controller = dynamic_cast<UserUnavailableViewController*>(owner)) {
    controller->problemLabel = problem;
    // Found by the object name buildOverlay gave it, the action's name.
    controller->retryButton = view->findChild<QPushButton*>(QStringLiteral("retryUserRecord:"));
  }
  return view;
}

}  // namespace

void UserUnavailableViewController::showProblem(const QString& text) {
  // Loads the view first, so the text is set even when the overlay has not been shown yet.
  loadViewIfNeeded();
  if (problemLabel) problemLabel->setText(text);
}

QString UserUnavailableViewController::problemText() const { return problemLabel ? problemLabel->text() : QString(); }

ConnectViewController::ConnectViewController(std::string nibName) : ViewController(std::move(nibName)) {}

void ConnectViewController::loadView() {
  // updateTexts runs after the base load because it needs the outlets the view's builder sets.
  ViewController::loadView();
  updateTexts();
}

const char* ConnectViewController::imageAssetName() const { return firstTime ? kFirstTimeAsset : kReturningAsset; }

void ConnectViewController::updateTexts() {
  // A missing picture, headline, text or button outlet ends the program; the error label and
  // progress views are not checked here.
  if (!connectImage || !connectHeadlineLabel || !connectTextLabel || !connectButton) {
    vx::fatalError("The connect view's outlets are not connected");
  }
  // Drawn at the label's own device pixel ratio so the picture stays sharp on high-density
  // screens.
  const qreal ratio = connectImage->devicePixelRatioF();
  connectImage->setPixmap(connectAsset(imageAssetName(), ratio));
  if (firstTime) {
    connectHeadlineLabel->setText(QStringLiteral("The final step"));
    connectTextLabel->setText(QStringLiteral("To begin, you need to connect the\napp to your Vexelworks account."));
    connectButton->setText(QStringLiteral("Connect My Account"));
  } else {
    connectHeadlineLabel->setText(QStringLiteral("Log In"));
    connectTextLabel->setText(QStringLiteral("You must log in with The Vexelworks\nto access the app."));
    connectButton->setText(QStringLiteral("Sounds good, log me in."));
  }
}

void ConnectViewController::updateConnectingState() {
  if (!connectProgressIndicator || !connectProgressLabel || !connectButton) {
    vx::fatalError("The connect view's outlets are not connected");
  }
  // Each call bumps the counter; the stop animation's completion records progressStopShown_ only
  // when no later call came in between. For instance a stop (change 3) followed by a start (change
  // 4) leaves progressStopShown_ false.
  const unsigned change = ++progressChanges_;
  progressStopShown_ = false;
  if (connecting) {
    connectProgressIndicator->startAnimating(true);
    connectProgressLabel->show();
    connectButton->hide();
    // Starting to connect clears any earlier error.
    showError({});
  } else {
    // The completion holds a QPointer, so it does nothing if the controller was destroyed before
    // the animation ended.
    connectProgressIndicator->stopAnimating(true, [self = QPointer<ConnectViewController>(this), change] {
      if (self != nullptr && self->progressChanges_ == change) self->progressStopShown_ = true;
    });
    connectProgressLabel->hide();
    connectButton->show();
  }
  progressAnimating_ = connecting;
}

void ConnectViewController::showError(const QString& text) {
  if (!connectErrorLabel) return;
  connectErrorLabel->setText(text);
  // An empty string hides the label, so showError({}) clears it.
  connectErrorLabel->setVisible(!text.isEmpty());
}

QString ConnectViewController::errorText() const { return connectErrorLabel ? connectErrorLabel->text() : QString(); }

void ConnectViewController::connect() {
  // Any bundle other than the release one asks for the beta authorisation page.
  openWebPage(isReleaseBundle() ? "/for-mac/authorize/" : "/for-mac/authorize/?beta=true");
}

void registerConnectAndOverlayInterfaces() {
  auto& registry = InterfaceRegistry::shared();
  registry.registerInterface("ConnectViewController", buildConnectView);
  // The out-of-date overlay ignores its owner and has no outlets; its button sends "downloadApp:".
  registry.registerInterface("PoisonPill", [](QObject*) {
    return buildOverlay(QStringLiteral("This version is out of date"),
                        QStringLiteral("Please download the latest version of Vexelworks\nto keep using the app."),
                        QStringLiteral("Download the Latest Version"), "downloadApp:");
  });
  registry.registerInterface("UserUnavailable", buildUserUnavailableView);
  // The tips overlay likewise ignores its owner; its button returns to the main view through the
  // "showMainView:" action.
  registry.registerInterface("Tips", [](QObject*) {
    return buildOverlay(QStringLiteral("Tips"),
                        QStringLiteral("Drag an icon into any app, or copy it with the keyboard.\n"
                                       "Pick a colour and a size in the toolbar before you export."),
                        QStringLiteral("Got it"), "showMainView:");
  });
}

}  // namespace Vexelworks
