#include "app/render-worker/JobLoop.h"

#include "app/render-worker/Probes.h"
#include "app/service/images/RenderSpin.h"

#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

namespace Vexelworks::render {

namespace {

// How long a worker stays awake for the next job after answering one: the next job of a run
// usually comes within a few hundred microseconds, and a worker woken from sleep starts 0.1 - 1 ms
// later on a virtual machine whose idle processors halt.
constexpr std::chrono::microseconds kSpinAfterJob{2000};

constexpr std::size_t kLongestRecord = sizeof(Request) + kInlineBytes;

// One record from the application and the descriptors that came with it.
struct Incoming {
  std::vector<std::uint8_t> bytes;  // the record is its first `size`
  std::size_t size = 0;
  int fds[kMaxRecordDescriptors] = {-1, -1};
  int count = 0;

  // The application rang for a job in the mailbox, which this worker may have taken already.
  bool doorbell() const { return size == 1 && count == 0 && bytes[0] == kDoorbell; }
  // Whether the record starts with a request, read once into `request`.
  bool request(Request& request) const {
    if (size < sizeof request) return false;
    std::memcpy(&request, bytes.data(), sizeof request);
    return request.magic == kRequestMagic;
  }
  void closeAll() {
    for (int i = 0; i < count; ++i) close(fds[i]);
    count = 0;
  }
};

// The next record on the socket; false when the socket has closed (or failed, or carried more
// descriptors than a record may).
bool readRecord(Incoming& in) {
  if (in.bytes.size() < kLongestRecord) in.bytes.resize(kLongestRecord);
  const ssize_t got =
      receiveRecord(kWorkerSocketFD, in.bytes.data(), in.bytes.size(), in.fds, kMaxRecordDescriptors, in.count);
  in.size = got > 0 ? static_cast<std::size_t>(got) : 0;
  return got > 0;
}

// The request a record carries, its text in the record or in the memfd that came with it
// (`textFD`), and the memory for its result when one came (taken by handed()). False, with every
// descriptor closed, when the record is no request.
bool accept(Incoming& in, Request& request, int& textFD) {
  textFD = -1;
  if (!in.request(request)) {
    in.closeAll();
    return false;
  }
  // Its text's memfd first, when the text is not in the record; then its result's memory.
  const bool memory = request.resultBytes > 0;
  const bool textInRecord = in.size == sizeof request + request.length;
  if (in.count != (textInRecord ? 0 : 1) + (memory ? 1 : 0)) {
    in.closeAll();
    return false;
  }
  if (memory) handed().take(in.fds[in.count - 1], request.resultBytes);
  if (!textInRecord) textFD = in.fds[0];
  in.count = 0;
  return true;
}

enum class Answered { yes, closed, unreadable };

class JobLoop {
 public:
  JobLoop(const WorkerOptions& options, Mailbox* box) : options_(options), box_(box) {}
  int run();

 private:
  bool mailed() const { return box_ != nullptr && box_->requests.load(std::memory_order_acquire) != taken_; }
  void waitForJob();
  std::optional<int> mailboxJob();
  std::optional<int> socketJob(Incoming& in);
  std::optional<int> finish(Result& result, std::uint64_t job);
  Result timed(const Request& request, const std::uint8_t* inlineText, int fd);
  Result runJob(const Request& request, const std::uint8_t* inlineText, int fd);
  bool answerInMailbox(const Result& result);
  Answered answerWithMemory(Result& result, std::uint64_t job);
  Answered awaitMemory(std::uint64_t job, std::uint64_t length);

