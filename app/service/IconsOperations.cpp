/*
 * The paged icon operations send a signed request and turn a status-200 reply into icons and a
 * total. start() hands the API client two closures that hold a shared pointer to the operation, so
 * it outlives the request until complete() runs. complete() first reads the raw bytes with
 * readPage and falls back to decodeJSON plus parseResponse only when that gives none. Subclasses
 * whose list sits under another member override both parseResponse and readPage with the same
 * member, so both paths yield the same page. RelatedIconsOperation also keeps the reply's
 * collection under a mutex for collection() readers.
 */
#include "app/service/IconsOperations.h"

#include "app/service/JSONDecoding.h"
#include "app/service/Logger.h"
#include "app/service/ServiceConfig.h"

#include <cstdio>

namespace Vexelworks {

std::vector<IconPtr> parseIcons(const nlohmann::json& list) {
  std::vector<IconPtr> icons;
  std::optional<vx::URL> webBase;  // asked for once per page, not per icon
  for (const auto& element : list) {
    // The base URL is fetched lazily at the first element, so an empty list never asks for it, and
    // a long list asks only once.
    if (!webBase) webBase = webBaseURL();
    if (auto icon = Icon::make(element, *webBase)) {
      icons.push_back(std::move(icon));
    } else {
      VX_LOG("DEBUG", "Failed to load icon " + element.dump());
    }
  }
  return icons;
}

vx::URLRequest BaseIconsOperation::makeRequest() const { vx::fatalError("Subsclasses must override makeRequest"); }

std::optional<std::vector<IconPtr>> BaseIconsOperation::iconsIn(const nlohmann::json& reply, const char* member) {
  auto it = reply.find(member);
  // A missing member, a non-list, or even one non-object element makes the whole result none
  // rather than a shorter list; objects that fail Icon::make are only skipped in parseIcons.
  if (it == reply.end() || !it->is_array()) return std::nullopt;
  for (const auto& element : *it) {
    if (!element.is_object()) return std::nullopt;
  }
  return parseIcons(*it);
}

std::optional<std::vector<IconPtr>> BaseIconsOperation::parseResponse(const nlohmann::json& reply) {
  return iconsIn(reply, "icons");
}

std::optional<IconPage> BaseIconsOperation::readPage(std::string_view bytes) { return readIconPage(bytes, "icons"); }

void BaseIconsOperation::start() {
  if (isCancelled()) {
    finishCancelled();
    return;
  }
  setExecuting(true);
  // Capturing self in both closures keeps the operation alive while the task runs, even if its
  // queue drops it.
  auto self = std::static_pointer_cast<BaseIconsOperation>(shared_from_this());
  task_ = api_->send([self] { return self->makeRequest(); },
                     [self](std::vector<std::uint8_t> data, std::optional<vx::HTTPURLResponse> response,
                            std::optional<vx::Error> error) {
                       self->complete(std::move(data), std::move(response), std::move(error));
                     });
  task_->resume();
}

void BaseIconsOperation::complete(std::vector<std::uint8_t> data, std::optional<vx::HTTPURLResponse> response,
                                  std::optional<vx::Error> error) {
  std::optional<std::vector<IconPtr>> icons;
  std::int64_t total = 0;
  // Recorded for any response, including non-200 ones, and before the completion block so the
  // block can read statusCode().
  if (response) statusCode_ = response->statusCode;
  if (!error && response && response->statusCode == 200) {
    VX_LOG("DEBUG", "[" + std::to_string(response->statusCode) + "] " + response->url);
    // The fast path; none here covers both bad replies and valid ones outside the reader's plain
    // case, which the general path below then decides.
    if (auto page = readPage(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
      icons = std::move(page->icons);
      total = page->total;
    } else if (auto json = decodeJSON(data); !json || !json->is_object()) {
      VX_LOG("WARN", "Error parsing response");
    } else {
      icons = parseResponse(*json);
      // A non-integer "total", such as 12.0 or "12", is ignored and leaves 0.
      if (auto it = json->find("total"); it != json->end() && it->is_number_integer()) {
        total = it->get<std::int64_t>();
      }
    }
  } else {
    std::string text = response ? "<HTTP " + std::to_string(response->statusCode) + " " + response->url + ">"
                                : std::string("(no response)");
    std::printf("Error loading icons %s\n", text.c_str());
    std::fflush(stdout);
  }
  // Runs before the operation is marked finished, so anything waiting on finish sees the results
  // already delivered.
  if (queryCompletionBlock_) queryCompletionBlock_(std::move(icons), total, std::move(error));
  setExecuting(false);
  setFinished(true);
}

vx::URLRequest FreeIconsOperation::makeRequest() const {
  return api_->signedRequest("GET", "/macos/icons", TDOAuthParameters{{"page", page_}});
}

vx::URLRequest RecentIconsOperation::makeRequest() const {
  return api_->signedRequest("GET", "/icons/recent_uploads", TDOAuthParameters{{"page", page_}});
}

std::optional<std::vector<IconPtr>> RecentIconsOperation::parseResponse(const nlohmann::json& reply) {
  return iconsIn(reply, "recent_uploads");
}

std::optional<IconPage> RecentIconsOperation::readPage(std::string_view bytes) {
  return readIconPage(bytes, "recent_uploads");
}

vx::URLRequest SearchOperation::makeRequest() const {
  return api_->signedRequest("GET", "/macos/search/icons", TDOAuthParameters{{"page", page_}, {"query", query_}});
}

vx::URLRequest CollectionIconsOperation::makeRequest() const {
  return api_->signedRequest("GET", "/macos/collection/" + collectionID_ + "/icons",
                             TDOAuthParameters{{"page", page_}});
}

vx::URLRequest CreatorIconsOperation::makeRequest() const {
  return api_->signedRequest("GET", "/macos/creator/" + creatorID_ + "/icons", TDOAuthParameters{{"page", page_}});
}

vx::URLRequest RelatedIconsOperation::makeRequest() const {
  // Related icons send a fixed limit instead of a page number; page_ is always 0 here.
  return api_->signedRequest("GET", "/icon/" + std::to_string(iconID_) + "/more-like-this",
                             TDOAuthParameters{{"limit", kLimit}});
}

std::optional<std::vector<IconPtr>> RelatedIconsOperation::parseResponse(const nlohmann::json& reply) {
  if (auto it = reply.find("collection"); it != reply.end() && it->is_object()) {
    std::lock_guard lock(mutex_);
    // Stored whether or not Collection::make succeeds, replacing any earlier value; the lock lets
    // collection() read it from another thread.
    collection_ = Collection::make(*it);
  }
  return iconsIn(reply, "icons");
}

std::optional<IconPage> RelatedIconsOperation::readPage(std::string_view bytes) {
  auto page = readIconPage(bytes, "icons");
  // The outer optional is present only for a "collection" object; its pointer may still be null,
  // and that null is stored as it is.
  if (page && page->collection) {
    std::lock_guard lock(mutex_);
    collection_ = *page->collection;
  }
  return page;
}

std::shared_ptr<const Collection> RelatedIconsOperation::collection() const {
  std::lock_guard lock(mutex_);
  return collection_;
}

}  // namespace Vexelworks
