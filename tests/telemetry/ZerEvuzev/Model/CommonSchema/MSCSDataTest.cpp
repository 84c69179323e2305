/*
 * Checks that MSCSData serializes to null when it has no properties, puts baseType and baseData
 * ahead of other keys whatever their insertion order, and compares and hashes without regard to
 * key order.
 */
#include "telemetry/ZerEvuzev/Model/CommonSchema/MSCSData.h"

#include "telemetry/support/MSTelemetryTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(MSCSDataTest, BaseTypeAndBaseDataComeFirst) {
  MSCSData data;
  EXPECT_TRUE(data.serializeToDictionary().is_null());
  data.properties = MSJson::object();
  (*data.properties)["a"] = 1;
  (*data.properties)["baseData"] = MSJson::object();
  (*data.properties)["baseType"] = "T";
  // Here "a" was inserted first yet comes last, because only baseType and baseData are moved
  // forward.
  EXPECT_EQ(MSJsonKeys(data.serializeToDictionary()), (std::vector<std::string>{"baseType", "baseData", "a"}));
  MSCSData reordered;
  reordered.properties = MSJson::parse(R"({"baseType":"T","a":1,"baseData":{}})");
  EXPECT_TRUE(data.isEqual(reordered));
  EXPECT_EQ(data.hash(), reordered.hash());
}

TEST(MSCSEpochAndSeqTest, StartsAtZero) {
  MSCSEpochAndSeq record("epoch");
  EXPECT_EQ(record.epoch, "epoch");
  EXPECT_EQ(record.seq, 0u);
}

}  // namespace
