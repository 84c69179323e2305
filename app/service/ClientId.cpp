#include "app/service/ClientId.h"

#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"

#include <mutex>

namespace Vexelworks {

std::string clientId() {
  // Two first calls at once must not make two identifiers.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto& defaults = vx::UserDefaults::standard();
  if (auto existing = defaults.stringForKey(kClientIdKey)) return *existing;
  std::string text = vx::UUID::make().uuidString();
  // Written through at once (made once per installation): a process started meanwhile, or one
  // started after this one was killed, must find the same identifier.
  defaults.setString(text, kClientIdKey);
  (void)defaults.synchronize();
  return text;
}

}  // namespace Vexelworks
