/*
 * Builds the export toolbar's widgets and turns the user's choices in them into stored settings
 * and new export options for the delegate. buildToolbar creates the pop-ups and swatch, hands them
 * to the controller as outlets and wires each pop-up's activated signal to its action. The
 * constructor registers the same actions by name so menu items and routed actions reach them too.
 * viewDidLoad then fills the pop-ups from the settings; each action updates the immutable export
 * options by replacing exportOptions_ with a modified copy, then publishes it.
 */
#include "app/shell/ToolbarViewController.h"

#include "app/qt/ActionRouter.h"
#include "app/qt/InterfaceRegistry.h"
#include "app/service/export/ExportDefaults.h"
#include "app/service/Palette.h"
#include "app/service/Settings.h"
#include "app/shell/FileTypeMenu.h"
#include "app/views/ColorSwatch.h"
#include "app/views/Drawing.h"
#include "app/views/PopUpButtonCells.h"
#include "platform/foundation/Error.h"

#include <QAction>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QRegularExpression>

#include <limits>
#include <optional>

namespace Vexelworks {
namespace {

// Only names, sizes and parents the pop-up; the cell decides how it draws.
PopUpButton* makePopUp(PopUpButtonCell* cell, const char* name, int width, QWidget* parent) {
  auto* popUp = new PopUpButton(cell, parent);
  popUp->setObjectName(QString::fromUtf8(name));
  popUp->setMinimumWidth(width);
  return popUp;
}

QWidget* buildToolbar(QObject* owner) {
  auto* view = new QWidget;
  view->setObjectName(QStringLiteral("toolbar"));
  auto* layout = new QHBoxLayout(view);
  layout->setContentsMargins(8, 4, 8, 4);
  layout->setSpacing(6);
  // The zoom pop-up is left empty here; setUpPopUps fills it from ZoomLevel::all() once the view
  // loads.
  auto* zoom = makePopUp(new ToolbarPopupButtonCell, "zoomPopUp", 70, view);
  auto* fileType = makePopUp(new ToolbarPopupButtonCell, "fileTypePopUp", 70, view);
  // These titles must equal the pasteboard types' raw values, since typeForTitle and titleOf
  // convert between them by text alone.
  fileType->addItems({QStringLiteral("Auto"), QStringLiteral("SVG"), QStringLiteral("PDF"), QStringLiteral("PNG")});
  auto* size = makePopUp(new ToolbarPopupButtonCell, "sizePopUp", 80, view);
  // The swatch and the colour pop-up meet: the swatch's square side touches the pop-up.
  auto* colorRow = new QHBoxLayout;
  colorRow->setSpacing(0);
  auto* swatch = new ColorSwatch(view);
  swatch->setObjectName(QStringLiteral("colorSwatch"));
  swatch->setFixedSize(22, 20);
  auto* color = makePopUp(new ColorPopupButtonCell, "colorPopUp", 110, view);
  // The fixed items: "Black" and "White" first, then (after the recent colours) a rule and
  // "Choose...".
  color->addItem(QString::fromUtf8(ToolbarViewController::kBlack));
  color->addItem(QString::fromUtf8(ToolbarViewController::kWhite));
  // The separator is a real combo-box item, so with Black, White and Choose... there are four
  // fixed items around the recent colours.
  color->insertSeparator(color->count());
  color->addItem(QString::fromUtf8(ToolbarViewController::kChoose));
  color->setCurrentIndex(0);
  colorRow->addWidget(swatch);
  colorRow->addWidget(color);

  layout->addWidget(zoom);
  layout->addStretch(1);
  layout->addWidget(fileType);
  layout->addWidget(size);
  layout->addLayout(colorRow);

  // An owner that is not a ToolbarViewController still gets the widgets, but no outlets or
  // connections, so its requireOutlets would end the program. Passing the controller as the
  // connection context drops these connections when it is destroyed.
  if (auto* controller = dynamic_cast<ToolbarViewController*>(owner)) {
    controller->zoomPopUp = zoom;
    controller->fileTypePopUp = fileType;
    controller->sizePopUp = size;
    controller->colorPopUp = color;
    controller->colorSwatch = swatch;
    // A choice made by the user (activated), never a selection made by code.
    QObject::connect(zoom, &QComboBox::activated, controller,
                     [controller, zoom] { controller->didPickZoomLevel(zoom); });
    QObject::connect(fileType, &QComboBox::activated, controller,
                     [controller, fileType] { controller->didSelectFileType(fileType); });
    QObject::connect(size, &QComboBox::activated, controller, [controller, size] { controller->didSelectSize(size); });
    QObject::connect(color, &QComboBox::activated, controller,
                     [controller, color] { controller->didSelectColorOption(color); });
  }
  return view;
}

// The title of the item the sender chose: a pop-up's selected item, a menu item's own title;
// none for a pop-up without selection or any other sender.
std::optional<QString> chosenTitle(QObject* sender) {
  if (auto* popUp = qobject_cast<QComboBox*>(sender)) {
    // currentIndex is -1 when the pop-up has no selection, which yields no title rather than an
    // empty one.
    if (popUp->currentIndex() >= 0) return popUp->currentText();
    return std::nullopt;
  }
  if (auto* item = qobject_cast<QAction*>(sender)) return item->text();
  return std::nullopt;
}

std::optional<PasteboardType> typeForTitle(const QString& title) {
  return pasteboardTypeFromRawValue(title.toStdString());
}

QString titleOf(PasteboardType type) {
  const std::string_view raw = rawValue(type);
  return QString::fromUtf8(raw.data(), static_cast<int>(raw.size()));
}

bool isBlack(const Color& color) { return color.preferredHexString() == "000000"; }
bool isWhite(const Color& color) { return color.preferredHexString() == "FFFFFF"; }

}  // namespace

// The constructor stores the pasteboard type without calling setPasteboardType, because the size
// pop-up does not exist yet.
ToolbarViewController::ToolbarViewController(std::string nibName)
    : ViewController(std::move(nibName)),
      exportOptions_(exportOptionsFromDefaults()),
      pasteboardType_(iconPasteboardType()) {
  // Handlers are keyed by action name so menu items and ActionRouter messages reach the same
  // methods as the pop-up signals.
  setActionHandler("didSelectColorOption:", [this](QObject* sender) { didSelectColorOption(sender); });
  setActionHandler(FileTypeMenu::kAction, [this](QObject* sender) { didSelectFileType(sender); });
  setActionHandler("didSelectSize:", [this](QObject* sender) { didSelectSize(sender); });
  setActionHandler("didPickZoomLevel:", [this](QObject* sender) { didPickZoomLevel(sender); });
}

void ToolbarViewController::requireOutlets() const {
  if (!zoomPopUp || !fileTypePopUp || !sizePopUp || !colorPopUp || !colorSwatch) {
    vx::fatalError("The toolbar's outlets are not connected");
  }
}

void ToolbarViewController::viewDidLoad() {
  ViewController::viewDidLoad();
  setUpPopUps();
}

void ToolbarViewController::setUpPopUps() {
  requireOutlets();
  // Recent colours, oldest inserted first so the newest ends at the top. A settings file
  // holding more than the recent list keeps shows only the newest of them.
  std::vector<Color> recent = recentIconColors();
  // The first entries are kept, as recentIconColors lists the newest first.
  if (recent.size() > kMaxRecentIconColors) recent.resize(kMaxRecentIconColors);
  const qreal ratio = colorPopUp->devicePixelRatioF();
  // Inserting in reverse at the same index puts recent[0] at kFirstRecentIndex: for colours A, B,
  // C the pop-up ends as Black, White, A, B, C.
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    colorPopUp->insertItem(kFirstRecentIndex, QIcon(colorImage(*it, ratio)), colorTitle(*it));
  }

