// Transcript scoring: normalisation over the Unicode properties (through the
// system's ICU), and the word and character error rates with their figures.
#include "bench/score.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace score_test {

namespace bench = deza_vezi_stt::bench;

// Unwraps the Result. On failure it records a failed expectation and returns "<failed>", so the
// table comparison still runs.
std::string normalized(std::string_view text) {
  auto r = bench::normalize(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : std::string("<failed>");
}

// The case name is printed with any mismatch.
TEST(SttScoreNormalize, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"spaces and case", "  Hello,   WORLD!  ", "hello world"},
      {"accents and dash", "L'été 2024 — c'est ça.", "lété 2024 cest ça"},
      {"apostrophe, hyphen, decimal point", "don't well-known 3.5", "dont wellknown 35"},
      {"empty", "", ""},
      {"only punctuation", " !!! ... ", ""},
      {"ascii white space", "a\tb\nc\r\nd\x0B" "e\x0C" "f", "a b c d e f"},
      {"other ASCII controls are not white space", std::string("a\x1F" "b\x7F" "c\x00" "d", 7), "abcd"},
      {"symbols dropped, numbers kept", "€5 + 3 = 8 👍", "5 3 8"},
      {"dotted capital I: full mapping, two characters", "İstanbul", "i\u0307stanbul"},
      {"capital sigma at a word's end: no final form", "ΟΔΟΣ ΣΑΣ", "οδοσ σασ"},
      {"decomposed accent keeps only the letter", "e\u0301te\u0301", "ete"},
      {"precomposed accent kept", "ÉTÉ", "été"},
      {"U+0085 and U+3000 are spaces", "a\u0085b\u3000c", "a b c"},
      {"the other white space", "a\u00A0b\u1680c\u2000d\u200Ae\u2028f\u2029g\u202Fh\u205Fi", "a b c d e f g h i"},
      {"not white space: zero width space, Mongolian vowel separator", "a\u200Bb\u180Ec", "abc"},
      {"numeric characters kept, lowered when they have a case", "x² ½ ٣ Ⅻ", "x² ½ ٣ ⅻ"},
      {"sharp s: capital and small", "STRAẞE straße", "straße straße"},
      {"ideographs are alphabetic", "東京、2024年。", "東京2024年"},
      {"alphabetic vowel signs kept, the virama dropped", "हिन्दी", "हिनदी"},
      {"bytes that are not UTF-8 are dropped", "ab\xFF" "cd caf\xC3\xA9\xC3 \xE2\x82", "abcd café"},
      {"surrogate encodings and overlongs dropped", "a\xED\xA0\x80" "b\xC0\xAF" "c", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized(c.text), c.want) << c.name;
}

// Drops every kind of white space, including U+3000 and U+0085, and returns UTF-32; input made
// only of white space gives an empty string.
TEST(SttScoreNormalize, CharsWithoutWhiteSpace) {
  auto r = bench::chars_no_space("ab cd\u3000é\u0085f");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, U"abcdéf");
  auto empty = bench::chars_no_space(" \t ");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// Compared with EXPECT_EQ, so each expected rate is exactly the float its division yields.
