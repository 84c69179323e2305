/*
 * Builds the search bar's widgets and connects them to SearchBarViewController, which turns typing
 * into completion requests and keys into commands. buildSearchBar makes the row of back button,
 * search button with magnifier, SearchField, progress ring and cancel button, and fills the
 * controller's outlets when the owner is that controller. viewDidLoad checks those outlets,
 * installs the field's command handler and listens to textEdited. SearchField maps its keys to
 * selector strings for doCommandBySelector, which forwards them to the delegate. setCanGoBack
 * swaps the back button for the search button.
 */
#include "app/shell/SearchBarViewController.h"

#include "app/qt/ActionRouter.h"
#include "app/qt/InterfaceRegistry.h"
#include "app/service/Action.h"
#include "app/service/Palette.h"
#include "app/shell/AutocompleteViewController.h"
#include "app/shell/ContentBox.h"
#include "app/views/CBProgressView.h"
#include "platform/foundation/Error.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QToolButton>

namespace Vexelworks {
namespace {

// The magnifier glass beside the field, drawn for the screen's pixel ratio.
QPixmap magnifierPixmap(qreal ratio) {
  const int side = 16;
  // The pixmap holds side × ratio device pixels while painting uses 16×16 logical units. At ratio
  // 2 it is 32×32 pixels, and the ellipse at (2,2) of size 9 covers pixels (4,4) to (22,22).
  QPixmap pixmap(QSize(side, side) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(0x6d, 0x6d, 0x6d), 2, Qt::SolidLine, Qt::RoundCap));
  painter.drawEllipse(QRectF(2, 2, 9, 9));
  painter.drawLine(QPointF(10, 10), QPointF(14, 14));
  return pixmap;
}

// For any owner other than a SearchBarViewController the widgets are still built, but no outlet is
// set and the search and cancel buttons stay unconnected.
QWidget* buildSearchBar(QObject* owner) {
  auto* view = new QWidget;
  auto* layout = new QHBoxLayout(view);
  layout->setContentsMargins(8, 6, 8, 6);
  layout->setSpacing(6);

  auto* back = new QToolButton(view);
  back->setObjectName(QStringLiteral("backButton"));
  back->setText(QStringLiteral("‹"));
  back->setAutoRaise(true);
  QObject::connect(back, &QToolButton::clicked, back,
                   [back] { ActionRouter::sendAction("closeIconDetail:", nullptr, back, back); });

  // The magnifier image lies on the search button: the image is what shows, the button takes
  // the clicks.
  auto* searchButton = new QToolButton(view);
  searchButton->setObjectName(QStringLiteral("searchButton"));
  searchButton->setAutoRaise(true);
  searchButton->setFixedSize(22, 22);
  auto* searchImage = new QLabel(searchButton);
  searchImage->setObjectName(QStringLiteral("searchImage"));
  searchImage->setPixmap(magnifierPixmap(view->devicePixelRatioF()));
  searchImage->setAlignment(Qt::AlignCenter);
  searchImage->setGeometry(0, 0, 22, 22);
  // Clicks pass through the label to the search button under it, which the 22×22 label would
  // otherwise cover completely.
  searchImage->setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* field = new SearchField(view);
  field->setObjectName(QStringLiteral("searchField"));
  field->setFrame(false);
  field->setMinimumWidth(240);
  auto* progress = new CBProgressView(view);
  progress->setObjectName(QStringLiteral("searchProgress"));
  progress->setFixedSize(18, 18);
  progress->setHidesWhenStopped(true);
  auto* cancel = new QToolButton(view);
  cancel->setObjectName(QStringLiteral("cancelSearchButton"));
  cancel->setText(QStringLiteral("×"));
  cancel->setAutoRaise(true);

  layout->addWidget(back);
  layout->addWidget(searchButton);
  // Only the field has stretch factor 1, so it takes all the width the fixed-size buttons and
  // progress ring leave over.
  layout->addWidget(field, 1);
  layout->addWidget(progress);
  layout->addWidget(cancel);

  if (auto* controller = dynamic_cast<SearchBarViewController*>(owner)) {
    controller->backButton = back;
    controller->searchButton = searchButton;
    controller->searchImage = searchImage;
    controller->searchProgress = progress;
    controller->searchField = field;
    controller->cancelSearchButton = cancel;
    // The controller is the connection's context object, so Qt drops these lambdas when the
    // controller is deleted.
    QObject::connect(searchButton, &QToolButton::clicked, controller,
                     [controller, searchButton] { controller->focusSearchField(searchButton); });
    QObject::connect(cancel, &QToolButton::clicked, controller,
                     [controller, cancel] { controller->cancelSearch(cancel); });
  }
  return view;
}

}  // namespace

// --- SearchField ---

SearchField::SearchField(QWidget* parent) : QLineEdit(parent) {}

// Return and Enter both become "insertNewline:"; the empty string means the field keeps the key.
std::string SearchField::commandForKey(int key) {
  switch (key) {
    case Qt::Key_Up:
      return "moveUp:";
    case Qt::Key_Down:
      return "moveDown:";
    case Qt::Key_Escape:
      return "cancelOperation:";
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return "insertNewline:";
    default:
      return {};
  }
}

