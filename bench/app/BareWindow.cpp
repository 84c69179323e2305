// The reference for the cold-start benchmark: a bare Qt 6 window of the application's size that
// prints the same start-up marker when it first paints, started and polled by the same harness.
#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <iostream>

namespace {

class Window : public QWidget {
 protected:
  bool event(QEvent* event) override {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::Paint && !reported_) {
      reported_ = true;
      std::cout << "vexelworks: search view painted" << std::endl;
    }
    return handled;
  }

 private:
  bool reported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  Window window;
  window.resize(900, 640);
  window.show();
  return QApplication::exec();
}
