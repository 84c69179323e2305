// The decoded crash report: the report file's header is checked, its CrashReport message is
// unpacked (protobuf-c) and every section becomes an immutable value object. Normal context
// only: decoding allocates.
#pragma once

#include "platform/foundation/Error.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Values of the schema's enums.
enum MSHXCrashReportOperatingSystem : int {
  // The text formatter switches on these raw numbers, not the names: 0 and 2 print as Mac OS X, 1
  // and 4 by their own names, and anything else, including Unknown (3), as "Unknown (n)".
  // Renumbering them changes its output.
  MSHXCrashReportOperatingSystemMacOSX = 0,
  MSHXCrashReportOperatingSystemiPhoneOS = 1,
  MSHXCrashReportOperatingSystemiPhoneSimulator = 2,
  MSHXCrashReportOperatingSystemUnknown = 3,
  MSHXCrashReportOperatingSystemAppleTVOS = 4,
};
// When no image gives a Mach code type, the formatter reads these raw numbers: 0 is X86, 1 is
// X86-64, 2 and 5 are ARM and 3 is PPC. PPC64 (4) and Unknown (6) print as "Unknown (n)" and are
// laid out as 64-bit.
enum MSHXCrashReportArchitecture : int {
  MSHXCrashReportArchitectureX86_32 = 0,
  MSHXCrashReportArchitectureX86_64 = 1,
  MSHXCrashReportArchitectureARMv6 = 2,
  MSHXCrashReportArchitecturePPC = 3,
  MSHXCrashReportArchitecturePPC64 = 4,
  MSHXCrashReportArchitectureARMv7 = 5,
  MSHXCrashReportArchitectureUnknown = 6,
};
enum MSHXCrashReportProcessorTypeEncoding : int {
  MSHXCrashReportProcessorTypeEncodingUnknown = 0,
  MSHXCrashReportProcessorTypeEncodingMach = 1,
};

using MSHXCrashReportDate = std::chrono::system_clock::time_point;

// The operating system and architecture are plain ints, so they can hold values outside the enums
// above; the formatter prints such values as "Unknown (n)".
class MSHXCrashReportSystemInfo {
 public:
  MSHXCrashReportSystemInfo(int operatingSystem, std::string operatingSystemVersion,
                            std::optional<std::string> operatingSystemBuild, int architecture,
                            std::optional<MSHXCrashReportDate> timestamp);
  MSHXCrashReportSystemInfo(int operatingSystem, std::string operatingSystemVersion, int architecture,
                            std::optional<MSHXCrashReportDate> timestamp)
      : MSHXCrashReportSystemInfo(operatingSystem, std::move(operatingSystemVersion), std::nullopt, architecture,
                                  timestamp) {}
  int operatingSystem() const { return operatingSystem_; }
  const std::string& operatingSystemVersion() const { return operatingSystemVersion_; }
  const std::optional<std::string>& operatingSystemBuild() const { return operatingSystemBuild_; }
  int architecture() const { return architecture_; }
  // None when the report's timestamp is 0 or lies beyond what the date can hold.
  const std::optional<MSHXCrashReportDate>& timestamp() const { return timestamp_; }

 private:
  int operatingSystem_;
  std::string operatingSystemVersion_;
  std::optional<std::string> operatingSystemBuild_;
  int architecture_;
  std::optional<MSHXCrashReportDate> timestamp_;
};

// Type and subtype mean something only under the Mach encoding. The formatter compares them as
// Mach CPU numbers; for example, type 12 with subtype 9 prints as armv7 in the image list.
class MSHXCrashReportProcessorInfo {
 public:
  MSHXCrashReportProcessorInfo(int typeEncoding, std::uint64_t type, std::uint64_t subtype)
      : typeEncoding_(typeEncoding), type_(type), subtype_(subtype) {}
  int typeEncoding() const { return typeEncoding_; }
  std::uint64_t type() const { return type_; }
  std::uint64_t subtype() const { return subtype_; }

 private:
  int typeEncoding_;
  std::uint64_t type_;
  std::uint64_t subtype_;
};

// processorInfo may be null. The formatter checks it before testing the processor type to rename
// ARM registers.
class MSHXCrashReportMachineInfo {
 public:
  MSHXCrashReportMachineInfo(std::optional<std::string> modelName,
                             std::shared_ptr<MSHXCrashReportProcessorInfo> processorInfo, std::uint64_t processorCount,
                             std::uint64_t logicalProcessorCount)
      : modelName_(std::move(modelName)),
        processorInfo_(std::move(processorInfo)),
        processorCount_(processorCount),
        logicalProcessorCount_(logicalProcessorCount) {}
  const std::optional<std::string>& modelName() const { return modelName_; }
  const std::shared_ptr<MSHXCrashReportProcessorInfo>& processorInfo() const { return processorInfo_; }
  std::uint64_t processorCount() const { return processorCount_; }
  std::uint64_t logicalProcessorCount() const { return logicalProcessorCount_; }

