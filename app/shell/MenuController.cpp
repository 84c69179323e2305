/*
 * Keeps the application menu's account items in step with the signed-in user and builds a debug
 * menu. Items are bound to action names through ActionRouter, and an item is found by comparing
 * each one's bound name. update looks up the application submenu by its title each time it runs,
 * which is fatal when the main menu or that submenu is missing. With no user it removes the
 * account items; with a user it adds whichever of them is missing, just after the preferences
 * item.
 */
#include "app/shell/MenuController.h"

#include "app/qt/ActionRouter.h"
#include "platform/foundation/Error.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

namespace Vexelworks {

QAction* menuItemForAction(QMenu* menu, const std::string& action) {
  if (menu == nullptr) return nullptr;
  for (QAction* item : menu->actions()) {
    // The first item bound to `action` wins, so a later duplicate is never found or removed.
    if (ActionRouter::boundAction(item) == action) return item;
  }
  return nullptr;
}

QAction* addActionItem(QMenu* menu, const QString& title, const std::string& action, QAction* before) {
  auto* item = new QAction(title, menu);
  // With a null `before`, Qt appends the item at the end of the menu.
  menu->insertAction(before, item);
  ActionRouter::bind(item, action);
  return item;
}

QMenu* MenuController::applicationMenu() const {
  if (mainMenu_ == nullptr) vx::fatalError("The application has no main menu");
  for (QAction* item : mainMenu_->actions()) {
    if (item->text() == QLatin1String(kApplicationMenuTitle)) {
      if (item->menu() == nullptr) vx::fatalError("The application menu item has no submenu");
      return item->menu();
    }
  }
  vx::fatalError("The main menu has no application menu titled \"Vexelworks\"");
}

void MenuController::update() {
  QMenu* menu = applicationMenu();
  if (!user) {
    for (const char* action : {"manageAccount:", "logOut:"}) {
      if (QAction* item = menuItemForAction(menu, action)) {
        menu->removeAction(item);
        // The item is deleted from the event loop rather than at once, after it has left the menu.
        item->deleteLater();
      }
    }
    return;
  }
  const QList<QAction*> items = menu->actions();
  // indexOf gives -1 when there is no preferences item, so the account items go to the top
  // (indices 0 and 1).
  const int preferences = static_cast<int>(items.indexOf(menuItemForAction(menu, "showPreferences:")));
  // Items are placed by index after the preferences item (-1 when there is none: the top).
  auto itemAt = [menu](int index) -> QAction* {
    const QList<QAction*> current = menu->actions();
    // The actions are read again on each call, so the second insertion sees the first. An index
    // past the end gives nullptr, which appends. Example: preferences at 2 puts Manage Account
    // before item 3 and Log out before the new item 4, right after it.
    return index < current.size() ? current.at(index) : nullptr;
  };
  if (menuItemForAction(menu, "manageAccount:") == nullptr) {
    addActionItem(menu, QStringLiteral("Manage Account..."), "manageAccount:", itemAt(preferences + 1));
  }
  if (menuItemForAction(menu, "logOut:") == nullptr) {
    addActionItem(menu, QStringLiteral("Log out ") + QString::fromStdString(user->email),
                  "logOut:", itemAt(preferences + 2));
  }
}

QMenu* installDebugMenu(QMenuBar* mainMenu) {
  if (mainMenu == nullptr) return nullptr;
  // The menu bar is the parent and owns the menu.
  auto* debug = new QMenu(QStringLiteral("Debug"), mainMenu);
  struct Entry {
    const char* title;  // nullptr: a separator
    const char* action;
  };
  // Entries with a null title become separators; the others are bound to their action names.
  static constexpr Entry kEntries[] = {
      {"Log out", "debug_logOut:"},
      {"Refresh user", "debug_refreshUser:"},
      {nullptr, nullptr},
      {"Login modal", "showConnectView"},
      {"App out of date", "showPoisonPill"},
      {nullptr, nullptr},
      {"Clear Image Caches", "clearImageCaches:"},
      {"Clear first time login token", "debug_clearFirstLogin"},
      {nullptr, nullptr},
      {"Crash!", "debug_crash:"},
      {nullptr, nullptr},
      {"Send Plover event", "debug_sendPloverEvent:"},
  };
  for (const Entry& entry : kEntries) {
    if (entry.title == nullptr) {
      debug->addSeparator();
    } else {
      addActionItem(debug, QString::fromUtf8(entry.title), entry.action);
    }
  }
  // A menu bar shows an item by its text, so the item carries the menu's title.
  mainMenu->addMenu(debug);
  return debug;
}

}  // namespace Vexelworks