  zoomPopUp->clear();
  for (const ZoomLevel& level : ZoomLevel::all()) {
    zoomPopUp->addItem(QString::fromUtf8(level.title.data(), static_cast<int>(level.title.size())));
  }
  // If no level is titled "100%", findText gives -1 and the pop-up shows no selection.
  zoomPopUp->setCurrentIndex(zoomPopUp->findText(QStringLiteral("100%")));

  // Re-reading the stored type now that the outlets exist sets the size pop-up's enabled state,
  // which the constructor could not.
  setPasteboardType(iconPasteboardType());
  fileTypePopUp->setCurrentIndex(fileTypePopUp->findText(titleOf(pasteboardType_)));

  sizePopUp->clear();
  for (const ExportSize& size : ExportSize::all()) {
    sizePopUp->addItem(QString::fromUtf8(size.name.data(), static_cast<int>(size.name.size())));
  }
  const std::int64_t pixels = settingInt(SettingTable::iconExportSize.key, SettingTable::iconExportSize.fallback);
  std::optional<std::size_t> index;
  // A stored value outside the int range, or one matching no export size, leaves the size pop-up
  // without a selection (-1).
  if (pixels >= 0 && pixels <= std::numeric_limits<int>::max()) index = ExportSize::index(static_cast<int>(pixels));
  sizePopUp->setCurrentIndex(index ? static_cast<int>(*index) : -1);
}

