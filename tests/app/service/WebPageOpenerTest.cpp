/*
 * Checks that openWebPage resolves a path, query included, against the web base URL and hands the
 * absolute URL to the installed opener; both globals are cleared afterwards so later tests start
 * without them.
 */
#include "app/service/WebPageOpener.h"

#include "app/service/ServiceConfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vexelworks {
namespace {

TEST(OpenWebPageTest, ResolvesAgainstTheWebSiteAndHandsToTheOpener) {
  setWebBaseURL(vx::URL::parse("https://www.example.test"));
  std::vector<std::string> opened;
  setURLOpener([&](const vx::URL& url) { opened.push_back(url.string()); });
  openWebPage("/for-mac/download/");
  openWebPage("/account?tab=settings");
  setURLOpener(nullptr);
  setWebBaseURL(std::nullopt);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://www.example.test/for-mac/download/",
                                              "https://www.example.test/account?tab=settings"}));
}

}  // namespace
}  // namespace Vexelworks
