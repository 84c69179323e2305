/*
 * Checks that the ordered dictionary keeps each key where it was first inserted while a later set
 * replaces its value, that equality depends on key order, and that removing everything leaves it
 * empty.
 */
#include "telemetry/ZerEvuzev/Model/CommonSchema/MSOrderedDictionary.h"

#include <gtest/gtest.h>

namespace {

TEST(MSOrderedDictionaryTest, KeepsFirstInsertionOrder) {
  MSOrderedDictionary dictionary;
  dictionary.setObject(1, "b");
  dictionary.setObject(2, "a");
  // Setting b again keeps its first place, so the keys and the JSON stay in the order b then a.
  dictionary.setObject(3, "b");
  EXPECT_EQ(dictionary.keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(*dictionary.objectForKey("b"), 3);
  EXPECT_EQ(dictionary.count(), 2u);
  EXPECT_EQ(dictionary.toJson().dump(), R"({"b":3,"a":2})");

  MSOrderedDictionary copy = dictionary;
  EXPECT_TRUE(copy.isEqualToDictionary(dictionary));
  MSOrderedDictionary other;
  other.setObject(2, "a");
  other.setObject(3, "b");
  EXPECT_FALSE(other.isEqualToDictionary(dictionary));

  dictionary.removeAllObjects();
  EXPECT_EQ(dictionary.count(), 0u);
  EXPECT_TRUE(dictionary.keys().empty());
  EXPECT_EQ(dictionary.objectForKey("b"), nullptr);
}

}  // namespace
