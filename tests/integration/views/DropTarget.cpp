// A separate program that other programs drop onto, as a user's file manager or editor would
// be: a window at a given place that takes any drop, writes down what it received and shows it.
//
//   vx-drop-target <x> <y> <width> <height> <folder>
//
// Writes into <folder>: "ready" once its window is shown, "entered" when a drag comes over it,
// "accepted" at the second position the drag reports over it (a drag source reports the next
// position only once it has the answer to the last, so by then it knows the drop is taken: a
// button released before that may cancel the drag), then for a drop every offered format's
// bytes as "<n>.data", a "<n>.file-exists" beside a text/uri-list whose first URL is a local
// file that exists at drop time, and last a "formats.txt" (one "<n>\t<format>\t<bytes>" line
// each), written whole by a rename. After the drop the window shows what it received: the
// dropped PNG at its own size at the top-left corner on white, and the offered formats below it
// where there is room; the program ends once its standard input closes, so a test can look at
// the screen first.
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QSaveFile>
#include <QTest>
#include <QSocketNotifier>
#include <QUrl>
#include <QWidget>

#include <unistd.h>

namespace {

void touch(const QString& path) {
  QFile file(path);
  file.open(QIODevice::WriteOnly);
}

class DropTarget : public QWidget {
 public:
  explicit DropTarget(QString folder) : folder_(std::move(folder)) {
    setAcceptDrops(true);
    setWindowTitle(QStringLiteral("vx-drop-target"));
  }

 protected:
  void dragEnterEvent(QDragEnterEvent* event) override {
    if (!entered_) touch(folder_ + "/entered");
    entered_ = true;
    event->acceptProposedAction();
  }
  void dragMoveEvent(QDragMoveEvent* event) override {
    event->acceptProposedAction();
    if (++moves_ == 2) touch(folder_ + "/accepted");
  }
  void dropEvent(QDropEvent* event) override {
    const QMimeData* data = event->mimeData();
    QByteArray manifest;
    int n = 0;
    for (const QString& format : data->formats()) {
      const QByteArray bytes = data->data(format);
      QFile out(folder_ + QStringLiteral("/%1.data").arg(n));
      if (out.open(QIODevice::WriteOnly)) out.write(bytes);
      if (format == QLatin1String("text/uri-list")) {
        const QUrl url(QString::fromUtf8(bytes).split(QStringLiteral("\r\n")).value(0).trimmed());
        if (url.isLocalFile() && QFileInfo::exists(url.toLocalFile())) {
          touch(folder_ + QStringLiteral("/%1.file-exists").arg(n));
        }
      }
      manifest += QByteArray::number(n) + '\t' + format.toUtf8() + '\t' + QByteArray::number(bytes.size()) + '\n';
      ++n;
    }
    event->acceptProposedAction();
    QSaveFile done(folder_ + "/formats.txt");
    if (done.open(QIODevice::WriteOnly)) {
      done.write(manifest);
      done.commit();
    }
    dropped_ = true;
    if (data->hasFormat(QStringLiteral("image/png"))) {
      shown_.loadFromData(data->data(QStringLiteral("image/png")), "PNG");
    }
    formats_ = data->formats();
    update();
    // Ends when the standard input closes (at once when it already has).
    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    connect(input, &QSocketNotifier::activated, this, [input] {
      char buffer[256];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
        input->setEnabled(false);
        QApplication::quit();
      }
    });
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (!dropped_) return;
    // The formats go below the picture where there is room for them.
    QRect text = rect().adjusted(8, 8, -8, -8);
    if (!shown_.isNull()) {
      painter.drawImage(QPoint(0, 0), shown_);
      text.setTop(shown_.height() + 8);
    }
    painter.setPen(Qt::black);
    if (text.height() > 0) painter.drawText(text, Qt::AlignLeft | Qt::AlignTop, formats_.join('\n'));
  }

 private:
  QString folder_;
  bool entered_ = false;
  int moves_ = 0;
  bool dropped_ = false;
  QImage shown_;
  QStringList formats_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 6) return 2;
  DropTarget target(QString::fromLocal8Bit(argv[5]));
  target.setGeometry(atoi(argv[1]), atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  target.show();
  // Sixty seconds, not Qt's five: an X server on a machine whose every core is busy can take longer.
  if (!QTest::qWaitForWindowExposed(&target, 60'000)) return 3;
  touch(QString::fromLocal8Bit(argv[5]) + "/ready");
  return QApplication::exec();
}