void ToolbarViewController::setPasteboardType(PasteboardType type) {
  pasteboardType_ = type;
  // The size pop-up may not exist yet (before the view loads), so only the stored type changes
  // then.
  if (sizePopUp) sizePopUp->setEnabled(type == PasteboardType::auto_ || type == PasteboardType::png);
}

QString ToolbarViewController::colorTitle(const Color& color) {
  return QStringLiteral("#") + QString::fromStdString(color.preferredHexString());
}

QPixmap ToolbarViewController::colorImage(const Color& color, qreal devicePixelRatio) {
  const int side = kColorImageSide;
  // The backing pixmap has device pixels (13 × 2 = 26 at ratio 2) while painting uses the 13-point
  // logical square.
  QPixmap pixmap(QSize(side, side) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  const QRectF bounds(0, 0, side, side);
  const QColor fill = toQColor(color);
  painter.fillRect(bounds, fill);
  const RGBA rgba = color.rgba();
  // A light colour would vanish against the light menu: outline it in grey.
  const double lightness = (2 * rgba.red * 255 + 3 * rgba.green * 255 + rgba.blue * 255) / 6;
  const QColor outline = lightness > 200 ? toQColor(Palette::placeholderGrey) : fill;
  painter.setPen(QPen(outline, 1));
  painter.setBrush(Qt::NoBrush);
  // Insetting by half a pixel keeps the 1-wide pen inside the square instead of straddling its
  // edge.
  painter.drawRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5));
  return pixmap;
}

void ToolbarViewController::publishExportOptions() {
  if (delegate != nullptr) delegate->setExportOptions(exportOptions_);
}

void ToolbarViewController::selectColor(const Color& color) {
  // selectColor can be called from outside before the toolbar is shown, so the view and outlets
  // are forced into being first.
  loadViewIfNeeded();
  requireOutlets();
  const bool black = isBlack(color);
  const bool white = isWhite(color);
  // Black and White have fixed items, so only other colours go into the stored recent list.
  if (!black && !white) saveIconColors(color);

  colorSwatch->setSelectedColor(toQColor(color));
  colorSwatch->update();

  if (black) {
    colorPopUp->setCurrentIndex(colorPopUp->findText(QString::fromUtf8(kBlack), Qt::MatchExactly));
  } else if (white) {
    colorPopUp->setCurrentIndex(colorPopUp->findText(QString::fromUtf8(kWhite), Qt::MatchExactly));
  } else {
    const QString title = colorTitle(color);
    const int existing = colorPopUp->findText(title, Qt::MatchExactly);
    // A colour already listed is selected where it stands; it is not moved to the top.
    if (existing >= 0) {
      colorPopUp->setCurrentIndex(existing);
    } else {
      colorPopUp->insertItem(kFirstRecentIndex, QIcon(colorImage(color, colorPopUp->devicePixelRatioF())), title);
      colorPopUp->setCurrentIndex(kFirstRecentIndex);
      // Five recent items at most: the oldest one goes.
      if (colorPopUp->count() >= kFullColorPopUpCount) {
        colorPopUp->removeItem(kFirstRecentIndex + static_cast<int>(kMaxRecentIconColors));
      }
    }
  }

  // Every selection replaces the shared options with a copy, so the delegate always receives a
  // fresh object.
  exportOptions_ = exportOptions_->withColor(color);
  publishExportOptions();
}

