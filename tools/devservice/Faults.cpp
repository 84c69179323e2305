/*
 * Turns request parameters into a Fault, picks the fault a request meets, and runs the waits that
 * delay and hold faults need. fromParameters reads the kind by name and each number with a
 * default, refusing any value outside its bounds. FaultTable keeps one entry per pattern and
 * method under a mutex; take scans newest first and counts down a limited fault, dropping it when
 * spent. FaultWaits shares one mutex and condition variable among pause, hold and release, with a
 * stop flag that ends all waits and a release counter that held requests compare against.
 */
#include "tools/devservice/Faults.h"

#include "tools/devservice/PathPatterns.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace vx::devservice {

std::optional<Fault::Kind> Fault::kindNamed(std::string_view name) {
  static const std::pair<const char*, Kind> kinds[] = {
      {"status", Kind::status},        {"delay", Kind::delay},         {"drop", Kind::drop},
      {"truncate", Kind::truncate},    {"malformed", Kind::malformed}, {"skew_date", Kind::skewDate},
      {"rate_limit", Kind::rateLimit}, {"hold", Kind::hold},
  };
  // A linear, case-sensitive search over the names; an unknown name gives nullopt, which
  // fromParameters reports as error 1.
  for (const auto& [text, kind] : kinds) {
    if (name == text) return kind;
  }
  return std::nullopt;
}

const char* Fault::nameOf(Kind kind) {
  switch (kind) {
    case Kind::status:
      return "status";
    case Kind::delay:
      return "delay";
    case Kind::drop:
      return "drop";
    case Kind::truncate:
      return "truncate";
    case Kind::malformed:
      return "malformed";
    case Kind::skewDate:
      return "skew_date";
    case Kind::rateLimit:
      return "rate_limit";
    case Kind::hold:
      return "hold";
  }
  // Reached only for a value outside the named enumerators.
  return "?";
}

Result<Fault> Fault::fromParameters(const std::map<std::string, std::string>& parameters) {
  // A missing key gives the fallback; a present one must be a whole integer text, so "12ms", "", "
  // 5" and "+5" all count as not a number.
  auto number = [&](const char* key, long long fallback) -> std::optional<long long> {
    auto it = parameters.find(key);
    if (it == parameters.end()) return fallback;
    long long value = 0;
    const auto& text = it->second;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  };
  auto kindText = parameters.find("kind");
  if (kindText == parameters.end()) return Error("vx.devservice", 1, "missing fault kind");
  auto kind = kindNamed(kindText->second);
  if (!kind) return Error("vx.devservice", 1, "unknown fault kind: " + kindText->second);
  Fault fault;
  fault.kind = *kind;
  auto status = number("status", 500);
  auto delay = number("delay_ms", 0);
  auto skew = number("skew_s", 0);
  auto retry = number("retry_after", 1);
  // The fallback -1 and any negative count leave fault.times as it was (see below); 0 is stored,
  // and set() then treats it as a removal.
  auto times = number("times", -1);
  if (!status || !delay || !skew || !retry || !times) {
    return Error("vx.devservice", 2, "fault parameter is not a number");
  }
  if (*status < 100 || *status > 599) return Error("vx.devservice", 2, "status out of range");
  // Bounds that keep every later time computation in range (no overflow when added to a clock).
  if (*delay < 0 || *delay > kMaxFaultDelay.count()) {
    return Error("vx.devservice", 2, "delay_ms out of range");
  }
  if (*skew < -kMaxFaultSkew.count() || *skew > kMaxFaultSkew.count()) {
    return Error("vx.devservice", 2, "skew_s out of range");
  }
  if (*retry < 0 || *retry > kMaxFaultSkew.count()) {
    return Error("vx.devservice", 2, "retry_after out of range");
  }
  // This upper bound keeps the count within int for the cast below.
  if (*times > 1'000'000'000) return Error("vx.devservice", 2, "times out of range");
  fault.status = static_cast<int>(*status);
  fault.delay = std::chrono::milliseconds(*delay);
  fault.dateSkew = std::chrono::seconds(*skew);
  fault.retryAfterSeconds = static_cast<int>(*retry);
  // Only non-negative counts are written; a negative one leaves Fault's own default in place.
  if (*times >= 0) fault.times = static_cast<int>(*times);
  return fault;
}

void FaultTable::set(std::string pathPattern, Fault fault, std::string method) {
  std::lock_guard lock(mutex_);
  // Entries are replaced by exact pattern text and method, so two patterns matching the same paths
  // both stay.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& f) { return f.pattern == pathPattern && f.method == method; }),
                 entries_.end());
  // A count of zero or less removes the entry above and adds nothing, so setting times=0 clears a
  // fault.
  if (fault.times && *fault.times <= 0) return;
  std::regex regex = compilePattern(pathPattern);
  // New entries go at the end, which take() scans first.
  entries_.push_back({std::move(pathPattern), std::move(regex), std::move(method), fault});
}

void FaultTable::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::optional<Fault> FaultTable::take(const Request& request) {
  std::lock_guard lock(mutex_);
  // Reverse order makes the newest matching entry win; an entry with an empty method matches every
  // method.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (!it->method.empty() && it->method != request.method) continue;
    if (!std::regex_match(request.path, it->regex)) continue;
    // The copy is taken before the count drops: with times=2, the first take returns times 2 and
    // leaves 1, and the second returns 1 and erases the entry.
    Fault fault = it->fault;
    if (it->fault.times) {
      // std::next(it).base() is the forward iterator of the same element; the function returns
      // right after, so `it` is not used again.
      if (--*it->fault.times <= 0) entries_.erase(std::next(it).base());
    }
    return fault;
  }
  return std::nullopt;
}

void FaultWaits::reset() {
  std::lock_guard lock(mutex_);
  // Only the stop flag is reset; the release count keeps growing across runs.
  stopping_ = false;
}

void FaultWaits::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Notifying after the lock is released wakes every pause and hold, and their predicates then see
  // stopping_.
  changed_.notify_all();
}

void FaultWaits::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // The predicate is checked first, so after stop() this returns at once; otherwise it returns
  // after `delay` or when stopped.
  changed_.wait_for(lock, delay, [&] { return stopping_; });
}

std::uint64_t FaultWaits::releasesSoFar() {
  std::lock_guard lock(mutex_);
  return releases_;
}

void FaultWaits::holdUntilReleased(std::uint64_t arrived) {
  std::unique_lock lock(mutex_);
  // A release made between releasesSoFar() and this call already differs from `arrived`, so the
  // wait returns at once: arrived 3, count now 4.
  changed_.wait(lock, [&] { return stopping_ || releases_ != arrived; });
}

void FaultWaits::release() {
  {
    std::lock_guard lock(mutex_);
    ++releases_;
  }
  // Every held request that read an older count goes, not just one.
  changed_.notify_all();
}

}  // namespace vx::devservice
