// Crash handling end to end against the local service: a forked child starts the client with
// crash handling, sets a user and tags and crashes; a later child sends the report as a fatal
// event to the store endpoint, which checks its shape; the report stays on disk until the store
// accepts the event. Also the installation's field table, validation and the snapshot completion.
#include "reporting/error-client/PloverCrashInstallation.h"

#include "crash-recorder/ForkedChild.h"
#include "platform/foundation/DispatchQueue.h"
#include "reporting/crash-recorder/PloverCrash.h"
#include "tools/devservice/DevService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using vx::devservice::DevService;
using vx::devservice::Fault;

const char* kStorePath = "/api/42/store/";

std::vector<std::filesystem::path> storedReports() {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  const std::filesystem::path cache = std::getenv("XDG_CACHE_HOME");
  for (auto it = std::filesystem::recursive_directory_iterator(cache, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".json" && it->path().parent_path().filename() == "Reports") {
      found.push_back(it->path());
    }
  }
  return found;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Children are forked before the local service starts: a fork while its threads run could leave
// the child waiting on a lock one of them held. The next start runs in the test process.
class PloverCrashInstallationTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const auto& path : storedReports()) std::filesystem::remove(path);
  }

  void startService() {
    ASSERT_TRUE(service_.start().ok());
    vx::DispatchQueue::adoptMainThread();
    client_ = PloverClient::makeWithDsn("http://pub:sec@127.0.0.1:" + std::to_string(service_.port()) + "/42");
    ASSERT_NE(client_, nullptr);
    PloverClient::setSharedClient(client_);
  }

  DevService service_;
  std::shared_ptr<PloverClient> client_;
};

TEST_F(PloverCrashInstallationTest, ACrashIsSentAsAFatalEventAtTheNextStartAndRemovedOnlyAfterAcceptance) {
  ChildResult crashed = runInChild([] {
    resetFatalSignalsToDefault();
    vx::DispatchQueue::adoptMainThread();
    auto client = PloverClient::makeWithDsn("http://pub:sec@127.0.0.1:9/42");
    if (!client) return 2;
    PloverClient::setSharedClient(client);
    auto user = std::make_shared<PloverUser>("u-42");
    user->email = "u42@example.org";
    client->setUser(user);
    client->setTags(PloverTags{{"tier", "gold"}});
    PloverClientCrash::startCrashHandlerWithError();
    auto installation = PloverClientCrash::installation();
    installation->reportFieldForProperty("flavour", std::optional<std::string>("build_flavour"));
    installation->reportFieldForPropertySetValue("flavour", PloverReport("nightly"));
    installation->reportFieldForProperty("unset", std::optional<std::string>("never_written"));
    childReport("started", "1");
    PloverClientCrash::crash();
  });
  ASSERT_TRUE(crashed.killedBy(SIGILL)) << crashed.output;
  ASSERT_EQ(crashed["started"], "1");
  auto reports = storedReports();
  ASSERT_EQ(reports.size(), 1u);
  // The crash callback wrote the installation's field into the report's user section.
  auto report = PloverReport::parse(readFile(reports[0]), nullptr, false);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["user"]["build_flavour"], "nightly");
  EXPECT_FALSE(report["user"].contains("never_written"));

  // The next start; the store refuses at first, so the report stays for another pass.
  startService();
  service_.setFault("/api/42/store/", Fault::withStatus(503));
  std::atomic<bool> failed{false};
  PloverLog::setSinkForTesting([&](const std::string& line) {
    if (line.find("were not accepted by the store") != std::string::npos) failed = true;
  });
  PloverClientCrash::startCrashHandlerWithError();
  ASSERT_TRUE(vx::RunLoop::runUntil([&] { return failed.load(); }, 20s));
  PloverLog::setSinkForTesting(nullptr);
  EXPECT_FALSE(service_.requests(kStorePath).empty());
  EXPECT_EQ(storedReports().size(), 1u) << "a report the store refused must stay on disk";
  client_->fileManager()->deleteAllStoredEvents();  // the report itself is the copy kept

  service_.clearFaults();
  service_.clearRequestLog();
  PloverClientCrash::installation()->sendAllReports();
  ASSERT_TRUE(vx::RunLoop::runUntil([] { return PloverCrash::sharedInstance().reportCount() == 0; }, 20s));
  EXPECT_TRUE(storedReports().empty());

  auto requests = service_.requests(kStorePath);
  ASSERT_EQ(requests.size(), 1u);
  auto body = nlohmann::json::parse(requests[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object());
  using P = nlohmann::json::json_pointer;
  auto text = [&body](const char* pointer) { return body.value(P(pointer), std::string("<missing>")); };
  EXPECT_EQ(text("/level"), "fatal");
  EXPECT_EQ(text("/exception/values/0/type"), "SIGILL");
  EXPECT_EQ(text("/exception/values/0/mechanism/type"), "signal");
  EXPECT_EQ(text("/exception/values/0/mechanism/meta/signal/name"), "SIGILL");
  const auto frames = body.value(P("/exception/values/0/stacktrace/frames"), nlohmann::json::array());
  ASSERT_GE(frames.size(), 2u);
  // The crashing frame is last and lies in this test program.
  EXPECT_NE(frames.back().value("package", "").find("error_client_PloverCrashInstallationTest"), std::string::npos)
      << frames.back().dump();
  EXPECT_FALSE(body.value(P("/debug_meta/images"), nlohmann::json::array()).empty());
  const auto threads = body.value(P("/threads/values"), nlohmann::json::array());
  ASSERT_FALSE(threads.empty());
  for (const auto& thread : threads) {
    if (thread.value("crashed", false)) {
      EXPECT_FALSE(thread.contains("stacktrace")) << "the crashed thread's stack travels on the exception";
    }
  }
  EXPECT_NE(text("/contexts/os/name"), "<missing>");
  EXPECT_EQ(text("/user/id"), "u-42");
  EXPECT_EQ(text("/user/email"), "u42@example.org");
  EXPECT_EQ(text("/tags/tier"), "gold");
}

