/*
 * Emulates a Mach port name space inside one process: one global table of ports, guarded by a
 * single mutex and condition variable, holds receive rights, port sets, send-reference counts,
 * message queues, one-shot no-senders notifications and a per-type table of exception handlers.
 * Senders enqueue a byte copy of each message, tagged with a global sequence number. Receivers
 * block on the condition variable until their port, or any member of their set, holds a message,
 * and take the oldest. Delivering an exception reads the handler entry, builds a request for its
 * behavior, sends it with a fresh reply port and waits for the reply's return code.
 */
#include "crash-engine/mach/MachPorts.h"

#include <chrono>
#include <memory>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace {

// sequence comes from PortSpace::nextSequence and is global across ports, so a port set can pick
// the oldest message among its members.
struct Message {
  std::uint64_t sequence;
  std::vector<std::uint8_t> bytes;
};

// A dead port has lost its receive right but keeps its table entry while send references remain.
// memberOf names the set the port belongs to (at most one), and noSendersNotify is cleared once
// used.
struct Port {
  bool isSet = false;
  bool dead = false;
  std::int32_t sendRefs = 0;
  std::deque<Message> queue;
  hxcrash_mach_port_t memberOf = MSHXCRASH_MACH_PORT_NULL;
  hxcrash_mach_port_t noSendersNotify = MSHXCRASH_MACH_PORT_NULL;
  std::uint32_t noSendersSync = 0;
};

struct ExceptionEntry {
  hxcrash_mach_port_t port = MSHXCRASH_MACH_PORT_NULL;
  std::int32_t behavior = 0;
  std::int32_t flavor = 0;
};

// Exception types index the table directly; the loops below start at 1, so slot 0 is never
// registered.
constexpr std::uint32_t kExceptionTypes = 14;

// Every field is read and written only under lock; changed is notified on enqueue, on port
// destruction and on set membership changes.
struct PortSpace {
  std::mutex lock;
  std::condition_variable changed;
  std::map<hxcrash_mach_port_t, Port> ports;
  // Names go 0x103, 0x203, 0x303… and are never reused within the process.
  hxcrash_mach_port_t nextName = 0x103;
  std::uint64_t nextSequence = 1;
  ExceptionEntry exceptions[kExceptionTypes];
};

PortSpace& space() {
  // The space is created on first use and never deleted, so it has no static destructor and stays
  // usable during process shutdown.
  static PortSpace* s = new PortSpace();
  return *s;
}

Port* find(PortSpace& s, hxcrash_mach_port_t name) {
  auto it = s.ports.find(name);
  return it == s.ports.end() ? nullptr : &it->second;
}

// Under the lock.
vx::kern_return_t enqueue(PortSpace& s, const hxcrash_mach_msg_header* message) {
  // Port sets and dead ports refuse messages. The copy takes message->size bytes, so the header's
  // size must cover the whole message.
  Port* port = find(s, message->remote_port);
  if (port == nullptr || port->dead || port->isSet) return MSHXCRASH_MACH_SEND_INVALID_DEST;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message);
  port->queue.push_back(Message{s.nextSequence++, std::vector<std::uint8_t>(bytes, bytes + message->size)});
  // notify_all rather than notify_one, because waiters on different ports and sets share this one
  // condition variable.
  s.changed.notify_all();
  return vx::KERN_SUCCESS;
}

// Under the lock: send references fell to zero.
void noSenders(PortSpace& s, hxcrash_mach_port_t name, Port& port) {
  // Only ports with a requested notification get one.
  if (port.noSendersNotify == MSHXCRASH_MACH_PORT_NULL) return;
  struct {
    hxcrash_mach_msg_header header;
    std::uint8_t ndr[8];
    std::uint32_t sync;
  } notification{};
  notification.header.bits = MSHXCRASH_MACH_MSG_TYPE_MAKE_SEND_ONCE;
  notification.header.size = sizeof notification;
  notification.header.remote_port = port.noSendersNotify;
  notification.header.local_port = name;
  notification.header.id = MSHXCRASH_MACH_NOTIFY_NO_SENDERS;
  notification.sync = port.noSendersSync;
  port.noSendersNotify = MSHXCRASH_MACH_PORT_NULL;  // a send-once right: one notification
  // The result is ignored: if the notify port is gone or dead, the notification is silently
  // dropped.
  enqueue(s, &notification.header);
}

