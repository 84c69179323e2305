// The record format of the telemetry golden files: one line per case, "<key>\t<validity>\t<JSON
// text>\t<archive bytes in hex>", under a comment line naming the columns. The log model and the
// error-log model pin their bytes in files of this one layout, from cases built alike.
#pragma once

#include "telemetry/ZerEvuzev/Model/MSAbstractLog.h"
#include "telemetry/ZerEvuzev/Model/MSArchiving.h"
#include "telemetry/ZerEvuzev/Model/MSSerializableObject.h"
#include "telemetry/ZerEvuzev/Util/MSJson.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

// The time every golden log case carries.
inline const vx::Date kMSGoldenTime =
    vx::Date(std::chrono::seconds(1'700'000'000)) + std::chrono::nanoseconds(123456789);

// The base fields of every golden log case, with the given device.
template <class T>
std::shared_ptr<T> MSWithGoldenBase(std::shared_ptr<T> log, std::shared_ptr<MSDevice> device) {
  log->type = log->type.value_or("someType");
  log->timestamp = kMSGoldenTime;
  log->sid = "sid-1";
  log->distributionGroupId = "dg";
  log->userId = "c:user";
  log->device = std::move(device);
  return log;
}

// A case that makes the class with nothing set.
template <class T>
std::function<std::shared_ptr<MSSerializableObject>()> MSGoldenNone() {
  return [] { return std::make_shared<T>(); };
}

inline std::string MSGoldenHex(const vx::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

// "<valid>\t<json>\t<archive hex>" for one object; validity only for classes that have a rule.
inline std::string MSGoldenRecord(const MSSerializableObject& object) {
  std::string valid = "-";
  if (const auto* model = dynamic_cast<const MSModel*>(&object)) valid = model->isValid() ? "valid" : "invalid";
  auto json = MSJsonWriter::write(object.serializeToDictionary(), false);
  auto archive = MSArchivedData(object);
  return valid + "\t" + (json ? *json : "<json error>") + "\t" + (archive ? MSGoldenHex(*archive) : "<archive error>");
}

// The records a golden file holds, by key.
inline std::map<std::string, std::string> MSReadGoldenRecords(const std::filesystem::path& path) {
  std::map<std::string, std::string> records;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (line.empty() || line[0] == '#' || tab == std::string::npos) continue;
    records[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return records;
}

// True when the run asks for the golden files to be recorded again (VX_WRITE_MODEL_GOLDEN=1).
inline bool MSGoldenRecordingRequested() {
  const char* write = std::getenv("VX_WRITE_MODEL_GOLDEN");
  return write != nullptr && *write == '1';
}

// Replaces the file with the records; false when it could not be written.
inline bool MSWriteGoldenRecords(const std::filesystem::path& path, const std::map<std::string, std::string>& records) {
  std::ofstream out(path, std::ios::trunc);
  out << "# <class> <variant>\t<validity>\t<JSON text>\t<archive bytes in hex>\n";
  for (const auto& [key, value] : records) out << key << '\t' << value << '\n';
  return out.good();
}

// The file holds exactly these records: the same keys, each with the same text.
inline void MSExpectGoldenRecords(const std::filesystem::path& path,
                                  const std::map<std::string, std::string>& current) {
  const auto stored = MSReadGoldenRecords(path);
  ASSERT_EQ(stored.size(), current.size()) << "missing or extra entries in " << path;
  for (const auto& [key, value] : current) {
    const auto it = stored.find(key);
    ASSERT_NE(it, stored.end()) << key;
    EXPECT_EQ(value, it->second) << key;
  }
}
