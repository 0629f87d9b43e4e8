/*
 * Pins down sampling by replay: two generators start from one seed, the sampler uses the first,
 * and a hand-written sequence of draws on the second builds the expected value. Comparing the next
 * draw of both afterwards shows that the sampler took neither more nor fewer words than the
 * replay. The table tests keep one row per rule, for values and for failures, and words_consumed
 * turns a generator's position into a word count. Later tests cover the text alphabet,
 * interruption of long draws, Box tensors and repeatability. Changing the order or number of draws
 * in the sampler breaks these tests even if the values stay in range.
 */
#include "spaces/sample_spec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "spaces/sample_test_support.h"
#include "spaces/sample_text.h"
#include "spaces/uniform_int.h"
#include "spaces/value_test_support.h"

namespace tavrel::spaces {
namespace sample_spec_test {

using testing::box_record;
using testing::dict_record;
using testing::discrete_record;
using testing::kindless_record;
using testing::multi_binary_record;
using testing::multi_discrete_record;
using testing::tensor_scalars;
using testing::text_record;
using testing::tuple_record;
using testing::value_difference;
using testing::words_consumed;

// Serves as an upper bound with no limit, which makes a Box bounded on one side only.
constexpr double kInf = std::numeric_limits<double>::infinity();
// With n=1 and this start the single possible value is the largest int64, so start + n - 1 must be
// worked out without passing it.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// ---- Per kind ---------------------------------------------------------------------

// Each row samples `spec` from seed_generator(seed) and checks the value
// against what the same words must give (`expect`, which draws from a twin
// generator), and how many 32-bit words were consumed.
struct KindCase {
  const char* why;
  SpaceSpec spec;
  // Must make the same draws in the same order as the sampler, including draws whose result is
  // thrown away, because the twin's position is compared too.
  std::function<ValueTree(SampleRng& twin)> expect;
  // A 64-bit draw counts as 2. Zero skips the explicit count, but the twin comparison still
  // catches a stray draw.
  std::size_t words;
};

TEST(SampleSpec, EachKindDrawsItsWords) {
  const KindCase cases[] = {
      {"Discrete n=1 gives start after one 64-bit draw", discrete_record(1, 7),
       [](SampleRng& t) { return ValueTree::discrete(7 + uniform_int(t, 0, 0)); }, 2},
      {"Discrete n=1 at the top of int64", discrete_record(1, kMax),
       [](SampleRng& t) { return ValueTree::discrete(kMax + uniform_int(t, 0, 0)); }, 2},
      {"Discrete with start", discrete_record(5, -2),
       [](SampleRng& t) { return ValueTree::discrete(uniform_int(t, -2, 2)); }, 2},
      {"MultiBinary takes the top bit of one word per element", multi_binary_record({2, 3}),
       [](SampleRng& t) {
         // Shape {2, 3} has 6 elements, so 6 words are drawn; shifting right by 31 leaves just the
         // top bit, 0 or 1.
         std::vector<std::uint8_t> flags;
         for (int i = 0; i < 6; ++i) flags.push_back(static_cast<std::uint8_t>(t.draw_u32() >> 31));
         return ValueTree::multi_binary(flags);
       },
       6},
      {"MultiBinary of rank 0 has one element", multi_binary_record({}),
       [](SampleRng& t) { return ValueTree::multi_binary({static_cast<std::uint8_t>(t.draw_u32() >> 31)}); },
       1},
      {"MultiDiscrete draws below each entry in order", multi_discrete_record({3, 1000, 2}),
       [](SampleRng& t) {
         // uniform_int includes its upper bound, so the entries 3, 1000 and 2 become 0..2, 0..999
         // and 0..1. Three 64-bit draws make 6 words.
         const std::int64_t a = uniform_int(t, 0, 2);
         const std::int64_t b = uniform_int(t, 0, 999);
         const std::int64_t c = uniform_int(t, 0, 1);
         return ValueTree::multi_discrete({a, b, c});
       },
       6},
      {"MultiDiscrete adds each element's start to the same draws",
       SpaceSpec{{2}, MultiDiscreteKind{{3, 4}, {1, -2}}, DType::Int32},
       [](SampleRng& t) {
         // The starts shift the results and not the draws: entry 3 with start 1 gives 1..3, and
         // entry 4 with start -2 gives -2..1.
         const std::int64_t a = uniform_int(t, 0, 2);
         const std::int64_t b = uniform_int(t, 0, 3);
         return ValueTree::multi_discrete({1 + a, -2 + b});
       },
       4},
      {"MultiDiscrete [1, 1] is [0, 0]", multi_discrete_record({1, 1}),
       [](SampleRng& t) {
         // An entry of 1 leaves no choice but still costs a 64-bit draw, so two entries move the
         // generator by 4 words.
         t.draw_u64();
         t.draw_u64();
         return ValueTree::multi_discrete({0, 0});
       }, 4},
      {"Text with equal lengths draws no length", text_record("ab", 3, 3),
       [](SampleRng& t) {
         // The length is fixed at 3, so the first word already picks a character; each pick from
         // the alphabet costs one word.
         std::string s;
         for (int i = 0; i < 3; ++i) s += "ab"[uniform_index(t, 2)];
         return ValueTree::text(s);
       },
       3},
      {"Text length drawn first, inclusive", text_record("xyz", 0, 4),
       [](SampleRng& t) {
         // Both 0 and 4 are possible lengths. The length costs 2 words before the first character,
         // so the total differs from seed to seed.
         const std::int64_t n = uniform_int(t, 0, 4);
         std::string s;
         for (std::int64_t i = 0; i < n; ++i) s += "xyz"[uniform_index(t, 3)];
         return ValueTree::text(s);
       },
       0},  // depends on the drawn length; checked by the value
      {"Text with min above max uses min", text_record("q", 2, 1),
       [](SampleRng& t) {
         // A one-character alphabet still takes a draw per character. The results are ignored, but
         // the twin has to move by these 2 words.
         uniform_index(t, 1);
         uniform_index(t, 1);
         return ValueTree::text("qq");
       },
       2},
      {"Text of length 0 or less is empty", text_record("q", -3, -3),
       [](SampleRng&) { return ValueTree::text(""); }, 0},
      {"Dict listing b before a draws b first",
       dict_record({{"b", discrete_record(1000)}, {"a", discrete_record(1000)}}),
       [](SampleRng& t) {
         // Draws follow the spec's order, b then a, even though the finished map is sorted by key.
         // Drawing inside the map's construction in key order would swap the two numbers.
         const std::int64_t b = uniform_int(t, 0, 999);
         const std::int64_t a = uniform_int(t, 0, 999);
         ValueDict m;
         m.emplace("b", ValueTree::discrete(b));
         m.emplace("a", ValueTree::discrete(a));
         return ValueTree::dict(std::move(m));
       },
       4},
      {"Dict: a later duplicate key replaces the value, both are drawn",
       dict_record({{"k", discrete_record(1000)}, {"k", discrete_record(1000, 5000)}}),
       [](SampleRng& t) {
         // The first member's number is lost when the second k replaces it, yet its 2 words are
         // spent. Without this draw the twin would produce the wrong number for the surviving
         // member.
         uniform_int(t, 0, 999);
         ValueDict m;
         m.emplace("k", ValueTree::discrete(uniform_int(t, 5000, 5999)));
         return ValueTree::dict(std::move(m));
       },
       4},
      {"Tuple members in index order, nested depth first",
       tuple_record({discrete_record(10), tuple_record({discrete_record(20)}), discrete_record(30)}),
       [](SampleRng& t) {
         // The inner tuple is finished before the outer one goes on, so the ranges are drawn as
         // 10, 20, 30.
         const std::int64_t a = uniform_int(t, 0, 9);
         const std::int64_t b = uniform_int(t, 0, 19);
         const std::int64_t c = uniform_int(t, 0, 29);
         return ValueTree::tuple({ValueTree::discrete(a), ValueTree::tuple({ValueTree::discrete(b)}),
                                  ValueTree::discrete(c)});
       },
       6},
      {"empty composites draw nothing", tuple_record({dict_record({}), tuple_record({})}),
       [](SampleRng&) { return ValueTree::tuple({ValueTree::dict({}), ValueTree::tuple({})}); }, 0},
  };
  // Several seeds make it less likely that a wrong mapping from words to values matches by chance.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    for (std::uint64_t seed : {0u, 1u, 77u}) {
      SampleRng rng = seed_generator(seed);
      SampleRng twin = seed_generator(seed);
      // Both generators start at the same word, so any difference below comes from the sampler and
      // not from the seed.
      auto got = sample_spec(c.spec, rng);
      ASSERT_TRUE(got.has_value()) << fmt_validation_error(got.error());
      const ValueTree want = c.expect(twin);
      EXPECT_EQ(value_difference(*got, want), std::nullopt);
      // The generator is left exactly where the twin is.
      EXPECT_EQ(rng.draw_u64(), twin.draw_u64());
      // A new generator is needed for the count, since the comparison above has already moved rng
      // past the end of the sample.
      if (c.words != 0) {
        SampleRng after = seed_generator(seed);
        (void)sample_spec(c.spec, after);
        // words_consumed gives nullopt when it can't find the position, and that also fails this
        // comparison.
        EXPECT_EQ(words_consumed(after, seed), c.words);
      }
    }
  }
}