// Uses a private reply port per request and blocks without timeout for the answer. The result is
// the send error, the receive error, or the reply's return_code when both succeed.
vx::kern_return_t sendRequestAndWait(hxcrash_mach_exception_request* request, hxcrash_mach_port_t port) {
  hxcrash_mach_port_t reply = MSHXCRASH_MACH_PORT_NULL;
  vx::kern_return_t kr = MShxcrash_mach_port_allocate(MSHXCRASH_MACH_PORT_RIGHT_RECEIVE, &reply);
  if (kr != vx::KERN_SUCCESS) return kr;
  request->header.remote_port = port;
  request->header.local_port = reply;
  request->header.bits = MSHXCRASH_MACH_MSG_TYPE_COPY_SEND;
  kr = MShxcrash_mach_msg_send(reinterpret_cast<hxcrash_mach_msg_header*>(request));
  if (kr == vx::KERN_SUCCESS) {
    hxcrash_mach_exception_reply answer{};
    kr = MShxcrash_mach_msg_receive(reply, reinterpret_cast<hxcrash_mach_msg_header*>(&answer), sizeof answer, -1,
                                    nullptr);
    if (kr == vx::KERN_SUCCESS) kr = answer.return_code;
  }
  // The reply port's receive right is destroyed on every path once it was allocated.
  MShxcrash_mach_port_mod_refs(reply, MSHXCRASH_MACH_PORT_RIGHT_RECEIVE, -1);
  return kr;
}

// With codes64 the message id is raised by 4, e.g. 2401 becomes 2405. At most two codes are kept,
// whatever count says.
void fillRequest(hxcrash_mach_exception_request* request, std::int32_t id, vx::thread_t thread, vx::task_t task,
                 std::int32_t exception, const std::int64_t* codes, std::uint32_t count, bool codes64) {
  std::memset(request, 0, sizeof *request);
  if (count > 2) count = 2;
  request->header.id = codes64 ? id + 4 : id;
  request->descriptor_count = 2;
  request->thread_name = thread;
  request->task_name = task;
  request->exception = exception;
  request->code_count = count;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The 32-bit forms carry the low halves.
    request->codes[i] = codes64 ? codes[i] : static_cast<std::int32_t>(codes[i]);
  }
  // Size covers the base request with two codes and no state; addState extends it.
  request->header.size = MShxcrash_mach_exception_request_size(2);
}

void addState(hxcrash_mach_exception_request* request, std::int32_t flavor, const std::uint32_t* state,
              std::uint32_t state_count) {
  // State is capped at 614 four-byte words. The size grows by 8 bytes plus 4 per word, e.g. 10
  // words add 48 bytes.
  if (state_count > 614) state_count = 614;
  request->flavor = flavor;
  request->state_count = state_count;
  if (state != nullptr) std::memcpy(request->state, state, state_count * 4);
  request->header.size = MShxcrash_mach_exception_request_size(2) + 8 + state_count * 4;
}

}  // namespace

// Only receive rights and port sets can be allocated; a new port starts with zero send references
// and an empty queue.
vx::kern_return_t MShxcrash_mach_port_allocate(std::uint32_t right, hxcrash_mach_port_t* name) {
  if (right != MSHXCRASH_MACH_PORT_RIGHT_RECEIVE && right != MSHXCRASH_MACH_PORT_RIGHT_PORT_SET) {
    return vx::KERN_INVALID_VALUE;
  }
  auto& s = space();
  std::lock_guard<std::mutex> guard(s.lock);
  const hxcrash_mach_port_t n = s.nextName;
  s.nextName += 0x100;
  Port& port = s.ports[n];
  port.isSet = right == MSHXCRASH_MACH_PORT_RIGHT_PORT_SET;
  *name = n;
  return vx::KERN_SUCCESS;
}

// Only MAKE_SEND is accepted, and it just counts one more send reference; a dead port refuses new
// ones.
vx::kern_return_t MShxcrash_mach_port_insert_right(hxcrash_mach_port_t name, std::uint32_t type) {
  if (type != MSHXCRASH_MACH_MSG_TYPE_MAKE_SEND) return vx::KERN_INVALID_VALUE;
  auto& s = space();
  std::lock_guard<std::mutex> guard(s.lock);
  Port* port = find(s, name);
  if (port == nullptr || port->isSet) return vx::KERN_INVALID_NAME;
  if (port->dead) return vx::KERN_INVALID_ARGUMENT;
  ++port->sendRefs;
  return vx::KERN_SUCCESS;
}

