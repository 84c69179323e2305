// Every input kept in the fuzz corpus (tests/platform/fuzz/corpus/<target>) replayed through its
// fuzz target in the normal build.
#include "tests/platform/fuzz/PlatformFuzz.h"
#include "support/FuzzCorpusReplay.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vx::test::FuzzTarget;

// A fixture with no state of its own; each parameter pairs a corpus directory name with the fuzz
// entry function that takes its inputs.
class PlatformFuzzCorpusReplayTest : public ::testing::TestWithParam<FuzzTarget> {};

// Passes the corpus root and the current pair to the shared replayer, so each target's kept inputs
// run as their own test case.
TEST_P(PlatformFuzzCorpusReplayTest, EveryKeptInputPasses) { vx::test::replayFuzzCorpus(VX_FUZZ_CORPUS, GetParam()); }

// The name generator makes each target's name the test name, so a failing corpus shows up as, for
// example, Targets/PlatformFuzzCorpusReplayTest.EveryKeptInputPasses/json.
INSTANTIATE_TEST_SUITE_P(Targets, PlatformFuzzCorpusReplayTest,
                         ::testing::Values(FuzzTarget{"url", vx_fuzz_url}, FuzzTarget{"date", vx_fuzz_date},
                                           FuzzTarget{"json", vx_fuzz_json},
                                           FuzzTarget{"keyed_archive", vx_fuzz_keyed_archive},
                                           FuzzTarget{"elf_image", vx_fuzz_elf_image}),
                         [](const ::testing::TestParamInfo<FuzzTarget>& info) { return std::string(info.param.name); });

}  // namespace
