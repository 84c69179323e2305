// Many bodies arriving at once, over loopback, at the devservice program: the requests admitted
// hold no more than the budget of bodies in flight (their bodies and their routes' work counted,
// whatever the bodies are labelled), the rest get 503 with "Retry-After: 1", and the program's peak
// resident size (VmHWM of /proc/<pid>/status) stays within the budget over what it held before. A
// body that alone needs more than the whole budget gets 413 instead. Each wait is for the event
// itself (an answer, a share given back), however long a busy machine takes.
#include "support/Eventually.h"
#include "support/ServiceProcess.h"

#include "platform/security/Gzip.h"
#include "tools/devservice/DevService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using vx::test::eventually;
using vx::testing::postRequest;
using vx::testing::RawConnection;
using vx::testing::ServiceProcess;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr int kAtOnce = 12;

// The goal for the program as it runs (optimised); under AddressSanitizer its own shadow memory
// and red zones come on top, about a quarter of what is held. ThreadSanitizer's shadow is several
// times the heap: there the budget's own figures are checked, not the resident size, and since
// the checker slows parsing many times over, with smaller containers and a budget lowered to match
// (the same shape: a few taken in, the rest refused).
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kContainerBytes = 6 * kMiB;
const std::vector<std::string> kBudgetArguments = {"--bodies-in-flight-bytes", std::to_string(64 * kMiB)};
#else
constexpr std::size_t kContainerBytes = 30 * kMiB;
const std::vector<std::string> kBudgetArguments = {};
#endif
#if defined(__SANITIZE_THREAD__)
constexpr long kPeakResidentKB = -1;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long kPeakResidentKB = 400'000 * 5 / 4;
#else
constexpr long kPeakResidentKB = 400'000;
#endif

// A busy machine may take minutes over a container that takes a second alone: the service gives a
// request and its reply that long instead of its usual seconds, and the clients wait as long for
// an answer (a guard against a hang, not a measure), so what is measured is the budget.
const std::vector<std::string> kPatientService = {"--request-deadline-s", "3600", "--write-timeout-s", "3600"};
constexpr std::chrono::milliseconds kAnswerPatience = std::chrono::minutes(10);

// `arguments` after those that make the service patient.
std::vector<std::string> patient(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), kPatientService.begin(), kPatientService.end());
  return arguments;
}

// The connection's next reply, waited for as long as the service takes.
std::optional<RawConnection::Reply> replyOn(RawConnection& connection) { return connection.readReply(kAnswerPatience); }

// A log container of about `size` bytes of JSON: logs carrying one long text each, so that it
// holds few JSON values and its size is mostly text, gzipped as the telemetry client sends it.
std::string gzippedContainer(std::size_t size) {
  constexpr std::size_t kTextBytes = 32 * 1024;
  std::string text(kTextBytes, ' ');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::string json = R"({"logs":[)";
  json.reserve(size + 2 * kTextBytes);
  for (std::size_t n = 0; json.size() < size - kTextBytes; ++n) {
    if (n > 0) json += ',';
    json += R"({"type":"event","timestamp":"2026-01-01T00:00:00.000Z","name":"memory","sid":")" + std::to_string(n) +
            R"(","text":")" + text + R"("})";
  }
  json += "]}";
  const auto compressed = vx::gzipCompress(vx::ByteView(json), vx::GzipOptions{1});
  if (!compressed) return {};
  return std::string(compressed->begin(), compressed->end());
}

std::string postContainer(const std::string& body) {
  return postRequest("/logs?api-version=1.0.0", body,
                     "Install-ID: 00000000-0000-4000-8000-000000000001\r\nApp-Secret: secret\r\n"
                     "Content-Type: application/json\r\nContent-Encoding: gzip\r\n");
}