  const WorkerOptions& options_;
  Mailbox* box_;
  std::uint32_t taken_ = 0;  // jobs taken from the mailbox
  Incoming current_;         // the record read last, its buffer kept for the next
  // Jobs the application handed while this worker waited for a result's memory, in order.
  std::deque<Incoming> queued_;
};

int JobLoop::run() {
  for (;;) {
    if (!queued_.empty()) {
      Incoming next = std::move(queued_.front());
      queued_.pop_front();
      if (const auto status = socketJob(next)) return *status;
      continue;
    }
    waitForJob();
    if (mailed()) {
      if (const auto status = mailboxJob()) return *status;
      continue;
    }
    if (!readRecord(current_)) return 0;
    if (current_.doorbell()) continue;
    if (const auto status = socketJob(current_)) return *status;
  }
}

// The next job of a run (an export's next size or icon, a grid page's next cell) usually follows
// within a few hundred microseconds: waiting for it awake spares its wake-up. Then asleep until
// the socket has a record or the pool rings.
void JobLoop::waitForJob() {
  const auto readable = [] {
    pollfd watch{kWorkerSocketFD, POLLIN, 0};
    return poll(&watch, 1, 0) != 0;
  };
  if (probes::spinsBetweenJobs()) {
    while (!mailed() && !readable()) {
    }
    return;
  }
  const auto mailedNow = [&] { return mailed(); };
  const auto besidePool = [&] { return box_ != nullptr && sharingProcessor(box_->workerCPU, box_->poolCPU); };
  if (spinUntil(kWorkerSocketFD, kSpinAfterJob, mailedNow, besidePool)) return;
  // Resting: what the documents and the heap hold is given back before sleeping.
  restDocuments();
  if (box_ != nullptr) box_->workerAsleep.store(1);
  if (!mailed()) {
    pollfd watch{kWorkerSocketFD, POLLIN, 0};
    while (poll(&watch, 1, -1) < 0 && errno == EINTR) {
    }
  }
  if (box_ != nullptr) box_->workerAsleep.store(0);
}

std::optional<int> JobLoop::mailboxJob() {
  ++taken_;
  // The header read once and checked; the text that follows it, of the length checked.
  Request request;
  std::memcpy(&request, box_->request, sizeof request);
  if (request.magic != kRequestMagic || request.length > kInlineBytes) return kExitProtocol;
  if (current_.bytes.size() < kLongestRecord) current_.bytes.resize(kLongestRecord);
  std::uint8_t* text = current_.bytes.data() + sizeof request;
  std::memcpy(text, box_->request + sizeof request, request.length);
  Result result = timed(request, text, -1);
  if (!answerInMailbox(result)) return 0;
  return finish(result, request.job);
}

std::optional<int> JobLoop::socketJob(Incoming& in) {
  Request request;
  int fd = -1;
  // The socket carried nonsense: the application is not one to draw for.
  if (!accept(in, request, fd)) return 0;
  Result result = timed(request, in.bytes.data() + sizeof request, fd);
  if (fd >= 0) close(fd);
  handed().release();
  if (!sendReply(result)) return 0;
  return finish(result, request.job);
}

// After the first reply: the result that asked for memory written there and answered, then what
// a take-over marker does after an answer.
std::optional<int> JobLoop::finish(Result& result, std::uint64_t job) {
  if (!result.pending.empty()) {
    const Answered answered = answerWithMemory(result, job);
    if (answered == Answered::closed) return 0;
    if (answered == Answered::unreadable) return kExitProtocol;
  }
  probes::afterAnswer(result);
  return std::nullopt;
}

Result JobLoop::timed(const Request& request, const std::uint8_t* inlineText, int fd) {
  // Where the job is drawn, for a pool thread that would spin for it there.
  if (box_ != nullptr) box_->workerCPU.store(sched_getcpu(), std::memory_order_relaxed);
  const auto began = std::chrono::steady_clock::now();
  Result result = runJob(request, inlineText, fd);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  result.reply.micros = static_cast<std::uint32_t>(std::min<std::int64_t>(took.count(), UINT32_MAX));
  result.reply.job = request.job;  // the reply names its job
  return result;
}

Result JobLoop::runJob(const Request& request, const std::uint8_t* inlineText, int fd) {
  std::span<const std::uint8_t> text(inlineText, fd >= 0 ? 0 : request.length);
  void* map = nullptr;
  if (fd >= 0 && request.length > 0) {
    map = mmap(nullptr, request.length, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return refusal(kSVGDocumentUnreadable, "The worker cannot read the SVG.");
    text = std::span(static_cast<const std::uint8_t*>(map), request.length);
  }
  allowCPU(options_.cpuSeconds);
  Result result;
  if (isProbe(request.kind)) {
    result = probes::run(request.kind, text, options_.testJobs);
  } else {
    auto refused = probes::takeOver(text);
    result = refused ? std::move(*refused) : draw(request.kind, request, text);
    probes::forge(request.kind, request, result);
  }
  if (map != nullptr) munmap(map, request.length);
  return result;
}

// The reply to the mailbox's job: in the mailbox, or (longer than it holds) through the socket,
// and the mailbox says which. False when the socket has closed.
bool JobLoop::answerInMailbox(const Result& result) {
  Mailbox& box = *box_;
  if (result.inlined.size() > kInlineBytes) {
    if (!sendReply(result)) return false;
    box.replyOnSocket.store(1, std::memory_order_relaxed);
    box.replies.store(taken_);
    return true;
  }
  Reply reply = result.reply;
  const auto reasonLength = std::min<std::size_t>(result.reason.size(), kMaxReasonBytes);
  reply.reasonLength = static_cast<std::uint32_t>(reasonLength);
  std::memcpy(box.reply, &reply, sizeof reply);
  std::memcpy(box.reply + sizeof reply, result.reason.data(), reasonLength);
  if (!result.inlined.empty()) {
    std::memcpy(box.reply + sizeof reply + reasonLength, result.inlined.data(), result.inlined.size());
  }
  box.replyOnSocket.store(0, std::memory_order_relaxed);
  box.replies.store(taken_);
  // The pool went to sleep for it: ring, once, for the flag taken here.
  if (box.poolAsleep.exchange(0) == 1) ringDoorbell(kWorkerSocketFD);
  return true;
}

// A result that asked for memory (Result::pending): written into the memory the application
// hands for it and answered on the socket; `result` becomes that answer.
Answered JobLoop::answerWithMemory(Result& result, std::uint64_t job) {
  const Answered handedMemory = awaitMemory(job, result.pending.size());
  if (handedMemory != Answered::yes) return handedMemory;
  const bool written = handed().fill(result.pending.size(), [&](std::uint8_t* out) {
    std::memcpy(out, result.pending.data(), result.pending.size());
    return true;
  });
  handed().release();
  Result answer;
  if (written) {
    answer.reply = result.reply;
    answer.reply.awaitsMemory = 0;
  } else {
    answer = refusal(kSVGDocumentDrawingFailed, "The worker cannot write the memory handed for its result.");
    answer.reply.job = job;
  }
  result = std::move(answer);
  return sendReply(result) ? Answered::yes : Answered::closed;
}

// The application's record handing memory of `length` for job `job`, awaited on the socket
// (doorbells passed over). A job it handed meanwhile is kept, in order, and drawn afterwards.
Answered JobLoop::awaitMemory(std::uint64_t job, std::uint64_t length) {
  for (;;) {
    Incoming in;
    if (!readRecord(in)) return Answered::closed;
    if (in.doorbell()) continue;
    Request request;
    if (!in.request(request)) {
      in.closeAll();
      return Answered::unreadable;
    }
    if (request.job != job) {
      in.bytes.resize(in.size);
      in.bytes.shrink_to_fit();
      queued_.push_back(std::move(in));
      continue;
    }
    // The memory: a header alone, of the length asked for, with its memfd.
    if (in.size != sizeof request || in.count != 1 || request.resultBytes != length) {
      in.closeAll();
      return Answered::unreadable;
    }
    handed().take(in.fds[0], length);
    return Answered::yes;
  }
}

}  // namespace

bool sendReply(const Result& result) {
  Reply reply = result.reply;
  std::string reason = result.reason.substr(0, kMaxReasonBytes);
  reply.reasonLength = static_cast<std::uint32_t>(reason.size());
  const iovec parts[] = {{&reply, sizeof reply},
                         {reason.data(), reason.size()},
                         {const_cast<std::uint8_t*>(result.inlined.data()), result.inlined.size()}};
  return sendRecord(kWorkerSocketFD, parts, 3, -1);
}

int runJobs(const WorkerOptions& options, Mailbox* box) { return JobLoop(options, box).run(); }

}  // namespace Vexelworks::render
