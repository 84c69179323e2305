// Crash handling end to end against the local service: a forked child starts the client with
// crash handling, sets a user and tags and crashes; a later child sends the report as a fatal
// event to the store endpoint, which checks its shape; the report stays on disk until the store
// accepts the event. Also the installation's field table, validation and the snapshot completion.
#include "reporting/error-client/PloverCrashInstallation.h"

#include "reporting/crash-recorder/ForkedChild.h"
#include "platform/foundation/DispatchQueue.h"
#include "reporting/crash-recorder/PloverCrash.h"
#include "tools/devservice/DevService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vx::devservice::DevService;
using vx::devservice::Fault;

const char* kStorePath = "/api/42/store/";

// The report files in the recorder's folder of that name under the caches folder.
std::vector<std::filesystem::path> reportsIn(const char* folder) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  const std::filesystem::path cache = std::getenv("XDG_CACHE_HOME");
  for (auto it = std::filesystem::recursive_directory_iterator(cache, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".json" && it->path().parent_path().filename() == folder) {
      found.push_back(it->path());
    }
  }
  return found;
}

std::vector<std::filesystem::path> storedReports() { return reportsIn("Reports"); }
// Reports the store refused for good.
std::vector<std::filesystem::path> keptAsideReports() { return reportsIn("Refused"); }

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
    for (const auto& path : keptAsideReports()) std::filesystem::remove(path);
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

// Ends the program with an uncaught C++ exception: leaving a noexcept function with one calls
// terminate with the exception current and the stack not unwound.
[[gnu::noinline]] void throwIt(const char* what) { throw std::runtime_error(what); }
[[gnu::noinline, noreturn]] void throwUncaught(void (*thrower)(const char*)) noexcept {
  thrower("icon cache is corrupt");
  std::abort();
}

// Throws on a thread with no catch anywhere on its stack: the throw itself ends in terminate.
void* throwOnBareThread(void*) {
  throwIt("icon cache is corrupt");
  return nullptr;
}

// A launch runs this test program afresh (fork and exec) with "<what>,<port>" in this variable;
// it then does only that, before any test runs, and reports "key=value" lines on kLaunchFD.
// A process of its own starts the client and the crash recorder the way a real launch does,
// whatever the test process itself has installed.
const char* kLaunchVariable = "VX_PLOVER_LAUNCH";
constexpr int kLaunchFD = 100;

// Starts the client (enabled or not) and crash handling against the port and waits until every
// stored crash report and event has had its answer.
int sendAtLaunch(int port, bool enabled) {
  vx::DispatchQueue::adoptMainThread();
  PloverClient::setLogLevel(kPloverLogLevelDebug);
  std::atomic<bool> roundDone{false};
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::atomic<int> refusedLogged{0};
  std::atomic<int> keptAsideLogged{0};
  PloverLog::setSinkForTesting([&](const std::string& line) {
    if (line.find("Sent ") != std::string::npos && line.find("crash report(s)") != std::string::npos) roundDone = true;
    if (line.find("Request status: 200") != std::string::npos) ++accepted;
    if (line.find("Request status: 4") != std::string::npos) ++refused;
    if (line.find("Error::") != std::string::npos &&
        line.find("refused a crash report for good") != std::string::npos) {
      ++refusedLogged;
      if (line.find("kept aside in") != std::string::npos) ++keptAsideLogged;
    }
  });
  auto client =
      PloverClient::make({{"dsn", "http://pub:sec@127.0.0.1:" + std::to_string(port) + "/42"}, {"enabled", enabled}});
  if (!client) return 2;
  PloverClient::setSharedClient(client);
  PloverClientCrash::startCrashHandlerWithError();
  if (!vx::RunLoop::runUntil([&] { return roundDone.load() && !client->isSendingStoredEvents(); }, 60s)) return 3;
  childReport("accepted", "%d", accepted.load());
  childReport("refused", "%d", refused.load());
  childReport("refusedLogged", "%d", refusedLogged.load());
  childReport("keptAsideLogged", "%d", keptAsideLogged.load());
  childReport("reports", "%d", PloverCrash::sharedInstance().reportCount());
  childReport("storedEvents", "%zu", client->fileManager()->getAllStoredEvents().size());
  PloverLog::setSinkForTesting(nullptr);
  return 0;
}

// Starts crash handling with the store unreachable, as a program that crashes before it could
// send anything, and crashes.
int crashAtLaunch(const std::string& how) {
  resetFatalSignalsToDefault();
  vx::DispatchQueue::adoptMainThread();
  auto client = PloverClient::makeWithDsn("http://pub:sec@127.0.0.1:9/42");
  if (!client) return 2;
  PloverClient::setSharedClient(client);
  PloverClientCrash::startCrashHandlerWithError();
  childReport("started", "1");
  if (how == "exception") throwUncaught(throwIt);
  if (how == "unhandled") {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, throwOnBareThread, nullptr) != 0) return 4;
    pthread_join(thread, nullptr);
  }
  PloverClientCrash::crash();
  return 99;
}

