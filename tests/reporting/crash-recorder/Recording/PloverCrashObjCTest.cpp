// Introspection of objects and classes laid out in memory as the x86-64 Objective-C runtime
// lays them out, including layouts that run into a PROT_NONE page.
#include "reporting/crash-recorder/Recording/PloverCrashObjC.h"

#include "reporting/crash-recorder/FakeObjCRuntime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace {

// Class pointers are cached by name for the life of the process, so every test shares one
// runtime and its classes.
struct World {
  // Owns every class and object the tests build; World is created once by world() and never
  // deleted, so this memory stays valid for the whole run while the library keeps class pointers
  // cached by name.
  FakeObjCRuntime runtime;
  // Each class is made once here. A nullptr superclass does not make a root class: ClassStructure
  // expects a class made this way to be a kind of NSObject, with baseClass returning the class
  // itself.
  void* string = runtime.makeClass("__NSCFString", nullptr);
  void* number = runtime.makeClass("__NSCFNumber", nullptr);
  void* date = runtime.makeClass("__NSDate", nullptr);
  void* url = runtime.makeClass("NSURL", nullptr);
  void* arrayI = runtime.makeClass("__NSArrayI", nullptr);
  void* arrayM = runtime.makeClass("__NSArrayM", nullptr);
  void* cfArray = runtime.makeClass("__NSCFArray", nullptr);
  void* dictionary = runtime.makeClass("__NSDictionaryI", nullptr);
  void* nsBlock = runtime.makeClass("NSBlock", nullptr);
  // Subclassing nsBlock is what lets ObjectTypes type an instance as a block, and it is why
  // baseClass(globalBlock) returns nsBlock.
  void* globalBlock = runtime.makeClass("__NSGlobalBlock__", nsBlock);
  // The third number in each entry is the byte offset that InstanceVariables writes to: 8 for
  // "_count" and 16 for "_ratio", both after the 8-byte isa at 0.
  void* widget = runtime.makeClass("Widget", nullptr,
                                   {{"_count", "i", 8, 4}, {"_ratio", "d", 16, 8}, {"_name", "@\"NSString\"", 24, 8}});
  // Declares no ivars of its own, so ivarCount reports 0 for it even though Widget has three;
  // counts are not inherited.
  void* subWidget = runtime.makeClass("SubWidget", widget);

  // An 8-bit string with its length in the header and its characters inline.
  void* makeString(const std::string& text) {
    // The header runs to byte 24, followed by the characters and one spare byte, so "hello world"
    // gives a 36-byte object.
    void* object = runtime.makeObject(string, 24 + text.size() + 1);
    // Flag byte 0 at offset 8 selects this inline 8-bit form, with a 32-bit length at 16 and the
    // characters from 24.
    FakeObjCRuntime::put(object, 8, std::uint8_t{0});
    FakeObjCRuntime::put(object, 16, static_cast<std::uint32_t>(text.size()));
    std::memcpy(static_cast<char*>(object) + 24, text.data(), text.size());
    return object;
  }
  // A UTF-16 string with its characters inline.
  void* makeUTF16String(const std::u16string& text) {
    // Each UTF-16 unit takes two bytes, plus two spare. The string in UTF16Strings has five units
    // (the emoji is a surrogate pair), so its object is 24 + 10 + 2 = 36 bytes.
    void* object = runtime.makeObject(string, 24 + 2 * text.size() + 2);
    FakeObjCRuntime::put(object, 8, std::uint8_t{0x10});
    // The stored length counts UTF-16 units, not characters or UTF-8 bytes.
    FakeObjCRuntime::put(object, 16, static_cast<std::uint32_t>(text.size()));
    std::memcpy(static_cast<char*>(object) + 24, text.data(), 2 * text.size());
    return object;
  }
  // Writes the type byte at offset 8 and the value at 16, with the stored width chosen by the type
  // below.
  void* makeNumber(int type, double floating, std::int64_t integer) {
    void* object = runtime.makeObject(number, 32);
    FakeObjCRuntime::put(object, 8, static_cast<std::uint8_t>(type));
    // Types 6, 13 and 16 store a double, types 5 and 12 a float, and every other type an int64.
    // Type 20 therefore stores its integer too, yet the library still reports NaN and 0 for it, so
    // the library's own reading of the type decides.
    if (type == 6 || type == 13 || type == 16) {
      FakeObjCRuntime::put(object, 16, floating);
    } else if (type == 5 || type == 12) {
      // Narrowed to float; 0.5 survives exactly, so the type-5 case can compare for equality.
      FakeObjCRuntime::put(object, 16, static_cast<float>(floating));
    } else {
      FakeObjCRuntime::put(object, 16, integer);
    }
    return object;
  }
};