class TestInstallation : public PloverCrashInstallation {
 public:
  TestInstallation() : PloverCrashInstallation({"apiKey", "host", "port"}) {}
  std::optional<PloverReport> apiKey, host;

 protected:
  vx::Result<std::optional<PloverReport>> valueForProperty(const std::string& name) const override {
    if (name == "apiKey") return apiKey;
    if (name == "host") return host;
    return PloverCrashInstallation::valueForProperty(name);
  }
};

TEST(PloverCrashInstallationUnitTest, FieldTableCannotOverrunAndValidationNamesEveryProblem) {
  TestInstallation installation;
  for (int i = 0; i < kPloverCrashMaxReportFields; ++i) {
    ASSERT_NE(installation.reportFieldForProperty("p" + std::to_string(i)), nullptr) << i;
  }
  EXPECT_EQ(installation.reportFieldForProperty("one too many"), nullptr);
  EXPECT_EQ(installation.crashHandlerData()->reportFieldsCount.load(), kPloverCrashMaxReportFields);
  EXPECT_NE(installation.reportFieldForProperty("p7"), nullptr) << "existing fields are still found";

  auto error = installation.validateProperties();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description,
            "Installation properties failed validation: apiKey (is nil), host (is nil), port (property not found)");
  bool called = false;
  installation.sendAllReportsWithCompletion(
      [&](std::vector<PloverReport> r, bool completed, std::optional<vx::Error> e) {
        called = true;
        EXPECT_TRUE(r.empty());
        EXPECT_FALSE(completed);
        EXPECT_TRUE(e);
      });
  EXPECT_TRUE(called);

  EXPECT_EQ(PloverCrashInstallation::makeKeyPath(""), "");
  EXPECT_EQ(PloverCrashInstallation::makeKeyPath("/abs"), "/abs");
  EXPECT_EQ(PloverCrashInstallation::makeKeyPath("rel/x"), "user/rel/x");
}

TEST(PloverCrashInstallationUnitTest, AValueThatIsNotJSONKeepsThePreviousOne) {
  PloverCrashInstReportField field(0);
  field.setKey(std::string("k"));
  field.setValue(PloverReport(1));
  const char* before = field.field()->value.load();
  ASSERT_NE(before, nullptr);
  PloverReport tooDeep = PloverReport::array();
  for (int i = 0; i < 300; ++i) tooDeep = PloverReport::array({tooDeep});
  field.setValue(tooDeep);
  EXPECT_EQ(field.field()->value.load(), before);
  EXPECT_EQ(field.value(), PloverReport(1));
  // Text that is not UTF-8 is written repaired.
  field.setValue(PloverReport(std::string("bad \xFF text")));
  EXPECT_STREQ(field.field()->value.load(), "\"bad \xEF\xBF\xBD text\"");
  field.setValue(std::nullopt);
  EXPECT_EQ(field.field()->value.load(), nullptr);
}

// A failing pre-filter: the snapshot's completion still runs, with the error.
class FailingFilter : public PloverCrashReportFilter {
 public:
  void filterReports(std::vector<Report> reports, Completion done) override {
    done(std::move(reports), false, vx::Error("FailingFilter", 0, "refused"));
  }
};

TEST_F(PloverCrashInstallationTest, AFailedSnapshotSendStillCallsTheCompletionWithTheError) {
  startService();
  PloverClientCrash::startCrashHandlerWithError();
  auto installation = PloverClientCrash::installation();
  installation->addPreFilter(std::make_shared<FailingFilter>());
  std::atomic<bool> done{false};
  std::optional<vx::Error> received;
  PloverClientCrash::snapshotStacktrace([&](std::optional<vx::Error> error) {
    received = error;
    done = true;
  });
  EXPECT_TRUE(vx::RunLoop::runUntil([&] { return done.load(); }, 20s));
  installation->prependedFilters()->setFilters({});
  ASSERT_TRUE(received);
  EXPECT_EQ(received->description, "refused");
}

}  // namespace
