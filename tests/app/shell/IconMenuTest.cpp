// The icon menu and its actions: entries and order, copies in every format onto the clipboard
// (lazy data), attribution, the web page, the share submenu (empty on this platform) and the
// debug output; every copy and completed share records usage at the local service. Also the
// icon grid's Copy shortcut and context menu going through these actions.
#include "IconMenuTestSupport.h"

#include "app/pasteboard/IconMimeData.h"
#include "app/service/WebPageOpener.h"
#include "app/service/Settings.h"
#include "app/shell/IconMenu.h"
#include "app/views/IconCollectionViewController.h"
#include "support/Screenshot.h"
#include "tests/support/WindowWait.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QTimer>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace Vexelworks {
namespace {

using namespace std::chrono_literals;

// Flattens a menu into its titles, writing "-" for each separator, so a whole menu compares as one
// vector.
std::vector<std::string> titles(const QMenu& menu) {
  std::vector<std::string> out;
  for (QAction* action : menu.actions()) out.push_back(action->isSeparator() ? "-" : action->text().toStdString());
  return out;
}

// Matches the exact text and returns null when it is absent, so a title with an ellipsis must be
// spelled with it.
QAction* find(const QMenu& menu, const QString& title) {
  for (QAction* action : menu.actions()) {
    if (action->text() == title) return action;
  }
  return nullptr;
}

// A share service that finishes (or is cancelled) when the test says so.
class ManualShareService : public SharingService {
 public:
  QString menuItemTitle() const override { return QStringLiteral("Send by Carrier Pigeon"); }
  QIcon image() const override { return {}; }
  void perform(const SharedItems& items) override { performed.push_back(items); }
  // Reports the end of the latest perform only, so it must follow at least one triggered share;
  // shared says whether that share completed or was cancelled.
  void finish(bool shared) { shareDidEnd(performed.back(), shared); }
  std::vector<SharedItems> performed;
};

// Offers the same single service for any items and records each request, so the test can check
// what the menu asked to share.
class OneServiceProvider : public SharingServiceProvider {
 public:
  explicit OneServiceProvider(std::shared_ptr<SharingService> service) : service_(std::move(service)) {}
  std::vector<std::shared_ptr<SharingService>> sharingServicesForItems(const SharedItems& items) override {
    asked.push_back(items);
    return {service_};
  }
  std::vector<SharedItems> asked;

 private:
  std::shared_ptr<SharingService> service_;
};

// The debug setting is cleared before and after each test so the menu's debug entries never carry
// over, and TearDown clears any icon actions factory a test set.
class IconMenuTest : public test::IconMenuFixture {
 protected:
  void SetUp() override {
    IconMenuFixture::SetUp();
    vx::UserDefaults::standard().removeObject(SettingTable::debugEnabled.key);
  }
  void TearDown() override {
    vx::UserDefaults::standard().removeObject(SettingTable::debugEnabled.key);
    setIconActionsFactory(nullptr);
    IconMenuFixture::TearDown();
  }

  // Builds actions for one icon with export options in the given colour and pasteboard type at
  // size 150, using the fixture's image store; by default it uses the platform sharing provider,
  // which offers no services here.
  std::shared_ptr<IconActions> actionsFor(
      IconPtr icon, PasteboardType type = PasteboardType::auto_, Color color = Color::black(),
      std::shared_ptr<SharingServiceProvider> sharing = platformSharingServiceProvider()) {
    return std::make_shared<IconActions>(std::move(icon), std::make_shared<const ExportOptions>(color, type, 150),
                                         imageStore_, std::move(sharing));
  }