// Destroying a set detaches its members and erases it. Destroying a receive right marks the port
// dead, drops its queue and leaves its set. The entry stays as a dead name until the last send
// reference goes.
vx::kern_return_t MShxcrash_mach_port_mod_refs(hxcrash_mach_port_t name, std::uint32_t right, std::int32_t delta) {
  auto& s = space();
  std::lock_guard<std::mutex> guard(s.lock);
  Port* port = find(s, name);
  if (port == nullptr) return vx::KERN_INVALID_NAME;
  if (right == MSHXCRASH_MACH_PORT_RIGHT_RECEIVE || right == MSHXCRASH_MACH_PORT_RIGHT_PORT_SET) {
    // Receive and set rights are single, so only a delta of -1 is meaningful.
    if (delta != -1) return vx::KERN_INVALID_VALUE;
    if (port->isSet) {
      for (auto& [n, p] : s.ports) {
        if (p.memberOf == name) p.memberOf = MSHXCRASH_MACH_PORT_NULL;
      }
      s.ports.erase(name);
    } else {
      port->dead = true;
      port->queue.clear();
      port->memberOf = MSHXCRASH_MACH_PORT_NULL;
      if (port->sendRefs <= 0) s.ports.erase(name);
    }
    s.changed.notify_all();
    return vx::KERN_SUCCESS;
  }
  // Counts never go negative: with sendRefs 1 a delta of -2 is refused and nothing changes.
  if (port->sendRefs + delta < 0) return vx::KERN_INVALID_VALUE;
  port->sendRefs += delta;
  // At zero, a dead port's entry is erased. A live port sends its no-senders notification only
  // when a negative delta brought it there, not on a delta of 0.
  if (port->sendRefs == 0) {
    if (port->dead) {
      s.ports.erase(name);
    } else if (delta < 0) {
      noSenders(s, name, *port);
    }
  }
  return vx::KERN_SUCCESS;
}

vx::kern_return_t MShxcrash_mach_port_deallocate(hxcrash_mach_port_t name) {
  // Drops exactly one send reference.
  return MShxcrash_mach_port_mod_refs(name, MSHXCRASH_MACH_PORT_RIGHT_SEND, -1);
}

// Unknown names report 0, the same as a port with no senders.
std::int32_t MShxcrash_mach_port_send_refs(hxcrash_mach_port_t name) {
  auto& s = space();
  std::lock_guard<std::mutex> guard(s.lock);
  Port* port = find(s, name);
  return port == nullptr ? 0 : port->sendRefs;
}

// Unknown names report false, including dead ports already erased after their last send reference.
bool MShxcrash_mach_port_is_dead(hxcrash_mach_port_t name) {
  if (name == MSHXCRASH_MACH_PORT_DEAD) return true;
  auto& s = space();
  std::lock_guard<std::mutex> guard(s.lock);
  Port* port = find(s, name);
  return port != nullptr && port->dead;
}

// Membership is a single field, so moving a port into a set takes it out of any earlier set.
// Waiters are woken in case the port already holds messages.
vx::kern_return_t MShxcrash_mach_port_move_member(hxcrash_mach_port_t member, hxcrash_mach_port_t set) {
  auto& s = space();
  std::lock_guard<std::mutex> guard(s.lock);
  Port* port = find(s, member);
  Port* target = find(s, set);
  if (port == nullptr || port->isSet || port->dead) return vx::KERN_INVALID_NAME;
  if (target == nullptr || !target->isSet) return vx::KERN_INVALID_NAME;
  port->memberOf = set;
  s.changed.notify_all();
  return vx::KERN_SUCCESS;
}

// A later request replaces the earlier notify port and sync value.
vx::kern_return_t MShxcrash_mach_port_request_notification(hxcrash_mach_port_t name, std::uint32_t variant,
                                                           std::uint32_t sync, hxcrash_mach_port_t notify) {
  if (variant != MSHXCRASH_MACH_NOTIFY_NO_SENDERS) return vx::KERN_INVALID_VALUE;
  auto& s = space();
  std::lock_guard<std::mutex> guard(s.lock);
  Port* port = find(s, name);
  if (port == nullptr || port->isSet || port->dead) return vx::KERN_INVALID_NAME;
  port->noSendersNotify = notify;
  port->noSendersSync = sync;
  return vx::KERN_SUCCESS;
}

vx::kern_return_t MShxcrash_mach_msg_send(const hxcrash_mach_msg_header* message) {
  // Only the header size is checked here; destination checks happen in enqueue.
  if (message == nullptr || message->size < sizeof(hxcrash_mach_msg_header)) {
    return vx::KERN_INVALID_ARGUMENT;
  }
  auto& s = space();
  std::lock_guard<std::mutex> guard(s.lock);
  return enqueue(s, message);
}

