/*
 * Registers a builder for each of five small grid views with the shared InterfaceRegistry, each
 * under its class's nibName. Every builder creates the root widget, adds its children with fixed
 * sizes or layouts, and stores the child pointers in the outlets the code relies on. The footer,
 * header and loading cell keep their outlets on the root view itself. The two controller views set
 * outlets only when the owner passed to the builder is the expected controller type; for any other
 * owner the views are built but nobody holds their children. Registering again under a name
 * replaces the builder.
 */
#include "app/views/CellInterfaces.h"

#include "app/qt/InterfaceRegistry.h"
#include "app/qt/ActionRouter.h"
#include "app/views/IconCollectionFooterView.h"
#include "app/views/LoadingCell.h"
#include "app/views/LoadingViewController.h"
#include "app/views/NotFoundViewController.h"
#include "app/views/RelatedIconsHeader.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace Vexelworks {

namespace {

// A layout that keeps `child` at its fixed size in the middle of `parent`.
void centre(QWidget* parent, QWidget* child) {
  // One grid cell with AlignCenter keeps the child at its fixed size and centres it. Zero margins
  // let it centre across the whole parent. The layout is installed on the parent, which owns it.
  auto* layout = new QGridLayout(parent);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(child, 0, 0, Qt::AlignCenter);
}

// Every text field built here goes through this helper, so none of them interprets its text as
// rich text.
QLabel* plainLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  // Search terms and names come from outside: never read them as markup.
  label->setTextFormat(Qt::PlainText);
  return label;
}

}  // namespace

void registerCellInterfaces() {
  auto& registry = InterfaceRegistry::shared();

  // The owner argument is ignored: the dot indicator is fixed at 60×20, centred, and reachable
  // through the footer's own progressIndicator outlet.
  registry.registerInterface(IconCollectionFooterView::nibName, [](QObject*) -> QWidget* {
    auto* footer = new IconCollectionFooterView;
    auto* dots = new DotProgressIndicator(footer);
    dots->setFixedSize(60, 20);
    centre(footer, dots);
    footer->progressIndicator = dots;
    return footer;
  });

  // A bold label with stretch 1 takes the row's width inside 10-point side margins, sitting at the
  // left and centred vertically.
  registry.registerInterface(RelatedIconsHeader::nibName, [](QObject*) -> QWidget* {
    auto* header = new RelatedIconsHeader;
    auto* field = plainLabel(header);
    QFont font = field->font();
    font.setBold(true);
    field->setFont(font);
    auto* layout = new QHBoxLayout(header);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->addWidget(field, 1, Qt::AlignVCenter | Qt::AlignLeft);
    header->headerField = field;
    return header;
  });

  // The same pattern as the footer, with a 32×32 progress ring and the cell's own progressView
  // outlet.
  registry.registerInterface(LoadingCell::nibName, [](QObject*) -> QWidget* {
    auto* cell = new LoadingCell;
    auto* ring = new CBProgressView(cell);
    ring->setFixedSize(32, 32);
    centre(cell, ring);
    cell->progressView = ring;
    return cell;
  });

  // The ring is 48×48 and centred. The outlet is set only when the owner is a
  // LoadingViewController.
  registry.registerInterface(LoadingViewController::nibName, [](QObject* owner) -> QWidget* {
    auto* view = new QWidget;
    auto* ring = new CBProgressView(view);
    ring->setFixedSize(48, 48);
    centre(view, ring);
    if (auto* controller = dynamic_cast<LoadingViewController*>(owner)) controller->progressView = ring;
    return view;
  });

  registry.registerInterface(NotFoundViewController::nibName, [](QObject* owner) -> QWidget* {
    auto* view = new QWidget;
    auto* field = plainLabel(view);
    field->setAlignment(Qt::AlignCenter);
    field->setWordWrap(true);
    // As wide as the view lets it be and no wider: the text wraps instead of running past the
    // window's edges.
    field->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    QFont font = field->font();
    font.setPixelSize(18);
    field->setFont(font);
    // The button starts hidden. A click sends the action "retryIconRequest:" through ActionRouter
    // with the button as sender. The button is also the connection's context, so the connection
    // ends when the button is destroyed.
    auto* retry = new QPushButton(QStringLiteral("Try Again"), view);
    retry->setObjectName(QStringLiteral("retryIconRequest"));
    retry->hide();
    QObject::connect(retry, &QPushButton::clicked, retry,
                     [retry] { ActionRouter::sendAction("retryIconRequest:", nullptr, retry, retry); });
    // The stretches above and below centre the label and button as a block vertically, inside
    // 24-point side margins.
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(24, 0, 24, 0);
    layout->addStretch(1);
    layout->addWidget(field);
    layout->addWidget(retry, 0, Qt::AlignHCenter);
    layout->addStretch(1);
    // Both outlets are set together, and only for a NotFoundViewController owner.
    if (auto* controller = dynamic_cast<NotFoundViewController*>(owner)) {
      controller->textField = field;
      controller->retryButton = retry;
    }
    return view;
  });
}

}  // namespace Vexelworks