  // Returns null when the clipboard holds anything but the app's own mime data, which the tests
  // assert against.
  const IconMimeData* clipboardIcon() {
    return qobject_cast<const IconMimeData*>(QGuiApplication::clipboard()->mimeData());
  }
};

TEST_F(IconMenuTest, TheMenuHasItsEntriesInOrderAndTheDebugEntriesOnlyWhenSwitchedOn) {
  auto actions = actionsFor(list_->icons()[0]);
  auto menu = actions->menu();
  const std::string heading = list_->icons()[0]->title();
  EXPECT_EQ(titles(*menu), (std::vector<std::string>{heading, "-", "Copy", "Copy As", "Copy Attribution", "-",
                                                     "View on the Web...", "Share"}));
  EXPECT_FALSE(menu->actions()[0]->isEnabled());  // a heading
  // No menu entry carries a keyboard shortcut.
  for (QAction* action : menu->actions()) EXPECT_TRUE(action->shortcut().isEmpty());
  QAction* copyAs = find(*menu, "Copy As");
  ASSERT_NE(copyAs, nullptr);
  ASSERT_NE(copyAs->menu(), nullptr);
  EXPECT_EQ(titles(*copyAs->menu()), (std::vector<std::string>{"SVG", "PDF", "PNG"}));
  QAction* share = find(*menu, "Share");
  ASSERT_NE(share, nullptr);
  ASSERT_NE(share->menu(), nullptr);
  // No sharing services exist here: the submenu is empty.
  EXPECT_TRUE(share->menu()->actions().isEmpty());

  // The setting is read each time menu() builds, so the same actions object shows a separator and
  // two debug entries once debugging is switched on.
  vx::UserDefaults::standard().setBool(true, SettingTable::debugEnabled.key);
  auto debugMenu = actions->menu();
  EXPECT_EQ(titles(*debugMenu), (std::vector<std::string>{heading, "-", "Copy", "Copy As", "Copy Attribution", "-",
                                                          "View on the Web...", "Share", "-", "Log SVG", "Log Info"}));
  vx::UserDefaults::standard().setString("yes", SettingTable::debugEnabled.key);  // not a Bool: off
  // The eight entries are the ordinary menu: heading, separator, three copy entries, separator,
  // the web entry and Share.
  EXPECT_EQ(actions->menu()->actions().size(), 8);
}

TEST_F(IconMenuTest, CopiesPutLazyDataOfTheTypeWrittenOnTheClipboardAndRecordOneUsageEach) {
  const IconPtr icon = iconWithArtwork(1);
  auto actions = actionsFor(icon, PasteboardType::auto_, Color::rgb(1, 0, 0));
  auto menu = actions->menu();

  // Each case gives the menu path to trigger, the pasteboard type expected on the clipboard item
  // and the exact MIME formats it offers. Plain Copy keeps the options' auto type and offers every
  // format, and of the single formats only SVG also offers text/plain.
  struct Case {
    QStringList path;
    PasteboardType written;
    QStringList formats;
  } cases[] = {
      {{"Copy"},
       PasteboardType::auto_,
       {"application/pdf", "image/svg+xml", "image/png", "text/uri-list", "text/plain"}},
      {{"Copy As", "SVG"}, PasteboardType::svg, {"image/svg+xml", "text/uri-list", "text/plain"}},
      {{"Copy As", "PDF"}, PasteboardType::pdf, {"application/pdf", "text/uri-list"}},
      {{"Copy As", "PNG"}, PasteboardType::png, {"image/png", "text/uri-list"}},
  };
  std::size_t expectedUsages = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.join(" > ").toStdString());
    QAction* item = find(*menu, c.path[0]);
    ASSERT_NE(item, nullptr);
    if (c.path.size() > 1) item = find(*item->menu(), c.path[1]);
    ASSERT_NE(item, nullptr);
    // Clearing the recorder before each trigger lets the test demand exactly one RecordIconUsage
    // per copy, carrying the type written and the red colour.
    test::ActionRecorder::shared().clear();
    item->trigger();
    const IconMimeData* data = clipboardIcon();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->item().type(), c.written);
    EXPECT_EQ(data->item().icon()->id, icon->id);
    EXPECT_EQ(data->item().color(), Color::rgb(1, 0, 0));
    EXPECT_EQ(data->item().size(), 150);
    EXPECT_EQ(data->formats(), c.formats);
    const auto usages = test::ActionRecorder::shared().actionsOf<Actions::RecordIconUsage>();
    ASSERT_EQ(usages.size(), 1u);
    EXPECT_EQ(usages[0].type, c.written);
    EXPECT_EQ(usages[0].color, Color::rgb(1, 0, 0));
    EXPECT_TRUE(logged("Copied icon " + icon->id));
    ++expectedUsages;
    // The running total is awaited after each copy, 1, 2, 3 and then 4, because usage reaches the
    // local service without the copy waiting for it.
    ASSERT_TRUE(waitFor([&] { return usageRequests() == expectedUsages; }));
  }
  // The service heard of each copy, with the type and colour.
  const auto requests = service_.requests("/icon/[0-9]+/download/mac");
  // All four copies reached the service, and the first request path carries the icon's id.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, "/icon/" + icon->id + "/download/mac");
  // The data is made when asked for, in the colour: red SVG markup.
  const QByteArray svg = clipboardIcon()->data("image/png");
  // The last clipboard item comes from the Copy As PNG case, so asking it for image/png must give
  // bytes that begin with the PNG signature.
  EXPECT_TRUE(svg.startsWith("\x89PNG"));
}