// An admin call ("POST /_admin/release") without a body: its JSON answer, null when it fails.
nlohmann::json adminCall(const ServiceProcess& service, const std::string& call) {
  RawConnection connection(service.port());
  const auto space = call.find(' ');
  if (!connection.send(call.substr(0, space) + " " + call.substr(space + 1) +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n")) {
    return {};
  }
  const auto reply = replyOn(connection);
  if (!reply || reply->status != 200) return {};
  return nlohmann::json::parse(reply->body, nullptr, false);
}

nlohmann::json budgetOf(const ServiceProcess& service) { return adminCall(service, "GET /_admin/bodies"); }

// The budget once every request has given its share back (as its reply goes, which the client may
// see first); the last one read, and a failure, when that never comes.
nlohmann::json budgetOnceAllGivenBack(const ServiceProcess& service) {
  nlohmann::json budget;
  EXPECT_TRUE(eventually([&] {
    budget = budgetOf(service);
    return budget.is_object() && budget["held"] == 0u;
  })) << "every request gave its share back: "
      << budget.dump();
  return budget;
}

// Sends every request at once, each on a connection of its own made before any is sent; the
// replies in order (none when a connection could not be made).
std::vector<RawConnection::Reply> sendAtOnce(const ServiceProcess& service, const std::vector<std::string>& requests) {
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    connections.push_back(std::make_unique<RawConnection>(service.port()));
    if (!connections.back()->connected()) return {};
  }
  std::vector<RawConnection::Reply> replies(requests.size());
  std::atomic<std::size_t> ready{0};
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    clients.emplace_back([&, i] {
      ++ready;
      while (ready.load() < requests.size()) std::this_thread::yield();
      // A refused request may be answered before all of it is sent; the answer still comes.
      connections[i]->send(requests[i]);
      replies[i] = replyOn(*connections[i]).value_or(RawConnection::Reply{});
    });
  }
  for (auto& client : clients) client.join();
  return replies;
}

struct Tally {
  int accepted = 0;
  int refused = 0;
};

// The replies counted; each must be 200, or 503 with "Retry-After: 1".
Tally tallyOf(const std::vector<RawConnection::Reply>& replies) {
  Tally tally;
  for (const auto& reply : replies) {
    if (reply.status == 200) {
      ++tally.accepted;
      continue;
    }
    EXPECT_EQ(reply.status, 503) << reply.head << "\n" << reply.body;
    EXPECT_TRUE(std::regex_search(reply.head, std::regex("\r\nRetry-After: 1(\r|$)", std::regex::icase))) << reply.head;
    if (reply.status == 503) ++tally.refused;
  }
  return tally;
}

// Twelve 30 MiB containers at once, after two that fill the request log and the kept records to
// their bounds (the most the service keeps besides what is in flight). Without a budget that
// counts each request's work, eight were taken in at once and the service peaked above 1 GB.
TEST(DevServiceBodiesInFlightTest, ContainersSentAtOnceStayWithinTheBudgetAndTheResidentGoal) {
  const std::string body = gzippedContainer(kContainerBytes);
  ASSERT_FALSE(body.empty());
  const std::string request = postContainer(body);
  ServiceProcess service;
  ServiceProcess::Options options;
  options.bannerTimeoutMs = 60000;
  const char* program = std::getenv("VX_DEVSERVICE_PROGRAM");
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(service.start(program, patient(kBudgetArguments), options));
  {
    RawConnection connection(service.port());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(connection.send(request));
      const auto reply = replyOn(connection);
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200) << reply->body;
    }
  }

  const auto replies = sendAtOnce(service, std::vector<std::string>(kAtOnce, request));
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(kAtOnce));

  const auto [accepted, refused] = tallyOf(replies);
  EXPECT_GE(accepted, 1) << "what fits is taken in";
  EXPECT_GE(refused, 1) << "twelve containers and their work do not fit at once";

  // Every request gives its share back.
  auto budget = budgetOnceAllGivenBack(service);
  ASSERT_TRUE(budget.is_object());
  EXPECT_LE(budget["peak"].get<std::size_t>(), budget["limit"].get<std::size_t>());
  EXPECT_EQ(budget["refused"], static_cast<std::size_t>(refused)) << "each 503 is a refusal of the budget";
  // Each admitted container held its body and its route's work on it, counted: well over twice
  // the container (tree and kept copy), not its 30 MiB alone.
  EXPECT_GE(budget["peak"].get<std::size_t>(), 3 * kContainerBytes);

  const long peak = service.memoryKiB("VmHWM");
  ASSERT_GT(peak, 0);
  std::printf("peak resident size: %ld MB; %d accepted, %d refused; budget peak %zu MiB of %zu MiB\n",
              peak * 1024 / 1000000, accepted, refused, budget["peak"].get<std::size_t>() / kMiB,
              budget["limit"].get<std::size_t>() / kMiB);
  if (kPeakResidentKB > 0) {
    EXPECT_LT(peak * 1024 / 1000, kPeakResidentKB) << "VmHWM in kB";
  }
}

