/*
 * Wraps the shared error-reporting client. Each call builds an error event, an info breadcrumb or
 * a user record from plain values and hands it over. It returns early when there is no client, and
 * for breadcrumbs also when the client has no breadcrumb list.
 */
#include "app/service/auth/ErrorReporting.h"

#include "reporting/error-client/PloverClient.h"

namespace Vexelworks {

void reportErrorEvent(const std::string& message) {
  auto client = PloverClient::sharedClient();
  if (!client) return;
  auto event = std::make_shared<PloverEvent>(PloverSeverity::error);
  event->message = message;
  client->sendEvent(event);
}

void addInfoBreadcrumb(const std::string& message) {
  auto client = PloverClient::sharedClient();
  if (!client || !client->breadcrumbs()) return;
  PloverBreadcrumb breadcrumb(PloverSeverity::info, "info");
  breadcrumb.message = message;
  client->breadcrumbs()->addBreadcrumb(breadcrumb);
}

void setReportedUser(const std::optional<VexelUser>& user) {
  auto client = PloverClient::sharedClient();
  if (!client) return;
  if (!user) {
    client->setUser(nullptr);
    return;
  }
  // The numeric id is sent as its decimal text, so 42 becomes "42".
  auto reported = std::make_shared<PloverUser>(std::to_string(user->id));
  reported->email = user->email;
  reported->username = user->username;
  client->setUser(std::move(reported));
}

}  // namespace Vexelworks