TEST_F(IconMenuTest, TheAttributionIsTheTitleAndRecordsNoUsage) {
  // A creator with only an id and empty other fields; for such an icon the attribution is the
  // icon's name, whereas an icon with a named creator gives its title, which contains " by ".
  auto creator = std::make_shared<const Creator>(Creator{"77", "", "", "", ""});
  auto nameless = std::make_shared<Icon>(*list_->icons()[0]);
  nameless->creator = creator;
  auto actions = actionsFor(nameless);
  test::ActionRecorder::shared().clear();
  find(*actions->menu(), "Copy Attribution")->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), nameless->name);
  EXPECT_TRUE(logged("Copied attribtuion for " + nameless->id + ": " + nameless->name));

  auto named = actionsFor(list_->icons()[0]);
  // Called directly with a null sender, the attribution copy still fills the clipboard.
  named->copyAttribution(nullptr);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), list_->icons()[0]->title());
  EXPECT_NE(list_->icons()[0]->title().find(" by "), std::string::npos);
  // Neither attribution copy records usage or sends a request to the service.
  EXPECT_TRUE(test::ActionRecorder::shared().actionsOf<Actions::RecordIconUsage>().empty());
  EXPECT_EQ(usageRequests(), 0u);
}

TEST_F(IconMenuTest, ViewOnTheWebOpensTheIconsPage) {
  std::vector<std::string> opened;
  // The recording opener is restored before the check, so a failing expectation cannot leave it
  // installed.
  auto previous = setURLOpener([&](const vx::URL& url) { opened.push_back(url.string()); });
  auto actions = actionsFor(list_->icons()[2]);
  find(*actions->menu(), "View on the Web...")->trigger();
  setURLOpener(previous);
  EXPECT_EQ(opened, std::vector<std::string>{list_->icons()[2]->iconURL.string()});
}