// A negative timeout waits forever. Zero gives a deadline of now, so the call checks once and then
// times out.
vx::kern_return_t MShxcrash_mach_msg_receive(hxcrash_mach_port_t name, hxcrash_mach_msg_header* buffer,
                                             std::uint32_t buffer_size, std::int32_t timeout_ms,
                                             hxcrash_mach_port_t* from) {
  auto& s = space();
  std::unique_lock<std::mutex> guard(s.lock);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    Port* port = find(s, name);
    // An erased or dead receiving port ends the wait with an error rather than blocking forever.
    if (port == nullptr) return MSHXCRASH_MACH_RCV_INVALID_NAME;
    if (port->dead) return MSHXCRASH_MACH_RCV_PORT_DIED;
    // The oldest message of the port, or of the set's members.
    Port* source = nullptr;
    hxcrash_mach_port_t sourceName = MSHXCRASH_MACH_PORT_NULL;
    if (!port->isSet) {
      if (!port->queue.empty()) {
        source = port;
        sourceName = name;
      }
    } else {
      for (auto& [n, p] : s.ports) {
        if (p.memberOf != name || p.queue.empty()) continue;
        // Picks the member whose front message has the smallest sequence, i.e. the one sent first.
        if (source == nullptr || p.queue.front().sequence < source->queue.front().sequence) {
          source = &p;
          sourceName = n;
        }
      }
    }
    if (source != nullptr) {
      Message& message = source->queue.front();
      // The message stays queued, and buffer->size reports the needed size so the caller can retry
      // with a larger buffer.
      if (message.bytes.size() > buffer_size) {
        buffer->size = static_cast<std::uint32_t>(message.bytes.size());
        return MSHXCRASH_MACH_RCV_TOO_LARGE;
      }
      std::memcpy(buffer, message.bytes.data(), message.bytes.size());
      source->queue.pop_front();
      if (from != nullptr) *from = sourceName;
      return vx::KERN_SUCCESS;
    }
    // After each wake-up the loop looks again, because notify_all fires for activity on any port.
    if (timeout_ms < 0) {
      s.changed.wait(guard);
    } else if (s.changed.wait_until(guard, deadline) == std::cv_status::timeout) {
      return MSHXCRASH_MACH_RCV_TIMED_OUT;
    }
  }
}

// Only the calling task is served. *count is the array capacity on entry and the number of filled
// entries on return. Types sharing the same port, behavior and flavor merge into one entry: types
// 1 and 3 on one port give a single entry with mask 0xA.
vx::kern_return_t MShxcrash_task_get_exception_ports(vx::task_t task, std::uint32_t mask, std::uint32_t* masks,
                                                     std::uint32_t* count, hxcrash_mach_port_t* ports,
                                                     std::int32_t* behaviors, std::int32_t* flavors) {
  if (task != vx::mach_task_self()) return vx::KERN_INVALID_ARGUMENT;
  auto& s = space();
  std::lock_guard<std::mutex> guard(s.lock);
  const std::uint32_t capacity = *count;
  std::uint32_t n = 0;
  for (std::uint32_t type = 1; type < kExceptionTypes; ++type) {
    if ((mask & (1u << type)) == 0) continue;
    const ExceptionEntry& entry = s.exceptions[type];
    if (entry.port == MSHXCRASH_MACH_PORT_NULL) continue;
    std::uint32_t i = 0;
    while (i < n && !(ports[i] == entry.port && behaviors[i] == entry.behavior && flavors[i] == entry.flavor)) {
      ++i;
    }
    if (i == n) {
      // When the arrays are full, scanning stops, and types not yet reached are left out.
      if (n == capacity) break;
      ports[n] = entry.port;
      behaviors[n] = entry.behavior;
      flavors[n] = entry.flavor;
      masks[n] = 0;
      // Each distinct returned port gets one send reference, which belongs to the caller.
      if (Port* p = find(s, entry.port)) ++p->sendRefs;
      ++n;
    }
    masks[i] |= 1u << type;
  }
  *count = n;
  return vx::KERN_SUCCESS;
}

vx::kern_return_t MShxcrash_task_swap_exception_ports(vx::task_t task, std::uint32_t mask, hxcrash_mach_port_t port,
                                                      std::int32_t behavior, std::int32_t flavor, std::uint32_t* masks,
                                                      std::uint32_t* count, hxcrash_mach_port_t* ports,
                                                      std::int32_t* behaviors, std::int32_t* flavors) {
  // Previous registrations are read first, with the caller's references, then the same types are
  // overwritten under a second hold of the lock.
  vx::kern_return_t kr = MShxcrash_task_get_exception_ports(task, mask, masks, count, ports, behaviors, flavors);
  if (kr != vx::KERN_SUCCESS) return kr;
  auto& s = space();
  std::lock_guard<std::mutex> guard(s.lock);
  for (std::uint32_t type = 1; type < kExceptionTypes; ++type) {
    if ((mask & (1u << type)) == 0) continue;
    ExceptionEntry& entry = s.exceptions[type];
    if (entry.port != MSHXCRASH_MACH_PORT_NULL) {
      if (Port* old = find(s, entry.port)) --old->sendRefs;  // the table's own reference
    }
    entry = ExceptionEntry{port, behavior, flavor};
    // The table keeps one send reference on each port it registers.
    if (Port* p = find(s, port)) ++p->sendRefs;
  }
  return vx::KERN_SUCCESS;
}

