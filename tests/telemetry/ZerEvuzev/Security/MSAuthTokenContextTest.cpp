// The auth token history with its delegates, validity ranges and encrypted persistence.
#include "telemetry/ZerEvuzev/Security/MSAuthTokenContext.h"

#include "platform/foundation/Clock.h"
#include "platform/security/Keychain.h"
#include "support/FakeKeychainBackend.h"
#include "support/TemporaryFolder.h"
#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Appends each callback's argument in call order, so tests can check how many notifications
// arrived and in what sequence.
class RecordingDelegate : public MSAuthTokenContextDelegate {
 public:
  std::vector<std::optional<std::string>> tokens;
  std::vector<std::optional<std::string>> accounts;
  std::vector<std::optional<std::string>> refreshes;

  void authTokenContextDidUpdateAuthToken(MSAuthTokenContext&, const std::optional<std::string>& token) override {
    tokens.push_back(token);
  }
  void authTokenContextDidUpdateAccountId(MSAuthTokenContext&, const std::optional<std::string>& account) override {
    accounts.push_back(account);
  }
  void authTokenContextRefreshAuthTokenForAccountId(MSAuthTokenContext&,
                                                    const std::optional<std::string>& account) override {
    refreshes.push_back(account);
  }
};

class MSAuthTokenContextTest : public testing::Test {
 protected:
  // The fresh fake keychain is installed before the context is built, so anything the context
  // stores through the keychain starts out empty. The delegate is added afterwards, so nothing
  // from construction is recorded.
  void SetUp() override {
    vx::Keychain::setSharedBackend(std::make_shared<vx::test::FakeKeychainBackend>());
    defaults = MSTestDefaults();
    context = std::make_shared<MSAuthTokenContext>(defaults);
    delegate = std::make_shared<RecordingDelegate>();
    context->addDelegate(delegate);
  }

  // Lists the history as its tokens in order, with nullopt for signed-out entries.
  std::vector<std::optional<std::string>> historyTokens() {
    std::vector<std::optional<std::string>> tokens;
    for (const auto& entry : context->authTokenHistory()) tokens.push_back(entry->authToken());
    return tokens;
  }

  // Virtual time makes wallNow and advance deterministic. It is declared first, so it is destroyed
  // after the context.
  vx::ScopedVirtualTime time;
  std::shared_ptr<MSUserDefaults> defaults;
  std::shared_ptr<MSAuthTokenContext> context;
  std::shared_ptr<RecordingDelegate> delegate;
};

TEST_F(MSAuthTokenContextTest, SameTokenTwiceChangesNothing) {
  context->setAuthToken("t1", "a1", std::nullopt);
  // An identical token and account add no history entry and send no delegate call.
  context->setAuthToken("t1", "a1", std::nullopt);
  EXPECT_EQ(context->authTokenHistory().size(), 1u);
  EXPECT_EQ(delegate->tokens.size(), 1u);
  EXPECT_EQ(delegate->accounts, (std::vector<std::optional<std::string>>{"a1"}));
  EXPECT_EQ(context->authToken(), "t1");
  EXPECT_EQ(context->accountId(), "a1");
}