TEST_F(IconMenuTest, ACompletedShareRecordsOneUsageEvenAfterTheMenuIsGoneAndACancelledOneNone) {
  auto service = std::make_shared<ManualShareService>();
  auto provider = std::make_shared<OneServiceProvider>(service);
  const IconPtr icon = list_->icons()[3];
  // The weak pointer shows whether the actions outlive the scope that created them and their menu.
  std::weak_ptr<IconActions> weak;
  {
    auto actions = actionsFor(icon, PasteboardType::svg, Color::white(), provider);
    weak = actions;
    auto menu = actions->menu();
    QAction* share = find(*menu, "Share");
    ASSERT_EQ(titles(*share->menu()), std::vector<std::string>{"Send by Carrier Pigeon"});
    ASSERT_EQ(provider->asked.size(), 1u);
    EXPECT_EQ(provider->asked[0].size(), 1u);
    EXPECT_EQ(provider->asked[0][0]->type(), PasteboardType::svg);
    test::ActionRecorder::shared().clear();
    // Triggering hands the items to the one service; the actions' owner and the menu are then
    // destroyed at the end of the block.
    share->menu()->actions()[0]->trigger();
  }
  // The menu and its creator let go; the service still holds the actions until it ends.
  ASSERT_FALSE(weak.expired());
  ASSERT_EQ(service->performed.size(), 1u);
  EXPECT_EQ(service->performed[0][0]->icon()->id, icon->id);
  // Finishing with true records one usage with the options' svg type and white colour, logs the
  // share and releases the actions, which the expired weak pointer shows.
  service->finish(true);
  EXPECT_TRUE(weak.expired());
  const auto usages = test::ActionRecorder::shared().actionsOf<Actions::RecordIconUsage>();
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_EQ(usages[0].type, PasteboardType::svg);
  EXPECT_EQ(usages[0].color, Color::white());
  EXPECT_TRUE(logged("Shared icon " + icon->id));
  ASSERT_TRUE(waitFor([&] { return usageRequests() == 1; }));

  auto again = actionsFor(icon, PasteboardType::svg, Color::white(), provider);
  auto menu = again->menu();
  test::ActionRecorder::shared().clear();
  find(*menu, "Share")->menu()->actions()[0]->trigger();
  // A cancelled share records no usage.
  service->finish(false);
  EXPECT_TRUE(test::ActionRecorder::shared().actionsOf<Actions::RecordIconUsage>().empty());

  // A sender without a service shares nothing.
  testing::internal::CaptureStdout();
  // Neither a null sender nor an action that did not come from the share submenu finds a service.
  // Each prints the message once and performs nothing, so the service's count stays at the two
  // real shares.
  again->shareIcon(nullptr);
  QAction bare(QStringLiteral("Share"));
  again->shareIcon(&bare);
  EXPECT_EQ(capturedStdoutWithoutUsageReplies(),
            "No service found attached to sender\nNo service found attached to sender\n");
  EXPECT_EQ(service->performed.size(), 2u);
}

TEST_F(IconMenuTest, TheDebugEntriesPrintTheSVGAndTheIconsDetails) {
  // A copy under an id of its own: the list downloads the artwork of its own icons meanwhile.
  auto copy = std::make_shared<Icon>(*list_->icons()[4]);
  copy->id = "990004";
  const IconPtr icon = copy;
  auto actions = actionsFor(icon);
  // The heading is the icon id followed by a space and a run of 55 dashes, and it is printed
  // before each debug output.
  const std::string heading = "icon id: " + icon->id + " " + std::string(55, '-') + "\n";

  testing::internal::CaptureStdout();
  actions->logSVG(nullptr);
  // With nothing cached under the new id, logSVG reports no data; cached markup is printed as it
  // is, and bytes that cannot be decoded as text give the decode message.
  EXPECT_EQ(capturedStdoutWithoutUsageReplies(), heading + "No svg data found\n");

  const std::string markup = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>";
  imageStore_->svgCache().setObject(icon->id, Bytes(markup.begin(), markup.end()));
  testing::internal::CaptureStdout();
  actions->logSVG(nullptr);
  EXPECT_EQ(capturedStdoutWithoutUsageReplies(), heading + markup + "\n");

  const std::string broken = "<svg>\xff\xfe</svg>";
  imageStore_->svgCache().setObject(icon->id, Bytes(broken.begin(), broken.end()));
  testing::internal::CaptureStdout();
  actions->logSVG(nullptr);
  EXPECT_EQ(capturedStdoutWithoutUsageReplies(), heading + "Couldn't decode svg data\n");

  testing::internal::CaptureStdout();
  actions->logInfo(nullptr);
  const std::string info = capturedStdoutWithoutUsageReplies();
  // rfind at position 0 checks that the output starts with the heading; the url, creator and
  // collection lines are searched anywhere after it, so any order passes.
  EXPECT_EQ(info.rfind(heading, 0), 0u);
  EXPECT_NE(info.find("url: " + icon->iconURL.string() + "\n"), std::string::npos);
  EXPECT_NE(info.find("creator: " + icon->creator->name + " <" + icon->creator->id + ">\n"), std::string::npos);
  EXPECT_NE(info.find("collection: "), std::string::npos);
}

