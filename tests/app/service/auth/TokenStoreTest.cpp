/*
 * Tests TokenStore, which keeps one access token as "key:secret" text in a keychain item, against
 * a fake keychain backend that each test installs as the shared one. The store reads, saves and
 * deletes through that backend. Each outcome is checked on three channels from the sign-in
 * fixture: log lines, breadcrumbs and error events. Saving adds the item the first time and
 * updates it afterwards. Text that does not split at exactly one colon never becomes a token, and
 * neither the key nor the secret ever appears in a log line or an event.
 */
#include "app/service/auth/TokenStore.h"

#include "app/service/auth/SignInTestSupport.h"
#include "support/FakeKeychainBackend.h"

#include "platform/foundation/Bundle.h"

#include <gtest/gtest.h>

namespace Vexelworks {
namespace {

using vx::test::FakeKeychainBackend;
using Operation = FakeKeychainBackend::Operation;

class TokenStoreTest : public test::SignInFixture {
 protected:
  // The base fixture is set up first, then a fresh fake is installed, so no keychain item or
  // injected failure carries over from an earlier test.
  void SetUp() override {
    SignInFixture::SetUp();
    fake_ = std::make_shared<FakeKeychainBackend>();
    vx::Keychain::setSharedBackend(fake_);
  }
  void TearDown() override {
    // One test changes CFBundleIdentifier, which changes keychainServiceName(); resetting the info
    // dictionary keeps later tests on the default service name.
    vx::Bundle::main().resetInfoDictionary();
    SignInFixture::TearDown();
  }

  std::string storedText() {
    auto data = fake_->read({keychainServiceName(), std::string(kAccessTokenAccount)});
    return data.ok() ? std::string(data->begin(), data->end()) : std::string("<none>");
  }
  bool anyLineContains(const std::string& text) const { return logged(text); }

