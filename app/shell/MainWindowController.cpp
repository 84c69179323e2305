#include "app/shell/MainWindowController.h"

#include "app/qt/InterfaceRegistry.h"
#include "app/service/WebPageOpener.h"
#include "app/service/Settings.h"
#include "app/service/ZoomLevel.h"
#include "app/shell/ApplicationIcon.h"
#include "app/shell/ConnectViewController.h"
#include "app/shell/SearchViewController.h"
#include "app/views/NotFoundViewController.h"
#include "app/views/PopUpButtonCells.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/UserDefaults.h"

#include <set>

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <sstream>
#include <vector>

namespace Vexelworks {
namespace {

// How long the frame must stay put before it is written: a drag writes once, at its end.
constexpr int kFrameSaveDelayMs = 500;

QWidget* buildMainWindow(QObject* owner) {
  auto* window = new QWidget;
  window->setObjectName(QStringLiteral("MainWindow"));
  window->setMinimumSize(480, 360);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* stack = new QStackedWidget(window);
  stack->setObjectName(QStringLiteral("contentStack"));
  layout->addWidget(stack);
  if (auto* controller = dynamic_cast<MainWindowController*>(owner)) controller->contentStack = stack;
  return window;
}

// Takes a page out of the stack so that its controller owns (and deletes) it again.
void releasePage(QStackedWidget* stack, QWidget* page) {
  if (stack == nullptr || page == nullptr || stack->indexOf(page) < 0) return;
  stack->removeWidget(page);
  page->hide();
  page->setParent(nullptr);
}

}  // namespace

// Writes the frame once the window stopped moving or resizing for a moment.
class MainWindowController::FrameWatcher : public QObject {
 public:
  explicit FrameWatcher(MainWindowController& owner) : owner_(owner) {
    timer_.setSingleShot(true);
    timer_.setInterval(kFrameSaveDelayMs);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { owner_.saveWindowFrame(); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (type == QEvent::Move || type == QEvent::Resize) timer_.start();
    // The decorations are known only once the window manager has framed the window, by its
    // first paint at the latest; until then each of these looks again.
    if (!fitted_ && (type == QEvent::Show || type == QEvent::Paint || type == QEvent::Move || type == QEvent::Resize)) {
      fitted_ = owner_.fitFrameOnScreen();
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  MainWindowController& owner_;
  QTimer timer_;
  bool fitted_ = false;
};

MainWindowController::MainWindowController() {
  setActionHandler("showMainView:", [this](QObject* sender) { showMainView(sender); });
  setActionHandler("showTips:", [this](QObject* sender) { showTips(sender); });
  setActionHandler("didSelectColorOption:", [this](QObject* sender) { didSelectColorOption(sender); });
  setActionHandler("didSelectFileType:", [this](QObject* sender) { didSelectFileType(sender); });
  setActionHandler("didClickZoomIn:", [this](QObject* sender) { didClickZoomIn(sender); });
  setActionHandler("didClickZoomOut:", [this](QObject* sender) { didClickZoomOut(sender); });
  setActionHandler("didClickActualSize:", [this](QObject*) { zoomTo(ZoomLevel::defaultLevel()); });
  setActionHandler("downloadApp:", [this](QObject* sender) { downloadApp(sender); });
  setActionHandler("clearImageCaches:", [this](QObject* sender) { clearImageCaches(sender); });
  setActionHandler("showConnectView", [this](QObject*) { showConnectView(); });
  setActionHandler("showPoisonPill", [this](QObject*) { showPoisonPill(); });

  loadWindow(windowNibName);
  if (!contentStack) vx::fatalError("The main window's content stack is not connected");
  window()->setWindowTitle(QString::fromUtf8(kTitle));
  // The window carries the application's icon itself, whoever started it.
  window()->setWindowIcon(applicationIcon());
  restoreWindowFrame();
  frameWatcher_ = std::make_unique<FrameWatcher>(*this);
  window()->installEventFilter(frameWatcher_.get());
}

MainWindowController::~MainWindowController() {
  if (window() != nullptr) {
    window()->removeEventFilter(frameWatcher_.get());
    saveWindowFrame();
  }
  // Every page goes back to its controller, which deletes it with itself; the window deletes
  // only what is left.
  if (contentStack) {
    while (contentStack->count() > 0) releasePage(contentStack, contentStack->widget(0));
  }
  search_.reset();
  unavailable_.reset();
  connect_.reset();
  overlay_.reset();
}

void MainWindowController::registerInterfaces() {
  InterfaceRegistry::shared().registerInterface(windowNibName, buildMainWindow);
  registerConnectAndOverlayInterfaces();
  SearchViewController::registerInterfaces();
}

QWidget* MainWindowController::currentContentView() const {
  return contentStack ? contentStack->currentWidget() : nullptr;
}

void MainWindowController::showPage(QWidget* page) {
  if (!contentStack || page == nullptr) return;
  if (contentStack->indexOf(page) < 0) contentStack->addWidget(page);
  if (contentStack->currentWidget() == page) return;
  contentStack->setCurrentWidget(page);
  // The stack hands the keyboard to the new page's first focusable widget (a button, often)
  // when the old page had it: the user may still be typing for the old page, and a space or
  // Return would press that button. The page itself takes it instead; it acts on no key, and a
  // page that wants the keyboard somewhere (the search field) moves it there on purpose.
  page->setFocus(Qt::OtherFocusReason);
}

// --- content ---

void MainWindowController::updateContent() {
  if (!user && waitingForUser_) {
    showUserUnavailable();
  } else if (!user) {
    showConnectView();
  } else if (appUpToDate) {
    showSearchView();
  } else {
    showPoisonPill();
  }
}

void MainWindowController::showLaunchContent(bool tokenStored) {
  if (tokenStored) {
    showSearchView();
  } else {
    showConnectView();
  }
}

void MainWindowController::endConnecting() {
  if (!connect_) return;
  connect_->connecting = false;
  connect_->updateConnectingState();
}

void MainWindowController::signInStarted() {
  showConnectView();
  if (!connect_) return;
  connect_->connecting = true;
  connect_->updateConnectingState();
}

void MainWindowController::signInSucceeded() {
  waitingForUser_ = false;
  endConnecting();
  showContentAfterSignIn();
}

void MainWindowController::signInFailed(const std::string& errorDescription, bool userStaysSignedIn) {
  if (userStaysSignedIn) {
    if (connect_) {
      endConnecting();
      connect_->showError({});
    }
    updateContent();
    return;
  }
  waitingForUser_ = false;
  // The prompt, made now if it never was, usable again: the button back, and a line that says
  // what happened.
  showConnectView();
  if (!connect_) return;
  endConnecting();
  QString reason = QStringLiteral("Signing in did not work");
  if (!errorDescription.empty()) reason += QStringLiteral(": ") + QString::fromStdString(errorDescription);
  connect_->showError(reason + QStringLiteral(". Please try again."));
}

void MainWindowController::sessionEnded() {
  waitingForUser_ = false;
  // Also on a prompt made only now (a launch with a stored token never showed it): the user is
  // told why they must sign in again.
  showConnectView();
  // The stored token's end can be heard while a new sign-in's token is being exchanged; that
  // sign-in goes on, and its own end decides what the prompt says.
  if (!connect_ || connect_->connecting) return;
  endConnecting();
  connect_->showError(QString::fromUtf8(kSessionEndedText));
}

void MainWindowController::signedOut() {
  waitingForUser_ = false;
  // Whatever an earlier sign-in said no longer applies.
  if (connect_) connect_->showError({});
  showConnectView();
}

void MainWindowController::userUnavailable(const std::string& problem) {
  if (user) return;
  waitingForUser_ = true;
  if (!unavailable_) unavailable_ = std::make_unique<UserUnavailableViewController>();
  unavailable_->showProblem(QString::fromStdString(problem));
  // A sign-in under way keeps its prompt: its own end decides what the window shows.
  if (connect_ && connect_->connecting) return;
  showUserUnavailable();
}

void MainWindowController::userRecordArrived() {
  waitingForUser_ = false;
  updateContent();
  // A list that failed while the service could not be reached or answered with errors asks
  // again now that it answers.
  if (!search_ || !search_->isViewLoaded() || currentContentView() != search_->view()) return;
  NotFoundViewController* notFound = search_->notFoundViewController();
  if (notFound != nullptr && notFound->failure && notFound->isViewLoaded() &&
      search_->box()->contentView() == notFound->view()) {
    search_->retryIconRequest(nullptr);
  }
}

void MainWindowController::showUserUnavailable() {
  if (!unavailable_) unavailable_ = std::make_unique<UserUnavailableViewController>();
  if (window() == nullptr) return;
  showPage(unavailable_->view());
}

void MainWindowController::showOutOfDate() {
  appUpToDate = false;
  showPoisonPill();
}

void MainWindowController::showContentAfterSignIn() {
  const bool searchExisted = search_ && search_->isViewLoaded();
  updateContent();
  if (searchExisted && currentContentView() == search_->view()) search_->showFreeIcons(nullptr);
}

void MainWindowController::showSearchView() {
  if (!search_) {
    search_ = std::make_unique<SearchViewController>();
    // Only at creation: a later change of the store is not passed on.
    search_->imageStore = imageStore;
  }
  if (window() == nullptr) return;
  showPage(search_->view());
  SearchBarViewController* bar = search_->searchBarViewController();
  if (bar != nullptr && bar->searchField) bar->searchField->setFocus(Qt::OtherFocusReason);
}

void MainWindowController::showConnectView() {
  if (!connect_) connect_ = std::make_unique<ConnectViewController>();
  if (window() == nullptr) return;
  showPage(connect_->view());
  connect_->firstTime = settingBool(SettingTable::firstLogin.key, SettingTable::firstLogin.fallback);
  connect_->updateTexts();
}

void MainWindowController::showOverlay(const std::string& nibName) {
  auto overlay = std::make_unique<OverlayViewController>(nibName);
  std::unique_ptr<OverlayViewController> previous = std::move(overlay_);
  overlay_ = std::move(overlay);
  if (window() != nullptr) showPage(overlay_->view());
  if (previous && previous->isViewLoaded()) releasePage(contentStack, previous->view());
}

void MainWindowController::showPoisonPill() { showOverlay("PoisonPill"); }

// --- actions ---

void MainWindowController::showMainView(QObject*) { updateContent(); }

void MainWindowController::showTips(QObject*) { showOverlay("Tips"); }

void MainWindowController::didSelectColorOption(QObject* sender) {
  if (!search_ || search_->toolbarViewController() == nullptr) return;
  search_->toolbarViewController()->didSelectColorOption(sender);
}

void MainWindowController::didSelectFileType(QObject* sender) {
  if (!search_ || search_->toolbarViewController() == nullptr) return;
  search_->toolbarViewController()->didSelectFileType(sender);
}

void MainWindowController::didClickZoomIn(QObject*) { zoomStep(+1); }

void MainWindowController::didClickZoomOut(QObject*) { zoomStep(-1); }

bool MainWindowController::respondsToAction(const std::string& action) const {
  // Zoom and export choices act on the search view: without it (signed out, the out-of-date
  // overlay) their menu items are off.
  static const std::set<std::string> searchOnly = {
      "didSelectColorOption:", "didSelectFileType:", "didClickZoomIn:", "didClickZoomOut:", "didClickActualSize:"};
  if (searchOnly.count(action) != 0 && (!search_ || currentContentView() != search_->view())) return false;
  return WindowController::respondsToAction(action);
}

void MainWindowController::zoomTo(const ZoomLevel& level) {
  if (!search_) return;
  ToolbarViewController* toolbar = search_->toolbarViewController();
  if (toolbar == nullptr || !toolbar->zoomPopUp) return;
  const auto& levels = ZoomLevel::all();
  for (std::size_t index = 0; index < levels.size(); ++index) {
    if (levels[index].title != level.title) continue;
    toolbar->zoomPopUp->setCurrentIndex(static_cast<int>(index));
    if (toolbar->delegate != nullptr) toolbar->delegate->setZoomLevel(levels[index]);
  }
}

void MainWindowController::zoomStep(int delta) {
  if (!search_) return;
  ToolbarViewController* toolbar = search_->toolbarViewController();
  if (toolbar == nullptr || !toolbar->zoomPopUp) return;
  const auto& levels = ZoomLevel::all();
  const int last = static_cast<int>(levels.size()) - 1;
  int index = toolbar->zoomPopUp->currentIndex();
  if (delta > 0 && index < last) index += 1;
  if (delta < 0 && index > 0) index -= 1;
  toolbar->zoomPopUp->setCurrentIndex(index);
  if (toolbar->delegate != nullptr && index >= 0 && index <= last) {
    toolbar->delegate->setZoomLevel(levels[static_cast<std::size_t>(index)]);
  }
}

void MainWindowController::downloadApp(QObject*) { openWebPage(kDownloadPath); }

void MainWindowController::clearImageCaches(QObject*) {
  if (!imageStore) return;
  imageStore->pdfCache().removeAllObjects();
  imageStore->epsCache().removeAllObjects();
  imageStore->svgCache().removeAllObjects();
}

// --- frame ---

void MainWindowController::saveWindowFrame() const {
  QWidget* w = window();
  if (w == nullptr) return;
  const bool zoomed = w->isMaximized() || w->isFullScreen();
  const QRect frame = zoomed ? w->normalGeometry() : w->geometry();
  if (frame.width() < 1 || frame.height() < 1) return;
  std::ostringstream text;
  text << frame.x() << ' ' << frame.y() << ' ' << frame.width() << ' ' << frame.height();
  vx::UserDefaults::standard().setString(text.str(), frameDefaultsKey);
}

std::optional<QRect> MainWindowController::parseFrame(const std::string& text) {
  std::vector<long long> numbers;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    long long value = 0;
    const char* begin = text.data() + i;
    const char* end = text.data() + text.size();
    auto [next, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || next == begin) return std::nullopt;
    if (next != end && *next != ' ') return std::nullopt;
    numbers.push_back(value);
    if (numbers.size() > 4) return std::nullopt;
    i += static_cast<std::size_t>(next - begin);
  }
  if (numbers.size() != 4) return std::nullopt;
  const long long x = numbers[0];
  const long long y = numbers[1];
  const long long width = numbers[2];
  const long long height = numbers[3];
  if (width < 1 || height < 1 || width > kMaxFrameSide || height > kMaxFrameSide) return std::nullopt;
  if (x < -kMaxFrameSide || x > kMaxFrameSide || y < -kMaxFrameSide || y > kMaxFrameSide) return std::nullopt;
  return QRect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(width), static_cast<int>(height));
}

std::optional<QRect> MainWindowController::savedWindowFrame() {
  const auto text = vx::UserDefaults::standard().stringForKey(frameDefaultsKey);
  if (!text) return std::nullopt;
  return parseFrame(*text);
}

void MainWindowController::restoreWindowFrame() {
  QWidget* w = window();
  // A stored frame comes back only when, grown to the window's minimum size, it lies wholly on
  // one screen as it is now (screens and scale factors change between runs); otherwise the
  // default size is centred on the primary screen.
  if (std::optional<QRect> saved = savedWindowFrame()) {
    QRect frame = *saved;
    frame.setSize(frame.size().expandedTo(w->minimumSize()));
    for (QScreen* screen : QGuiApplication::screens()) {
      if (screen->availableGeometry().contains(frame)) {
        w->setGeometry(frame);
        return;
      }
    }
  }
  centredDefaultFrame_ = true;
  QRect frame(QPoint(0, 0), QSize(kDefaultWidth, kDefaultHeight).expandedTo(w->minimumSize()));
  if (QScreen* primary = QGuiApplication::primaryScreen()) {
    const QRect available = primary->availableGeometry();
    frame.setSize(frame.size().boundedTo(available.size()));
    frame.moveCenter(available.center());
  }
  w->setGeometry(frame);
}

bool MainWindowController::fitFrameOnScreen() {
  QWidget* w = window();
  if (w == nullptr || !w->isVisible()) return false;
  if (w->isMaximized() || w->isFullScreen()) return true;
  const QRect content = w->geometry();
  const QRect frame = w->frameGeometry();
  const QMargins decorations(content.left() - frame.left(), content.top() - frame.top(),
                             frame.right() - content.right(), frame.bottom() - content.bottom());
  if (decorations.isNull()) return false;
  QScreen* screen = QGuiApplication::screenAt(frame.center());
  if (screen == nullptr) screen = w->screen();
  if (screen == nullptr) return true;
  const QRect available = screen->availableGeometry();
  if (available.contains(frame)) return true;
  // The restore placed the content alone; the frame is what must fit.
  const QSize size = content.size().boundedTo(available.size().shrunkBy(decorations)).expandedTo(w->minimumSize());
  QRect fitted(frame.topLeft(), size.grownBy(decorations));
  if (centredDefaultFrame_) {
    fitted.moveCenter(available.center());
  } else {
    fitted.moveLeft(std::clamp(fitted.left(), available.left(),
                               std::max(available.left(), available.right() - fitted.width() + 1)));
    fitted.moveTop(
        std::clamp(fitted.top(), available.top(), std::max(available.top(), available.bottom() - fitted.height() + 1)));
  }
  w->setGeometry(QRect(fitted.topLeft() + QPoint(decorations.left(), decorations.top()), size));
  return true;
}

}  // namespace Vexelworks