// Example, one word missing: one deletion over three reference words gives 1/3; for characters,
// "thecatsat" (9) against "thecat" (6) is 3 edits, so 3/9.
TEST(SttScoreRates, WordAndCharacterTable) {
  struct Case {
    const char* name;
    std::string reference;
    std::string hypothesis;
    float wer;
    float cer;
  };
  const std::vector<Case> cases = {
      {"identical", "the cat sat", "the cat sat", 0.0F, 0.0F},
      {"one word missing", "the cat sat", "the cat", 1.0F / 3.0F, 3.0F / 9.0F},
      {"two words inserted", "the cat", "the cat sat on", 1.0F, 5.0F / 6.0F},
      {"both empty", "", "", 0.0F, 0.0F},
      {"empty reference", "", "anything", 1.0F, 1.0F},
      {"reference normalises to nothing, empty hypothesis", "!!!", "", 0.0F, 0.0F},
      {"reference normalises to nothing, words heard", "!!!", "abc", 1.0F, 1.0F},
      {"empty hypothesis", "the cat", "", 1.0F, 1.0F},
      {"hypothesis of punctuation only", "the cat", " ?! ", 1.0F, 1.0F},
      {"punctuation and case alone", "Hello, World!", "hello world", 0.0F, 0.0F},
      {"spaces do not count as characters", "ab cd", "abcd", 1.0F, 0.0F},
      {"one character substituted", "abcd", "abce", 1.0F, 0.25F},
      {"kitten, sitting", "kitten", "sitting", 1.0F, 0.5F},
      {"word order", "a b c", "c b a", 2.0F / 3.0F, 2.0F / 3.0F},
      {"many extra words: rate above one", "a", "b c d e f", 5.0F, 5.0F},
      {"fewer, different words", "a b c d", "x y", 1.0F, 1.0F},
      {"capital sigma against the final form", "ΟΔΟΣ", "οδος", 1.0F, 0.25F},
      {"capital sigma against the ordinary form", "ΟΔΟΣ", "οδοσ", 0.0F, 0.0F},
      {"dotted capital I is two characters", "İ", "i", 1.0F, 0.5F},
      {"decomposed accents lose their marks", "été", "e\u0301te\u0301", 1.0F, 2.0F / 3.0F},
      {"U+0085 and U+3000 separate words", "one\u0085two\u3000three", "one two three", 0.0F, 0.0F},
      {"invalid UTF-8 in the reference", "the c\xFF" "at sat\xC3", "the cat sat", 0.0F, 0.0F},
  };
  for (const auto& c : cases) {
    auto w = bench::wer(c.reference, c.hypothesis);
    auto ch = bench::cer(c.reference, c.hypothesis);
    ASSERT_TRUE(w.ok() && ch.ok()) << c.name;
    // The case name and the rate kind are printed, so a failure says which side diverged.
    EXPECT_EQ(*w, c.wer) << c.name << " (wer)";
    EXPECT_EQ(*ch, c.cer) << c.name << " (cer)";
  }
}

// The reference length divides. "a b c" against "a" is 2 edits over 3; swapped it is 2 edits over
// 1.
TEST(SttScoreRates, ReferenceIsTheDenominator) {
  // Three words against one: swapping the sides changes the rate.
  EXPECT_EQ(*bench::wer("a b c", "a"), 2.0F / 3.0F);
  EXPECT_EQ(*bench::wer("a", "a b c"), 2.0F);
  EXPECT_EQ(*bench::cer("abcd", "ab"), 0.5F);
  EXPECT_EQ(*bench::cer("ab", "abcd"), 1.0F);
}

// Edit distance over UTF-32 strings and over word lists, kept as two rows. "ab" against "ba" is 2:
// it counts no transposition.
TEST(SttScoreDistance, TwoRowLevenshtein) {
  struct Case {
    std::u32string a;
    std::u32string b;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {U"", U"", 0},         {U"", U"abc", 3},         {U"abc", U"", 3},      {U"kitten", U"sitting", 3},
      {U"flaw", U"lawn", 2}, {U"intention", U"execution", 5}, {U"été", U"ete", 2}, {U"ab", U"ba", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(bench::edit_distance(c.a, c.b), c.want);
  const std::vector<std::string_view> ref = {"the", "quick", "brown", "fox"};
  const std::vector<std::string_view> hyp = {"a", "quick", "brown", "fox", "jumps"};
  // "the" to "a" is one substitution and "jumps" one insertion: 2.
  EXPECT_EQ(bench::edit_distance(ref, hyp), 2U);
  // Words are compared by their bytes, not by a prefix.
  const std::vector<std::string_view> prefix = {"th", "quick", "brown", "fox"};
  // "th" differs from "the", so it counts as one substitution.
  EXPECT_EQ(bench::edit_distance(ref, prefix), 1U);
}

}  // namespace score_test
