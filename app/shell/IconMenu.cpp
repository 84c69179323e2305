/*
 * IconActions carries one icon's context-menu behaviour. menu() builds the items and wires each to
 * a member handler. Every copy, whichever item starts it, goes through copyAs, which fills the
 * clipboard and dispatches a usage record. Sharing attaches each service to its menu item; when
 * the item is chosen, this object becomes the service's delegate, so a completed share records
 * usage too. install() puts a factory in place so the views build IconActions, and the debug items
 * print to standard output.
 */
#include "app/shell/IconMenu.h"

#include "app/pasteboard/IconMimeData.h"
#include "app/service/Action.h"
#include "app/service/WebPageOpener.h"
#include "app/service/Logger.h"
#include "app/service/Settings.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QMenu>
#include <QStringDecoder>

#include <iostream>
#include <string>

namespace Vexelworks {

namespace {
constexpr const char* kFile = "IconActions";

// Renders a collection for logInfo as Collection(id: "…", name: "…"), or nil when the icon has
// none.
std::string describe(const std::shared_ptr<const Collection>& collection) {
  if (!collection) return "nil";
  return "Collection(id: \"" + collection->id + "\", name: \"" + collection->name + "\")";
}
}  // namespace

IconActions::IconActions(std::shared_ptr<const Icon> icon, std::shared_ptr<const ExportOptions> defaultOptions,
                         std::shared_ptr<ImageStore> imageStore, std::shared_ptr<SharingServiceProvider> sharing)
    : icon_(std::move(icon)),
      defaultOptions_(std::move(defaultOptions)),
      imageStore_(std::move(imageStore)),
      sharing_(std::move(sharing)) {
  // Every action dereferences icon_, so a missing icon stops the program at once.
  if (!icon_) vx::fatalError("IconActions: no icon");
  // Without export options, black, PasteboardType::auto_ and 300 are used.
  if (!defaultOptions_)
    defaultOptions_ = std::make_shared<const ExportOptions>(Color::black(), PasteboardType::auto_, 300);
}

void IconActions::install() {
  // The factory passes no sharing provider, so the default argument,
  // platformSharingServiceProvider(), supplies it.
  setIconActionsFactory([](std::shared_ptr<const Icon> icon, std::shared_ptr<const ExportOptions> options,
                           std::shared_ptr<ImageStore> store) -> std::shared_ptr<IconActionsInterface> {
    return std::make_shared<IconActions>(std::move(icon), std::move(options), std::move(store));
  });
}

std::unique_ptr<QMenu> IconActions::menu() {
  auto menu = std::make_unique<QMenu>();
  // Adds a titled item with no shortcut; a null handler leaves it disabled, which is how the
  // icon's title line appears. The connection's context is this object, so it ends when this
  // object is destroyed.
  auto add = [this](QMenu* into, const QString& title, void (IconActions::*handler)(QObject*)) {
    QAction* action = into->addAction(title);
    action->setShortcut(QKeySequence());
    if (handler != nullptr) {
      connect(action, &QAction::triggered, this, [this, handler, action] { (this->*handler)(action); });
    } else {
      action->setEnabled(false);
    }
    return action;
  };
  add(menu.get(), QString::fromStdString(icon_->title()), nullptr);
  menu->addSeparator();
  add(menu.get(), QStringLiteral("Copy"), &IconActions::copy);
  // Parented to the top menu, so it is deleted along with the returned menu.
  auto* copyAs = new QMenu(QStringLiteral("Copy As"), menu.get());
  add(copyAs, QStringLiteral("SVG"), &IconActions::copyAsSVG);
  add(copyAs, QStringLiteral("PDF"), &IconActions::copyAsPDF);
  add(copyAs, QStringLiteral("PNG"), &IconActions::copyAsPNG);
  menu->addMenu(copyAs);
  add(menu.get(), QStringLiteral("Copy Attribution"), &IconActions::copyAttribution);
  menu->addSeparator();
  add(menu.get(), QStringLiteral("View on the Web..."), &IconActions::openIconInBrowser);
  // The share menu leaves its unique_ptr and is reparented to the top menu; its own window flags
  // are passed again, because setParent would otherwise reset them.
  QMenu* share = shareMenu().release();
  share->setParent(menu.get(), share->windowFlags());
  share->setTitle(QStringLiteral("Share"));
  menu->addMenu(share);
  // Read each time the menu is built; an absent setting counts as false.
  if (settingBool(SettingTable::debugEnabled.key, false)) {
    menu->addSeparator();
    add(menu.get(), QStringLiteral("Log SVG"), &IconActions::logSVG);
    add(menu.get(), QStringLiteral("Log Info"), &IconActions::logInfo);
  }
  return menu;
}

std::unique_ptr<QMenu> IconActions::shareMenu() {
  auto menu = std::make_unique<QMenu>(QStringLiteral("Share"));
  // Without a provider the Share submenu stays empty.
  if (!sharing_) return menu;
  // Services are asked about a single item in the default export type, the same item that
  // shareIcon later shares.
  const SharedItems items{pasteboardItem(defaultOptions_->type())};
  for (const auto& service : sharing_->sharingServicesForItems(items)) {
    if (!service) continue;
    QAction* action = menu->addAction(service->image(), service->menuItemTitle());
    action->setShortcut(QKeySequence());
    // The service rides on the action as a QVariant, and shareIcon reads it back from the sender.
    action->setData(QVariant::fromValue(service));
    connect(action, &QAction::triggered, this, [this, action] { shareIcon(action); });
  }
  return menu;
}

std::shared_ptr<const IconPasteboardItem> IconActions::pasteboardItem(PasteboardType type) const {
  return std::make_shared<const IconPasteboardItem>(icon_, imageStore_, defaultOptions_->color(), type,
                                                    defaultOptions_->size());
}

void IconActions::copyAs(PasteboardType type) {
  // Without a clipboard nothing is copied, but the usage is still recorded and logged.
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setMimeData(new IconMimeData(pasteboardItem(type)));
  }
  dispatch(Actions::RecordIconUsage{icon_, type, defaultOptions_->color()});
  Vexelworks::log("Copied icon " + icon_->id, "DEBUG", "copyAs(type:)", kFile, 118);
}

