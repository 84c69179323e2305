/*
 * Builds the preferences window and its two panes in code and registers their builders with the
 * interface registry. When the owner handed to a builder is the matching view controller, the
 * builder stores its widgets in that controller's outlets and connects them.
 * PreferencesWindowController loads the "Preferences" window and adds two empty tab pages. A page
 * gets its pane's view the first time its tab becomes current, and the General page is filled
 * during construction. The Account buttons send their actions straight to the application
 * delegate.
 */
#include "app/shell/Preferences.h"

#include "app/qt/ActionRouter.h"
#include "app/qt/InterfaceRegistry.h"
#include "app/service/Settings.h"
#include "app/shell/MenuController.h"
#include "platform/foundation/Error.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QShortcut>
#include <QVBoxLayout>

#include <cstdio>

namespace Vexelworks {
namespace {

QWidget* buildGeneral(QObject* owner) {
  auto* view = new QWidget;
  auto* layout = new QVBoxLayout(view);
  auto* box = new QCheckBox(QStringLiteral("Show Vexelworks in the menu bar"), view);
  layout->addWidget(box);
  layout->addStretch();
  // With any other owner the check box is left unconnected, and viewDidLoad then stops with a
  // fatal error because its outlet is empty.
  if (auto* controller = dynamic_cast<GeneralPreferencesViewController*>(owner)) {
    controller->statusItemButton = box;
    // Using the controller as context drops the connection when the controller is destroyed.
    QObject::connect(box, &QCheckBox::clicked, controller,
                     [controller, box] { controller->changeMenuBarExtraStatus(box); });
  }
  return view;
}

QWidget* buildAccount(QObject* owner) {
  auto* view = new QWidget;
  auto* layout = new QVBoxLayout(view);
  auto* form = new QFormLayout;
  auto* name = new QLineEdit(QStringLiteral("Not signed in"), view);
  auto* email = new QLineEdit(view);
  // Both fields are display-only. Name starts as "Not signed in" and e-mail starts empty, and they
  // stay that way when no user is shown.
  for (QLineEdit* field : {name, email}) field->setReadOnly(true);
  form->addRow(QStringLiteral("Name"), name);
  form->addRow(QStringLiteral("E-mail"), email);
  layout->addLayout(form);
  auto* buttons = new QHBoxLayout;
  auto* manage = new QPushButton(QStringLiteral("Manage Account..."), view);
  auto* logOut = new QPushButton(QStringLiteral("Log Out"), view);
  buttons->addWidget(manage);
  buttons->addWidget(logOut);
  buttons->addStretch();
  layout->addLayout(buttons);
  layout->addStretch();
  // Both buttons talk to the application delegate directly, not along the chain.
  auto sendToDelegate = [](QPushButton* button, std::string action) {
    // The lambda holds its own copy of `action`; the connection ends with the button.
    QObject::connect(button, &QPushButton::clicked, button, [button, action] {
      ActionRouter::sendAction(action, ActionRouter::applicationDelegate(), button);
    });
  };
  sendToDelegate(manage, "manageAccount:");
  sendToDelegate(logOut, "logOut:");
  if (auto* controller = dynamic_cast<AccountPreferencesViewController*>(owner)) {
    controller->nameField = name;
    controller->emailField = email;
    controller->manageAccountButton = manage;
    controller->logOutButton = logOut;
  }
  return view;
}

}  // namespace

void GeneralPreferencesViewController::viewDidLoad() {
  if (!statusItemButton) vx::fatalError("The general preferences' check box is not connected");
  // False is passed as the fallback for an unset switch.
  statusItemButton->setChecked(settingBool(SettingTable::statusItemEnabled.key, false));
}

void GeneralPreferencesViewController::changeMenuBarExtraStatus(QCheckBox* sender) {
  // A null sender counts as unchecked.
  const bool enabled = sender != nullptr && sender->isChecked();
  setStatusItemEnabled(enabled);
  // Flushed so the line appears at once even when stdout goes to a pipe.
  std::printf("%s\n", enabled ? "true" : "false");
  std::fflush(stdout);
}

void AccountPreferencesViewController::loadView() {
  // The base load comes first, because the checks below expect it to have filled the fields.
  ViewController::loadView();
  auto* source = dynamic_cast<ApplicationUserSource*>(ActionRouter::applicationDelegate());
  // Without a user source or a user, the fields keep their built texts and the fatal check is
  // never reached.
  if (source == nullptr) return;
  const std::optional<VexelUser> user = source->currentUser();
  if (!user) return;
  if (!nameField || !emailField) vx::fatalError("The account preferences' fields are not connected");
  nameField->setText(QString::fromStdString(user->name));
  emailField->setText(QString::fromStdString(user->email));
}

PreferencesWindowController::PreferencesWindowController() {
  loadWindow("Preferences");
  // The first tab widget in the window is taken; the "Preferences" builder adds exactly one.
  tabs_ = window()->findChild<QTabWidget*>();
  if (!tabs_) vx::fatalError("The preferences window has no panes");
  // Each pane loads its view once, when it is first shown.
  tabs_->addTab(new QWidget, QStringLiteral("General"));
  tabs_->addTab(new QWidget, QStringLiteral("Account"));
  auto showPane = [this](int index) {
    // Index 0 is General; every other index is Account.
    ViewController& pane = index == 0 ? static_cast<ViewController&>(general_) : account_;
    QWidget* page = tabs_->widget(index);
    // Returning early keeps a page to a single layout, so selecting the tab again does nothing.
    if (pane.isViewLoaded()) return;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pane.view());
    pane.view()->show();  // the page may already be on screen
  };
  QObject::connect(tabs_, &QTabWidget::currentChanged, window(), showPane);
  // The signal was connected after the tabs were added, so the first pane is filled here.
  showPane(0);
  // A panel closes the way every other window does: Escape and the standard Close keys.
  for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Close)}) {
    // The window-wide context limits these keys to when the preferences window is active.
    auto* shortcut = new QShortcut(keys, window());
    shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, window(), [this] { close(); });
  }
}

void PreferencesWindowController::showWindow() {
  // Raising and activating bring an already open window forward as well.
  window()->show();
  window()->raise();
  window()->activateWindow();
}

void PreferencesWindowController::close() { window()->close(); }

void registerPreferencesInterfaces() {
  auto& registry = InterfaceRegistry::shared();
  registry.registerInterface("GeneralPreferences", buildGeneral);
  registry.registerInterface("AccountPreferences", buildAccount);
  // The owner is ignored; the window holds only the tab widget the controller looks for.
  registry.registerInterface("Preferences", [](QObject*) {
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setWindowTitle(QStringLiteral("Preferences"));
    window->resize(420, 220);
    auto* layout = new QVBoxLayout(window);
    layout->addWidget(new QTabWidget(window));
    return window;
  });
}

}  // namespace Vexelworks