// Set up before any test runs, in a process the tests' main has prepared: a launch does only
// what it was asked and ends there.
class LaunchEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    const char* launch = std::getenv(kLaunchVariable);
    if (launch == nullptr) return;
    g_childReportFD = kLaunchFD;
    const std::string text(launch);
    const auto comma = text.find(',');
    const std::string what = text.substr(0, comma);
    const int port = comma == std::string::npos ? 0 : std::atoi(text.c_str() + comma + 1);
    if (what == "send" || what == "send-disabled") _exit(sendAtLaunch(port, what == "send"));
    _exit(crashAtLaunch(what));
  }
};
[[maybe_unused]] testing::Environment* const g_launchEnvironment =
    testing::AddGlobalTestEnvironment(new LaunchEnvironment);

// Runs one launch of this program in a new process and waits for it to end.
ChildResult launchProgram(const std::string& what, int port = 0) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back(std::string(kLaunchVariable) + "=" + what + "," + std::to_string(port));
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {program.data(), nullptr};
  // Only async-signal-safe calls between fork and exec: this process has threads.
  return runInChild([&] {
    if (dup2(g_childReportFD, kLaunchFD) < 0) return 126;
    execve(argv[0], argv, envp.data());
    return 127;
  });
}

struct Launch {
  ChildResult child;
  std::vector<nlohmann::json> crashEvents;  // the crash events the store received in this launch
};

// One launch of a program that reports errors against the service; what the store received.
Launch launchAgainst(DevService& service, const std::string& how = "send") {
  service.clearRequestLog();
  Launch launch;
  launch.child = launchProgram(how, service.port());
  for (const auto& request : service.requests(kStorePath)) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_object() && body.value(nlohmann::json::json_pointer("/exception/values/0/mechanism/type"), "") != "") {
      launch.crashEvents.push_back(std::move(body));
    }
  }
  return launch;
}

// Both ways a C++ exception goes uncaught: out of a noexcept function, and thrown where no handler
// is anywhere on the stack.
TEST_F(PloverCrashInstallationTest, AnUncaughtCppExceptionIsSentOnceAtTheNextLaunchAndNeverAgain) {
  ASSERT_TRUE(service_.start().ok());
  for (const char* how : {"exception", "unhandled"}) {
    SCOPED_TRACE(how);
    ChildResult crashed = launchProgram(how);
    ASSERT_TRUE(crashed.killedBy(SIGABRT)) << crashed.output;
    ASSERT_EQ(crashed["started"], "1");
    ASSERT_EQ(storedReports().size(), 1u);

    const Launch first = launchAgainst(service_);
    ASSERT_TRUE(first.child.exitedWith(0)) << first.child.output;
    ASSERT_EQ(first.crashEvents.size(), 1u);
    EXPECT_EQ(first.child["accepted"], "1") << "the store accepts the crash event";
    EXPECT_EQ(first.child["refused"], "0");
    EXPECT_EQ(first.child["reports"], "0") << "an accepted report is deleted";
    using P = nlohmann::json::json_pointer;
    const auto& event = first.crashEvents[0];
    EXPECT_EQ(event.value(P("/level"), ""), "fatal");
    EXPECT_EQ(event.value(P("/exception/values/0/type"), ""), "C++ Exception");
    EXPECT_EQ(event.value(P("/exception/values/0/value"), ""), "std::runtime_error");
    EXPECT_EQ(event.value(P("/exception/values/0/mechanism/type"), ""), "cpp_exception");
    const auto frames = event.value(P("/exception/values/0/stacktrace/frames"), nlohmann::json::array());
    ASSERT_GE(frames.size(), 2u);
    // The crashing frame (the last) is the program's function that threw, not the recorder's
    // handler nor the runtime's terminate and throw.
    EXPECT_NE(frames.back().value("function", "").find("throwIt"), std::string::npos) << frames.back().dump();
    EXPECT_NE(frames.back().value("package", "").find("error_client_PloverCrashInstallationTest"), std::string::npos)
        << frames.back().dump();

    for (int launch = 2; launch <= 3; ++launch) {
      SCOPED_TRACE("launch " + std::to_string(launch));
      const Launch next = launchAgainst(service_);
      ASSERT_TRUE(next.child.exitedWith(0)) << next.child.output;
      EXPECT_TRUE(next.crashEvents.empty());
      EXPECT_TRUE(service_.requests(kStorePath).empty()) << "nothing is sent again";
    }
  }
}