 private:
  std::optional<std::string> modelName_;
  std::shared_ptr<MSHXCrashReportProcessorInfo> processorInfo_;
  std::uint64_t processorCount_;
  std::uint64_t logicalProcessorCount_;
};

// When a marketing version is present, the formatter prints it first with the version in
// parentheses, as in "1.2 (345)". Otherwise it prints only applicationVersion.
class MSHXCrashReportApplicationInfo {
 public:
  MSHXCrashReportApplicationInfo(std::string applicationIdentifier, std::string applicationVersion,
                                 std::optional<std::string> applicationMarketingVersion)
      : applicationIdentifier_(std::move(applicationIdentifier)),
        applicationVersion_(std::move(applicationVersion)),
        applicationMarketingVersion_(std::move(applicationMarketingVersion)) {}
  const std::string& applicationIdentifier() const { return applicationIdentifier_; }
  const std::string& applicationVersion() const { return applicationVersion_; }
  const std::optional<std::string>& applicationMarketingVersion() const { return applicationMarketingVersion_; }

 private:
  std::string applicationIdentifier_;
  std::string applicationVersion_;
  std::optional<std::string> applicationMarketingVersion_;
};

class MSHXCrashReportProcessInfo {
 public:
  MSHXCrashReportProcessInfo(std::optional<std::string> processName, std::uint64_t processID,
                             std::optional<std::string> processPath,
                             std::optional<MSHXCrashReportDate> processStartTime,
                             std::optional<std::string> parentProcessName, std::uint64_t parentProcessID, bool native)
      : processName_(std::move(processName)),
        processID_(processID),
        processPath_(std::move(processPath)),
        processStartTime_(processStartTime),
        parentProcessName_(std::move(parentProcessName)),
        parentProcessID_(parentProcessID),
        native_(native) {}
  const std::optional<std::string>& processName() const { return processName_; }
  std::uint64_t processID() const { return processID_; }
  const std::optional<std::string>& processPath() const { return processPath_; }
  const std::optional<MSHXCrashReportDate>& processStartTime() const { return processStartTime_; }
  const std::optional<std::string>& parentProcessName() const { return parentProcessName_; }
  std::uint64_t parentProcessID() const { return parentProcessID_; }
  bool native() const { return native_; }

 private:
  std::optional<std::string> processName_;
  std::uint64_t processID_;
  std::optional<std::string> processPath_;
  std::optional<MSHXCrashReportDate> processStartTime_;
  std::optional<std::string> parentProcessName_;
  std::uint64_t parentProcessID_;
  bool native_;
};

// The formatter prints name and code verbatim on the Exception Type and Exception Codes lines,
// followed by address in hex after "at".
class MSHXCrashReportSignalInfo {
 public:
  MSHXCrashReportSignalInfo(std::string name, std::string code, std::uint64_t address)
      : name_(std::move(name)), code_(std::move(code)), address_(address) {}
  const std::string& name() const { return name_; }
  const std::string& code() const { return code_; }
  std::uint64_t address() const { return address_; }

 private:
  std::string name_;
  std::string code_;
  std::uint64_t address_;
};

// codes holds as many values as the report carried, in report order.
class MSHXCrashReportMachExceptionInfo {
 public:
  MSHXCrashReportMachExceptionInfo(std::uint64_t type, std::vector<std::uint64_t> codes)
      : type_(type), codes_(std::move(codes)) {}
  std::uint64_t type() const { return type_; }
  const std::vector<std::uint64_t>& codes() const { return codes_; }

 private:
  std::uint64_t type_;
  std::vector<std::uint64_t> codes_;
};

// A frame's offset is measured from startAddress. A frame at 0x1040 in "_main" starting at 0x1000
// prints as "main + 64" on the OS values whose underscore the formatter strips.
class MSHXCrashReportSymbolInfo {
 public:
  MSHXCrashReportSymbolInfo(std::string symbolName, std::uint64_t startAddress, std::uint64_t endAddress)
      : symbolName_(std::move(symbolName)), startAddress_(startAddress), endAddress_(endAddress) {}
  const std::string& symbolName() const { return symbolName_; }
  std::uint64_t startAddress() const { return startAddress_; }
  // 0 when the report has no end address.
  std::uint64_t endAddress() const { return endAddress_; }

 private:
  std::string symbolName_;
  std::uint64_t startAddress_;
  std::uint64_t endAddress_;
};