void SearchField::keyPressEvent(QKeyEvent* event) {
  const std::string command = commandForKey(event->key());
  // With Shift or Control these keys keep their line-edit meaning (selection, history).
  const bool plain = (event->modifiers() & ~(Qt::KeypadModifier)) == Qt::NoModifier;
  // The key is consumed only when it maps to a command, no other modifier is held, a handler is
  // set and that handler returns true.
  if (!command.empty() && plain && commandHandler_ && commandHandler_(command)) {
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}

// --- SearchBarViewController ---

SearchBarViewController::SearchBarViewController(std::string nibName) : ViewController(std::move(nibName)) {
  setActionHandler("focusSearchField:", [this](QObject* sender) { focusSearchField(sender); });
  setActionHandler("cancelSearch:", [this](QObject* sender) { cancelSearch(sender); });
}

void SearchBarViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  // The interface must have set these four outlets; otherwise the calls below would act on null
  // pointers.
  if (!backButton || !searchField || !searchButton || !searchImage) {
    vx::fatalError("The search bar's outlets are not connected");
  }
  backButton->setEnabled(false);
  backButton->hide();
  searchField->setCommandHandler([this](const std::string& selector) { return doCommandBySelector(selector); });
  // textEdited, unlike textChanged, fires for the user's edits only: text set by code (a
  // chosen completion, the cancel button) never asks for completions.
  QObject::connect(searchField, &QLineEdit::textEdited, this,
                   [this](const QString& text) { controlTextDidChange(text); });
  searchField->setPlaceholderText(QString::fromUtf8(kPlaceholder));
  QPalette palette = searchField->palette();
  const RGBA grey = Palette::placeholderTextGrey.rgba();
  palette.setColor(QPalette::PlaceholderText,
                   QColor::fromRgbF(static_cast<float>(grey.red), static_cast<float>(grey.green),
                                    static_cast<float>(grey.blue), static_cast<float>(grey.alpha)));
  searchField->setPalette(palette);
}

void SearchBarViewController::setCanGoBack(bool canGoBack) {
  canGoBack_ = canGoBack;
  updateButtons();
}

void SearchBarViewController::updateButtons() {
  // Loading first makes sure the outlets exist, so setCanGoBack may be called before the view was
  // ever shown.
  loadViewIfNeeded();
  if (!backButton || !searchButton || !searchImage) {
    vx::fatalError("The search bar's outlets are not connected");
  }
  // The back and search buttons exclude each other: true shows and enables back and hides the
  // search button and magnifier, false does the opposite.
  backButton->setEnabled(canGoBack_);
  backButton->setHidden(!canGoBack_);
  searchButton->setHidden(canGoBack_);
  searchButton->setEnabled(!canGoBack_);
  searchImage->setHidden(canGoBack_);
}

void SearchBarViewController::focusSearchField(QObject*) {
  if (!isViewLoaded() || !searchField) return;
  // A window exists once the view's top-level widget was shown.
  if (view()->window()->windowHandle() == nullptr) return;
  searchField->setFocus(Qt::OtherFocusReason);
}

void SearchBarViewController::cancelSearch(QObject*) {
  loadViewIfNeeded();
  if (!searchField) vx::fatalError("The search bar's outlets are not connected");
  // clear() changes text by code, so no textEdited fires and controlTextDidChange does not run.
  // The query is therefore forgotten here, which makes any reply still in flight stale.
  searchField->clear();
  lastCompletionQuery_.clear();
  if (delegate == nullptr) return;
  delegate->showIconGrid();
  delegate->showFreeIcons(nullptr);
}

void SearchBarViewController::controlTextDidChange(const QString& text) {
  if (delegate == nullptr) return;
  // An empty field ends the completion session. The list is emptied so that old completions do not
  // reappear the next time it shows.
  if (text.isEmpty()) {
    lastCompletionQuery_.clear();
    delegate->showIconGrid();
    if (auto* list = delegate->autocompleteViewController()) {
      list->completions.clear();
      list->reloadData();
    }
    return;
  }
  // Typing "ca" shows the list, records "ca" as the newest query and dispatches LoadCompletions
  // for it. A late reply for "c" is then stale.
  if (ContentBox* box = delegate->box()) {
    auto* list = delegate->autocompleteViewController();
    box->setContentView(list != nullptr ? list->view() : nullptr);
  }
  lastCompletionQuery_ = text.toStdString();
  dispatch(Actions::LoadCompletions{lastCompletionQuery_});
}

bool SearchBarViewController::doCommandBySelector(const std::string& selector) {
  if (selector == "moveUp:" || selector == "moveDown:") {
    if (delegate != nullptr) {
      if (auto* list = delegate->autocompleteViewController()) {
        list->performAction(selector, nullptr);
      }
    }
  } else if (selector == "cancelOperation:") {
    if (delegate != nullptr) delegate->showIconGrid();
  } else if (selector == "insertNewline:") {
    if (delegate != nullptr) delegate->searchFromField();
  }
  // Other commands never reach here: the field keeps those keys and performs them itself.
  return true;
}

void registerSearchBarInterface() {
  InterfaceRegistry::shared().registerInterface("SearchBarViewController", buildSearchBar);
}

}  // namespace Vexelworks