// The instance is leaked on purpose of lifetime: with no destructor run, classes created here
// outlive every test, whatever the order of static destruction.
World& world() {
  static World* instance = new World();
  return *instance;
}

// Renders the address as "0x" plus 16 zero-padded hex digits, the form embedded in expected
// descriptions; tagged(0x1201) becomes "0x0000000000001201".
std::string hexAddress(const void* pointer) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%016llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
  return buffer;
}

// Keeps only the returned length, so the result never includes the terminator. The default of 256
// bytes fits every description tested except the self-holding array, which asks for 4096.
std::string describe(const void* object, int size = 256) {
  std::string buffer(static_cast<std::size_t>(size), '\0');
  const int length = plovercrashobjc_getDescription(object, buffer.data(), size);
  return buffer.substr(0, static_cast<std::size_t>(length));
}

// Turns a bit pattern into a pointer so tagged values can be passed without any memory behind
// them.
const void* tagged(std::uintptr_t value) { return reinterpret_cast<const void*>(value); }

TEST(PloverCrashObjCTest, ObjectTypes) {
  World& w = world();
  EXPECT_EQ(plovercrashobjc_objectType(nullptr), PloverCrashObjCTypeUnknown);
  // Bit 0 is set, so this is a tagged pointer and is typed as an object without its memory being
  // read.
  EXPECT_EQ(plovercrashobjc_objectType(tagged(0x2A07)), PloverCrashObjCTypeObject);
  // An ordinary instance: its own memory looks nothing like a class, and it is an object.
  EXPECT_EQ(plovercrashobjc_objectType(w.runtime.makeObject(w.widget)), PloverCrashObjCTypeObject);
  // The class itself, rather than an instance of it, is recognised as a class.
  EXPECT_EQ(plovercrashobjc_objectType(w.widget), PloverCrashObjCTypeClass);
  EXPECT_EQ(plovercrashobjc_objectType(w.runtime.makeObject(w.globalBlock)), PloverCrashObjCTypeBlock);
  // Zeroed memory has a null isa, so it is rejected rather than taken for an object.
  int notAnObject[16] = {};
  EXPECT_EQ(plovercrashobjc_objectType(notAnObject), PloverCrashObjCTypeUnknown);
}

TEST(PloverCrashObjCTest, ClassNamesMustBeIdentifiers) {
  World& w = world();
  // Covers a leading digit, a hyphen, a space and an empty name; each is rejected both by
  // objectType and by isValidObject. "_Good9" shows that a leading underscore and later digits
  // pass.
  for (const char* name : {"9Lives", "Bad-Name", "Spaced Name", ""}) {
    void* cls = w.runtime.makeClass(name, nullptr);
    EXPECT_EQ(plovercrashobjc_objectType(w.runtime.makeObject(cls)), PloverCrashObjCTypeUnknown) << name;
    EXPECT_FALSE(plovercrashobjc_isValidObject(w.runtime.makeObject(cls))) << name;
  }
  void* good = w.runtime.makeClass("_Good9", nullptr);
  EXPECT_EQ(plovercrashobjc_objectType(w.runtime.makeObject(good)), PloverCrashObjCTypeObject);
}