// Follows the export options' type; with the fallback options that is auto_.
void IconActions::copy(QObject*) { copyAs(defaultOptions_->type()); }
void IconActions::copyAsSVG(QObject*) { copyAs(PasteboardType::svg); }
void IconActions::copyAsPDF(QObject*) { copyAs(PasteboardType::pdf); }
void IconActions::copyAsPNG(QObject*) { copyAs(PasteboardType::png); }

// The attribution is the icon's title as plain text, and unlike a copy it records no usage.
void IconActions::copyAttribution(QObject*) {
  const std::string title = icon_->title();
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(QString::fromStdString(title));
  }
  Vexelworks::log("Copied attribtuion for " + icon_->id + ": " + title, "DEBUG", "copyAttribution(_:)", kFile, 141);
}

void IconActions::openIconInBrowser(QObject*) { openWebPage(icon_->iconURL.string()); }

// A sender that is not a QAction, or one carrying no service, ends here with a printed note.
void IconActions::shareIcon(QObject* sender) {
  std::shared_ptr<SharingService> service;
  if (auto* action = qobject_cast<QAction*>(sender)) service = action->data().value<std::shared_ptr<SharingService>>();
  if (!service) {
    std::cout << "No service found attached to sender" << std::endl;
    return;
  }
  const SharedItems items{pasteboardItem(defaultOptions_->type())};
  // The service holds this object until the share ends, whatever happens to the menu.
  service->setDelegate(shared_from_this());
  service->perform(items);
}

// Called by the service only for a completed share; it records one usage with the default type and
// colour, as a plain Copy does.
void IconActions::sharingServiceDidShareItems(SharingService&, const SharedItems&) {
  dispatch(Actions::RecordIconUsage{icon_, defaultOptions_->type(), defaultOptions_->color()});
  Vexelworks::log("Shared icon " + icon_->id, "DEBUG", "sharingService(_:didShareItems:)", kFile, 204);
}

void IconActions::printHeading() const {
  // The icon id followed by a rule of 55 dashes.
  std::cout << "icon id: " << icon_->id << " " << std::string(55, '-') << std::endl;
}

void IconActions::logSVG(QObject*) {
  printHeading();
  // The SVG is always requested in black, whatever the export colour; with no image store or no
  // data, a note is printed instead.
  const auto svg = imageStore_ ? imageStore_->svgData(*icon_, Color::black()) : std::nullopt;
  if (!svg) {
    std::cout << "No svg data found" << std::endl;
    return;
  }
  const QByteArray bytes(reinterpret_cast<const char*>(svg->data()), static_cast<qsizetype>(svg->size()));
  // Decodes strictly as UTF-8: any invalid sequence sets hasError, and only the note is printed.
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString text = decoder.decode(bytes);
  if (decoder.hasError()) {
    std::cout << "Couldn't decode svg data" << std::endl;
    return;
  }
  std::cout << text.toStdString() << std::endl;
}

void IconActions::logInfo(QObject*) {
  printHeading();
  std::cout << "url: " << icon_->iconURL.string() << std::endl;
  std::cout << "creator: " << icon_->creator->name << " <" << icon_->creator->id << ">" << std::endl;
  std::cout << "collection: " << describe(icon_->collection) << std::endl;
}

}  // namespace Vexelworks
