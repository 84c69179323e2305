/*
 * A menu action whose "File Type" submenu lists four export types as checkable items:
 * PasteboardType::auto_, a separator, then SVG, PDF and PNG, with the stored type checked.
 * Choosing an item sends kAction through the action router. The submenu is rebuilt at
 * construction, before each showing and on each submenu() call.
 */
#include "app/shell/FileTypeMenu.h"

#include "app/qt/ActionRouter.h"
#include "app/service/ExportSettings.h"
#include "app/service/Settings.h"

namespace Vexelworks {

FileTypeMenu::FileTypeMenu(const QString& title, QObject* parent) : QAction(title, parent) {
  auto* menu = new QMenu(QStringLiteral("File Type"));
  cachedSubMenu_ = menu;
  setMenu(menu);
  // Each showing reflects the stored choice, whoever changed it since.
  connect(menu, &QMenu::aboutToShow, this, &FileTypeMenu::rebuild);
  rebuild();
}

// The submenu was made with no Qt parent, so this action deletes it; the QPointer gives null if it
// is already gone, and deleting null does nothing.
FileTypeMenu::~FileTypeMenu() { delete cachedSubMenu_.data(); }

QMenu* FileTypeMenu::submenu() {
  rebuild();
  return cachedSubMenu_;
}

void FileTypeMenu::rebuild() {
  QMenu* menu = cachedSubMenu_;
  if (menu == nullptr) return;
  const PasteboardType current = iconPasteboardType();
  // clear() deletes the previous items, and their triggered connections go with them, since each
  // connection's context is its item.
  menu->clear();
  menu->setTitle(QStringLiteral("File Type"));
  // Enabled only while some responder takes the choice, as menus enable their items.
  const bool answered = ActionRouter::targetForAction(kAction) != nullptr;
  for (PasteboardType type : {PasteboardType::auto_, PasteboardType::svg, PasteboardType::pdf, PasteboardType::png}) {
    QAction* item = menu->addAction(QString::fromUtf8(rawValue(type).data(), static_cast<int>(rawValue(type).size())));
    item->setShortcut(QKeySequence());
    item->setCheckable(true);
    item->setChecked(type == current);
    item->setEnabled(answered);
    // The item itself goes as the sender, so the receiver sees which entry was chosen.
    connect(item, &QAction::triggered, item, [item] { ActionRouter::sendAction(kAction, nullptr, item); });
    if (type == PasteboardType::auto_) menu->addSeparator();
  }
}

}  // namespace Vexelworks
