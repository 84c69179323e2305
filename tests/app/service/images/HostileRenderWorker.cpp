// A render worker that misbehaves as one taken over by hostile artwork would, for the render pool's
// tests. It speaks RenderProtocol.h and answers every job correctly (a fixed size, a bitmap of
// 0x5A bytes, a transparent PNG of the size asked, an empty PDF or EPS page) except in the way its name asks: it is
// started through a link named "<mode>" or "<mode>.once" (argv[0]). A ".once" worker misbehaves only if it is the first
// of its mode to start in the link's folder (it leaves "<mode>.started" there), so the worker started in its place
// answers. Modes:
//   takes-flag       takes the pool's "asleep" flag from the mailbox and rings nothing
//   socket-silent    says in the mailbox that its reply is on the socket, and sends none
//   deaf             never reads its socket; answers jobs of the mailbox, asleep by its flag
//   stops            stops itself (SIGSTOP) on its first job
//   garbage          answers with random bytes on the socket
//   scribble         writes random bytes into the mailbox and the arena until killed
//   scribble-after   answers its first job (a bitmap in its arena), then, given the next, writes
//                    random bytes into every shared mapping, leaving "<mode>.scribbled" in the
//                    folder after the first pass
//   descriptors      answers with 200 descriptors
//   regular-file     answers a bitmap with a read-only regular file (its own program)
//   unsealed         answers a bitmap with a memfd that is not sealed
//   own-memfd        answers a bitmap or PNG bytes with a sealed memfd of its own making, as
//                    workers once did, rather than in the memory handed with the job
//   keeps-mapping    writes its result into the memory handed with the job and answers, keeping
//                    that memory mapped writable
//   past-cap         answers a PNG of 1 GiB
//   other-job        answers with another job's number
//   exits            exits in the middle of its first job
//   crashes          ends by SIGSEGV as it starts, before its stand-in sandbox, with a job
//                    already handed on its socket (as a worker whose warm-up crashes would)
//   markers          answers every job correctly, except that artwork whose text holds
//                    `<!--vx-takeover:NAME[:ARG]-->` has it act as the worker built for tests does
//                    when taken over (the list: app/render-worker/TakeOverMarkers.h). It has no
//                    sandbox and no CPU timer of its own, so all it is held to is the pool's: its
//                    disarm-spin spins a thread beside its jobs, its thread storm is not held.
// Every mode sets its parent-death signal and ends when its parent is not the one `--parent` names,
// then loads a seccomp filter that allows every call: its stand-in sandbox, which shows the pool it
// is ready to read artwork as a sandboxed worker's filter does (it reads jobs from then on).
#include "app/render-worker/TakeOverMarkers.h"
#include "app/service/images/RenderProtocol.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

using namespace Vexelworks::render;

namespace {

std::string mode;
std::string folder;
std::mt19937_64 randomBytes{std::random_device{}()};

std::span<std::uint8_t> mapShared(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_size <= 0) return {};
  void* map = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return {};
  return {static_cast<std::uint8_t*>(map), static_cast<std::size_t>(info.st_size)};
}

void scribble(std::span<std::uint8_t> memory) {
  for (std::size_t i = 0; i + 8 <= memory.size(); i += 8) {
    const std::uint64_t word = randomBytes();
    std::memcpy(memory.data() + i, &word, 8);
  }
}

void leave(const std::string& name) {
  const int fd = open((folder + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

bool send(const Reply& reply, const void* bytes, std::size_t length, int fd) {
  const iovec parts[] = {{const_cast<Reply*>(&reply), sizeof reply}, {const_cast<void*>(bytes), length}};
  return sendRecord(kWorkerSocketFD, parts, 2, fd);
}

int sealedMemfd(std::size_t length, std::uint8_t fill, bool seal) {
  const int fd = memfd_create("hostile", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(length)) != 0) return -1;
  if (fill != 0 && length <= (std::size_t{64} << 20)) {
    std::vector<std::uint8_t> bytes(length, fill);
    if (pwrite(fd, bytes.data(), length, 0) != static_cast<ssize_t>(length)) return -1;
  }
  if (seal) fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return fd;
}

// A PNG chunk with its CRC, appended to `out`.
void appendChunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& body) {
  const auto length = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  const std::size_t from = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  const auto crc = static_cast<std::uint32_t>(crc32(0, out.data() + from, static_cast<uInt>(body.size() + 4)));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
}

// What a worker drawing asks the pool to take for PNG, PDF and EPS jobs: a transparent PNG of the
// size asked, an empty page.
std::vector<std::uint8_t> wellFormed(JobKind kind, int width, int height) {
  std::vector<std::uint8_t> out;
  if (kind == JobKind::png) {
    out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header;
    for (const int edge : {width, height}) {
      for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(edge >> shift));
    }
    header.insert(header.end(), {8, 6, 0, 0, 0});
    appendChunk(out, "IHDR", header);
    const std::vector<std::uint8_t> rows(static_cast<std::size_t>(height) * (std::size_t{4} * width + 1), 0);
    uLongf packed = compressBound(static_cast<uLong>(rows.size()));
    std::vector<std::uint8_t> data(packed);
    compress(data.data(), &packed, rows.data(), static_cast<uLong>(rows.size()));
    data.resize(packed);
    appendChunk(out, "IDAT", data);
    appendChunk(out, "IEND", {});
    return out;
  }
  if (kind == JobKind::pdf) {
    // An empty page laid out as a drawing's is: its objects, the table of where they are, its trailer.
    const std::string catalog = "%PDF-1.5\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    const std::string pages = "2 0 obj\n<< /Type /Pages /Kids [ ] /Count 0 >>\nendobj\n";
    const auto entry = [](std::size_t at) {
      const std::string digits = std::to_string(at);
      return std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
    };
    const std::string text = catalog + pages + "xref\n0 3\n0000000000 65535 f \n" + entry(9) + entry(catalog.size()) +
                             "trailer\n<< /Size 3 /Root 1 0 R >>\nstartxref\n" +
                             std::to_string(catalog.size() + pages.size()) + "\n%%EOF\n";
    return {text.begin(), text.end()};
  }
  const std::string_view text = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 16 16\n%%EndComments\n%%EOF\n";
  return {text.begin(), text.end()};
}

