#include "app/views/NotFoundViewController.h"

#include <QEvent>

namespace Vexelworks {

NotFoundViewController::NotFoundViewController() : ViewController(nibName) {}

QString NotFoundViewController::fitWordsToWidth(const QString& text, const QFontMetrics& metrics, int width) {
  if (width < 1) return text;
  QString out;
  out.reserve(text.size());
  qsizetype runStart = 0;
  const auto flush = [&](qsizetype end) {
    const QString word = text.mid(runStart, end - runStart);
    // Measured as the label draws it; the elided word is cut between characters, never inside a
    // surrogate pair.
    out += metrics.horizontalAdvance(word) <= width ? word : metrics.elidedText(word, Qt::ElideMiddle, width);
  };
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text.at(i).isSpace()) {
      flush(i);
      out += text.at(i);
      runStart = i + 1;
    }
  }
  flush(text.size());
  return out;
}

QString NotFoundViewController::notFoundText(const std::string& term) {
  // QString::fromUtf8 turns bytes that are not UTF-8 into replacement characters, so a bad
  // term shows as such instead of ending anything.
  return QStringLiteral("We didn\u2019t find any icons for \u201C") +
         QString::fromUtf8(term.data(), static_cast<qsizetype>(term.size())) + QStringLiteral("\u201D");
}

QString NotFoundViewController::failureText(const std::string& description, bool serviceAnswered) {
  QString text = serviceAnswered ? QStringLiteral("Vexelworks answered with an error.")
                                 : QStringLiteral("Vexelworks could not be reached.");
  if (!description.empty()) {
    text += QLatin1Char('\n') + QString::fromUtf8(description.data(), static_cast<qsizetype>(description.size()));
  }
  return text;
}

void NotFoundViewController::viewDidLoad() {
  if (textField != nullptr) textField->installEventFilter(this);
}

bool NotFoundViewController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == textField && event->type() == QEvent::Resize) fitText();
  return ViewController::eventFilter(watched, event);
}

void NotFoundViewController::updateText() {
  loadViewIfNeeded();
  if (textField == nullptr) return;
  fullText_ = failure ? failureText(*failure, serviceAnswered) : notFoundText(searchTerm);
  fittedWidth_ = -1;
  fitText();
  if (retryButton != nullptr) retryButton->setVisible(failure.has_value());
}

void NotFoundViewController::fitText() {
  if (textField == nullptr) return;
  // The width the label wraps its text to; setting the text may change the label's height,
  // never its width, so this runs once per width.
  const int width = textField->contentsRect().width() - 2 * textField->margin();
  if (width == fittedWidth_) return;
  fittedWidth_ = width;
  textField->setText(fitWordsToWidth(fullText_, textField->fontMetrics(), width));
}

}  // namespace Vexelworks
