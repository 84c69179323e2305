// Wrapper exceptions on disk and in memory, and the crash folders.
#include "telemetry/ZerEvuzev/Util/MSUtility.h"
#include "telemetry/ZerEvuzevCrashes/MSCrashesUtil.h"
#include "telemetry/ZerEvuzevCrashes/MSWrapperExceptionManager.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Builds a report with only the incident id, key, signal and process id set. Correlation compares
// this process id with the saved exception's, and the incident id becomes the file name the
// exception is filed under, as `folder() / "B"` shows below.
std::shared_ptr<MSErrorReport> reportOf(const std::string& incident, std::uint64_t pid) {
  return std::make_shared<MSErrorReport>(incident, "key", "SIGABRT", std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, nullptr, pid);
}

// The process id is what correlation matches against reports. The fixed three data bytes let a
// reload be checked byte for byte, and the model exception's type identifies which exception came
// back.
MSWrapperException wrapperOf(std::int64_t pid, const std::string& type) {
  MSWrapperException wrapper;
  wrapper.processId = pid;
  wrapper.exceptionData = vx::Bytes{1, 2, 3};
  wrapper.modelException = std::make_shared<MSException>();
  wrapper.modelException->type = type;
  return wrapper;
}

class MSWrapperExceptionManagerTest : public ::testing::Test {
 protected:
  // Files are deleted before the in-memory state is reset, so no test starts with a file or a
  // cached copy left by an earlier one.
  void SetUp() override {
    MSWrapperExceptionManager::deleteAllWrapperExceptions();
    MSWrapperExceptionManager::resetForTesting();
  }
  // Rebuilt from the base directory rather than taken from the manager, so the tests check the
  // real filesystem.
  static std::filesystem::path folder() { return MSUtility::zerEvuzevDirectoryURL() / "crasheswrapperexceptions"; }
};

TEST_F(MSWrapperExceptionManagerTest, FoldersAreMadeOnFirstUse) {
  EXPECT_EQ(MSCrashesUtil::crashesDir(), "crashes");
  EXPECT_EQ(MSCrashesUtil::logBufferDir(), "crasheslogbuffer");
  EXPECT_EQ(MSCrashesUtil::wrapperExceptionsDir(), "crasheswrapperexceptions");
  EXPECT_TRUE(std::filesystem::is_directory(MSUtility::zerEvuzevDirectoryURL() / "crashes"));
  EXPECT_TRUE(std::filesystem::is_directory(MSUtility::zerEvuzevDirectoryURL() / "crasheslogbuffer"));
  EXPECT_TRUE(std::filesystem::is_directory(folder()));
}

// The saved exception has process id 300. A (100) is passed over, B is the first match and gets
// the file, and C, with the same id, gets nothing. The pending file is gone afterwards.
TEST_F(MSWrapperExceptionManagerTest, CorrelationFilesTheLastSavedUnderTheFirstMatchingReport) {
  MSWrapperExceptionManager::saveWrapperException(wrapperOf(300, "WrapperCrash"));
  EXPECT_TRUE(std::filesystem::exists(folder() / "last_saved_wrapper_exception"));
  MSWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport(
      {reportOf("A", 100), reportOf("B", 300), reportOf("C", 300)});
  EXPECT_FALSE(std::filesystem::exists(folder() / "last_saved_wrapper_exception"));
  EXPECT_TRUE(std::filesystem::exists(folder() / "B"));
  EXPECT_FALSE(std::filesystem::exists(folder() / "C"));
  auto loaded = MSWrapperExceptionManager::loadWrapperExceptionWithUUIDString("B");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->modelException->type, "WrapperCrash");
  EXPECT_FALSE(MSWrapperExceptionManager::loadWrapperExceptionWithUUIDString("C"));
  // From the file alone too (a later process).
  MSWrapperExceptionManager::resetForTesting();
  // The loads below must read B's file, since the reset just dropped every in-memory copy.
  ASSERT_TRUE(MSWrapperExceptionManager::loadWrapperExceptionWithUUIDString("B"));
  EXPECT_EQ(MSWrapperExceptionManager::loadWrapperExceptionWithUUIDString("B")->exceptionData, (vx::Bytes{1, 2, 3}));
}

// Process id 5 matches no report (6), yet the pending file is still removed and nothing is filed
// under A.
TEST_F(MSWrapperExceptionManagerTest, NoMatchingReportDropsIt) {
  MSWrapperExceptionManager::saveWrapperException(wrapperOf(5, "Lost"));
  MSWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport({reportOf("A", 6)});
  EXPECT_FALSE(std::filesystem::exists(folder() / "last_saved_wrapper_exception"));
  EXPECT_FALSE(MSWrapperExceptionManager::loadWrapperExceptionWithUUIDString("A"));
}

TEST_F(MSWrapperExceptionManagerTest, DeletingAnIncidentAlsoForgetsItInMemory) {
  MSWrapperExceptionManager::saveWrapperException(wrapperOf(9, "Gone"));
  MSWrapperExceptionManager::correlateLastSavedWrapperExceptionToReport({reportOf("I", 9)});
  // This load leaves a copy in memory, so the failing load after the delete shows that memory was
  // cleared too, not only the file.
  ASSERT_TRUE(MSWrapperExceptionManager::loadWrapperExceptionWithUUIDString("I"));
  MSWrapperExceptionManager::deleteWrapperExceptionWithUUIDString("I");
  EXPECT_FALSE(std::filesystem::exists(folder() / "I"));
  EXPECT_FALSE(MSWrapperExceptionManager::loadWrapperExceptionWithUUIDString("I"));
}

TEST_F(MSWrapperExceptionManagerTest, DeletingAllRemovesTheFolderAndTheNextSaveMakesItAgain) {
  MSWrapperExceptionManager::saveWrapperException(wrapperOf(1, "One"), "X");
  ASSERT_TRUE(std::filesystem::exists(folder() / "X"));
  // This removes the folder itself, not only its files; the later save with an explicit name makes
  // the folder again.
  MSWrapperExceptionManager::deleteAllWrapperExceptions();
  EXPECT_FALSE(std::filesystem::exists(folder()));
  MSWrapperExceptionManager::saveWrapperException(wrapperOf(1, "One"), "Y");
  EXPECT_TRUE(std::filesystem::exists(folder() / "Y"));
}

TEST_F(MSWrapperExceptionManagerTest, AnUnreadableFileIsLoggedAndDeleted) {
  // Called for its side effect of making the folder, so the raw file below can be written into it.
  MSCrashesUtil::wrapperExceptionsDir();
  MSUtility::createFileAtPathComponent("crasheswrapperexceptions/broken", vx::Bytes{0x01, 0xff, 0x00}, true, true);
  // Records error-level log lines from here on, so exactly one message can be counted for the
  // failed load.
  MSLogRecorder recorder(MSLogLevel::Error);
  EXPECT_FALSE(MSWrapperExceptionManager::loadWrapperExceptionWithBaseFilename("broken"));
  EXPECT_EQ(recorder.count("Could not read exception data stored on disk with file name broken"), 1u);
  EXPECT_FALSE(std::filesystem::exists(folder() / "broken"));
}

}  // namespace