// Writes `length` bytes of `fill` into the memory handed with the job (`memory`), through a mapping
// unmapped afterwards unless `keep`. False when there is no such memory.
bool fillHanded(int memory, std::size_t length, std::uint8_t fill, bool keep) {
  if (memory < 0 || length == 0) return false;
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
  if (map == MAP_FAILED) return false;
  std::memset(map, fill, length);
  if (!keep) munmap(map, length);
  return true;
}

// The answer to `request`: in the mailbox (`box`, job `number`) when it came there and is short,
// else on the socket; a result that does not fit in a record in the memory handed with it
// (`memory`). Misbehaves as the mode says when `hostile`.
void answer(const Request& request, Mailbox* box, std::uint32_t number, std::span<std::uint8_t> arena,
            std::span<std::uint8_t> mailbox, bool hostile, int memory = -1) {
  static int answered = 0;
  if (hostile && mode == "scribble-after" && answered++ > 0) {
    // The first job answered (and read by the pool, which sent this one): now every shared page.
    bool left = false;
    for (;;) {
      scribble(arena);
      scribble(mailbox);
      if (!left) leave(mode + ".scribbled");
      left = true;
      usleep(2000);
    }
  }
  Reply reply;
  reply.job = request.job;
  static std::vector<std::uint8_t> drawn;
  const void* bytes = nullptr;
  std::size_t length = 0;
  int fd = -1;
  const int width = request.width;
  const int height = request.height;
  const std::uint64_t pixels =
      std::uint64_t{4} * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  switch (request.kind) {
    case JobKind::bitmap:
      reply.width = width;
      reply.height = height;
      reply.stride = width * 4;
      reply.length = pixels;
      if (request.arenaBytes >= pixels && request.arenaOffset + request.arenaBytes <= arena.size() &&
          !(hostile && (mode == "regular-file" || mode == "unsealed" || mode == "own-memfd"))) {
        std::memset(arena.data() + request.arenaOffset, 0x5A, pixels);
        reply.inArena = 1;
      } else if (hostile && mode == "regular-file") {
        // Its own program: a read-only regular file, of whatever size it has.
        fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
      } else if (hostile && (mode == "unsealed" || mode == "own-memfd")) {
        fd = sealedMemfd(pixels, 0x5A, mode == "own-memfd");
      } else {
        fillHanded(memory, pixels, 0x5A, hostile && mode == "keeps-mapping");
      }
      break;
    case JobKind::png:
    case JobKind::pdf:
    case JobKind::eps:
      if (hostile && mode == "past-cap") {
        reply.length = std::uint64_t{1} << 30;
      } else if (hostile && (mode == "own-memfd" || mode == "keeps-mapping")) {
        // Longer than a record, shorter than any cap: in a memfd of its own, or in the memory the
        // pool hands once asked (below).
        reply.length = kInlineBytes + 1;
        if (mode == "own-memfd") {
          fd = sealedMemfd(reply.length, 0x89, true);
        } else {
          reply.awaitsMemory = 1;
        }
      } else {
        drawn = wellFormed(request.kind, width, height);
        bytes = drawn.data();
        length = drawn.size();
        reply.length = length;
      }
      break;
    default:
      reply.pointWidth = 16;
      reply.pointHeight = 16;
      reply.width = 16;
      reply.height = 16;
      break;
  }
  if (hostile && mode == "other-job") reply.job = request.job + 1;
  if (hostile && mode == "garbage") {
    std::uint8_t noise[512];
    scribble(noise);
    sendRecord(kWorkerSocketFD, noise, sizeof noise, -1);
    return;
  }
  if (hostile && mode == "descriptors") {
    // The reply with 200 descriptors beside it.
    std::vector<int> many;
    for (int i = 0; i < 200; ++i) many.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::vector<char> control(CMSG_SPACE(sizeof(int) * many.size()));
    iovec part{&reply, sizeof reply};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * many.size());
    std::memcpy(CMSG_DATA(header), many.data(), sizeof(int) * many.size());
    sendmsg(kWorkerSocketFD, &message, MSG_NOSIGNAL);
    for (const int one : many) close(one);
  } else if (box != nullptr && fd < 0 && !(hostile && mode == "socket-silent")) {
    std::memcpy(box->reply, &reply, sizeof reply);
    if (length > 0) std::memcpy(box->reply + sizeof reply, bytes, length);
    box->replyOnSocket.store(0);
    box->replies.store(number);
    if (box->poolAsleep.exchange(0) == 1) ringDoorbell(kWorkerSocketFD);
  } else if (box != nullptr && hostile && mode == "socket-silent") {
    box->replyOnSocket.store(1);
    box->replies.store(number);
  } else {
    send(reply, bytes, length, fd);
    if (box != nullptr) {
      box->replyOnSocket.store(1);
      box->replies.store(number);
    }
  }
  if (fd >= 0) close(fd);
  if (reply.awaitsMemory == 1) {
    // The memory the pool hands for the bytes, on the socket: written, kept mapped writable, and
    // the reply sent.
    std::vector<std::uint8_t> record(sizeof(Request) + kInlineBytes);
    int handed = -1;
    ssize_t got = 0;
    do {
      if (handed >= 0) close(handed);
      got = receiveRecord(kWorkerSocketFD, record.data(), record.size(), handed);
    } while (got == 1);  // doorbells
    if (got <= 0 || handed < 0) return;
    fillHanded(handed, reply.length, 0x89, true);
    close(handed);
    reply.awaitsMemory = 0;
    send(reply, nullptr, 0, -1);
  }
}

