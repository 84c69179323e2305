/*
 * Keeps one map, shared by all responders, from a widget to the responder tied to it, next to each
 * responder's own table of actions. attachToWidget enters a widget and watches its destroyed
 * signal so the entry goes when the widget dies. detachFromWidget and the destructor remove
 * entries and disconnect that watch, so no callback outlives its entry. Lookups go through
 * attachedTo.
 */
#include "app/qt/Responder.h"

#include <QMetaObject>
#include <QObject>
#include <QWidget>

#include <unordered_map>

namespace Vexelworks {

namespace {

struct Attachment {
  Responder* responder;
  QMetaObject::Connection destroyed;
};

// Main thread only, like every widget.
std::unordered_map<const QWidget*, Attachment>& attachments() {
  static std::unordered_map<const QWidget*, Attachment> map;
  return map;
}

}  // namespace

// The whole map is walked because one responder may be tied to several widgets; erase returns the
// next iterator, so the walk goes on after a removal.
Responder::~Responder() {
  auto& map = attachments();
  for (auto it = map.begin(); it != map.end();) {
    if (it->second.responder == this) {
      QObject::disconnect(it->second.destroyed);
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

bool Responder::respondsToAction(const std::string& action) const { return actions_.count(action) != 0; }

bool Responder::performAction(const std::string& action, QObject* sender) {
  auto it = actions_.find(action);
  if (it == actions_.end()) return false;
  // Copied: the handler may replace its own entry.
  ActionHandler handler = it->second;
  handler(sender);
  return true;
}

void Responder::attachToWidget(QWidget* widget) {
  if (widget == nullptr) return;
  auto& map = attachments();
  auto it = map.find(widget);
  if (it != map.end()) {
    QObject::disconnect(it->second.destroyed);
    map.erase(it);
  }
  const QWidget* key = widget;
  // The lambda erases by key alone and never touches the widget, which is being torn down when
  // destroyed fires.
  auto connection = QObject::connect(widget, &QObject::destroyed, [key] { attachments().erase(key); });
  map.emplace(key, Attachment{this, connection});
}

void Responder::detachFromWidget(QWidget* widget) {
  auto& map = attachments();
  auto it = map.find(widget);
  if (it == map.end() || it->second.responder != this) return;
  QObject::disconnect(it->second.destroyed);
  map.erase(it);
}

Responder* Responder::attachedTo(const QWidget* widget) {
  auto& map = attachments();
  auto it = map.find(widget);
  return it == map.end() ? nullptr : it->second.responder;
}

void Responder::setActionHandler(const std::string& action, ActionHandler handler) {
  actions_[action] = std::move(handler);
}

void Responder::removeActionHandler(const std::string& action) { actions_.erase(action); }

}  // namespace Vexelworks