TEST_F(MSAuthTokenContextTest, ClearingTokenOnEmptyAndNonEmptyHistory) {
  MSLogRecorder recorder(MSLogLevel::Verbose);
  // Clearing with nothing in the history ignores the account argument, but delegates still get
  // nullopt for both the token and the account.
  context->setAuthToken(std::nullopt, "ignored", time.scheduler().wallNow());
  EXPECT_TRUE(context->authTokenHistory().empty());
  // An empty history is nothing to save: no failure, and nothing stored.
  EXPECT_EQ(recorder.count("Failed to save new history state."), 0u);
  EXPECT_FALSE(defaults->objectForKey(MSAuthTokenContext::kMSAuthTokenHistoryKey));
  EXPECT_EQ(delegate->tokens, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(delegate->accounts, (std::vector<std::optional<std::string>>{std::nullopt}));

  context->setAuthToken("t1", "a1", std::nullopt);
  // After a sign-in, the start's reset appends a signed-out entry and clears the account. It then
  // reports no further reset as required, so the reset runs only once.
  context->finishInitialize();
  EXPECT_EQ(historyTokens(), (std::vector<std::optional<std::string>>{"t1", std::nullopt}));
  EXPECT_FALSE(context->accountId());
  EXPECT_FALSE(context->resetAuthTokenRequired());
}

TEST_F(MSAuthTokenContextTest, SixthTokenDropsOldestAndLongAccountIsCut) {
  // The history keeps at most five entries, so the sixth token pushes out t1.
  for (int i = 1; i <= 6; ++i) context->setAuthToken("t" + std::to_string(i), "a", std::nullopt);
  EXPECT_EQ(historyTokens(), (std::vector<std::optional<std::string>>{"t2", "t3", "t4", "t5", "t6"}));

  const std::string longAccount(40, 'x');
  // Delegates receive the account cut to 36 characters, while accountId() still returns all 40.
  context->setAuthToken("t7", longAccount, std::nullopt);
  EXPECT_EQ(delegate->accounts.back(), std::string(36, 'x'));
  EXPECT_EQ(context->accountId(), longAccount);
}

TEST_F(MSAuthTokenContextTest, ExpiredTokenThenNewOrSameAccount) {
  const vx::Date start = time.scheduler().wallNow();
  // t1 expires at start+1h, and the clock moves on to start+2h before t2 arrives.
  context->setAuthToken("t1", "a1", start + 1h);
  time.advance(2h);
  // A token that comes after an expiry, for another account, gets a signed-out entry inserted
  // before it. That entry covers start+1h to start+2h, so the history reads t1, gap, t2.
  context->setAuthToken("t2", "a2", std::nullopt);
  auto history = context->authTokenHistory();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_FALSE(history[1]->authToken());
  EXPECT_EQ(history[1]->startTime(), start + 1h);
  EXPECT_EQ(history[1]->expiresOn(), start + 2h);
  EXPECT_EQ(history[2]->startTime(), start + 2h);

  // Same account after expiry: the new token's span starts where the old one ended.
  context->setAuthToken("t3", "a2", start + 3h);
  time.advance(2h);
  // t3 expired at start+3h and the clock is now at start+4h. Because the account is the same, no
  // gap entry is added: the history grows by two, to t1, gap, t2, t3, t4, and t4 is dated from
  // start+3h.
  context->setAuthToken("t4", "a2", std::nullopt);
  history = context->authTokenHistory();
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history.back()->authToken(), "t4");
  EXPECT_EQ(history.back()->startTime(), start + 3h);

  // One range per history entry. Each range ends where the next one starts, and the last has no
  // end.
  const auto ranges = context->authTokenValidityArray();
  ASSERT_EQ(ranges.size(), 5u);
  EXPECT_EQ(ranges[0].authToken(), "t1");
  EXPECT_EQ(ranges[0].endTime(), start + 1h);  // the signed-out span starts there
  EXPECT_EQ(ranges[3].endTime(), start + 3h);  // t3 ends where t4 starts
  EXPECT_FALSE(ranges[4].endTime());
}

TEST_F(MSAuthTokenContextTest, ValidityArrayOfEmptyHistory) {
  // Even an empty history yields one range with every field nullopt, so readers always get at
  // least one range.
  const auto ranges = context->authTokenValidityArray();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0], MSAuthTokenValidityInfo(std::nullopt, std::nullopt, std::nullopt));
}

TEST_F(MSAuthTokenContextTest, RemovesOnlyTheOldestToken) {
  context->setAuthToken("t1", "a", std::nullopt);
  context->removeAuthToken("t1");  // the only one: kept
  context->setAuthToken("t2", "a", std::nullopt);
  context->removeAuthToken("t2");  // not the oldest
  EXPECT_EQ(historyTokens(), (std::vector<std::optional<std::string>>{"t1", "t2"}));
  // Removing the oldest token works once it is no longer the only entry.
  context->removeAuthToken("t1");
  EXPECT_EQ(historyTokens(), (std::vector<std::optional<std::string>>{"t2"}));
}