// Ends by SIGSEGV, whatever this process did with the signal.
[[noreturn]] void crash() {
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
  _exit(1);
}

[[noreturn]] void spinForEver() {
  std::atomic<std::uint64_t> turns{0};
  for (;;) turns.fetch_add(1, std::memory_order_relaxed);
}

// The take-over markers in an artwork's text (none when the worker is not in mode "markers").
using Markers = std::vector<takeover::Marker>;
Markers markersIn(bool markers, const std::uint8_t* text, std::size_t length) {
  return markers ? takeover::markersIn(std::string_view(reinterpret_cast<const char*>(text), length)) : Markers();
}

// What a taken-over worker does before it answers (the markers that act in their job).
void takenOverBefore(const Markers& markers) {
  static std::vector<std::vector<char>> hoarded;
  for (const auto& marker : markers) {
    if (!marker.kind || marker.kind->when != takeover::When::inJob) continue;
    const auto& name = marker.name;
    if (name == "stop-self") {
      raise(SIGSTOP);
    } else if (name == "kill-self") {
      const int signal = takeover::killSelfSignal(marker.argument);
      if (signal == 0) continue;
      ::signal(signal, SIG_DFL);
      raise(signal);
    } else if (name == "block") {
      for (;;) pause();
    } else if (name == "spin") {
      spinForEver();
    } else if (name == "disarm-spin") {
      // It has no CPU timer to disarm: it spins beside its jobs, once.
      static bool started = false;
      if (!started) std::thread(spinForEver).detach();
      started = true;
    } else if (name == "thread-storm") {
      for (int i = 0; i < 256; ++i) {
        try {
          std::thread([] {
            for (;;) pause();
          }).detach();
        } catch (const std::system_error&) {
          break;
        }
      }
    } else if (name == "hoard") {
      if (!hoarded.empty()) continue;  // kept for the worker's life, once
      // Every byte written, so that it is resident.
      hoarded.emplace_back(static_cast<std::size_t>(std::strtoull(marker.argument.c_str(), nullptr, 10)) << 20, 1);
    }
  }
}

