// The value type: typed reads, the integer range, dictionary operations,
// sharing between holders, deep equality and the bounded text form.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "plist/PlistTestSupport.h"

using namespace plisttest;

namespace {

// One value of each type goes through all the typed reads, and a read must answer exactly when the
// type is its own. The reads come first because the second half of the loop changes the
// containers.
TEST(PlistValueTest, TypedReadsAnswerOnlyForTheirOwnType) {
  struct Case {
    Plist value;
    PlistType type;
  };
  const Case cases[] = {
      {B(true), PlistType::Boolean}, {I(-3), PlistType::Integer},
      {R(1.5), PlistType::Real},     {T(10), PlistType::Date},
      {X({1, 2}), PlistType::Data},  {S("s"), PlistType::String},
      {A({}), PlistType::Array},     {PlistValue::dictionary(), PlistType::Dictionary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plistDescribe(c.value));
    EXPECT_EQ(c.value->type(), c.type);
    EXPECT_EQ(c.value->boolValue().has_value(), c.type == PlistType::Boolean);
    EXPECT_EQ(c.value->integerValue().has_value(), c.type == PlistType::Integer);
    EXPECT_EQ(c.value->realValue().has_value(), c.type == PlistType::Real);
    EXPECT_EQ(c.value->dateValue().has_value(), c.type == PlistType::Date);
    EXPECT_EQ(c.value->dataValue() != nullptr, c.type == PlistType::Data);
    EXPECT_EQ(c.value->stringValue() != nullptr, c.type == PlistType::String);
    EXPECT_EQ(c.value->arrayItems() != nullptr, c.type == PlistType::Array);
    EXPECT_EQ(c.value->dictItems() != nullptr, c.type == PlistType::Dictionary);
    // Container operations on the wrong type do nothing. Only built values
    // can be filled at all: the scalars here are, made by the factories.
    const MutablePlist filled = std::const_pointer_cast<PlistValue>(c.value);
    filled->append(I(1));
    filled->set("k", I(1));
    // Both calls are made on each value, but only one can take effect: set on the dictionary,
    // append on the array. Each ends with one element, and the scalars stay at 0.
    if (c.type != PlistType::Array) {
      EXPECT_EQ(c.value->get("k") != nullptr, c.type == PlistType::Dictionary);
      EXPECT_EQ(c.value->count(), c.type == PlistType::Dictionary ? 1u : 0u);
    } else {
      EXPECT_EQ(c.value->count(), 1u);
    }
  }
  EXPECT_EQ(*R(2.5)->realValue(), 2.5);
  EXPECT_EQ(*T(-7.25)->dateValue(), -7.25);
}

TEST(PlistValueTest, IntegersCoverTheSigned64BitRangeAndUnsignedUpTo2To64Minus1) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();

  EXPECT_EQ(*I(kMin)->int64Value(), kMin);
  EXPECT_FALSE(I(kMin)->uint64Value());
  EXPECT_EQ(*I(kMax)->int64Value(), kMax);
  EXPECT_EQ(*I(kMax)->uint64Value(), uint64_t{kMax});
  EXPECT_EQ(*U(kUMax)->uint64Value(), kUMax);
  EXPECT_FALSE(U(kUMax)->int64Value());
  EXPECT_TRUE(U(kUMax)->integerValue()->isUnsigned);
  // 2^63, the first value that needs the unsigned form.
  EXPECT_EQ(*U(uint64_t{kMax} + 1)->uint64Value(), uint64_t{kMax} + 1);

  // Each value has one representation, whichever factory made it.
  EXPECT_FALSE(U(5)->integerValue()->isUnsigned);
  EXPECT_TRUE(plistEqual(U(5), I(5)));
  // The flag is set although 5 fits the signed range, so the factory has to clear it for the two
  // to be equal.
  EXPECT_TRUE(plistEqual(PlistValue::integer(PlistValue::Integer{5, true}), I(5)));
  // All 64 bits set and not marked unsigned is -1 in two's complement. The next line has the same
  // bits marked unsigned, and there the flag alone must tell the values apart.
  EXPECT_TRUE(plistEqual(PlistValue::integer(PlistValue::Integer{kUMax, false}), I(-1)));
  EXPECT_FALSE(plistEqual(U(kUMax), I(-1)));
  EXPECT_EQ(U(kUMax)->describe(), "18446744073709551615");
  EXPECT_EQ(I(kMin)->describe(), "-9223372036854775808");
}