// Both members have the same range, so a given word maps to the same number whichever key receives
// it. Swapping the keys in the spec must therefore swap the two values exactly; the range of 2^20
// makes equal numbers by accident unlikely.
TEST(SampleSpec, DictOrderDecidesWhichMemberGetsTheFirstDraw) {
  const SpaceSpec b_first = dict_record({{"b", discrete_record(1 << 20)}, {"a", discrete_record(1 << 20)}});
  const SpaceSpec a_first = dict_record({{"a", discrete_record(1 << 20)}, {"b", discrete_record(1 << 20)}});
  const ValueTree x = *sample_spec_seeded(b_first, 5);
  const ValueTree y = *sample_spec_seeded(a_first, 5);
  EXPECT_EQ(*x.as_dict()->at("b").as_discrete(), *y.as_dict()->at("a").as_discrete());
  EXPECT_EQ(*x.as_dict()->at("a").as_discrete(), *y.as_dict()->at("b").as_discrete());
}

// ---- Failures ---------------------------------------------------------------------------

struct FailCase {
  const char* why;
  SpaceSpec spec;
  // The text without the "$: " prefix, which fmt_validation_error puts in front.
  const char* message;
  std::size_t words;  // consumed before the failure
};

TEST(SampleSpec, FailuresAreAtTheRootAndKeepEarlierDraws) {
  // The word counts show when a check takes effect. For [3, 0, 2] the entry 3 costs 2 words, 0
  // then fails, and the last entry is not drawn. Shape errors come before any draw: 2^40 times
  // 2^40 is 2^80 elements, too many for 64 bits. The Uint8 range 0.5 to 0.7 contains no integer,
  // so it fails although low is below high.
  const FailCase cases[] = {
      {"missing kind", kindless_record(), "space spec is missing", 0},
      {"Discrete with n=0", discrete_record(0), "cannot sample Discrete space with n=0", 0},
      {"Discrete with negative n", discrete_record(-4, 1), "cannot sample Discrete space with n=-4", 0},
      {"MultiDiscrete [3, 0, 2] after drawing the 3", multi_discrete_record({3, 0, 2}),
       "cannot sample MultiDiscrete space with a non-positive dimension", 2},
      {"MultiDiscrete negative entry", multi_discrete_record({-1}),
       "cannot sample MultiDiscrete space with a non-positive dimension", 0},
      {"MultiBinary negative dimension", multi_binary_record({2, -3}),
       "negative dimension -3 in shape", 0},
      {"MultiBinary element count past 64 bits", multi_binary_record({INT64_C(1) << 40, INT64_C(1) << 40}),
       "tensor size overflows usize", 0},
      {"Uint8 Box [0.5, 0.7]", box_record({2}, DType::Uint8, UniformBounds{0.5, 0.7}),
       "cannot sample integer Box element with low 0.5 greater than high 0.7", 0},
      {"a nested failure is still reported at the root",
       dict_record({{"ok", discrete_record(3)},
                    {"bad", tuple_record({box_record({1}, DType::Float32, UniformBounds{1, 0})})}}),
       "cannot sample Box element with low 1 greater than high 0", 2},
      {"a member of no kind", tuple_record({discrete_record(2), kindless_record()}),
       "space spec is missing", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SampleRng rng = seed_generator(21);
    auto got = sample_spec(c.spec, rng);
    ASSERT_FALSE(got.has_value());
    // The path stays "$" even when the failing member sits inside a Dict and a Tuple.
    EXPECT_EQ(got.error(), (ValidationError{"$", c.message}));
    EXPECT_EQ(fmt_validation_error(got.error()), std::string("$: ") + c.message);
    // Draws made by earlier members are not rolled back: the Dict row's first member spends 2
    // words before its sibling fails.
    EXPECT_EQ(words_consumed(rng, 21), c.words);
  }
}

// ---- Text alphabet ------------------------------------------------------------------------

TEST(SampleText, CharactersNotBytes) {
  // Two-byte characters: a text of n characters has 2n bytes.
  for (std::uint64_t seed = 0; seed < 10; ++seed) {
    // The charset holds two characters that share the lead byte C3. A draw by bytes could pair
    // bytes wrongly or return half a character.
    auto got = sample_spec_seeded(text_record("\xC3\xA9\xC3\xBC", 4, 4), seed);
    ASSERT_TRUE(got.has_value());
    const std::string& s = *got->as_text();
    // Stops here on a wrong length, because the loop below reads the string in pairs of bytes.
    ASSERT_EQ(s.size(), 8u);
    for (std::size_t i = 0; i < s.size(); i += 2) {
      const std::string ch = s.substr(i, 2);
      EXPECT_TRUE(ch == "\xC3\xA9" || ch == "\xC3\xBC") << ch;
    }
  }
}

TEST(SampleText, EmptyCharsetUsesTheDefaultAlphabet) {
  // 26 + 26 + 10 + 5 characters. The replay below passes 67 as a literal, so a changed alphabet
  // should stop the test here and not show up as a confusing mismatch.
  ASSERT_EQ(kDefaultTextAlphabet.size(), 67u);
  SampleRng rng = seed_generator(3);
  SampleRng twin = seed_generator(3);
  auto got = sample_spec(text_record("", 300, 300), rng);
  ASSERT_TRUE(got.has_value());
  std::string want;
  // Minimum and maximum are equal, so no length is drawn first. Indexing by byte is right because
  // this alphabet is pure ASCII.
  for (int i = 0; i < 300; ++i) want += kDefaultTextAlphabet[uniform_index(twin, 67)];
  EXPECT_EQ(*got->as_text(), want);
  // 300 draws over 67 characters reach the last five (punctuation) too.
  EXPECT_NE(want.find_first_of(" .,!?"), std::string::npos);
}

// The ill-formed case uses a literal in two pieces: b is a hex digit, so joined to \xFF it would
// become part of the escape.
TEST(SampleText, AlphabetOfACharset) {
  using List = std::vector<std::string>;
  EXPECT_EQ(text_alphabet("aba"), (List{"a", "b", "a"}));  // repeats count twice
  // Mixes characters of 1, 3 and 4 bytes.
  EXPECT_EQ(text_alphabet("x\xE2\x82\xAC\xF0\x9F\x98\x80"),
            (List{"x", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}));
  // Ill-formed bytes stay, one entry per ill-formed run, so nothing is lost.
  EXPECT_EQ(text_alphabet("a\xFF" "b\xE2\x82"), (List{"a", "\xFF", "b", "\xE2\x82"}));
  // The list stays empty here; the default alphabet is put in by sample_text, not by
  // text_alphabet.
  EXPECT_EQ(text_alphabet(""), List{});
}

// A long text inside a composite asks the check every kTextCharsPerCheck
// characters and stops at its first "no"; a check that always says yes
// changes nothing of the draw.
TEST(SampleText, ALongDrawAsksItsCheckAndStopsWhenTold) {
  // That is 327687 characters. The check is asked at positions 65536, 131072, 196608, 262144 and
  // 327680, but not at 0, so five times. Without the extra 7 the last position would fall outside
  // the loop and the count would be four.
  constexpr std::int64_t kLength = 5 * kTextCharsPerCheck + 7;
  SpaceSpec tuple;
  tuple.kind = TupleKind{{text_record("ab", kLength, kLength)}};

  int asked = 0;
  SampleRng rng = seed_generator(11);
  // Says yes twice and no the third time, so the draw ends after 196608 characters.
  auto stopped = sample_spec(tuple, rng, [&] { return ++asked < 3; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), (ValidationError{"$", "sampling interrupted"}));
  // After the first no, the check must not be asked again.
  EXPECT_EQ(asked, 3);

  asked = 0;
  SampleRng checked = seed_generator(11);
  // This condition is true at each call, so the lambda only counts.
  auto whole = sample_spec(tuple, checked, [&] { return ++asked > 0; });
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(asked, 5);
  auto unchecked = sample_spec_seeded(tuple, 11);
  ASSERT_TRUE(unchecked.has_value());
  // Equal texts from the same seed show that asking the check uses no random words.
  EXPECT_EQ(*whole->as_tuple()->at(0).as_text(), *unchecked->as_tuple()->at(0).as_text());
}

// ---- Box through sample_spec ----------------------------------------------------------------

TEST(SampleSpec, BoxValueIsATensorOfTheSpec) {
  // Leaving the dtype unspecified must still give a tensor with a concrete one, Float32.
  auto got = sample_spec_seeded(box_record({2, 3}, DType::Unspecified, UniformBounds{-1, 1}), 0);
  ASSERT_TRUE(got.has_value());
  const Tensor* t = got->as_tensor();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->dtype(), DType::Float32);
  EXPECT_EQ(t->shape(), (std::vector<std::int64_t>{2, 3}));
  // The low bound can be drawn, the high bound can't.
  for (const Scalar& s : tensor_scalars(*t)) {
    EXPECT_GE(s.as_float(), -1.0);
    EXPECT_LT(s.as_float(), 1.0);
  }
}

