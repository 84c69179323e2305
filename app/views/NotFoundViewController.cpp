#include "app/views/NotFoundViewController.h"

namespace Vexelworks {

NotFoundViewController::NotFoundViewController() : vx::ViewController(nibName) {}

namespace {

// `text` with every run of more than `limit` non-blank characters cut to `limit` characters:
// its start, "…" and its end. Counted in code points, so no character is split.
QString shortenLongWords(const QString& text, int limit) {
  const QList<uint> points = text.toUcs4();
  QList<uint> out;
  out.reserve(points.size());
  qsizetype runStart = 0;
  const auto flush = [&](qsizetype end) {
    const qsizetype length = end - runStart;
    if (length <= limit) {
      for (qsizetype i = runStart; i < end; ++i) out.append(points[i]);
    } else {
      const qsizetype head = (limit - 1) / 2;
      const qsizetype tail = limit - 1 - head;
      for (qsizetype i = runStart; i < runStart + head; ++i) out.append(points[i]);
      out.append(0x2026);
      for (qsizetype i = end - tail; i < end; ++i) out.append(points[i]);
    }
  };
  for (qsizetype i = 0; i < points.size(); ++i) {
    if (QChar::isSpace(static_cast<char32_t>(points[i]))) {
      flush(i);
      out.append(points[i]);
      runStart = i + 1;
    }
  }
  flush(points.size());
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(out.constData()), out.size());
}

}  // namespace

QString NotFoundViewController::notFoundText(const std::string& term) {
  // QString::fromUtf8 turns bytes that are not UTF-8 into replacement characters, so a bad
  // term shows as such instead of ending anything.
  return shortenLongWords(QStringLiteral("We didn\u2019t find any icons for \u201C") +
                              QString::fromUtf8(term.data(), static_cast<qsizetype>(term.size())) +
                              QStringLiteral("\u201D"),
                          kMaxWordLength);
}

QString NotFoundViewController::failureText(const std::string& description) {
  QString text = QStringLiteral("Vexelworks could not be reached.");
  if (!description.empty()) {
    text += QLatin1Char('\n') +
            shortenLongWords(QString::fromUtf8(description.data(), static_cast<qsizetype>(description.size())),
                             kMaxWordLength);
  }
  return text;
}

void NotFoundViewController::updateText() {
  loadViewIfNeeded();
  if (textField == nullptr) return;
  textField->setText(failure ? failureText(*failure) : notFoundText(searchTerm));
  if (retryButton != nullptr) retryButton->setVisible(failure.has_value());
}

}  // namespace Vexelworks