// symbolInfo is null for a frame with no symbol. The formatter then prints the containing image's
// base address and the offset from it instead.
class MSHXCrashReportStackFrameInfo {
 public:
  MSHXCrashReportStackFrameInfo(std::uint64_t instructionPointer, std::shared_ptr<MSHXCrashReportSymbolInfo> symbolInfo)
      : instructionPointer_(instructionPointer), symbolInfo_(std::move(symbolInfo)) {}
  std::uint64_t instructionPointer() const { return instructionPointer_; }
  const std::shared_ptr<MSHXCrashReportSymbolInfo>& symbolInfo() const { return symbolInfo_; }

 private:
  std::uint64_t instructionPointer_;
  std::shared_ptr<MSHXCrashReportSymbolInfo> symbolInfo_;
};

class MSHXCrashReportRegisterInfo {
 public:
  MSHXCrashReportRegisterInfo(std::string registerName, std::uint64_t registerValue)
      : registerName_(std::move(registerName)), registerValue_(registerValue) {}
  const std::string& registerName() const { return registerName_; }
  std::uint64_t registerValue() const { return registerValue_; }

 private:
  std::string registerName_;
  std::uint64_t registerValue_;
};

// Several threads may carry crashed. The formatter names the first one on its Crashed Thread line
// but dumps the registers of the last one.
class MSHXCrashReportThreadInfo {
 public:
  MSHXCrashReportThreadInfo(std::int64_t threadNumber,
                            std::vector<std::shared_ptr<MSHXCrashReportStackFrameInfo>> stackFrames, bool crashed,
                            std::vector<std::shared_ptr<MSHXCrashReportRegisterInfo>> registers)
      : threadNumber_(threadNumber),
        stackFrames_(std::move(stackFrames)),
        crashed_(crashed),
        registers_(std::move(registers)) {}
  // Signed, and printed through %lld as given.
  std::int64_t threadNumber() const { return threadNumber_; }
  const std::vector<std::shared_ptr<MSHXCrashReportStackFrameInfo>>& stackFrames() const { return stackFrames_; }
  bool crashed() const { return crashed_; }
  const std::vector<std::shared_ptr<MSHXCrashReportRegisterInfo>>& registers() const { return registers_; }

 private:
  std::int64_t threadNumber_;
  std::vector<std::shared_ptr<MSHXCrashReportStackFrameInfo>> stackFrames_;
  bool crashed_;
  std::vector<std::shared_ptr<MSHXCrashReportRegisterInfo>> registers_;
};

class MSHXCrashReportBinaryImageInfo {
 public:
  // uuid: the image's uuid bytes, none or empty when it has none.
  MSHXCrashReportBinaryImageInfo(std::shared_ptr<MSHXCrashReportProcessorInfo> codeType, std::uint64_t baseAddress,
                                 std::uint64_t size, std::string name,
                                 const std::optional<std::vector<std::uint8_t>>& uuid);
  const std::shared_ptr<MSHXCrashReportProcessorInfo>& codeType() const { return codeType_; }
  std::uint64_t imageBaseAddress() const { return imageBaseAddress_; }
  std::uint64_t imageSize() const { return imageSize_; }
  const std::string& imageName() const { return imageName_; }
  bool hasImageUUID() const { return hasImageUUID_; }
  // Lowercase hexadecimal, two digits per byte, no separators.
  const std::optional<std::string>& imageUUID() const { return imageUUID_; }

 private:
  std::shared_ptr<MSHXCrashReportProcessorInfo> codeType_;
  std::uint64_t imageBaseAddress_;
  std::uint64_t imageSize_;
  std::string imageName_;
  // Stays false unless the constructor sets it.
  bool hasImageUUID_ = false;
  std::optional<std::string> imageUUID_;
};

// Frames default to none. The formatter prints a Last Exception Backtrace only when the list is
// present and non-empty, so none and empty print the same.
class MSHXCrashReportExceptionInfo {
 public:
  MSHXCrashReportExceptionInfo(
      std::string exceptionName, std::string reason,
      std::optional<std::vector<std::shared_ptr<MSHXCrashReportStackFrameInfo>>> stackFrames = std::nullopt)
      : exceptionName_(std::move(exceptionName)),
        exceptionReason_(std::move(reason)),
        stackFrames_(std::move(stackFrames)) {}
  const std::string& exceptionName() const { return exceptionName_; }
  const std::string& exceptionReason() const { return exceptionReason_; }
  // None when the exception has no frames.
  const std::optional<std::vector<std::shared_ptr<MSHXCrashReportStackFrameInfo>>>& stackFrames() const {
    return stackFrames_;
  }