// An error event of about 95,000 JSON values (small breadcrumbs) in under a megabyte of text,
// gzipped to a few kilobytes: the store route's tree of it is about ten times its text.
std::string gzippedManyValuedEvent() {
  std::string json = R"({"event_id":"0f3c9a8e2b7d4c61a5e8f90b1c2d3e4f","timestamp":"2026-12-10T12:00:00Z",)"
                     R"("level":"error","platform":"cocoa","sdk":{"name":"plover-cocoa","version":"4.3.4"},)"
                     R"("contexts":{"os":{"name":"Linux"},"device":{"arch":"x86_64"},"app":{"app_identifier":"a"}},)"
                     R"("breadcrumbs":[)";
  for (int i = 0; i < 19'000; ++i) {
    if (i > 0) json += ',';
    json += R"({"level":"info","message":"m)" + std::to_string(i) + R"("})";
  }
  json += "]}";
  const auto compressed = vx::gzipCompress(vx::ByteView(json), vx::GzipOptions{9});
  if (!compressed) return {};
  return std::string(compressed->begin(), compressed->end());
}

// The error store parses any gzip body as JSON, whatever its Content-Type says: what the budget
// reserves for it follows the route, not the label. Sixteen small gzip events of many values at
// once, labelled as bytes or not labelled at all, held by a fault until each is taken in or
// refused, then let go together: before, none of their trees was counted, all sixteen were taken
// in and the program grew by 122 MiB (optimised) over a 64 MiB budget.
TEST(DevServiceBodiesInFlightTest, WorkIsReservedByRouteWhateverTheLabel) {
  constexpr std::size_t kBudget = 64 * kMiB;
  constexpr std::size_t kEvents = 16;
  const std::string body = gzippedManyValuedEvent();
  ASSERT_FALSE(body.empty());
  ASSERT_LT(body.size(), 64u * 1024) << "small as sent";
  const char* program = std::getenv("VX_DEVSERVICE_PROGRAM");
  ASSERT_NE(program, nullptr);
  const struct {
    const char* name;
    const char* contentType;  // a header line, or none
  } cases[] = {
      {"labelled as bytes", "Content-Type: application/octet-stream\r\n"},
      {"not labelled", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request =
        postRequest("/api/42/store/", body,
                    std::string("X-Plover-Auth: Plover plover_version=7,plover_client=plover-cocoa/4.3.4,"
                                "plover_timestamp=1765368000,plover_key=pub\r\nContent-Encoding: gzip\r\n") +
                        c.contentType);
    ServiceProcess service;
    ServiceProcess::Options options;
    options.bannerTimeoutMs = 60000;
    ASSERT_TRUE(service.start(program, patient({"--bodies-in-flight-bytes", std::to_string(kBudget)}), options));
    // One event alone first: the route takes it, and what the program holds after it is the
    // baseline.
    {
      RawConnection connection(service.port());
      ASSERT_TRUE(connection.send(request));
      const auto reply = replyOn(connection);
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->status, 200) << reply->body;
    }
    ASSERT_TRUE(adminCall(service, "DELETE /_admin/requests").is_object());
    ASSERT_TRUE(adminCall(service, "POST /_admin/faults?path=/api/42/store/&kind=hold").is_object());
    const long baseline = service.memoryKiB("VmHWM");
    ASSERT_GT(baseline, 0);

    std::vector<RawConnection::Reply> replies;
    std::thread sender([&] { replies = sendAtOnce(service, std::vector<std::string>(kEvents, request)); });
    // Each event is either refused or taken in and held (logged, its share kept, not yet parsed).
    std::size_t settled = 0;
    eventually(
        [&] {
          const auto logged = adminCall(service, "GET /_admin/requests");
          const auto budget = budgetOf(service);
          if (logged.is_array() && budget.is_object()) settled = logged.size() + budget["refused"].get<std::size_t>();
          return settled >= kEvents;
        },
        kAnswerPatience);
    const auto held = budgetOf(service);
    EXPECT_TRUE(adminCall(service, "POST /_admin/release").is_object());
    sender.join();
    ASSERT_EQ(settled, kEvents);
    ASSERT_EQ(replies.size(), kEvents);
    const auto [accepted, refused] = tallyOf(replies);
    EXPECT_GE(accepted, 1) << "what fits is taken in";
    EXPECT_GE(refused, 1) << "sixteen events and the trees of them do not fit at once";
    // What the events taken in held: each its body, its text and its tree (the nodes of its values,
    // far more than its text), reserved before it was read.
    EXPECT_GE(held["held"].get<std::size_t>(), static_cast<std::size_t>(accepted) * 95'000 * 100);
    EXPECT_LE(held["held"].get<std::size_t>(), kBudget);

    // Every share comes back.
    auto budget = budgetOnceAllGivenBack(service);
    ASSERT_TRUE(budget.is_object());
    EXPECT_EQ(budget["refused"], static_cast<std::size_t>(refused)) << "each 503 is a refusal of the budget";
    EXPECT_LE(budget["peak"].get<std::size_t>(), kBudget);

    const long peak = service.memoryKiB("VmHWM");
    std::printf(
        "%s: peak resident size %ld MiB over a baseline of %ld MiB; %d accepted, %d refused; budget peak %zu "
        "MiB of %zu MiB\n",
        c.name, (peak - baseline) / 1024, baseline / 1024, accepted, refused, budget["peak"].get<std::size_t>() / kMiB,
        kBudget / kMiB);
    if (kPeakResidentKB > 0) {
      EXPECT_LE((peak - baseline) * 1024, static_cast<long>(kBudget)) << "VmHWM grew past the budget";
    }
  }
}

// Every route that parses a body has that work reserved with it, whatever the body is labelled;
// one that keeps or echoes it, or none, only the body; an empty body nothing. Each request is held
// by a fault once taken in, so what it holds is read while it waits.
TEST(DevServiceBodiesInFlightTest, EachRouteReservesTheWorkItDoesOnABody) {
  using vx::devservice::DevService;
  using vx::devservice::Fault;
  const std::string body = R"({"text":")" + std::string(4000, 'v') + R"("})";
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    bool parsed;
  };
  const Case cases[] = {
      {"POST", "/api/42/store/", body, true},           // JSON, any label
      {"POST", "/logs?api-version=1.0.0", body, true},  // JSON
      {"POST", "/UniCollector/1.0", body, true},        // lines of JSON
      {"POST", "/for-mac/oauth/", body, true},          // form
      {"POST", "/icon/7/download/mac", body, true},     // form, and the signature's text of it
      {"GET", "/macos/icons", body, true},              // the signature check parses a form body of any method
      {"GET", "/macos/icons", "", false},               // as every page is asked for: no body, no work
      {"POST", "/echo", body, false},                   // echoed as it is
      {"POST", "/nowhere", body, false},                // no route
  };
  DevService service;
  ASSERT_TRUE(service.start().ok());
  service.setFault(".*", Fault::held());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.body.empty() ? " without a body" : ""));
    service.clearRequestLog();
    RawConnection connection(service.port());
    ASSERT_TRUE(connection.send(std::string(c.method) + " " + c.target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(c.body.size()) +
                                "\r\n\r\n" + c.body));
    ASSERT_TRUE(service.waitForRequests(1, kAnswerPatience));
    const std::size_t held = service.bodyBudget().held;
    service.releaseHeldRequests();
    const auto reply = replyOn(connection);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->status, 503) << reply->body;
    if (c.parsed) {
      EXPECT_GE(held, 10 * c.body.size()) << "the body and the route's work on it";
    } else {
      EXPECT_EQ(held, c.body.size()) << "the body alone";
    }
    // The reply can reach the client before its handler gives the share back: the next case
    // reads the budget only once nothing is held.
    ASSERT_TRUE(vx::test::eventually([&] { return service.bodyBudget().held == 0; }))
        << "the share of " << c.target << " given back";
  }
}

