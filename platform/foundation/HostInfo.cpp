/*
 * Answers questions about the host machine: OS identity from os-release, kernel and host names
 * from uname, hardware identity from DMI with /etc/machine-id as fallback, memory and storage
 * sizes, time zone, boot time and processor count. Each method reads its source afresh on every
 * call, and nothing is cached. A missing or unreadable source becomes an empty optional, zero, an
 * empty string or a fixed default, never an error.
 */
#include "platform/foundation/HostInfo.h"

#include "platform/signal-safe/DMI.h"
#include "platform/signal-safe/Sysctl.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace vx {
namespace {

// A DMI field's text; none when the machine exposes no such field or leaves it empty.
std::optional<std::string> dmiField(const char* field) {
  char text[512];
  if (dmi_read(field, text, sizeof text) <= 0) return std::nullopt;
  return std::string(text);
}

// Reads "name value unit" triples and converts kilobytes to bytes, so "MemFree: 2048 kB" gives
// 2097152. Zero when the key is absent or the file cannot be read.
std::uint64_t meminfoValue(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  std::uint64_t kilobytes = 0;
  std::string unit;
  while (in >> name >> kilobytes >> unit) {
    if (name == key + ":") return kilobytes * 1024;
  }
  return 0;
}

utsname uname_() {
  utsname names{};
  // A failed uname gives a zeroed struct, so the string getters below then return empty strings.
  if (uname(&names) != 0) return utsname{};
  return names;
}

// Removes shell-style quoting and the escapes os-release allows inside quotes.
std::string unquote(std::string value) {
  // Strips quotes only when the first and last characters are the same quote. Inside single quotes
  // the text stays literal. Inside double quotes a backslash is dropped and the next character
  // kept, so "a\"b" becomes a"b.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    const char quote = value.front();
    value = value.substr(1, value.size() - 2);
    if (quote == '"') {
      std::string out;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
      value = out;
    }
  }
  return value;
}

}  // namespace

std::optional<std::string> HostInfo::osReleaseValue(const std::string& key, const std::string& path) {
  // /usr/lib/os-release is read only when the default /etc/os-release cannot be opened. An
  // explicit path is the only file tried.
  const std::string files[] = {path.empty() ? "/etc/os-release" : path, "/usr/lib/os-release"};
  for (const auto& file : files) {
    std::ifstream in(file);
    if (!in) {
      if (!path.empty()) return std::nullopt;
      continue;
    }
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      // The key must fill everything before the '='. "NAME" matches "NAME=x" but not
      // "PRETTY_NAME=x" or "NAMEX=x".
      if (eq == std::string::npos || line.compare(0, eq, key) != 0 || eq != key.size()) continue;
      std::string value = unquote(line.substr(eq + 1));
      // An empty value counts as absent, so callers fall back to their defaults.
      if (value.empty()) return std::nullopt;
      return value;
    }
    // The first file that opens decides; a key missing there is not looked up in the second.
    return std::nullopt;
  }
  return std::nullopt;
}

std::string HostInfo::osName() { return osReleaseValue("NAME").value_or("Linux"); }

std::string HostInfo::osVersionText() { return osReleaseValue("VERSION_ID").value_or(""); }

OperatingSystemVersion HostInfo::osVersion() {
  OperatingSystemVersion version;
  // Splits VERSION_ID on dots into up to three numbers and stops at the first piece stoi rejects.
  // "22.04" gives 22 and 4, and patch keeps its initial value.
  std::istringstream in(osVersionText());
  int* parts[] = {&version.major, &version.minor, &version.patch};
  for (int* part : parts) {
    std::string piece;
    if (!std::getline(in, piece, '.')) break;
    try {
      *part = std::stoi(piece);
    } catch (...) {
      break;
    }
  }
  return version;
}

// Falls back to NAME, and then to "Linux".
std::string HostInfo::osPrettyName() { return osReleaseValue("PRETTY_NAME").value_or(osName()); }

std::string HostInfo::kernelRelease() { return uname_().release; }
std::string HostInfo::kernelVersion() { return uname_().version; }
std::string HostInfo::machine() { return uname_().machine; }
std::string HostInfo::hostName() { return uname_().nodename; }

std::optional<std::string> HostInfo::model() { return dmiField("product_name"); }

std::optional<std::string> HostInfo::vendor() { return dmiField("sys_vendor"); }

std::optional<std::string> HostInfo::platformUUID() { return platformUUID(kDMIRoot, "/etc/machine-id"); }

std::optional<std::string> HostInfo::platformUUID(const std::string& dmiRoot, const std::string& machineIdPath) {
  const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  const auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  char text[128];
  // The DMI UUID is used only when exactly 36 characters come back in 8-4-4-4-12 hex form; it is
  // returned upper-cased.
  if (dmi_read("product_uuid", text, sizeof text, dmiRoot.c_str()) == 36) {
    const std::string uuid(text);
    bool wellFormed = true;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      wellFormed = wellFormed && (dash ? uuid[i] == '-' : isHex(uuid[i]));
    }
    if (wellFormed) return upper(uuid);
  }
  // Falls back to the first line of machine-id, with trailing whitespace trimmed. It must be
  // exactly 32 hex digits, which are upper-cased and dashed into the same 8-4-4-4-12 shape.
  std::ifstream in(machineIdPath);
  std::string id;
  if (!std::getline(in, id)) return std::nullopt;
  while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
  if (id.size() != 32) return std::nullopt;
  for (char c : id) {
    if (!isHex(c)) return std::nullopt;
  }
  id = upper(id);
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
         id.substr(20);
}

std::uint64_t HostInfo::physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  // Zero when sysconf cannot report either value.
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::uint64_t HostInfo::freeMemory() { return meminfoValue("MemFree"); }
std::uint64_t HostInfo::availableMemory() { return meminfoValue("MemAvailable"); }

std::optional<std::uint64_t> HostInfo::storageSize(const std::string& path) {
  std::string where = path;
  // An empty path measures HOME, or "/" when HOME is unset or empty. If that fails, "/" is tried
  // again; a failing explicit path gives none.
  if (where.empty()) {
    const char* home = std::getenv("HOME");
    where = home != nullptr && *home != '\0' ? home : "/";
  }
  struct statvfs info {};
  if (statvfs(where.c_str(), &info) != 0 && (!path.empty() || statvfs("/", &info) != 0)) {
    return std::nullopt;
  }
  // Total capacity (f_blocks times f_frsize), not free space.
  return static_cast<std::uint64_t>(info.f_blocks) * static_cast<std::uint64_t>(info.f_frsize);
}

std::string HostInfo::timeZoneAbbreviation() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // An empty string when the local time cannot be computed or has no zone abbreviation.
  if (localtime_r(&now, &local) == nullptr || local.tm_zone == nullptr) return {};
  return local.tm_zone;
}

std::optional<std::chrono::system_clock::time_point> HostInfo::bootTime() {
  struct timeval boot {};
  if (!boot_time(&boot)) return std::nullopt;
  // Whole seconds only; the microseconds are dropped.
  return std::chrono::system_clock::time_point(std::chrono::seconds(boot.tv_sec));
}

int HostInfo::processorCount() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  // Never below 1, even when sysconf fails.
  return count > 0 ? static_cast<int>(count) : 1;
}

}  // namespace vx