void ToolbarViewController::didSelectColorOption(QObject* sender) {
  const QString title = chosenTitle(sender).value_or(QString());
  // The pattern is not anchored, so it matches six hex digits anywhere in the title; the fixed
  // titles contain no such run, and they are tested after it. An empty title (no selection)
  // matches no branch and does nothing.
  static const QRegularExpression hex(QStringLiteral("#?[0-9ABCDEFabcdef]{6}"));
  if (hex.match(title).hasMatch()) {
    QString digits = title;
    digits.remove(QLatin1Char('#'));
    // The hex reader gives the red, green and blue of an eight-digit text at alpha 1.
    selectColor(Color::fromHex(digits.toStdString()));
  } else if (title == QLatin1String(kWhite)) {
    selectColor(Color::white());
  } else if (title == QLatin1String(kBlack)) {
    selectColor(Color::black());
  } else if (title == QLatin1String(kChoose)) {
    // The search window opens the colour dialog.
    ActionRouter::sendAction("showColorPanel:", nullptr, this, isViewLoaded() ? view() : nullptr);
  }
}

void ToolbarViewController::didSelectFileType(QObject* sender) {
  const auto title = chosenTitle(sender);
  // A pop-up without selection or an unknown sender is ignored, but a title that names no
  // pasteboard type ends the program.
  if (!title) return;
  const auto type = typeForTitle(*title);
  if (!type) vx::fatalError("Invalid selection " + title->toStdString());
  // A menu item can send this before the toolbar's view is loaded.
  loadViewIfNeeded();
  requireOutlets();
  setPasteboardType(*type);
  saveIconPasteboardType(*type);
  // Keeps the pop-up in step when the choice came from the File Type menu rather than the pop-up.
  fileTypePopUp->setCurrentIndex(fileTypePopUp->findText(*title, Qt::MatchExactly));
  exportOptions_ = exportOptions_->withType(*type);
  publishExportOptions();
}

void ToolbarViewController::didSelectSize(QObject* sender) {
  auto* popUp = qobject_cast<QComboBox*>(sender);
  if (popUp == nullptr) return;
  const int index = popUp->currentIndex();
  const auto& sizes = ExportSize::all();
  // The pop-up's items were added in ExportSize::all() order, so its index selects the size
  // directly; -1 or a stale index is ignored.
  if (index < 0 || static_cast<std::size_t>(index) >= sizes.size()) return;
  const ExportSize& size = sizes[static_cast<std::size_t>(index)];
  setSettingInt(SettingTable::iconExportSize.key, size.pixels);
  exportOptions_ = exportOptions_->withSize(static_cast<double>(size.pixels));
  publishExportOptions();
}

void ToolbarViewController::didPickZoomLevel(QObject* sender) {
  auto* popUp = qobject_cast<QComboBox*>(sender);
  if (popUp == nullptr) return;
  const int index = popUp->currentIndex();
  const auto& levels = ZoomLevel::all();
  // The zoom level is only passed on; unlike the file type and size, it is not stored.
  if (index < 0 || static_cast<std::size_t>(index) >= levels.size()) return;
  if (delegate != nullptr) delegate->setZoomLevel(levels[static_cast<std::size_t>(index)]);
}

void registerToolbarInterface() {
  // The registry later calls buildToolbar with the controller as owner to create its view.
  InterfaceRegistry::shared().registerInterface("ToolbarViewController", buildToolbar);
}

}  // namespace Vexelworks