// What a body asks of the budget alone (the body, each decoded layer, its route's work on it) can
// be more than the whole budget: such a body would be refused for ever, so it gets 413, each time,
// with nothing held; a body that fits once others finish gets 503 with "Retry-After: 1" and is
// taken in when they have. Against the program with a budget of 1 MiB.
TEST(DevServiceBodiesInFlightTest, ABodyThatCanNeverFitGets413AndOneThatFitsLater503) {
  constexpr std::size_t kBudget = kMiB;
  const char* program = std::getenv("VX_DEVSERVICE_PROGRAM");
  ASSERT_NE(program, nullptr);
  ServiceProcess service;
  ServiceProcess::Options options;
  options.bannerTimeoutMs = 60000;
  ASSERT_TRUE(service.start(program, patient({"--bodies-in-flight-bytes", std::to_string(kBudget)}), options));
  std::string form;
  while (form.size() < 8 * 1024) form += "field" + std::to_string(form.size()) + "=value&";
  const auto inflating = vx::gzipCompress(vx::ByteView(std::string(2 * kMiB, 'z')), vx::GzipOptions{9});
  ASSERT_TRUE(inflating);
  const std::string inflatingBody(inflating->begin(), inflating->end());
  ASSERT_LT(inflatingBody.size(), kBudget / 4);
  const struct {
    const char* name;
    std::string request;
  } neverFit[] = {
      {"a plain body larger than the budget", postRequest("/echo", std::string(2 * kMiB, 'b'), "")},
      {"a form of 8 KiB, whose fields take more than the budget",
       postRequest("/for-mac/oauth/", form, "Content-Type: application/x-www-form-urlencoded\r\n")},
      {"JSON of 100 KB, whose tree takes more than the budget",
       postRequest("/logs?api-version=1.0.0", R"({"logs":[)" + std::string(100'000, ' ') + "]}",
                   "Install-ID: 00000000-0000-4000-8000-000000000001\r\nApp-Secret: secret\r\n"
                   "Content-Type: application/json\r\n")},
      {"a small gzip body that opens to more than the budget",
       postRequest("/echo", inflatingBody, "Content-Encoding: gzip\r\n")},
  };
  for (const auto& c : neverFit) {
    SCOPED_TRACE(c.name);
    for (int attempt = 0; attempt < 2; ++attempt) {
      RawConnection connection(service.port());
      connection.send(c.request);  // refused, maybe before all of it is sent; the answer still comes
      const auto reply = replyOn(connection);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 413) << reply->head << "\n" << reply->body;
      EXPECT_FALSE(std::regex_search(reply->head, std::regex("\r\nRetry-After:", std::regex::icase))) << reply->head;
    }
  }
  auto budget = budgetOf(service);
  ASSERT_TRUE(budget.is_object());
  EXPECT_EQ(budget["refused"], 0u) << "a body too large for the budget is no refusal for want of room";

  // One body held by a fault takes more than half the budget: a second as large waits its turn.
  const std::string half(kBudget / 2 + 1024, 'h');
  ASSERT_TRUE(adminCall(service, "POST /_admin/faults?path=/echo/held&kind=hold").is_object());
  RawConnection first(service.port());
  ASSERT_TRUE(first.send(postRequest("/echo/held", half, "")));
  ASSERT_TRUE(eventually([&] {
    const auto logged = adminCall(service, "GET /_admin/requests");
    return logged.is_array() && logged.size() == 1;
  }));
  {
    RawConnection second(service.port());
    second.send(postRequest("/echo/second", half, ""));
    const auto reply = replyOn(second);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503) << reply->head << "\n" << reply->body;
    EXPECT_TRUE(std::regex_search(reply->head, std::regex("\r\nRetry-After: 1(\r|$)", std::regex::icase)))
        << reply->head;
  }
  ASSERT_TRUE(adminCall(service, "POST /_admin/release").is_object());
  const auto firstReply = replyOn(first);
  ASSERT_TRUE(firstReply);
  EXPECT_EQ(firstReply->status, 200);
  budget = budgetOnceAllGivenBack(service);
  ASSERT_TRUE(budget.is_object());
  ASSERT_EQ(budget["held"], 0u);
  EXPECT_EQ(budget["refused"], 1u);
  RawConnection again(service.port());
  ASSERT_TRUE(again.send(postRequest("/echo/second", half, "")));
  const auto reply = replyOn(again);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << "taken in once the first has gone";
}

}  // namespace