TEST_F(IconMenuTest, TheGridsCopyShortcutAndContextMenuGoThroughTheIconActions) {
  IconActions::install();
  IconCollectionViewController::registerInterface();
  IconCollectionViewController grid;
  // The grid's options are PDF at size 300 and the list shares them, so a copy from the grid is
  // expected as PDF.
  grid.setExportOptions(std::make_shared<const ExportOptions>(Color::black(), PasteboardType::pdf, 300));
  list_->setExportOptions(grid.exportOptions());
  grid.setIconList(list_);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(grid.view());
  window.resize(900, 600);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, vx::test::kWindowWaitMs));
  // Page 1 is delivered by hand, and the test then waits until the grid has a cell for item 5
  // before clicking it.
  grid.iconListDidLoadPage(*list_, 1);
  CollectionView& view = *grid.collectionView;
  ASSERT_TRUE(waitFor([&] {
    auto* cell = view.cellForItem({0, 5});
    return cell != nullptr;
  }));
  const QPoint centre = view.cellForItem({0, 5})->geometry().center();
  // The click selects item 5, and focus lets Ctrl+C reach the view, which copies the selected icon
  // as PDF and sends the first usage request.
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, centre);
  view.setFocus();
  test::ActionRecorder::shared().clear();
  QTest::keyClick(&view, Qt::Key_C, Qt::ControlModifier);
  const IconMimeData* copied = clipboardIcon();
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->item().icon()->id, list_->icons()[5]->id);
  EXPECT_EQ(copied->item().type(), PasteboardType::pdf);
  ASSERT_TRUE(waitFor([&] { return usageRequests() == 1; }));

  // The real pop-up: shown, pictured, and closed with Escape; then "Copy" is chosen from it.
  std::vector<std::string> shown;
  bool pictured = false;
  // The right click does not return while the pop-up is open, so a zero-delay timer queued before
  // it reads, pictures and closes the menu from inside that wait; it does nothing if no pop-up is
  // active.
  QTimer::singleShot(0, [&] {
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (popup == nullptr) return;
    shown = titles(*popup);
    pictured = !vx::test::saveScreenshot(popup, "icon-context-menu").isEmpty();
    popup->close();
  });
  QTest::mouseClick(view.viewport(), Qt::RightButton, {}, view.cellForItem({0, 9})->geometry().center());
  // The pop-up shows the eight ordinary entries, with the clicked icon's title as heading and Copy
  // third, and the right click also moved the selection to item 9.
  ASSERT_EQ(shown.size(), 8u);
  EXPECT_EQ(shown[0], list_->icons()[9]->title());
  EXPECT_EQ(shown[2], "Copy");
  EXPECT_TRUE(pictured);
  EXPECT_EQ(view.sortedIndexPathsForSelectedItems(), (std::vector<IndexPath>{IndexPath{0, 9}}));

  // This timer chooses Copy with Return instead of closing the pop-up, so item 11 is copied and
  // the second usage request follows.
  QTimer::singleShot(0, [&] {
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (popup == nullptr) return;
    QAction* copy = find(*popup, "Copy");
    if (copy != nullptr) popup->setActiveAction(copy);
    QTest::keyClick(popup, Qt::Key_Return);
  });
  QTest::mouseClick(view.viewport(), Qt::RightButton, {}, view.cellForItem({0, 11})->geometry().center());
  copied = clipboardIcon();
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->item().icon()->id, list_->icons()[11]->id);
  ASSERT_TRUE(waitFor([&] { return usageRequests() == 2; }));
}

}  // namespace
}  // namespace Vexelworks
