// The toolbar and colour pop-ups, drawn by their cells.
#include "app/views/PopUpButtonCells.h"

#include "app/service/Palette.h"
#include "app/views/Drawing.h"

#include "app/views/ControlCellTestSupport.h"
#include "support/Screenshot.h"

#include <QApplication>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace Vexelworks;
using Vexelworks::testing::blank;
using Vexelworks::testing::sameRgb;

namespace {

TEST(PopUpButtonCellsTest, ToolbarPopUpsCentreTheirTitleWhiteWhileEnabledAndGreyWhileDisabled) {
  // The second field of the draw state decides the title colour: true gives white, false the
  // system light grey.
  EXPECT_EQ(ToolbarPopupButtonCell::titleColor({false, true}), QColor(Qt::white));
  EXPECT_EQ(ToolbarPopupButtonCell::titleColor({false, false}), systemLightGrey());

  PopUpButton popUp(new ToolbarPopupButtonCell);
  popUp.addItems({"50%", "75%", "100%", "150%"});
  popUp.setCurrentIndex(2);
  popUp.resize(120, 30);
  popUp.show();
  const QImage shown = popUp.grab().toImage();
  EXPECT_TRUE(sameRgb(shown.pixelColor(10, 5), toQColor(Palette::darkGrey)));  // inside the tile
  // Pixel (1, 1) lies in the 3-point inset, so it must not be opaque dark grey.
  EXPECT_EQ(shown.pixelColor(1, 1).alpha() == 255 && sameRgb(shown.pixelColor(1, 1), toQColor(Palette::darkGrey)),
            false);  // the 3-point inset stays outside the tile
  const QRectF title = popUp.lastTitleRect();
  // The title is drawn centred in the title frame to within one point.
  EXPECT_NEAR(title.center().x(), popUp.titleFrame().center().x(), 1.0);
  EXPECT_TRUE(vx::test::saveScreenshot(&popUp, "toolbar-popup-enabled").size() > 0);
  popUp.setEnabled(false);
  EXPECT_FALSE(popUp.drawState().enabled);
  EXPECT_TRUE(vx::test::saveScreenshot(&popUp, "toolbar-popup-disabled").size() > 0);
  // Enabled again so the key presses below reach the pop-up.
  popUp.setEnabled(true);

  // Keys move the selection and report it as the user's choice.
  QSignalSpy activated(&popUp, &QComboBox::activated);
  popUp.setFocus();
  // Down moves from index 2 to 3 and emits activated once, as a user's choice would; Up moves back
  // to 2.
  QTest::keyClick(&popUp, Qt::Key_Down);
  EXPECT_EQ(popUp.currentIndex(), 3);
  EXPECT_EQ(popUp.currentText(), "150%");
  EXPECT_EQ(activated.count(), 1);
  QTest::keyClick(&popUp, Qt::Key_Up);
  EXPECT_EQ(popUp.currentIndex(), 2);

  // Opening the list shows the pressed state until it closes.
  popUp.showPopup();
  EXPECT_TRUE(popUp.drawState().highlighted);
  popUp.hidePopup();
  EXPECT_FALSE(popUp.drawState().highlighted);
}

TEST(PopUpButtonCellsTest, TheColourPopUpMovesOnlyTheExactChooseTitleAside) {
  const QRectF frame(4, 0, 112, 30);
  struct Case {
    QString title;
    QRectF frame;
    Qt::Alignment alignment;
  } cases[] = {
      {"Choose...", QRectF(24, 0, 112, 30), Qt::AlignLeft},
      {QString::fromUtf8("Choose\u2026"), frame, Qt::AlignHCenter},  // an ellipsis character
      {"choose...", frame, Qt::AlignHCenter},
      {"#FF8000", frame, Qt::AlignHCenter},
      {"", frame, Qt::AlignHCenter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.toStdString());
    // Only the exact title "Choose..." with three ASCII dots is shifted 20 points right (x 4 to
    // 24, width unchanged) and left-aligned; an ellipsis character, lowercase, a hex value or an
    // empty title keep the frame and centre alignment.
    const auto [shifted, alignment] = ColorPopupButtonCell::titleLayout(c.title, frame);
    EXPECT_EQ(shifted, c.frame);
    EXPECT_EQ(alignment, c.alignment);
  }

  PopUpButton popUp(new ColorPopupButtonCell);
  // Item 1 carries a solid red 13x13 swatch, so any drawing of it would leave red pixels.
  QPixmap swatch(13, 13);
  swatch.fill(Qt::red);
  popUp.addItem("Black");
  popUp.addItem(QIcon(swatch), "#FF0000");
  popUp.addItem("Choose...");
  popUp.resize(120, 30);
  popUp.show();
  popUp.setCurrentIndex(1);
  const QImage withImage = popUp.grab().toImage();
  // The item's image is never drawn in the button: no red anywhere.
  bool red = false;
  for (int y = 0; y < withImage.height(); ++y) {
    // Every pixel is checked against red with a tolerance of 30.
    for (int x = 0; x < withImage.width(); ++x) red = red || sameRgb(withImage.pixelColor(x, y), Qt::red, 30);
  }
  EXPECT_FALSE(red);
  popUp.setCurrentIndex(2);
  popUp.grab();
  // With "Choose..." current, the drawn title starts 20 points past the title frame's left edge.
  EXPECT_NEAR(popUp.lastTitleRect().left(), popUp.titleFrame().left() + 20, 1.0);
  EXPECT_TRUE(vx::test::saveScreenshot(&popUp, "color-popup-choose").size() > 0);
}

}  // namespace