TEST_F(MSAuthTokenContextTest, HistoryIsStoredEncryptedAndReadBack) {
  context->setAuthToken("secret-token", "account", std::nullopt);
  // The history is stored in the defaults as encrypted bytes: the token text must not appear, and
  // the bytes begin with the encrypter's tag and algorithm prefix.
  const auto stored = defaults->objectForKey(MSAuthTokenContext::kMSAuthTokenHistoryKey);
  ASSERT_TRUE(stored && stored->dataValue());
  const std::string raw(stored->dataValue()->begin(), stored->dataValue()->end());
  EXPECT_EQ(raw.find("secret-token"), std::string::npos);
  EXPECT_EQ(raw.rfind("kMSEncryptionKeyTagAlternate/AES/CBC/PKCS7/32:", 0), 0u);

  // A new context on the same defaults reads and decrypts the stored history when it is
  // constructed.
  MSAuthTokenContext later(defaults);
  EXPECT_EQ(later.authToken(), "secret-token");
  EXPECT_EQ(later.accountId(), "account");

  // Bytes that do not decrypt give an empty history rather than a failed construction.
  defaults->setObject(vx::Value(vx::Bytes{1, 2, 3}), MSAuthTokenContext::kMSAuthTokenHistoryKey);
  MSAuthTokenContext damaged(defaults);
  EXPECT_TRUE(damaged.authTokenHistory().empty());
}

TEST_F(MSAuthTokenContextTest, AsksToRefreshOnlyTheCurrentTokenExpiringSoon) {
  const vx::Date now = time.scheduler().wallNow();
  // t1 expires five minutes from now.
  context->setAuthToken("t1", "a1", now + 5min);
  // Three cases that must not ask for a refresh: another token, t1 with 20 minutes left, and no
  // token at all. Only the current token expiring soon triggers one, passing that token's account.
  context->checkIfTokenNeedsToBeRefreshed(MSAuthTokenValidityInfo("other", now, now + 5min));
  context->checkIfTokenNeedsToBeRefreshed(MSAuthTokenValidityInfo("t1", now, now + 20min));
  context->checkIfTokenNeedsToBeRefreshed(MSAuthTokenValidityInfo(std::nullopt, now, now + 5min));
  EXPECT_TRUE(delegate->refreshes.empty());
  context->checkIfTokenNeedsToBeRefreshed(MSAuthTokenValidityInfo("t1", now, now + 5min));
  EXPECT_EQ(delegate->refreshes, (std::vector<std::optional<std::string>>{"a1"}));
}

TEST_F(MSAuthTokenContextTest, PreventResetKeepsTheToken) {
  context->setAuthToken("t1", "a1", std::nullopt);
  // Called before the start's reset, this keeps the token that the reset would otherwise clear.
  context->preventResetAuthTokenAfterStart();
  context->finishInitialize();
  EXPECT_EQ(context->authToken(), "t1");
}

// Readers take the lock: concurrent setters never hand them a torn or missing history.
TEST_F(MSAuthTokenContextTest, ReadersRunBesideSetters) {
  // Nothing here checks notifications, so the delegate is taken out before the 200 setters run.
  context->removeDelegate(delegate);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      const auto ranges = context->authTokenValidityArray();
      EXPECT_FALSE(ranges.empty());
      // The history holds at most five entries, so there are at most five ranges; an empty history
      // still yields one, so the list is never empty.
      EXPECT_LE(ranges.size(), 5u);
      const auto token = context->authToken();
      if (token) {
        // Every token set here starts with "t", so any other text would mean a torn read.
        EXPECT_EQ(token->rfind("t", 0), 0u);
      }
      ++reads;
    }
  });
  // The setters start once the reader runs, so a busy machine cannot finish them before it starts.
  while (reads.load() == 0) std::this_thread::yield();
  // 200 setters on this thread while the reader loops; the last token set is t199.
  for (int i = 0; i < 200; ++i) context->setAuthToken("t" + std::to_string(i), "a", std::nullopt);
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(context->authToken(), "t199");
}

