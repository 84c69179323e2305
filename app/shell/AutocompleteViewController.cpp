/*
 * Builds and drives the suggestion table under the search field. buildAutocompleteView, registered
 * as "AutocompleteView", makes a one-column, read-only, single-selection table and, when its owner
 * is an AutocompleteViewController, sets the tableView outlet and routes clicks to selectRow. The
 * controller fills the table from completions in reloadData, moves the selection through the
 * "moveUp:" and "moveDown:" actions, and on a selection asks the delegate to search and writes the
 * chosen text into the search bar's field.
 */
#include "app/shell/AutocompleteViewController.h"

#include "app/qt/InterfaceRegistry.h"
#include "app/shell/SearchBarViewController.h"
#include "platform/foundation/Error.h"

#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

namespace Vexelworks {
namespace {

QWidget* buildAutocompleteView(QObject* owner) {
  auto* view = new QWidget;
  auto* layout = new QVBoxLayout(view);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* table = new QTableWidget(0, 1, view);
  table->setObjectName(QStringLiteral("tableView"));
  table->horizontalHeader()->hide();
  table->horizontalHeader()->setStretchLastSection(true);
  table->verticalHeader()->hide();
  table->setShowGrid(false);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The search field keeps the keyboard while the list is shown.
  table->setFocusPolicy(Qt::NoFocus);
  layout->addWidget(table);
  // Any other owner still gets the view, but with nothing wired to it.
  if (auto* controller = dynamic_cast<AutocompleteViewController*>(owner)) {
    controller->tableView = table;
    // The click has already selected the row, so selectRow reads the selection rather than the
    // clicked index.
    QObject::connect(table, &QTableWidget::clicked, controller, [controller, table] { controller->selectRow(table); });
  }
  return view;
}

}  // namespace

AutocompleteViewController::AutocompleteViewController(std::string nibName) : ViewController(std::move(nibName)) {
  setActionHandler("moveUp:", [this](QObject* sender) { moveUp(sender); });
  setActionHandler("moveDown:", [this](QObject* sender) { moveDown(sender); });
  setActionHandler("selectRow:", [this](QObject* sender) { selectRow(sender); });
}

QTableWidget& AutocompleteViewController::table() const {
  // Loading the view runs the interface builder that sets tableView; the const_cast lets const
  // readers such as selectedRow trigger that load.
  const_cast<AutocompleteViewController*>(this)->loadViewIfNeeded();
  // A missing outlet ends the program rather than handing out a null reference.
  if (!tableView) vx::fatalError("The completion list's table is not connected");
  return *tableView;
}

void AutocompleteViewController::reloadData() {
  QTableWidget& t = table();
  t.clearSelection();
  // Setting the row count first creates the rows that setItem fills; the table takes ownership of
  // each item.
  t.setRowCount(numberOfRows());
  for (int row = 0; row < numberOfRows(); ++row) {
    auto* item = new QTableWidgetItem(QString::fromStdString(completions[static_cast<std::size_t>(row)]));
    t.setItem(row, 0, item);
  }
  // Clearing the current item as well as the selection leaves no row highlighted, so a following
  // moveDown lands on row 0.
  t.setCurrentItem(nullptr);
  t.clearSelection();
}

int AutocompleteViewController::selectedRow() const {
  const auto rows = table().selectionModel()->selectedRows();
  if (rows.isEmpty()) return -1;
  int first = rows.front().row();
  // The smallest selected row is returned, so the answer is defined whatever number of rows
  // selectedRows reports.
  for (const auto& index : rows) first = std::min(first, index.row());
  return first;
}

void AutocompleteViewController::selectOnly(int row) {
  QTableWidget& t = table();
  t.clearSelection();
  t.selectRow(row);
  // Scrolling keeps the newly selected row visible when the list is longer than the table.
  t.scrollToItem(t.item(row, 0));
}

void AutocompleteViewController::moveUp(QObject*) {
  const int r = selectedRow();
  // Covers both no selection (-1) and the first row (0).
  if (r <= 0) return;
  selectOnly(r - 1);
}

void AutocompleteViewController::moveDown(QObject*) {
  const int r = selectedRow();
  // With no selection r is -1, so Down goes to row 0; on the last of 5 rows r is 4 and 5 >= 5
  // stops it; an empty list stops here too.
  if (r + 1 >= numberOfRows()) return;
  selectOnly(r + 1);
}

void AutocompleteViewController::selectRow(QObject*) {
  const int row = selectedRow();
  if (row < 0 || row >= numberOfRows()) return;
  // Copied by value, so it stays valid even if completions changes during the delegate's calls.
  const std::string completion = completions[static_cast<std::size_t>(row)];
  if (delegate == nullptr) return;
  delegate->search(completion);
  // The search runs first, then the field shows the chosen text; without a search bar or field
  // only the search happens.
  if (SearchBarViewController* bar = delegate->searchBarViewController()) {
    bar->loadViewIfNeeded();
    // Set by code: this asks for no completions.
    if (bar->searchField) bar->searchField->setText(QString::fromStdString(completion));
  }
}

std::optional<std::string> AutocompleteViewController::selectedCompletion() const {
  const int row = selectedRow();
  if (row < 0 || row >= numberOfRows()) return std::nullopt;
  return completions[static_cast<std::size_t>(row)];
}

void registerAutocompleteInterface() {
  InterfaceRegistry::shared().registerInterface("AutocompleteView", buildAutocompleteView);
}

}  // namespace Vexelworks