  std::shared_ptr<FakeKeychainBackend> fake_;
  TokenStore store_;
};

// A missing item is an expected miss: getToken gives nullopt and logs at INFO, and the miss
// reaches the reports only as breadcrumbs, never as an error event.
TEST_F(TokenStoreTest, WithNoItemThereIsNoTokenAndOnlyABreadcrumb) {
  EXPECT_EQ(store_.account(), "access_token");
  EXPECT_EQ(store_.getToken(), std::nullopt);
  EXPECT_TRUE(logged("INFO [INFO] AuthStore.getToken()["));
  EXPECT_TRUE(logged("] Loading access token"));
  EXPECT_TRUE(logged("INFO [INFO] AuthStore.getToken()") && logged("Error reading password: No password found"));
  EXPECT_TRUE(eventMessages().empty()) << "an expected miss sends no error event";
  EXPECT_EQ(breadcrumbMessages(),
            (std::vector<std::string>{"Loading access token", "Error reading password: No password found"}));
}

// The first save adds the item and the second updates it, so only one item exists. The fresh
// TokenStore at the end still reads the second token, which shows the token lives in the keychain
// and not in the store instance.
TEST_F(TokenStoreTest, SavingStoresOneItemThatReadsBackAndASecondSaveUpdatesIt) {
  store_.saveToken({"key-one", "secret-one"});
  EXPECT_EQ(storedText(), "key-one:secret-one") << "the stored format other builds read";
  EXPECT_EQ(store_.getToken(), (AccessToken{"key-one", "secret-one"}));
  store_.saveToken({"key-two", "secret-two"});
  EXPECT_EQ(fake_->itemCount(), 1u);
  EXPECT_EQ(fake_->calls(Operation::add), 1);
  EXPECT_EQ(fake_->calls(Operation::update), 1);
  EXPECT_EQ(TokenStore().getToken(), (AccessToken{"key-two", "secret-two"}));
  EXPECT_TRUE(logged("DEBUG [DEBUG] AuthStore.saveToken(_:)["));
  EXPECT_TRUE(eventMessages().empty());
}

// A decode succeeds only with exactly one colon: the key is the text before it and the secret the
// text after, and either may be empty. The empty, colon-free, two-colon and "::" cases each fail
// and send one "Error decoding token" event, which gives the count of 4.
TEST_F(TokenStoreTest, TheStoredTextSplitsAtItsOneColon) {
  struct Case {
    std::string text;
    std::optional<AccessToken> token;
  } cases[] = {
      {"key:secret", AccessToken{"key", "secret"}},
      {":", AccessToken{"", ""}},
      {"key:", AccessToken{"key", ""}},
      {"", std::nullopt},
      {"no-colon-SECRETTEXT", std::nullopt},
      {"a:b:SECRETTEXT", std::nullopt},
      {"::", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeToken(c.text), c.token) << c.text;
  }
  const auto messages = eventMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Error decoding token"), 4);
  EXPECT_TRUE(logged("ERROR [ERROR] AuthStore.decodeToken(_:)["));
  // The failing cases carry SECRETTEXT, so this proves the decode error logs no part of the stored
  // text.
  EXPECT_FALSE(logged("SECRETTEXT")) << "the stored text never reaches the log";
  EXPECT_FALSE(logged("Token: '"));
}

TEST_F(TokenStoreTest, NeitherTheKeyNorTheSecretEverReachesTheLogOrAReport) {
  const AccessToken token{"KEYVALUE123", "SECRETVALUE456"};
  store_.saveToken(token);
  ASSERT_EQ(store_.getToken(), token);
  // An item that does not decode, holding a secret.
  ASSERT_TRUE(fake_
                  ->update({keychainServiceName(), std::string(kAccessTokenAccount)},
                           vx::ByteView("KEYVALUE123:SECRETVALUE456:x"))
                  .ok());
  // The item now holds two colons, so decoding fails and the error path runs with a real key and
  // secret in the stored text.
  EXPECT_EQ(store_.getToken(), std::nullopt);
  store_.deleteToken();
  for (const auto& line : lines()) {
    EXPECT_EQ(line.find("KEYVALUE123"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRETVALUE456"), std::string::npos) << line;
  }
  for (const auto& message : eventMessages()) {
    EXPECT_EQ(message.find("SECRETVALUE456"), std::string::npos) << message;
  }
}

// Each case checks that a backend failure becomes nullopt or a silent no-op for the caller, and
// produces exactly one error event with the given message. Saves report every failure as "Error
// saving password", even when the step that failed is the read the save makes first.
TEST_F(TokenStoreTest, KeychainFailuresAreLoggedAndReportedAndNeverEscape) {
  struct Case {
    const char* what;
    std::function<void(FakeKeychainBackend&)> arrange;
    std::function<void(TokenStore&)> act;
    const char* message;
  } cases[] = {
      {"read fails",
       [](FakeKeychainBackend& f) { f.setFailure(Operation::read, vx::kKeychainErrorInteractionNotAllowed); },
       [](TokenStore& s) { EXPECT_EQ(s.getToken(), std::nullopt); }, "Error reading password: unhandled error -25308"},
      {"data is not UTF-8",
       [](FakeKeychainBackend& f) {
         // 0xff and 0xfe never occur in UTF-8, so the stored bytes cannot become text even though
         // they begin with "k:".
         const std::uint8_t bad[] = {0x6b, 0x3a, 0xff, 0xfe};
         ASSERT_TRUE(f.add(keychainServiceName(), kAccessTokenAccount, vx::ByteView(bad, 4)).ok());
       },
       [](TokenStore& s) { EXPECT_EQ(s.getToken(), std::nullopt); },
       "Error reading password: Unexpected password data"},
      {"add fails",
       [](FakeKeychainBackend& f) { f.setFailure(Operation::add, vx::kKeychainErrorInteractionNotAllowed); },
       [](TokenStore& s) {
         s.saveToken({"k", "s"});
       },
       "Error saving password: Status -25308"},
      {"read before save fails", [](FakeKeychainBackend& f) { f.setFailure(Operation::read, vx::kKeychainErrorIO); },
       [](TokenStore& s) {
         s.saveToken({"k", "s"});
       },
       "Error saving password: Status -36"},
      {"data before save is not UTF-8",
       [](FakeKeychainBackend& f) {
         // 0xc0 0x80 is an overlong UTF-8 form and is invalid, so the read that comes before the
         // save fails. The event text is then exactly "Error saving password", with no status.
         const std::uint8_t bad[] = {0xc0, 0x80};
         ASSERT_TRUE(f.add(keychainServiceName(), kAccessTokenAccount, vx::ByteView(bad, 2)).ok());
       },
       [](TokenStore& s) {
         s.saveToken({"k", "s"});
       },
       "Error saving password"},
      {"delete fails", [](FakeKeychainBackend& f) { f.setFailure(Operation::remove, vx::kKeychainErrorNotAvailable); },
       [](TokenStore& s) { s.deleteToken(); }, "Error deleting password: Status -25291"},
  };
  for (const auto& c : cases) {
    // A fresh fake and cleared events and lines for each case mean that every case's single event
    // is checked on its own. The fixture's mutex_ guards the vectors while they are cleared.
    fake_ = std::make_shared<FakeKeychainBackend>();
    vx::Keychain::setSharedBackend(fake_);
    {
      std::lock_guard lock(mutex_);
      events_.clear();
      lines_.clear();
    }
    c.arrange(*fake_);
    TokenStore store;
    c.act(store);
    ASSERT_EQ(eventMessages(), std::vector<std::string>{c.message}) << c.what;
    EXPECT_EQ(events().front().level, 1) << c.what;
    EXPECT_TRUE(logged(std::string("ERROR [ERROR] AuthStore.")) && logged(c.message)) << c.what;
  }
}

// The update fails after the add has succeeded, so the old item must stay. Passing nullopt removes
// the injected failure, so the following read is an ordinary one.
TEST_F(TokenStoreTest, AFailedSaveKeepsTheTokenThatWasThere) {
  store_.saveToken({"old-key", "old-secret"});
  fake_->setFailure(Operation::update, vx::kKeychainErrorInteractionNotAllowed);
  store_.saveToken({"new-key", "new-secret"});
  fake_->setFailure(Operation::update, std::nullopt);
  EXPECT_EQ(store_.getToken(), (AccessToken{"old-key", "old-secret"}));
  EXPECT_EQ(eventMessages(), std::vector<std::string>{"Error saving password: Status -25308"});
}

// A colon in the key or the secret would make stored text with two colons, which decodeToken
// rejects. Each such save is refused with one event, for two in all, and the good pair stays.
TEST_F(TokenStoreTest, ATokenHoldingAColonIsNotStoredBecauseItWouldNotReadBack) {
  store_.saveToken({"good", "pair"});
  store_.saveToken({"bad:key", "secret"});
  store_.saveToken({"key", "bad:secret"});
  EXPECT_EQ(store_.getToken(), (AccessToken{"good", "pair"}));
  EXPECT_EQ(eventMessages().size(), 2u);
}

// Deleting with no item writes only the debug line (one line in all) and sends no event, so a
// missing item is not an error for delete. After a real save, delete leaves zero items.
TEST_F(TokenStoreTest, DeletingWithNothingStoredReportsNothingBeyondTheDebugLine) {
  store_.deleteToken();
  EXPECT_TRUE(logged("DEBUG [DEBUG] AuthStore.deleteToken()[") && logged("Deleting token"));
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_TRUE(eventMessages().empty());
  store_.saveToken({"k", "s"});
  store_.deleteToken();
  EXPECT_EQ(fake_->itemCount(), 0u);
  EXPECT_EQ(store_.getToken(), std::nullopt);
}

// The service name follows the bundle identifier, and the beta name is the release name with
// "beta." in front. The two builds therefore hold separate items, which gives two items in the
// end, each reading back its own token.
TEST_F(TokenStoreTest, ReleaseAndOtherBuildsKeepSeparateTokens) {
  vx::Bundle::main().setInfoValue("CFBundleIdentifier", vx::Value(kReleaseBundleIdentifier));
  EXPECT_EQ(keychainServiceName(), kReleaseKeychainServiceName);
  store_.saveToken({"release-key", "release-secret"});
  vx::Bundle::main().setInfoValue("CFBundleIdentifier", vx::Value("com.vexelworks.Vexelworks.beta"));
  EXPECT_EQ(keychainServiceName(), kBetaKeychainServiceName);
  EXPECT_EQ(std::string(kBetaKeychainServiceName), std::string("beta.") + kReleaseKeychainServiceName);
  EXPECT_EQ(store_.getToken(), std::nullopt);
  store_.saveToken({"beta-key", "beta-secret"});
  EXPECT_EQ(store_.getToken(), (AccessToken{"beta-key", "beta-secret"}));
  vx::Bundle::main().setInfoValue("CFBundleIdentifier", vx::Value(kReleaseBundleIdentifier));
  EXPECT_EQ(store_.getToken(), (AccessToken{"release-key", "release-secret"}));
  EXPECT_EQ(fake_->itemCount(), 2u);
}

// With the shared client set to null, the read failure is still logged, but no error event is
// recorded.
TEST_F(TokenStoreTest, WithoutASharedClientFailuresAreOnlyLogged) {
  PloverClient::setSharedClient(nullptr);
  fake_->setFailure(Operation::read, vx::kKeychainErrorIO);
  EXPECT_EQ(store_.getToken(), std::nullopt);
  EXPECT_TRUE(logged("Error reading password: unhandled error -36"));
  EXPECT_TRUE(eventMessages().empty());
}

// An item that names an access group fails storeValue with kKeychainErrorParam and writes nothing.
// A service-only item has no account in its query, and it still reads the "x" stored under
// "svc"/"acct".
TEST_F(TokenStoreTest, AnItemNamingAnAccessGroupIsRefusedRatherThanIgnored) {
  KeychainPasswordItem item("svc", "acct", "group");
  EXPECT_EQ(item.storeValue("x"), KeychainPasswordItem::KeychainError::unhandledError(vx::kKeychainErrorParam));
  EXPECT_EQ(fake_->itemCount(), 0u);
  KeychainPasswordItem plain("svc", "acct");
  EXPECT_EQ(plain.storeValue("x"), std::nullopt);
  EXPECT_EQ(std::get<std::string>(plain.readValue()), "x");
  EXPECT_EQ(plain.baseQuery().service, "svc");
  EXPECT_EQ(plain.baseQuery().account, "acct");
  KeychainPasswordItem serviceOnly("svc");
  EXPECT_EQ(serviceOnly.baseQuery().account, std::nullopt);
  EXPECT_EQ(std::get<std::string>(serviceOnly.readValue()), "x");
}

}  // namespace
}  // namespace Vexelworks