// A launch whose client is disabled sends nothing and leaves the report as the one record of the
// crash; the next, enabled launch sends it once, and no copy of it follows.
TEST_F(PloverCrashInstallationTest, ACrashReportFoundWhileTheClientIsDisabledReachesTheStoreOnce) {
  ChildResult crashed = launchProgram("signal");
  ASSERT_TRUE(crashed.killedBy(SIGILL)) << crashed.output;
  ASSERT_EQ(storedReports().size(), 1u);

  ASSERT_TRUE(service_.start().ok());
  const Launch disabled = launchAgainst(service_, "send-disabled");
  ASSERT_TRUE(disabled.child.exitedWith(0)) << disabled.child.output;
  EXPECT_TRUE(service_.requests(kStorePath).empty());
  EXPECT_EQ(disabled.child["reports"], "1") << "the report waits for a launch that can send it";
  EXPECT_EQ(disabled.child["storedEvents"], "0") << "no second record of the crash";

  const Launch enabled = launchAgainst(service_);
  ASSERT_TRUE(enabled.child.exitedWith(0)) << enabled.child.output;
  EXPECT_EQ(enabled.crashEvents.size(), 1u);
  EXPECT_EQ(service_.requests(kStorePath).size(), 1u);
  EXPECT_EQ(enabled.child["accepted"], "1");
  EXPECT_EQ(enabled.child["reports"], "0");
  EXPECT_EQ(enabled.child["storedEvents"], "0");

  const Launch after = launchAgainst(service_);
  ASSERT_TRUE(after.child.exitedWith(0)) << after.child.output;
  EXPECT_TRUE(service_.requests(kStorePath).empty()) << "nothing is sent again";
}

// The store refuses the crash event for good: the report is moved aside whole, said once at error
// level, and neither sent again nor lost at the launches after.
TEST_F(PloverCrashInstallationTest, AReportTheStoreRefusesForGoodIsKeptAsideLoggedOnceAndNeverSentAgain) {
  ChildResult crashed = launchProgram("signal");
  ASSERT_TRUE(crashed.killedBy(SIGILL)) << crashed.output;
  const auto reports = storedReports();
  ASSERT_EQ(reports.size(), 1u);
  const std::string report = readFile(reports[0]);

  ASSERT_TRUE(service_.start().ok());
  service_.setFault(kStorePath, Fault::withStatus(400));
  const Launch refused = launchAgainst(service_);
  ASSERT_TRUE(refused.child.exitedWith(0)) << refused.child.output;
  EXPECT_EQ(refused.crashEvents.size(), 1u);
  EXPECT_EQ(refused.child["refused"], "1");
  EXPECT_EQ(refused.child["refusedLogged"], "1");
  EXPECT_EQ(refused.child["keptAsideLogged"], "1") << "the log says where it went";
  EXPECT_EQ(refused.child["reports"], "0");
  auto keptAside = keptAsideReports();
  ASSERT_EQ(keptAside.size(), 1u);
  EXPECT_EQ(keptAside[0].filename(), reports[0].filename());
  EXPECT_EQ(readFile(keptAside[0]), report) << "kept whole, as it was stored";

  service_.clearFaults();
  for (int launch = 2; launch <= 3; ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch));
    const Launch next = launchAgainst(service_);
    ASSERT_TRUE(next.child.exitedWith(0)) << next.child.output;
    EXPECT_TRUE(service_.requests(kStorePath).empty()) << "a refused report is not sent again";
    EXPECT_EQ(next.child["refusedLogged"], "0") << "said once";
    keptAside = keptAsideReports();
    ASSERT_EQ(keptAside.size(), 1u);
    EXPECT_EQ(readFile(keptAside[0]), report) << "never lost";
  }
}

// Two crashes; the store refuses the first crash event it gets for good and accepts the other.
// Each report goes with its own answer: the next launch sends neither again.
TEST_F(PloverCrashInstallationTest, ARefusedReportDoesNotMakeAnAcceptedOneBeSentAgain) {
  for (int i = 0; i < 2; ++i) {
    ChildResult crashed = launchProgram("signal");
    ASSERT_TRUE(crashed.killedBy(SIGILL)) << crashed.output;
  }
  ASSERT_EQ(storedReports().size(), 2u);

  ASSERT_TRUE(service_.start().ok());
  Fault refuseOnce = Fault::withStatus(400);
  refuseOnce.times = 1;
  service_.setFault(kStorePath, refuseOnce);
  const Launch first = launchAgainst(service_);
  ASSERT_TRUE(first.child.exitedWith(0)) << first.child.output;
  EXPECT_EQ(first.crashEvents.size(), 2u);
  EXPECT_EQ(first.child["accepted"], "1");
  EXPECT_EQ(first.child["refused"], "1");
  EXPECT_EQ(first.child["reports"], "0") << "the accepted report and the refused one are both done with";
  EXPECT_EQ(first.child["refusedLogged"], "1");
  EXPECT_EQ(keptAsideReports().size(), 1u) << "the refused one is kept aside";

  service_.clearFaults();
  const Launch second = launchAgainst(service_);
  ASSERT_TRUE(second.child.exitedWith(0)) << second.child.output;
  EXPECT_TRUE(second.crashEvents.empty());
  EXPECT_TRUE(service_.requests(kStorePath).empty()) << "nothing is sent again";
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