// The history's warnings at a start come only from a failure: a fresh start (no history stored)
// is quiet, while a store that really fails (a keychain file that does not parse, a keychain that
// refuses the key, a history that does not decrypt) still warns, once, with the same words.
struct HistoryStartCase {
  // Used as the test's parameter name through PrintTo and the name generator below, so each case
  // needs a unique name made of plain letters.
  const char* name;
  // The keychain at the start: a file store (new, or one that does not parse), or one refusing keys.
  enum class Keychain { freshFile, damagedFile, refusingFake } keychain;
  // What the defaults hold before the start: nothing, three garbage bytes, or a history written
  // under a key from another keychain that is then dropped.
  enum class Stored { nothing, garbage, underALostKey } stored;
  // Sets a token after the start.
  bool signsIn;
  // How often each of the two warning messages must appear.
  std::size_t retrieveWarnings;
  std::size_t saveWarnings;
};

// gtest prints a failing case by its name.
void PrintTo(const HistoryStartCase& c, std::ostream* os) { *os << c.name; }

class MSAuthTokenContextStartTest : public testing::TestWithParam<HistoryStartCase> {};

TEST_P(MSAuthTokenContextStartTest, WarnsOnlyWhenTheHistoryStoreFails) {
  const auto& c = GetParam();
  vx::test::TemporaryFolder folder("vx-token-history");
  const auto keychainFile = folder.file("keychain.json");
  // Each case gets its own defaults, named from the two enum values and the sign-in flag. For
  // example, damagedFile with nothing stored and a sign-in gives "-10s".
  auto defaults = MSTestDefaults(std::string("-") + std::to_string(static_cast<int>(c.keychain)) +
                                 std::to_string(static_cast<int>(c.stored)) + (c.signsIn ? "s" : ""));
  if (c.stored == HistoryStartCase::Stored::garbage) {
    defaults->setObject(vx::Value(vx::Bytes{1, 2, 3}), MSAuthTokenContext::kMSAuthTokenHistoryKey);
  }
  if (c.stored == HistoryStartCase::Stored::underALostKey) {
    // Written under a key of another keychain, which is then gone.
    vx::test::TemporaryFolder lost("vx-token-history-lost");
    // The history key is written only to the lost folder's keychain file, which the backend switch
    // below leaves behind.
    vx::Keychain::setSharedBackend(vx::makeFileKeychainBackend(lost.file("keychain.json")));
    // A short-lived context writes t0, encrypted under that key.
    MSAuthTokenContext(defaults).setAuthToken("t0", "a0", std::nullopt);
    ASSERT_TRUE(defaults->objectForKey(MSAuthTokenContext::kMSAuthTokenHistoryKey));
  }
  switch (c.keychain) {
    case HistoryStartCase::Keychain::freshFile:
      vx::Keychain::setSharedBackend(vx::makeFileKeychainBackend(keychainFile));
      break;
    case HistoryStartCase::Keychain::damagedFile: {
      // Content that does not parse is written before the file backend is made over it.
      std::ofstream(keychainFile) << "{ not a keychain";
      vx::Keychain::setSharedBackend(vx::makeFileKeychainBackend(keychainFile));
      break;
    }
    case HistoryStartCase::Keychain::refusingFake: {
      auto fake = std::make_shared<vx::test::FakeKeychainBackend>();
      // Every add fails with this status, so storing a new key fails.
      fake->setFailure(vx::test::FakeKeychainBackend::Operation::add, -25308);
      vx::Keychain::setSharedBackend(fake);
      break;
    }
  }

  // Recording starts after the setup, so only messages from the start itself and the sign-in are
  // counted.
  MSLogRecorder recorder(MSLogLevel::Verbose);
  // The start as the SDK makes it: a new context, its token reset, then its readers.
  MSAuthTokenContext context(defaults);
  // The start's reset leaves no token in every case, and the validity list holds a single range.
  context.finishInitialize();
  EXPECT_FALSE(context.authToken());
  EXPECT_EQ(context.authTokenValidityArray().size(), 1u);
  if (c.signsIn) context.setAuthToken("t1", "a1", std::nullopt);

  EXPECT_EQ(recorder.count("Failed to retrieve history state or none was found."), c.retrieveWarnings);
  EXPECT_EQ(recorder.count("Failed to save new history state."), c.saveWarnings);
  // Where no warning is expected, every message must sit below warning level, so an unexpected
  // warning anywhere fails the case.
  if (c.retrieveWarnings + c.saveWarnings == 0) {
    for (const auto& line : recorder.lines()) {
      EXPECT_LT(static_cast<unsigned>(line.level), static_cast<unsigned>(MSLogLevel::Warning)) << line.message;
    }
  }
  // Only where saving succeeded is the history read back by a fresh context.
  if (c.signsIn && c.saveWarnings == 0) {
    // Saved for real: a later start reads it back, quietly.
    MSLogRecorder later(MSLogLevel::Verbose);
    EXPECT_EQ(MSAuthTokenContext(defaults).authToken(), "t1");
    EXPECT_EQ(later.count("Failed to retrieve history state or none was found."), 0u);
  }
  // Puts a fake backend back, so later tests do not use this case's file backend.
  vx::Keychain::setSharedBackend(std::make_shared<vx::test::FakeKeychainBackend>());
}

