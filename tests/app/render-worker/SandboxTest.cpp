// What a render worker can and cannot do, each probe run in a sandboxed worker and, to show the
// probe itself works, in one started without the sandbox.
#include "app/service/images/RenderPool.h"

#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace Vexelworks {
namespace {

using render::JobKind;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

RenderPool::Options probeOptions(bool sandbox) {
  RenderPool::Options options;
  options.limits.workers = 1;
  options.testJobs = true;
  options.sandbox = sandbox;
  return options;
}

// The probe's outcome ("ok" or the error's name), or the pool's refusal when the worker ended.
std::string outcome(RenderPool& pool, JobKind kind, const std::string& argument) {
  auto result = pool.run(kind, bytesOf(argument));
  return result.ok() ? result->outcome : "refused: " + result.error().description;
}

TEST(SandboxTest, AWorkerCannotWriteFilesOpenSocketsOrExecute) {
  vx::test::TemporaryFolder folder;
  const auto written = (folder.path() / "written").string();
  RenderPool sandboxed(probeOptions(true));
  EXPECT_EQ(outcome(sandboxed, JobKind::probeWriteFile, written), "EACCES");
  EXPECT_FALSE(std::filesystem::exists(written));
  EXPECT_EQ(outcome(sandboxed, JobKind::probeSocket, "socket"), "EPERM");
  EXPECT_EQ(outcome(sandboxed, JobKind::probeExec, "/bin/true"), "EPERM");
  EXPECT_EQ(sandboxed.workersStarted(), 1u);  // every refusal came from the one worker, alive

  RenderPool open(probeOptions(false));
  EXPECT_EQ(outcome(open, JobKind::probeWriteFile, written), "ok");
  EXPECT_TRUE(std::filesystem::exists(written));
  EXPECT_EQ(outcome(open, JobKind::probeSocket, "socket"), "ok");
  // The worker became /bin/true, which ended at once.
  EXPECT_NE(outcome(open, JobKind::probeExec, "/bin/true").find("exited with status 0"), std::string::npos);
}

TEST(SandboxTest, AWorkerReadsFontsAndDrawsText) {
  RenderPool sandboxed(probeOptions(true));
  EXPECT_EQ(outcome(sandboxed, JobKind::probeReadFile, "/etc/fonts/fonts.conf"), "ok");
  const std::string text =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><text x="0" y="50" font-size="60">Wg</text></svg>)";
  const auto bitmap = sandboxed.bitmap(bytesOf(text), 64, 64);
  ASSERT_TRUE(bitmap.ok()) << bitmap.error();
  const auto pixels = bitmap->copy();
  int inked = 0;
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) inked += (pixels.pixel(x, y) >> 24) != 0 ? 1 : 0;
  }
  EXPECT_GT(inked, 100);
}

}  // namespace
}  // namespace Vexelworks