TEST(PloverCrashObjCTest, LayoutsRunningIntoAnUnreadablePage) {
  World& w = world();
  // A class whose name runs up to the guard page without its terminator.
  char* name = w.runtime.guardPage() - 4;
  std::memcpy(name, "Edge", 4);  // NOLINT(bugprone-not-null-terminated-result): on purpose
  void* edgeClass = w.runtime.makeClassNamed(name, nullptr, {}, 0);
  void* instance = w.runtime.makeObject(edgeClass);
  EXPECT_EQ(plovercrashobjc_objectType(instance), PloverCrashObjCTypeUnknown);
  EXPECT_FALSE(plovercrashobjc_isValidObject(instance));
  // Matching also fails here rather than accepting the four readable bytes as "Edge".
  EXPECT_FALSE(plovercrashobjc_isClassNamed(edgeClass, "Edge"));

  // An object whose 40 bytes run into the guard page.
  auto* late = reinterpret_cast<std::uintptr_t*>(w.runtime.guardPage() - 16);
  late[0] = reinterpret_cast<std::uintptr_t>(w.widget);
  EXPECT_EQ(plovercrashobjc_objectType(late), PloverCrashObjCTypeUnknown);
  EXPECT_FALSE(plovercrashobjc_isValidObject(late));
  EXPECT_EQ(plovercrashobjc_objectType(w.runtime.guardPage()), PloverCrashObjCTypeUnknown);
  // Reading the isa of an unreadable address gives nullptr instead of faulting.
  EXPECT_EQ(plovercrashobjc_isaPointer(w.runtime.guardPage()), nullptr);

  // A string whose characters run into the guard page: an empty result, no fault.
  void* string = w.runtime.makeObject(w.string, 40);
  FakeObjCRuntime::put(string, 8, std::uint8_t{0x60});
  FakeObjCRuntime::put(string, 16, w.runtime.guardPage() - 10);
  FakeObjCRuntime::put(string, 24, std::int64_t{100});
  char buffer[200];
  // The whole copy fails rather than returning the 10 readable characters, and the buffer is left
  // as an empty string.
  EXPECT_EQ(plovercrashobjc_copyStringContents(string, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_TRUE(plovercrashobjc_isValidObject(string));  // its first character is readable
  // With the pointer on the guard page itself even the first character is unreadable, so the
  // string stops being valid.
  FakeObjCRuntime::put(string, 16, w.runtime.guardPage());
  EXPECT_FALSE(plovercrashobjc_isValidObject(string));
}

TEST(PloverCrashObjCTest, ClassStructure) {
  World& w = world();
  EXPECT_STREQ(plovercrashobjc_className(w.widget), "Widget");
  EXPECT_STREQ(plovercrashobjc_objectClassName(w.runtime.makeObject(w.subWidget)), "SubWidget");
  EXPECT_EQ(plovercrashobjc_superClass(w.subWidget), w.widget);
  // root() is the runtime's root class, which has no superclass.
  EXPECT_TRUE(plovercrashobjc_isRootClass(w.runtime.root()));
  EXPECT_FALSE(plovercrashobjc_isRootClass(w.widget));
  // isaOf(widget) reads a class's own isa, which is its metaclass.
  EXPECT_TRUE(plovercrashobjc_isMetaClass(FakeObjCRuntime::isaOf(w.widget)));
  EXPECT_FALSE(plovercrashobjc_isMetaClass(w.widget));
  EXPECT_TRUE(plovercrashobjc_isClassNamed(w.widget, "Widget"));
  // Names are compared exactly; a prefix does not match, and a null name is false.
  EXPECT_FALSE(plovercrashobjc_isClassNamed(w.widget, "Widge"));
  EXPECT_FALSE(plovercrashobjc_isClassNamed(w.widget, nullptr));
  // Walks up the superclass chain, SubWidget to Widget to NSObject; it never walks down, so Widget
  // is not a kind of SubWidget.
  EXPECT_TRUE(plovercrashobjc_isKindOfClass(w.subWidget, "Widget"));
  EXPECT_TRUE(plovercrashobjc_isKindOfClass(w.subWidget, "NSObject"));
  EXPECT_FALSE(plovercrashobjc_isKindOfClass(w.widget, "SubWidget"));
  // Returns the class just below the root: Widget for SubWidget, NSBlock for __NSGlobalBlock__,
  // and the root itself when given the root.
  EXPECT_EQ(plovercrashobjc_baseClass(w.subWidget), w.widget);
  EXPECT_EQ(plovercrashobjc_baseClass(w.globalBlock), w.nsBlock);
  EXPECT_EQ(plovercrashobjc_baseClass(w.runtime.root()), w.runtime.root());

  // A packed isa (bit 0 set) is unmasked.
  void* object = w.runtime.makeObject(w.widget);
  // Overwrites the plain isa that makeObject stored at offset 0 with the same class pointer ORed
  // with 1.
  FakeObjCRuntime::put(object, 0, reinterpret_cast<std::uintptr_t>(w.widget) | 1);
  EXPECT_EQ(plovercrashobjc_isaPointer(object), w.widget);
}

TEST(PloverCrashObjCTest, InstanceVariables) {
  World& w = world();
  // Counts only the ivars declared on the class itself.
  EXPECT_EQ(plovercrashobjc_ivarCount(w.widget), 3);
  EXPECT_EQ(plovercrashobjc_ivarCount(w.subWidget), 0);
  PloverCrashObjCIvar ivars[10];
  // Writes at most the given capacity and returns how many it wrote; each index matches
  // declaration order.
  ASSERT_EQ(plovercrashobjc_ivarList(w.widget, ivars, 10), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ivars[i].index, i);
  EXPECT_STREQ(ivars[1].name, "_ratio");
  EXPECT_STREQ(ivars[2].type, "@\"NSString\"");
  // With capacity 2 only two are written. A null output array yields 0 even with a positive
  // capacity.
  EXPECT_EQ(plovercrashobjc_ivarList(w.widget, ivars, 2), 2);
  EXPECT_EQ(plovercrashobjc_ivarList(w.widget, nullptr, 2), 0);

  PloverCrashObjCIvar ivar;
  ASSERT_TRUE(plovercrashobjc_ivarNamed(w.widget, "_ratio", &ivar));
  EXPECT_EQ(ivar.index, 1);
  EXPECT_FALSE(plovercrashobjc_ivarNamed(w.widget, "_missing", &ivar));
  EXPECT_FALSE(plovercrashobjc_ivarNamed(w.widget, nullptr, &ivar));

  // The values go at the offsets declared for ivars 0 and 1. ivarValue copies by that declaration,
  // so the out variable must match the type: int32 for "i", double for "d".
  void* object = w.runtime.makeObject(w.widget);
  FakeObjCRuntime::put(object, 8, std::int32_t{77});
  FakeObjCRuntime::put(object, 16, 2.5);
  std::int32_t count = 0;
  ASSERT_TRUE(plovercrashobjc_ivarValue(object, 0, &count));
  EXPECT_EQ(count, 77);
  double ratio = 0;
  ASSERT_TRUE(plovercrashobjc_ivarValue(object, 1, &ratio));
  EXPECT_EQ(ratio, 2.5);
  // Index 3 is past the last ivar (0 to 2), so nothing is read.
  EXPECT_FALSE(plovercrashobjc_ivarValue(object, 3, &ratio));
  std::int64_t value = 0;
  // (42 << 8) | 7 is 0x2A07: bit 0 marks it tagged, bits 1 to 3 give tag 3 (NSNumber), and the
  // value 42 sits from bit 8 up, which ivar 0 returns.
  ASSERT_TRUE(plovercrashobjc_ivarValue(tagged((std::uintptr_t{42} << 8) | 7), 0, &value));
  EXPECT_EQ(value, 42);
  // 0x5 carries tag 2, so it yields no ivar value.
  EXPECT_FALSE(plovercrashobjc_ivarValue(tagged(0x5), 0, &value));  // a tagged string
}

TEST(PloverCrashObjCTest, TaggedPointers) {
  struct Case {
    int tag;
    bool valid;
    PloverCrashObjCClassType type;
    const char* name;
  };
  const Case cases[] = {
      {0, false, PloverCrashObjCClassTypeUnknown, nullptr},  {1, false, PloverCrashObjCClassTypeUnknown, nullptr},
      {2, true, PloverCrashObjCClassTypeString, "NSString"}, {3, true, PloverCrashObjCClassTypeNumber, "NSNumber"},
      {4, false, PloverCrashObjCClassTypeUnknown, nullptr},  {5, false, PloverCrashObjCClassTypeUnknown, nullptr},
      {6, true, PloverCrashObjCClassTypeDate, "NSDate"},     {7, false, PloverCrashObjCClassTypeUnknown, nullptr},
  };
  for (const Case& c : cases) {
    // Bit 0 marks the pointer as tagged and bits 1 to 3 hold the tag, so tag 3 gives 0x1207. Only
    // tags 2, 3 and 6 are valid and named.
    const void* pointer = tagged(0x1200 | (static_cast<std::uintptr_t>(c.tag) << 1) | 1);
    EXPECT_TRUE(plovercrashobjc_isTaggedPointer(pointer));
    EXPECT_EQ(plovercrashobjc_isValidTaggedPointer(pointer), c.valid) << c.tag;
    EXPECT_EQ(plovercrashobjc_isValidObject(pointer), c.valid) << c.tag;
    EXPECT_EQ(plovercrashobjc_objectClassType(pointer), c.type) << c.tag;
    if (c.name == nullptr) {
      EXPECT_EQ(plovercrashobjc_objectClassName(pointer), nullptr) << c.tag;
    } else {
      EXPECT_STREQ(plovercrashobjc_objectClassName(pointer), c.name) << c.tag;
    }
  }
  // The payload is the value shifted right four bits, so 0x1237 gives 0x123. 0x1238 has bit 0
  // clear and is not tagged.
  EXPECT_EQ(plovercrashobjc_taggedPointerPayload(tagged(0x1237)), 0x123u);
  EXPECT_FALSE(plovercrashobjc_isTaggedPointer(tagged(0x1238)));
}

TEST(PloverCrashObjCTest, TaggedStringsNumbersAndDates) {
  char buffer[32];
  // Up to seven 8-bit characters, lowest byte first.
  const std::uintptr_t abc = ((std::uintptr_t{'a'} | 'b' << 8 | 'c' << 16) << 8) | (3 << 4) | 5;
  EXPECT_EQ(plovercrashobjc_copyStringContents(tagged(abc), buffer, sizeof buffer), 3);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(plovercrashobjc_stringLength(tagged(abc)), 3);
  // A capacity of 3 leaves room for two characters and the terminator, and the return value counts
  // only the characters.
  EXPECT_EQ(plovercrashobjc_copyStringContents(tagged(abc), buffer, 3), 2);  // cut, terminated
  EXPECT_STREQ(buffer, "ab");
  // Eight characters as 6-bit codes of the packed alphabet, the first in the highest bits.
  const char alphabet[] = "eilotrm.apdnsIc ufkMShjTRxgC4013bDNvwyUL2O856P-B79AFKEWV_zGJ/HYX";
  const char* word = "Mailbox.";
  std::uint64_t payload = 0;
  // Each step shifts by 6 bits, so the first character ends up in the highest of the 48 payload
  // bits. The payload then moves above the length nibble, taking 56 bits in all.
  for (int i = 0; i < 8; ++i) {
    payload = (payload << 6) | static_cast<std::uint64_t>(std::strchr(alphabet, word[i]) - alphabet);
  }
  const std::uintptr_t packed = (payload << 8) | (8 << 4) | 5;
  EXPECT_EQ(plovercrashobjc_copyStringContents(tagged(packed), buffer, sizeof buffer), 8);
  EXPECT_STREQ(buffer, "Mailbox.");
  // Ten characters as 5-bit codes.
  const char* shortWord = "eilotrmapd";
  payload = 0;
  for (int i = 0; i < 10; ++i) {
    payload = (payload << 5) | static_cast<std::uint64_t>(std::strchr(alphabet, shortWord[i]) - alphabet);
  }
  EXPECT_EQ(plovercrashobjc_copyStringContents(tagged((payload << 8) | (10 << 4) | 5), buffer, sizeof buffer), 10);
  EXPECT_STREQ(buffer, "eilotrmapd");
  // A length of 12 with an empty payload copies nothing and returns 0.
  EXPECT_EQ(plovercrashobjc_copyStringContents(tagged((12 << 4) | 5), buffer, sizeof buffer), 0);

  // Shifting a negative value left keeps its sign in the high bits, so the integer read back from
  // bit 8 up is -5, and -5.0 as a float.
  const auto minusFive = static_cast<std::uintptr_t>(std::intptr_t{-5} << 8) | 7;
  EXPECT_EQ(plovercrashobjc_numberAsInteger(tagged(minusFive)), -5);
  EXPECT_EQ(plovercrashobjc_numberAsFloat(tagged(minusFive)), -5.0);
  double when = 1.5;
  std::uint64_t bits;
  std::memcpy(&bits, &when, sizeof bits);
  // Clears the low 4 bits of the double and sets 0xD (tag 6, NSDate). The low mantissa bits of 1.5
  // are already zero, so dateContents returns exactly 1.5.
  const void* date = tagged((bits & ~std::uint64_t{0xF}) | 0xD);
  EXPECT_EQ(plovercrashobjc_dateContents(date), 1.5);
  // Numbers and dates put ": " before the value, tagged strings put none, and tag 0 is named
  // NSAtom with no contents even though objectClassName gives nullptr for it.
  EXPECT_EQ(describe(tagged(minusFive)), "<NSNumber: " + hexAddress(tagged(minusFive)) + ">: -5");
  EXPECT_EQ(describe(date), "<NSDate: " + hexAddress(date) + ">: 1.500000");
  EXPECT_EQ(describe(tagged(abc)), "<NSString: " + hexAddress(tagged(abc)) + ">abc");
  EXPECT_EQ(describe(tagged(0x1201)), "<NSAtom: " + hexAddress(tagged(0x1201)) + ">");
}

TEST(PloverCrashObjCTest, Strings) {
  World& w = world();
  void* hello = w.makeString("hello world");
  EXPECT_EQ(plovercrashobjc_objectClassType(hello), PloverCrashObjCClassTypeString);
  EXPECT_TRUE(plovercrashobjc_isValidObject(hello));
  EXPECT_EQ(plovercrashobjc_stringLength(hello), 11);
  char buffer[64];
  EXPECT_EQ(plovercrashobjc_copyStringContents(hello, buffer, sizeof buffer), 11);
  EXPECT_STREQ(buffer, "hello world");
  // Longer than the buffer: cut to the buffer size minus one and terminated.
  EXPECT_EQ(plovercrashobjc_copyStringContents(hello, buffer, 6), 5);
  EXPECT_STREQ(buffer, "hello");
  // A zero-size buffer returns 0.
  EXPECT_EQ(plovercrashobjc_copyStringContents(hello, buffer, 0), 0);
  // A heap string's description puts ": " before its contents and quotes them, unlike a tagged
  // string.
  EXPECT_EQ(describe(hello), "<__NSCFString: " + hexAddress(hello) + ">: \"hello world\"");

  // A length byte before the characters.
  void* counted = w.runtime.makeObject(w.string, 32);
  // Flag 0x04 selects a single length byte at 16 with the characters right after it at 17.
  FakeObjCRuntime::put(counted, 8, std::uint8_t{0x04});
  // The literal is split so that the escape \x03 cannot absorb the hex digits "abc" that follow
  // it.
  const char withLength[] =
      "\x03"
      "abc";
  // Copies the length byte and three characters but no terminator, so the stored length alone
  // bounds the copy.
  std::memcpy(static_cast<char*>(counted) + 16, withLength, 4);
  EXPECT_EQ(plovercrashobjc_copyStringContents(counted, buffer, sizeof buffer), 3);
  EXPECT_STREQ(buffer, "abc");

  // A negative stored length is no valid string.
  void* negative = w.runtime.makeObject(w.string, 40);
  // Same pointer-and-length form as in the guard-page test, but with a negative length, which
  // makes the string invalid and its length 0.
  FakeObjCRuntime::put(negative, 8, std::uint8_t{0x60});
  FakeObjCRuntime::put(negative, 16, w.runtime.text("x"));
  FakeObjCRuntime::put(negative, 24, std::int64_t{-4});
  EXPECT_FALSE(plovercrashobjc_isValidObject(negative));
  EXPECT_EQ(plovercrashobjc_stringLength(negative), 0);
}

TEST(PloverCrashObjCTest, UTF16Strings) {
  World& w = world();
  char buffer[64];
  void* smile = w.makeUTF16String(u"h\u00e9\U0001F600!");
  // Five UTF-16 units become 8 UTF-8 bytes: 1 for 'h', 2 for the accented e, 4 for the surrogate
  // pair, and 1 for '!'.
  EXPECT_EQ(plovercrashobjc_copyStringContents(smile, buffer, sizeof buffer), 8);
  EXPECT_STREQ(buffer, "h\xc3\xa9\xf0\x9f\x98\x80!");
  // A character whose UTF-8 does not fit ends the conversion.
  EXPECT_EQ(plovercrashobjc_copyStringContents(smile, buffer, 5), 3);
  EXPECT_STREQ(buffer, "h\xc3\xa9");
  const char16_t lone[] = {u'a', 0xDC00, u'b'};
  // A low surrogate with no high one before it fails the whole conversion: even the 'a' before it
  // is dropped, and 0 is returned.
  EXPECT_EQ(plovercrashobjc_copyStringContents(w.makeUTF16String(std::u16string(lone, 3)), buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  // A low surrogate followed by a high one is rejected in the same way.
  const char16_t reversed[] = {0xDE00, 0xD83D};
  EXPECT_EQ(plovercrashobjc_copyStringContents(w.makeUTF16String(std::u16string(reversed, 2)), buffer, sizeof buffer),
            0);
}

TEST(PloverCrashObjCTest, NumbersNeverTurnNaNOrInfinityIntoIntegers) {
  World& w = world();
  struct Case {
    int type;
    double floating;
    std::int64_t integer;
    bool isFloat;
    double asFloat;
    std::int64_t asInteger;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Integer types read back exactly, including -9000000000, which needs more than 32 bits.
  // Floating types truncate toward zero (-2.75 gives -2), NaN becomes 0, and infinities and 1e300
  // clamp to the int64 limits.
  const Case cases[] = {
      {3, 0, 1234, false, 1234, 1234},
      {4, 0, -9000000000, false, -9000000000.0, -9000000000},
      {1, 0, 0x7F, false, 127, 127},
      {6, -2.75, 0, true, -2.75, -2},
      {5, 0.5, 0, true, 0.5, 0},
      {13, nan, 0, true, nan, 0},
      {6, inf, 0, true, inf, INT64_MAX},
      {16, -inf, 0, true, -inf, INT64_MIN},
      {6, 1e300, 0, true, 1e300, INT64_MAX},
  };
  for (const Case& c : cases) {
    void* number = w.makeNumber(c.type, c.floating, c.integer);
    EXPECT_EQ(plovercrashobjc_objectClassType(number), PloverCrashObjCClassTypeNumber);
    EXPECT_EQ(plovercrashobjc_numberIsFloat(number), c.isFloat) << c.type;
    const double asFloat = plovercrashobjc_numberAsFloat(number);
    if (std::isnan(c.asFloat)) {
      EXPECT_TRUE(std::isnan(asFloat));
    } else {
      EXPECT_EQ(asFloat, c.asFloat) << c.type;
    }
    EXPECT_EQ(plovercrashobjc_numberAsInteger(number), c.asInteger) << c.type << " " << c.floating;
  }
  // Type 20 falls into makeNumber's integer branch, but the library recognises no value for it.
  void* noType = w.makeNumber(20, 0, 5);
  EXPECT_TRUE(std::isnan(plovercrashobjc_numberAsFloat(noType)));
  EXPECT_EQ(plovercrashobjc_numberAsInteger(noType), 0);

  void* answer = w.makeNumber(3, 0, 42);
  // Integers are described without decimals and floating values with six decimal places.
  EXPECT_EQ(describe(answer), "<__NSCFNumber: " + hexAddress(answer) + ">: 42");
  void* ratio = w.makeNumber(6, 1.5, 0);
  EXPECT_EQ(describe(ratio), "<__NSCFNumber: " + hexAddress(ratio) + ">: 1.500000");
}

TEST(PloverCrashObjCTest, DatesAndURLs) {
  World& w = world();
  // A date holds its double at offset 8, and its description also shows six decimal places.
  void* date = w.runtime.makeObject(w.date, 16);
  FakeObjCRuntime::put(date, 8, 700000000.25);
  EXPECT_EQ(plovercrashobjc_objectClassType(date), PloverCrashObjCClassTypeDate);
  EXPECT_EQ(plovercrashobjc_dateContents(date), 700000000.25);
  EXPECT_EQ(describe(date), "<__NSDate: " + hexAddress(date) + ">: 700000000.250000");

  // The URL holds a pointer to a heap string at offset 24; copyURLContents follows it and returns
  // the 25 characters copied.
  void* url = w.runtime.makeObject(w.url, 72);
  FakeObjCRuntime::put(url, 24, w.makeString("https://example.invalid/x"));
  EXPECT_EQ(plovercrashobjc_objectClassType(url), PloverCrashObjCClassTypeURL);
  EXPECT_TRUE(plovercrashobjc_isValidObject(url));
  char buffer[64];
  EXPECT_EQ(plovercrashobjc_copyURLContents(url, buffer, sizeof buffer), 25);
  EXPECT_STREQ(buffer, "https://example.invalid/x");
  EXPECT_EQ(describe(url), "<NSURL: " + hexAddress(url) + ">: \"https://example.invalid/x\"");
}

TEST(PloverCrashObjCTest, Arrays) {
  World& w = world();
  void* first = w.makeString("one");
  // The count goes at 8 and the element pointers inline from 16; 40 bytes leave room for three.
  void* immutable = w.runtime.makeObject(w.arrayI, 40);
  FakeObjCRuntime::put(immutable, 8, std::int64_t{2});
  FakeObjCRuntime::put(immutable, 16, first);
  FakeObjCRuntime::put(immutable, 24, w.makeString("two"));
  EXPECT_EQ(plovercrashobjc_objectClassType(immutable), PloverCrashObjCClassTypeArray);
  EXPECT_EQ(plovercrashobjc_arrayCount(immutable), 2);
  std::uintptr_t contents[4] = {};
  EXPECT_EQ(plovercrashobjc_arrayContents(immutable, contents, 4), 2);
  EXPECT_EQ(contents[0], reinterpret_cast<std::uintptr_t>(first));
  // Only the first element appears, described recursively inside the brackets; "two" is left out.
  EXPECT_EQ(describe(immutable),
            "<__NSArrayI: " + hexAddress(immutable) + ">: [<__NSCFString: " + hexAddress(first) + ">: \"one\"]");

  // A mutable array reports its count but no contents.
  void* mutableArray = w.runtime.makeObject(w.arrayM, 40);
  FakeObjCRuntime::put(mutableArray, 8, std::int64_t{3});
  EXPECT_EQ(plovercrashobjc_arrayCount(mutableArray), 3);
  EXPECT_EQ(plovercrashobjc_arrayContents(mutableArray, contents, 4), 0);

  // A negative count is 0.
  void* broken = w.runtime.makeObject(w.arrayI, 40);
  // A negative count reads as 0 for both the count and the contents.
  FakeObjCRuntime::put(broken, 8, std::int64_t{-1});
  EXPECT_EQ(plovercrashobjc_arrayCount(broken), 0);
  EXPECT_EQ(plovercrashobjc_arrayContents(broken, contents, 4), 0);

  // Core Foundation arrays: inline at 48, inline at 88, or in a separate store.
  void* inline48 = w.runtime.makeObject(w.cfArray, 96);
  FakeObjCRuntime::put(inline48, 8, std::uint8_t{0});
  FakeObjCRuntime::put(inline48, 16, std::int64_t{1});
  FakeObjCRuntime::put(inline48, 48, std::uintptr_t{0xAAA0});
  EXPECT_EQ(plovercrashobjc_arrayContents(inline48, contents, 4), 1);
  EXPECT_EQ(contents[0], 0xAAA0u);
  void* inline88 = w.runtime.makeObject(w.cfArray, 96);
  FakeObjCRuntime::put(inline88, 8, std::uint8_t{0x0C});
  FakeObjCRuntime::put(inline88, 16, std::int64_t{1});
  FakeObjCRuntime::put(inline88, 88, std::uintptr_t{0xBBB0});
  EXPECT_EQ(plovercrashobjc_arrayContents(inline88, contents, 4), 1);
  EXPECT_EQ(contents[0], 0xBBB0u);
  auto* store = static_cast<std::uintptr_t*>(w.runtime.allocate(64));
  store[0] = 1;  // the elements start three words in
  store[3] = 0xCCC0;
  void* separate = w.runtime.makeObject(w.cfArray, 96);
  FakeObjCRuntime::put(separate, 8, std::uint8_t{2});
  FakeObjCRuntime::put(separate, 16, std::int64_t{1});
  FakeObjCRuntime::put(separate, 40, store);
  EXPECT_TRUE(plovercrashobjc_isValidObject(separate));
  EXPECT_EQ(plovercrashobjc_arrayContents(separate, contents, 4), 1);
  EXPECT_EQ(contents[0], 0xCCC0u);
  void* unreadable = w.runtime.makeObject(w.cfArray, 96);
  // Flag 1 with no store pointer written at 40 yields no contents.
  FakeObjCRuntime::put(unreadable, 8, std::uint8_t{1});
  FakeObjCRuntime::put(unreadable, 16, std::int64_t{1});
  EXPECT_EQ(plovercrashobjc_arrayContents(unreadable, contents, 4), 0);
}

TEST(PloverCrashObjCTest, AnArrayHoldingItselfIsDescribedInFiniteSpace) {
  World& w = world();
  // The single element points back at the array itself, so the recursion in describing elements
  // has to stop. The test only requires a bounded result that opens with the header and closes
  // with ']'.
  void* array = w.runtime.makeObject(w.arrayI, 24);
  FakeObjCRuntime::put(array, 8, std::int64_t{1});
  FakeObjCRuntime::put(array, 16, array);
  const std::string text = describe(array, 4096);
  EXPECT_EQ(text.rfind("<__NSArrayI: ", 0), 0u);
  EXPECT_EQ(text.back(), ']');
}

TEST(PloverCrashObjCTest, DescriptionsAreCutToTheBuffer) {
  World& w = world();
  void* hello = w.makeString("hello world");
  const std::string full = describe(hello);
  // For each size the returned length stays below the size, the terminator sits at that length,
  // and the text is a prefix of the full description; size 1 gives just the terminator.
  for (int size : {1, 5, 20, 30, 41}) {
    std::string buffer(static_cast<std::size_t>(size), 'Z');
    const int length = plovercrashobjc_getDescription(hello, buffer.data(), size);
    ASSERT_LT(length, size);
    EXPECT_EQ(buffer[static_cast<std::size_t>(length)], '\0');
    EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(length)), full.substr(0, static_cast<std::size_t>(length)));
  }
  // With size 0 nothing is written, not even a terminator, so the 'Z' survives.
  char none = 'Z';
  EXPECT_EQ(plovercrashobjc_getDescription(hello, &none, 0), 0);
  EXPECT_EQ(none, 'Z');
}

TEST(PloverCrashObjCTest, Dictionaries) {
  World& w = world();
  // Each store is 16 bytes: the values store goes at 48 and the keys store at 56, with the first
  // entry in each.
  auto* values = static_cast<std::uintptr_t*>(w.runtime.allocate(16));
  auto* keys = static_cast<std::uintptr_t*>(w.runtime.allocate(16));
  values[0] = 0x5150;
  keys[0] = 0x4140;
  void* dictionary = w.runtime.makeObject(w.dictionary, 64);
  FakeObjCRuntime::put(dictionary, 48, values);
  FakeObjCRuntime::put(dictionary, 56, keys);
  std::uintptr_t key = 0, value = 0;
  ASSERT_TRUE(plovercrashobjc_dictionaryFirstEntry(dictionary, &key, &value));
  EXPECT_EQ(value, 0x5150u);
  EXPECT_EQ(key, 0x5150u);  // without the flag, keys share the store at 48
  // Setting 0x04 in the byte at 18 makes keys come from the store at 56.
  FakeObjCRuntime::put(dictionary, 18, std::uint8_t{0x04});
  ASSERT_TRUE(plovercrashobjc_dictionaryFirstEntry(dictionary, &key, &value));
  EXPECT_EQ(key, 0x4140u);
  // The first entry is read straight from the stores, whatever the count, which stays 0 because
  // none was written.
  EXPECT_EQ(plovercrashobjc_dictionaryCount(dictionary), 0);
  // Once the values store is unreadable the first entry fails. __NSDictionaryI has no class type
  // here, so its description carries no contents.
  FakeObjCRuntime::put(dictionary, 48, w.runtime.guardPage());
  EXPECT_FALSE(plovercrashobjc_dictionaryFirstEntry(dictionary, &key, &value));
  EXPECT_EQ(plovercrashobjc_objectClassType(dictionary), PloverCrashObjCClassTypeUnknown);
  EXPECT_EQ(describe(dictionary), "<__NSDictionaryI: " + hexAddress(dictionary) + ">");
}

}  // namespace