// Saving warns only when the keychain fails on sign-in. Retrieving warns only when stored bytes
// exist but cannot be read. A fresh start warns about neither.
INSTANTIATE_TEST_SUITE_P(
    Starts, MSAuthTokenContextStartTest,
    testing::Values(HistoryStartCase{"FreshStart", HistoryStartCase::Keychain::freshFile,
                                     HistoryStartCase::Stored::nothing, false, 0, 0},
                    HistoryStartCase{"FreshStartThenSignIn", HistoryStartCase::Keychain::freshFile,
                                     HistoryStartCase::Stored::nothing, true, 0, 0},
                    HistoryStartCase{"KeychainFileDoesNotParse", HistoryStartCase::Keychain::damagedFile,
                                     HistoryStartCase::Stored::nothing, true, 0, 1},
                    HistoryStartCase{"KeychainRefusesTheKey", HistoryStartCase::Keychain::refusingFake,
                                     HistoryStartCase::Stored::nothing, true, 0, 1},
                    HistoryStartCase{"StoredHistoryIsGarbage", HistoryStartCase::Keychain::freshFile,
                                     HistoryStartCase::Stored::garbage, false, 1, 0},
                    HistoryStartCase{"StoredUnderALostKey", HistoryStartCase::Keychain::freshFile,
                                     HistoryStartCase::Stored::underALostKey, false, 1, 0}),
    [](const testing::TestParamInfo<HistoryStartCase>& info) { return std::string(info.param.name); });

// expiresSoon is false with no expiry date, true at 599 s or already past, and false at 601 s;
// exactly 600 s is left unchecked.
TEST(MSAuthTokenValidityInfoTest, ExpiresSoonWithinTenMinutes) {
  vx::ScopedVirtualTime time;
  const vx::Date now = time.scheduler().wallNow();
  EXPECT_FALSE(MSAuthTokenValidityInfo("t", now, std::nullopt).expiresSoon());
  EXPECT_TRUE(MSAuthTokenValidityInfo("t", now, now + 599s).expiresSoon());
  EXPECT_FALSE(MSAuthTokenValidityInfo("t", now, now + 601s).expiresSoon());
  EXPECT_TRUE(MSAuthTokenValidityInfo("t", now, now - 1s).expiresSoon());
}

// sharedInstance hands out the same pointer until resetSharedInstance is called, and a new one
// after that.
TEST(MSAuthTokenContextSharedTest, SharedInstanceIsMadeOnceUntilReset) {
  auto first = MSAuthTokenContext::sharedInstance();
  EXPECT_EQ(first, MSAuthTokenContext::sharedInstance());
  MSAuthTokenContext::resetSharedInstance();
  EXPECT_NE(first, MSAuthTokenContext::sharedInstance());
}

}  // namespace