TEST(SampleSpecSeeded, SameSeedSameValueDifferentSeedDifferentValue) {
  // Mixes kinds and bound types so that one comparison covers several ways of drawing, among them
  // a text whose length is itself random.
  const SpaceSpec spec = dict_record({
      {"img", box_record({4, 4}, DType::Float32, UnboundedBounds{})},
      {"tail", box_record({3}, DType::Float64, UniformBounds{0, kInf})},
      {"choice", multi_discrete_record({5, 6})},
      {"word", text_record("", 0, 12)},
  });
  const ValueTree first = *sample_spec_seeded(spec, 123);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(value_difference(*sample_spec_seeded(spec, 123), first), std::nullopt);
  }
  // Eight unbounded floats make an accidental match between the two seeds very unlikely.
  const SpaceSpec box = box_record({8}, DType::Float32, UnboundedBounds{});
  EXPECT_NE(value_difference(*sample_spec_seeded(box, 0), *sample_spec_seeded(box, 1)),
            std::nullopt);
}

// One generator serves four samples in a row. Each must pick up where the last ended; a sampler
// that reseeded or drew ahead would leave the twin's sequence at the second value.
TEST(SampleSpec, ConsecutiveSamplesContinueTheStream) {
  const SpaceSpec spec = discrete_record(1 << 30);
  SampleRng rng = seed_generator(6);
  SampleRng twin = seed_generator(6);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(*sample_spec(spec, rng)->as_discrete(), uniform_int(twin, 0, (1 << 30) - 1));
  }
}

}  // namespace sample_spec_test
}  // namespace tavrel::spaces
