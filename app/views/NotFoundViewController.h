// The view the search window shows when a search found nothing: one line naming the search
// term. When the request itself failed (the service could not be reached, or answered with an
// error) it says so instead, with a "Try Again" button that sends "retryIconRequest:" along the
// responder chain: an unreachable service must not read as an empty result. Its view comes
// from the interface "NotFoundView" (CellInterfaces.h).
#pragma once

#include "app/qt/ViewController.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <optional>
#include <string>

namespace Vexelworks {

class NotFoundViewController : public vx::ViewController {
 public:
  static inline const std::string nibName = "NotFoundView";

  NotFoundViewController();

  // Outlets, set by the interface builder.
  QPointer<QLabel> textField;
  QPointer<QPushButton> retryButton;
  // The text searched for; the search window sets it, then calls updateText().
  std::string searchTerm;
  // Set when the request failed: the failure's description (may be empty). The search window
  // sets it (or clears it), then calls updateText().
  std::optional<std::string> failure;

  // Writes "We didn’t find any icons for “<term>”" (typographic apostrophe and quotes) into
  // the text field, or the failure text when there is a failure (and shows the retry button
  // only then); the term is shown as plain text, never as markup.
  void updateText();
  // The line updateText() writes for a term. A word longer than kMaxWordLength characters is
  // shortened in its middle with "…", so that the line can wrap to the window's width.
  static QString notFoundText(const std::string& term);
  // The lines updateText() writes for a failure.
  static QString failureText(const std::string& description);
  static constexpr int kMaxWordLength = 40;
};

}  // namespace Vexelworks