// Drops the table's references and clears every slot, including slot 0.
void MShxcrash_task_reset_exception_ports() {
  auto& s = space();
  std::lock_guard<std::mutex> guard(s.lock);
  for (auto& entry : s.exceptions) {
    if (Port* p = find(s, entry.port)) --p->sendRefs;
    entry = ExceptionEntry{};
  }
}

vx::kern_return_t MShxcrash_mach_exception_raise(hxcrash_mach_port_t port, vx::thread_t thread, vx::task_t task,
                                                 std::int32_t exception, const std::int64_t* codes, std::uint32_t count,
                                                 bool codes64) {
  // Requests are built on the heap, because their state array can hold up to 614 words.
  auto request = std::make_unique<hxcrash_mach_exception_request>();
  fillRequest(request.get(), 2401, thread, task, exception, codes, count, codes64);
  return sendRequestAndWait(request.get(), port);
}

vx::kern_return_t MShxcrash_mach_exception_raise_state(hxcrash_mach_port_t port, std::int32_t exception,
                                                       const std::int64_t* codes, std::uint32_t count,
                                                       std::int32_t flavor, const std::uint32_t* state,
                                                       std::uint32_t state_count, bool codes64) {
  auto request = std::make_unique<hxcrash_mach_exception_request>();
  // This form carries no thread or task, so descriptor_count is 0.
  fillRequest(request.get(), 2402, 0, 0, exception, codes, count, codes64);
  request->descriptor_count = 0;
  addState(request.get(), flavor, state, state_count);
  return sendRequestAndWait(request.get(), port);
}

vx::kern_return_t MShxcrash_mach_exception_raise_state_identity(hxcrash_mach_port_t port, vx::thread_t thread,
                                                                vx::task_t task, std::int32_t exception,
                                                                const std::int64_t* codes, std::uint32_t count,
                                                                std::int32_t flavor, const std::uint32_t* state,
                                                                std::uint32_t state_count, bool codes64) {
  auto request = std::make_unique<hxcrash_mach_exception_request>();
  fillRequest(request.get(), 2403, thread, task, exception, codes, count, codes64);
  addState(request.get(), flavor, state, state_count);
  return sendRequestAndWait(request.get(), port);
}

// The entry is copied under the lock and used after the lock is released, because
// sendRequestAndWait takes the lock itself and blocks until the handler replies.
vx::kern_return_t MShxcrash_mach_deliver_exception(vx::thread_t thread, std::int32_t exception,
                                                   const std::int64_t* codes, std::uint32_t count) {
  ExceptionEntry entry;
  {
    auto& s = space();
    std::lock_guard<std::mutex> guard(s.lock);
    if (exception <= 0 || static_cast<std::uint32_t>(exception) >= kExceptionTypes) {
      return vx::KERN_FAILURE;
    }
    entry = s.exceptions[exception];
  }
  if (entry.port == MSHXCRASH_MACH_PORT_NULL) return vx::KERN_FAILURE;
  // The high bit of behavior is the MACH_EXCEPTION_CODES flag: 0x80000001 means 64-bit codes with
  // behavior 1, sent as id 2405. The state forms are sent with an empty state.
  const bool codes64 = (static_cast<std::uint32_t>(entry.behavior) & 0x80000000u) != 0;
  const std::int32_t behavior = static_cast<std::int32_t>(entry.behavior & ~0x80000000);
  switch (behavior) {
    case 1:
      return MShxcrash_mach_exception_raise(entry.port, thread, vx::mach_task_self(), exception, codes, count, codes64);
    case 2:
      return MShxcrash_mach_exception_raise_state(entry.port, exception, codes, count, entry.flavor, nullptr, 0,
                                                  codes64);
    case 3:
      return MShxcrash_mach_exception_raise_state_identity(entry.port, thread, vx::mach_task_self(), exception, codes,
                                                           count, entry.flavor, nullptr, 0, codes64);
    default:
      return vx::KERN_FAILURE;
  }
}
