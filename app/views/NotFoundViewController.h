// The view the search window shows when a search found nothing: one line naming the search
// term. When the request itself failed it says so instead, with a "Try Again" button that sends
// "retryIconRequest:" along the responder chain: an unreachable service must not read as an
// empty result, and a service that answered with an error is not one that could not be reached.
// Its view comes from the interface "NotFoundView" (CellInterfaces.h).
#pragma once

#include "app/qt/ViewController.h"

#include <QFontMetrics>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <optional>
#include <string>

namespace Vexelworks {

class NotFoundViewController : public ViewController {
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
  // With a failure: whether the service answered (an error status or a reply that could not be
  // read) rather than not being reached at all.
  bool serviceAnswered = false;

  // Writes "We didn’t find any icons for “<term>”" (typographic apostrophe and quotes) into
  // the text field, or the failure text when there is a failure (and shows the retry button
  // only then); the term is shown as plain text, never as markup. Words wider than the field
  // are shortened to its width, again at every change of the width.
  void updateText();
  // What updateText() chose before its words were fitted to the field.
  const QString& fullText() const { return fullText_; }

  // The line updateText() chooses for a term.
  static QString notFoundText(const std::string& term);
  // The lines updateText() chooses for a failure: the service not reached, or answering with an
  // error; the description, when there is one, below.
  static QString failureText(const std::string& description, bool serviceAnswered = false);
  // `text` with every run of non-blank characters wider than `width` pixels (as `metrics`
  // measures) shortened in its middle with "…" to fit that width; wrapping at the blanks then
  // keeps every line within `width`. A width below 1 leaves the text as it is.
  static QString fitWordsToWidth(const QString& text, const QFontMetrics& metrics, int width);

 protected:
  void viewDidLoad() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Puts fullText_ into the field, its words fitted to the field's width now.
  void fitText();

  QString fullText_;
  int fittedWidth_ = -1;
};

}  // namespace Vexelworks