TEST(PlistValueTest, DictionaryKeepsKeysSortedAndOnce) {
  MutablePlist d = D({{"b", I(1)}, {"a", I(2)}, {"b", I(3)}});  // later duplicate wins
  ASSERT_EQ(d->count(), 2u);
  EXPECT_EQ((*d->dictItems())[0].key, "a");
  EXPECT_EQ((*d->dictItems())[1].key, "b");
  EXPECT_EQ(*d->get("b")->int64Value(), 3);

  d->set("", S("empty key"));
  // 0xC3 is above 'b' (0x62) only when bytes compare as unsigned; as signed chars it would be
  // negative and sort before the letters.
  d->set("\xC3\xA9", I(4));  // bytewise order puts non-ASCII last
  d->set("a", I(5));
  std::vector<std::string> keys;
  for (const auto& e : *d->dictItems()) keys.push_back(std::string(e.key));
  EXPECT_EQ(keys, (std::vector<std::string>{"", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(*d->get("a")->int64Value(), 5);

  d->set("a", nullptr);  // a null value removes the key
  EXPECT_EQ(d->get("a"), nullptr);
  EXPECT_TRUE(d->remove("b"));
  EXPECT_FALSE(d->remove("b"));
  // The empty key and the non-ASCII one are left of the four.
  EXPECT_EQ(d->count(), 2u);
}

TEST(PlistValueTest, HoldersShareOneValueAndSeeEachOthersChanges) {
  MutablePlist inner = A({I(1)});
  MutablePlist outer = D({{"x", inner}, {"y", inner}});
  EXPECT_EQ(outer->get("x").get(), inner.get());
  inner->append(I(2));
  EXPECT_EQ(outer->get("y")->count(), 2u);
  // Storing a byte buffer moves it in rather than copying it.
  Bytes big(1 << 20, 0xAB);
  // Taken before the move, since big may not be relied on afterwards. An equal address at the end
  // shows that the buffer itself was handed over.
  const uint8_t* buffer = big.data();
  Plist data = PlistValue::data(std::move(big));
  EXPECT_EQ(data->dataValue()->data(), buffer);
}

TEST(PlistValueTest, EqualityIsDeepAndTypeExact) {
  // NaN differs from itself under ==, yet two NaN values must count as equal here, so a plain
  // comparison of doubles is not enough.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Plist a, b;
    bool equal;
  };
  const Case cases[] = {
      {I(1), I(1), true},
      {I(1), R(1), false},
      {I(1), B(true), false},
      {R(2), T(2), false},
      {R(nan), R(nan), true},
      {T(nan), T(nan), true},
      {R(0.0), R(-0.0), true},  // by value
      {S("a"), S("a"), true},
      {S("a"), X({'a'}), false},
      {X({}), X({}), true},
      {A({I(1), S("x")}), A({I(1), S("x")}), true},
      {A({I(1), S("x")}), A({S("x"), I(1)}), false},
      {A({I(1)}), A({I(1), I(1)}), false},
      {D({{"a", I(1)}, {"b", I(2)}}), D({{"b", I(2)}, {"a", I(1)}}), true},
      {D({{"a", I(1)}}), D({{"b", I(1)}}), false},
      {D({{"a", A({})}}), D({{"a", PlistValue::dictionary()}}), false},
      {A({}), PlistValue::dictionary(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(plistDescribe(c.a) + " vs " + plistDescribe(c.b));
    EXPECT_EQ(plistEqual(c.a, c.b), c.equal);
    // Asked both ways round, so that a shorter array or a differing type is met on either side.
    EXPECT_EQ(plistEqual(c.b, c.a), c.equal);
  }
  EXPECT_TRUE(plistEqual(nullptr, nullptr));
  EXPECT_FALSE(plistEqual(I(0), nullptr));
}

// A value that doubles at every level: 2^60 leaves when followed as a tree.
Plist doublingChain(int levels, Plist leaf) {
  Plist v = std::move(leaf);
  // Each level adds one array that holds the previous value twice. Sixty levels thus make only 61
  // objects, while the number of paths to the leaf doubles each time.
  for (int i = 0; i < levels; ++i) v = A({v, v});
  return v;
}

TEST(PlistValueTest, SharedValuesCompareAndDescribeQuickly) {
  // a and b are built apart and share no node, so equal pointers cannot settle the comparison. The
  // leaf of c differs only at the very bottom.
  Plist a = doublingChain(60, I(1));
  Plist b = doublingChain(60, I(1));
  Plist c = doublingChain(60, I(2));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(plistEqual(a, b));
  EXPECT_FALSE(plistEqual(a, c));
  std::string text = a->describe(1000);
  // A correctness bound, not a speed target: followed as a tree this would
  // never finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The limit of 1000 bytes plus the three dots that mark a cut.
  EXPECT_LE(text.size(), 1003u);
  EXPECT_EQ(text.substr(0, 4), "((((");
}

TEST(PlistValueTest, CyclesDoNotHangEqualityOrDescribe) {
  MutablePlist a = A({I(1)});
  // The array now holds itself as its second item. Comparing a with b comes back to the same pair,
  // which has to count as equal for the walk to end.
  a->append(a);
  MutablePlist b = A({I(1)});
  b->append(b);
  EXPECT_TRUE(plistEqual(a, b));
  EXPECT_FALSE(a->describe(200).empty());
  // Break the cycles so that the values are freed.
  a->clear();
  b->clear();
}

TEST(PlistValueTest, TextFormIsReadable) {
  struct Case {
    Plist value;
    std::string text;
  };
  // A string at the top is shown bare, but inside a container it is quoted and escaped. The half
  // second of 86400.5 is dropped from the date, and a null item has a text of its own.
  const Case cases[] = {
      {S("top level"), "top level"},
      {A({S("in\"side\n"), I(-1), B(false), R(0.5)}), "(\"in\\\"side\\n\", -1, false, 0.5)"},
      {D({{"k", S("v")}, {"n", A({})}}), "{\"k\" = \"v\"; \"n\" = (); }"},
      {X({0x00, 0xAB, 0xFF}), "<00abff>"},
      {T(0), "2001-01-01 00:00:00 +0000"},
      {T(86400.5), "2001-01-02 00:00:00 +0000"},
      {A({nullptr}), "((null))"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value->describe(), c.text);
  EXPECT_EQ(plistDescribe(nullptr), "(null)");

  Bytes big(1000, 0x11);
  std::string shown = X(big)->describe();
  EXPECT_NE(shown.find("(1000 bytes)"), std::string::npos);
  // In full, 1000 bytes would take 2000 hex digits, so long data must be shortened, with its size
  // given instead.
  EXPECT_LT(shown.size(), 200u);
}

TEST(PlistValueTest, TextFormIsCutAtTheLimitOnACharacterBoundary) {
  std::string s;
  for (int i = 0; i < 100; ++i) s += "\xC3\xA9";  // é, two bytes each
  // The limit of 11 falls inside the sixth two-byte character. The cut must step back to a whole
  // one, which the even length below checks; a string at the top has no quotes to upset that
  // count.
  std::string text = S(s)->describe(11);
  // Stops the test here if the text is too short, as the subtraction below would wrap and substr
  // would throw.
  ASSERT_GE(text.size(), 3u);
  EXPECT_EQ(text.substr(text.size() - 3), "...");
  std::string body = text.substr(0, text.size() - 3);
  EXPECT_LE(body.size(), 11u);
  EXPECT_EQ(body.size() % 2, 0u) << "cut inside a character";
  MutablePlist many = A({});
  for (int i = 0; i < 10000; ++i) many->append(S("element"));
  EXPECT_LE(many->describe(100).size(), 103u);
}

}  // namespace
