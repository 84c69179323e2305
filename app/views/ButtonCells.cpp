/*
 * Draws flat buttons through replaceable cell objects: Button handles input and each paint asks
 * its cell to draw the bezel, then the title. The base cell draws the title with whatever font and
 * colour it is given; the tile and underline cells copy the title and override its font, colour or
 * underline before handing it to the base drawing. Button owns its cell as a Qt child and
 * remembers the rectangle its title last covered.
 */
#include "app/views/ButtonCells.h"

#include "app/service/Fonts.h"
#include "app/service/Palette.h"
#include "app/views/Drawing.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace Vexelworks {

// Two thirds on every channel.
QColor systemLightGrey() { return QColor::fromRgbF(2.0f / 3, 2.0f / 3, 2.0f / 3); }

void ButtonCell::drawBezel(QPainter&, const QRectF&, const CellDrawState&) {}

QRectF ButtonCell::drawTitle(QPainter& painter, const AttributedTitle& title, const QRectF& frame,
                             const CellDrawState&) {
  // An empty title also draws nothing and returns an empty rectangle.
  if (!painter.isActive() || title.text.isEmpty()) return {};
  // Saving and restoring the painter keeps this title's font and pen from leaking into later
  // drawing.
  painter.save();
  QFont font = title.font.value_or(painter.font());
  font.setUnderline(title.underline);
  painter.setFont(font);
  painter.setPen(title.color.value_or(painter.pen().color()));
  QRectF covered;
  // The title's horizontal alignment is combined with vertical centring on a single line; Qt
  // reports the area the text covered through the last argument.
  painter.drawText(frame, static_cast<int>(title.alignment | Qt::AlignVCenter) | Qt::TextSingleLine, title.text,
                   &covered);
  painter.restore();
  return covered;
}

namespace {

// The winding fill rule and antialiasing are set only inside save and restore, so the caller's
// painter state is unchanged.
void fillRounded(QPainter& painter, const QRectF& rect, double radius, const QColor& color) {
  if (!painter.isActive()) return;
  QPainterPath path;
  path.setFillRule(Qt::WindingFill);
  path.addRoundedRect(rect, radius, radius);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(path, color);
  painter.restore();
}

}  // namespace

TileButtonCell::TileButtonCell(QObject* parent)
    : ButtonCell(parent),
      textColor(toQColor(Palette::buttonTextWhite)),
      buttonColor(toQColor(Palette::buttonBlue)),
      buttonHighlightColor(toQColor(Palette::buttonBlueTranslucent)) {}

QColor TileButtonCell::bezelColor(const CellDrawState& state) const {
  return state.highlighted ? buttonHighlightColor : buttonColor;
}

QRectF TileButtonCell::drawTitle(QPainter& painter, const AttributedTitle& title, const QRectF& frame,
                                 const CellDrawState& state) {
  // The copy keeps the caller's text and alignment while the tile imposes its own font and text
  // colour.
  AttributedTitle copy = title;
  copy.font = titleFont();
  copy.color = textColor;
  return ButtonCell::drawTitle(painter, copy, frame, state);
}

void FlatButtonCell::drawBezel(QPainter& painter, const QRectF& frame, const CellDrawState& state) {
  if (!painter.isActive()) return;
  painter.fillRect(frame, bezelColor(state));
}

QFont FlatButtonCell::titleFont() const { return toQFont(Fonts::titleFont()); }

void RoundedButtonCell::drawBezel(QPainter& painter, const QRectF& frame, const CellDrawState& state) {
  fillRounded(painter, frame, kCornerRadius, bezelColor(state));
}

QFont RoundedButtonCell::titleFont() const { return toQFont(Fonts::buttonFont()); }

UnderlineButtonCell::UnderlineButtonCell(QObject* parent)
    : ButtonCell(parent), textColor(systemLightGrey()), highlightedTextColor(systemLightGrey()) {}

QColor UnderlineButtonCell::titleColor(const CellDrawState& state) const {
  return state.highlighted ? highlightedTextColor : textColor;
}

void UnderlineButtonCell::drawBezel(QPainter&, const QRectF&, const CellDrawState&) {}

QRectF UnderlineButtonCell::drawTitle(QPainter& painter, const AttributedTitle& title, const QRectF& frame,
                                      const CellDrawState& state) {
  // Only the colour and underline are overridden, so the title keeps the font Button passed in.
  AttributedTitle copy = title;
  copy.color = titleColor(state);
  copy.underline = true;
  return ButtonCell::drawTitle(painter, copy, frame, state);
}

Button::Button(const QString& title, QWidget* parent) : Button(nullptr, title, parent) {}

Button::Button(ButtonCell* cell, const QString& title, QWidget* parent) : QAbstractButton(parent) {
  setText(title);
  setFocusPolicy(Qt::StrongFocus);
  // Button always has a cell: without one, a plain ButtonCell draws the title and no bezel.
  setCell(cell != nullptr ? cell : new ButtonCell);
}

void Button::setCell(ButtonCell* cell) {
  // A null cell or the current one is ignored, so setCell cannot leave the button without a cell
  // or delete the cell it keeps.
  if (cell == nullptr || cell == cell_) return;
  // Deletion of the old cell is deferred to the event loop rather than done immediately.
  if (cell_ != nullptr) cell_->deleteLater();
  cell_ = cell;
  cell_->setParent(this);
  update();
}

QSize Button::sizeHint() const {
  QFontMetricsF metrics(font());
  // Padding of 24 across and 12 down: a title 40 wide in a font 16 high gives 64 × 28.
  return QSize(static_cast<int>(metrics.horizontalAdvance(text())) + 24, static_cast<int>(metrics.height()) + 12);
}

void Button::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const CellDrawState state = drawState();
  const QRectF frame(rect());
  cell_->drawBezel(painter, frame, state);
  AttributedTitle title;
  title.text = text();
  title.font = font();
  // Tile cells replace this font and colour in their drawTitle; the base and underline cells keep
  // the font.
  title.color = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText);
  lastTitleRect_ = cell_->drawTitle(painter, title, frame, state);
}

}  // namespace Vexelworks