 private:
  std::string exceptionName_;
  std::string exceptionReason_;
  std::optional<std::vector<std::shared_ptr<MSHXCrashReportStackFrameInfo>>> stackFrames_;
};

// A report can be built only through makeWithData, because the constructor and decode are private,
// and afterwards it offers only readers. The formatter dereferences systemInfo, applicationInfo
// and signalInfo without checks, so a report handed to it needs all three. Machine, process and
// exception info are guarded by the has tests.
class MSHXCrashReport {
 public:
  // Decodes a report file's bytes. Null with *error (when given) of MSHXCrashReporterErrorDomain,
  // code 2, for a truncated, foreign, unsupported, undecodable or incomplete report.
  static std::shared_ptr<MSHXCrashReport> makeWithData(const std::vector<std::uint8_t>& data, vx::Error* error);
  static std::shared_ptr<MSHXCrashReport> makeWithData(const std::uint8_t* bytes, std::size_t length, vx::Error* error);

  const std::shared_ptr<MSHXCrashReportSystemInfo>& systemInfo() const { return systemInfo_; }
  // Each has test only compares the pointer with null, so an absent section is a null pointer,
  // never an empty object.
  bool hasMachineInfo() const { return machineInfo_ != nullptr; }
  const std::shared_ptr<MSHXCrashReportMachineInfo>& machineInfo() const { return machineInfo_; }
  const std::shared_ptr<MSHXCrashReportApplicationInfo>& applicationInfo() const { return applicationInfo_; }
  bool hasProcessInfo() const { return processInfo_ != nullptr; }
  const std::shared_ptr<MSHXCrashReportProcessInfo>& processInfo() const { return processInfo_; }
  const std::shared_ptr<MSHXCrashReportSignalInfo>& signalInfo() const { return signalInfo_; }
  const std::shared_ptr<MSHXCrashReportMachExceptionInfo>& machExceptionInfo() const { return machExceptionInfo_; }
  // The formatter lists threads in this order and numbers each thread's frames from 0.
  const std::vector<std::shared_ptr<MSHXCrashReportThreadInfo>>& threads() const { return threads_; }
  // Kept in report order, which imageForAddress searches. The formatter sorts a copy by base
  // address for its Binary Images list and leaves this vector untouched.
  const std::vector<std::shared_ptr<MSHXCrashReportBinaryImageInfo>>& images() const { return images_; }
  bool hasExceptionInfo() const { return exceptionInfo_ != nullptr; }
  const std::shared_ptr<MSHXCrashReportExceptionInfo>& exceptionInfo() const { return exceptionInfo_; }
  // The report UUID's 16 bytes; none when the report has none.
  const std::optional<std::array<std::uint8_t, 16>>& uuidRef() const { return uuid_; }
  // The canonical upper-case text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" of the UUID.
  std::optional<std::string> uuidString() const;

  // How many of the process's threads and images the report had no room for (0 in a report
  // that names none).
  std::uint32_t threadsLeftOut() const { return threadsLeftOut_; }
  std::uint32_t imagesLeftOut() const { return imagesLeftOut_; }

  // The first image, in report order, with base <= address < base + size.
  std::shared_ptr<MSHXCrashReportBinaryImageInfo> imageForAddress(std::uint64_t address) const;

 private:
  // Private, so outside code never sees an object that decode has not filled in.
  MSHXCrashReport() = default;
  // Private, so only the class's own members, such as makeWithData, can run it on a fresh object.
  bool decode(const std::uint8_t* bytes, std::size_t length, vx::Error* error);

  // Each shared pointer below is null when its section is absent. The has tests and the
  // formatter's checks rely on this.
  std::shared_ptr<MSHXCrashReportSystemInfo> systemInfo_;
  std::shared_ptr<MSHXCrashReportMachineInfo> machineInfo_;
  std::shared_ptr<MSHXCrashReportApplicationInfo> applicationInfo_;
  std::shared_ptr<MSHXCrashReportProcessInfo> processInfo_;
  std::shared_ptr<MSHXCrashReportSignalInfo> signalInfo_;
  std::shared_ptr<MSHXCrashReportMachExceptionInfo> machExceptionInfo_;
  std::vector<std::shared_ptr<MSHXCrashReportThreadInfo>> threads_;
  std::vector<std::shared_ptr<MSHXCrashReportBinaryImageInfo>> images_;
  std::shared_ptr<MSHXCrashReportExceptionInfo> exceptionInfo_;
  std::optional<std::array<std::uint8_t, 16>> uuid_;
  // Zero until decoding sets them; the formatter prints a left-out note only when a count is above
  // 0.
  std::uint32_t threadsLeftOut_ = 0;
  std::uint32_t imagesLeftOut_ = 0;
};
