/*
 * Checks Common Schema extensions: an extension with no fields set serializes to null, so its
 * container leaves its key out, while equality and hashing are per class and per field. Metadata
 * maps compare without regard to key order.
 */
#include "telemetry/ZerEvuzev/Model/CommonSchema/MSCSExtensions.h"

#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(MSCSExtensionTest, EmptyExtensionsSerialiseToNothing) {
  MSSDKExtension sdk;
  EXPECT_TRUE(sdk.serializeToDictionary().is_null());
  sdk.seq = 5;
  sdk.installId = vx::UUID::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
  // Only the fields that were set appear, in this order.
  EXPECT_EQ(sdk.serializeToDictionary().dump(), R"({"seq":5,"installId":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})");
  EXPECT_TRUE(MSUserExtension().serializeToDictionary().is_null());
  EXPECT_TRUE(MSMetadataExtension().serializeToDictionary().is_null());
  MSMetadataExtension metadata;
  metadata.metadata = MSJson::parse(R"({"f":{"x":4}})");
  EXPECT_EQ(metadata.serializeToDictionary(), *metadata.metadata);
  MSCSExtensions extensions;
  // Unlike a single empty extension, an empty container serializes to an empty object rather than
  // null.
  EXPECT_EQ(extensions.serializeToDictionary(), MSJson::object());
  extensions.userExt = std::make_shared<MSUserExtension>();  // serialises to nothing: key left out
  extensions.appExt = std::make_shared<MSAppExtension>();
  extensions.appExt->appId = "I:x";
  EXPECT_EQ(extensions.serializeToDictionary().dump(), R"({"app":{"id":"I:x"}})");
  EXPECT_TRUE(extensions.isValid());
}

TEST(MSCSExtensionTest, EqualityIsPerClassAndField) {
  MSOSExtension a, b;
  a.name = b.name = "Linux";
  EXPECT_TRUE(a.isEqual(b));
  b.ver = "1";
  EXPECT_FALSE(a.isEqual(b));
  MSDeviceExtension device;
  MSNetExtension net;
  // Both are empty, but they are of different classes, so they are unequal.
  EXPECT_FALSE(device.isEqual(net));
  MSMetadataExtension m1, m2;
  m1.metadata = MSJson::parse(R"({"a":1,"b":2})");
  m2.metadata = MSJson::parse(R"({"b":2,"a":1})");
  // The two maps hold the same keys in opposite order, so they are equal and hash alike.
  EXPECT_TRUE(m1.isEqual(m2));
  EXPECT_EQ(m1.hash(), m2.hash());
}

}  // namespace
