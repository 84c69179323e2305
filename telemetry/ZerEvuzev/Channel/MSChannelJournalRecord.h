// The channel journal's record format, shared by its appending, compaction and recovery (and
// the fuzz target of its reader). A record is its type (one byte), the length of its body (32
// bits), the body and an FNV-1a checksum of type and body (64 bits), all little-endian. A reader
// takes a record only whole and with its checksum right, and never reads past the end it is
// given.
#pragma once

#include "platform/foundation/Value.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ms_journal {

inline constexpr char kLog = 'E';
inline constexpr char kSaving = 'S';
inline constexpr char kSettled = 'D';
inline constexpr char kBatch = 'P';
inline constexpr char kAcknowledged = 'A';
// The file's identity (a random number), its first record: an entry is that identity and its
// number, whatever its log holds. Files of earlier versions have none (and are given one when
// recovered); their saves begun before it are judged by the log's own fields.
inline constexpr char kIdentity = 'I';
// A record body larger than this is taken for damage, not data.
inline constexpr std::uint32_t kMaxBodySize = 64u << 20;

inline std::uint64_t checksum(char type, std::string_view body) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  mix(static_cast<unsigned char>(type));
  for (unsigned char byte : body) mix(byte);
  return hash;
}

inline void putU32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
inline void putU64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
inline void putText(std::string& out, std::string_view text) {
  putU32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads little-endian fields off a body, failing (not reading past the end) on a short body.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool u32(std::uint32_t& value) {
    if (data_.size() < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data_[i])) << (8 * i);
    data_.remove_prefix(4);
    return true;
  }
  bool u64(std::uint64_t& value) {
    if (data_.size() < 8) return false;
    value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[i])) << (8 * i);
    data_.remove_prefix(8);
    return true;
  }
  bool text(std::string& value) {
    std::uint32_t size = 0;
    if (!u32(size) || data_.size() < size) return false;
    value.assign(data_.substr(0, size));
    data_.remove_prefix(size);
    return true;
  }

 private:
  std::string_view data_;
};

struct LoggedEntry {
  std::uint64_t flags = 0;
  std::vector<std::string> tokens;
  std::string archive;
};

// A log record's fields; false when its body is short.
inline bool parseLogBody(std::string_view body, std::uint64_t& entry, LoggedEntry& logged) {
  Reader reader(body);
  std::uint32_t tokenCount = 0;
  if (!reader.u64(entry) || !reader.u64(logged.flags) || !reader.u32(tokenCount)) return false;
  for (std::uint32_t i = 0; i < tokenCount; ++i) {
    std::string token;
    if (!reader.text(token)) return false;
    logged.tokens.push_back(std::move(token));
  }
  return reader.text(logged.archive);
}
struct BatchEntry {
  std::string batchId;
  std::vector<std::int64_t> rowIds;
};

inline std::string logBody(std::uint64_t entry, std::uint64_t flags, const std::set<std::string>& tokens,
                           const vx::Bytes& archive) {
  std::string body;
  body.reserve(archive.size() + 64);
  putU64(body, entry);
  putU64(body, flags);
  putU32(body, static_cast<std::uint32_t>(tokens.size()));
  for (const auto& token : tokens) putText(body, token);
  putText(body, std::string_view(reinterpret_cast<const char*>(archive.data()), archive.size()));
  return body;
}

inline std::string frame(char type, const std::string& body) {
  std::string record;
  record.reserve(body.size() + 13);
  record.push_back(type);
  putU32(record, static_cast<std::uint32_t>(body.size()));
  record.append(body);
  putU64(record, checksum(type, body));
  return record;
}

// A file's identity: random, so that files made one after another (and removed) are never taken
// for one another.
inline std::uint64_t newIdentity() {
  std::random_device random;
  std::uint64_t value = 0;
  while (value == 0) value = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  return value;
}

inline std::string identityText(std::uint64_t identity) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(identity));
  return text;
}

inline std::string identityRecord(std::uint64_t identity) {
  std::string body;
  putU64(body, identity);
  return frame(kIdentity, body);
}

// Read as well as appended to: a compaction copies the unsettled entries' records out of it.
inline int openForAppend(const std::filesystem::path& path, int extraFlags = 0) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | extraFlags, 0600);
}

inline std::string entryRecord(char type, std::uint64_t entry) {
  std::string body;
  putU64(body, entry);
  return frame(type, body);
}

inline std::string acknowledgedRecord(const std::string& batchId) {
  std::string body;
  putText(body, batchId);
  return frame(kAcknowledged, body);
}

// Reads exactly `size` bytes at `offset`; false on an error or a short file.
inline bool readAt(int fd, std::uint64_t offset, std::size_t size, std::string& into) {
  into.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, into.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The length of the whole record with a right checksum at `offset` (its type and body set), or 0.
inline std::size_t wholeRecordAt(std::string_view content, std::size_t offset, char& type, std::string_view& body) {
  if (content.size() - offset < 13) return 0;
  type = content[offset];
  if (type != kLog && type != kSaving && type != kSettled && type != kBatch && type != kAcknowledged &&
      type != kIdentity) {
    return 0;
  }
  std::uint32_t size = 0;
  Reader(content.substr(offset + 1, 4)).u32(size);
  if (size > kMaxBodySize || content.size() - offset - 13 < size) return 0;
  body = content.substr(offset + 5, size);
  std::uint64_t sum = 0;
  Reader(content.substr(offset + 5 + size, 8)).u64(sum);
  if (sum != checksum(type, body)) return 0;
  return 13 + static_cast<std::size_t>(size);
}

// Reads a file's records in order through a window of the file, never the whole of it.
class RecordScanner {
 public:
  RecordScanner(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  // The length of the whole record with a right checksum at `offset` (its type and body set), or 0.
  std::size_t recordAt(std::uint64_t offset, char& type, std::string_view& body) {
    if (size_ - offset < 13 || !hold(offset, 13)) return 0;
    std::uint32_t size = 0;
    Reader(std::string_view(window_).substr(offset - windowStart_ + 1, 4)).u32(size);
    if (size > kMaxBodySize || size_ - offset - 13 < size || !hold(offset, 13 + std::size_t{size})) return 0;
    return wholeRecordAt(window_, static_cast<std::size_t>(offset - windowStart_), type, body);
  }

 private:
  static constexpr std::size_t kWindow = 1 << 20;
  // Whether the window holds [offset, offset + count) (read when it does not).
  bool hold(std::uint64_t offset, std::size_t count) {
    if (offset >= windowStart_ && offset + count <= windowStart_ + window_.size()) return true;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(std::max(count, kWindow), size_ - offset));
    if (!readAt(fd_, offset, want, window_)) {
      window_.clear();
      return false;
    }
    windowStart_ = offset;
    return count <= window_.size();
  }

  int fd_;
  std::uint64_t size_;
  std::string window_;
  std::uint64_t windowStart_ = 0;
};

}  // namespace ms_journal