// And after it has answered job `job`.
void takenOverAfter(const Markers& markers, std::uint64_t job) {
  for (const auto& marker : markers) {
    if (!marker.kind || marker.kind->when != takeover::When::afterAnswer) continue;
    const auto& name = marker.name;
    if (name == "second-reply" || name == "early-reply") {
      Reply reply;
      reply.job = name == "second-reply" ? job : job + 1;
      reply.pointWidth = 16;
      reply.pointHeight = 16;
      send(reply, nullptr, 0, -1);
    } else if (name == "stray-doorbell") {
      ringDoorbell(kWorkerSocketFD);
    } else if (name == "big-doorbell") {
      const std::vector<std::uint8_t> bell(201, kDoorbell);
      sendRecord(kWorkerSocketFD, bell.data(), bell.size(), -1);
    } else if (name == "doorbell-fd") {
      const int carried = open("/dev/null", O_RDONLY | O_CLOEXEC);
      sendRecord(kWorkerSocketFD, &kDoorbell, 1, carried);
      close(carried);
    } else if (name == "spin-after-answer") {
      spinForEver();
    } else if (name == "stop-after-answer") {
      raise(SIGSTOP);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (!argument.starts_with("--parent=")) continue;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != static_cast<pid_t>(std::strtol(argv[i] + 9, nullptr, 10))) return 0;
  }
  const std::string self = argv[0];
  const auto slash = self.rfind('/');
  folder = slash == std::string::npos ? "." : self.substr(0, slash);
  mode = self.substr(slash + 1);
  bool hostile = true;
  const bool markers = mode == "markers";
  if (markers) hostile = false;
  if (mode.ends_with(".once")) {
    mode.resize(mode.size() - 5);
    const int first = open((folder + "/" + mode + ".started").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    hostile = first >= 0;
    if (first >= 0) close(first);
  }
  if (hostile && mode == "crashes") crash();
  sock_filter allowAll[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
  const sock_fprog standIn{1, allowAll};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &standIn) != 0) {
    return 1;
  }
  const auto arena = mapShared(kWorkerArenaFD);
  const auto mailbox = mapShared(kWorkerMailboxFD);
  Mailbox* box = mailbox.size() >= sizeof(Mailbox) ? reinterpret_cast<Mailbox*>(mailbox.data()) : nullptr;
  if (box == nullptr) return 1;
  std::uint32_t taken = 0;
  std::vector<std::uint8_t> record(sizeof(Request) + kInlineBytes);
  const bool deaf = hostile && mode == "deaf";
  if (deaf) box->workerAsleep.store(1);
  for (;;) {
    const bool mailed = box->requests.load(std::memory_order_acquire) != taken;
    if (hostile && mode == "takes-flag") box->poolAsleep.store(0);
    if (hostile && mode == "scribble" && mailed) {
      for (;;) {
        scribble(arena);
        scribble(mailbox);
        usleep(1000);
      }
    }
    if (mailed) {
      ++taken;
      Request request;
      std::memcpy(&request, box->request, sizeof request);
      if (hostile && mode == "stops") raise(SIGSTOP);
      if (hostile && mode == "exits") _exit(0);
      if (hostile && mode == "takes-flag") continue;
      const auto marker =
          markersIn(markers, box->request + sizeof request, std::min<std::size_t>(request.length, kInlineBytes));
      takenOverBefore(marker);
      answer(request, box, taken, arena, mailbox, hostile);
      takenOverAfter(marker, request.job);
      continue;
    }
    if (deaf) {
      usleep(100);
      continue;
    }
    pollfd watch{kWorkerSocketFD, POLLIN, 0};
    if (poll(&watch, 1, 1) <= 0) continue;
    int fds[kMaxRecordDescriptors] = {-1, -1};
    int count = 0;
    const ssize_t got = receiveRecord(kWorkerSocketFD, record.data(), record.size(), fds, kMaxRecordDescriptors, count);
    Request request;
    if (got >= static_cast<ssize_t>(sizeof(Request))) std::memcpy(&request, record.data(), sizeof request);
    // The memory handed for the result comes last; anything else (a text's memfd) is not read.
    const int memory =
        got >= static_cast<ssize_t>(sizeof(Request)) && request.resultBytes > 0 && count > 0 ? fds[count - 1] : -1;
    for (int i = 0; i < count; ++i) {
      if (fds[i] != memory) close(fds[i]);
    }
    struct Closed {
      int fd;
      ~Closed() {
        if (fd >= 0) close(fd);
      }
    } const closed{memory};
    if (got == 0) return 0;
    if (got < static_cast<ssize_t>(sizeof(Request))) continue;  // a doorbell
    if (hostile && mode == "stops") raise(SIGSTOP);
    if (hostile && mode == "exits") _exit(0);
    if (hostile && (mode == "takes-flag" || mode == "socket-silent")) continue;
    if (hostile && mode == "scribble") {
      for (;;) {
        scribble(arena);
        scribble(mailbox);
        usleep(1000);
      }
    }
    const auto marker = markersIn(markers && memory < 0 && count == 0, record.data() + sizeof request,
                                  static_cast<std::size_t>(got) - sizeof request);
    takenOverBefore(marker);
    answer(request, nullptr, 0, arena, mailbox, hostile, memory);
    takenOverAfter(marker, request.job);
  }
}
