// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "correction/word_diff.h"
#include "correction/words.h"
#include "text/text.h"

using wf::word_diff::_render_diff_html;
using wf::word_diff::count_changes;
using wf::word_diff::Opcode;
using wf::word_diff::Tag;
using wf::word_diff::word_diff;

namespace {

// Splitting the result gives back the same list only if no word is empty or contains whitespace,
// which the expected positions rely on.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// `total` words: "the" `the_count` times, the first at the start and the others spread evenly, and
// distinct filler words.
std::vector<std::string> corrected_with_the(int total, int the_count) {
  std::vector<std::string> w;
  for (int k = 0; k < the_count; ++k) w.push_back("the");
  for (int k = 0; static_cast<int>(w.size()) < total; ++k) w.push_back("w" + std::to_string(k));
  // Spread the later occurrences of "the" through the text; keep the first one at the start.
  for (int k = 1; k < the_count; ++k) std::swap(w[k], w[k * (total / the_count)]);
  return w;
}

}  // namespace

// ------------------------------------------------------------------ words

TEST(Words, WhitespaceSetIsExact) {
  const std::vector<char32_t> spaces = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,
                                        0x1E,   0x1F,   0x20,   0x85,   0xA0,   0x1680, 0x2000,
                                        0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : spaces) EXPECT_TRUE(wf::text::is_space(c)) << std::hex << static_cast<unsigned>(c);
  const std::vector<char32_t> others = {0x08,   0x0E,   0x1B,   0x21,   0x84,   0x86,   0x9F,
                                        0xA1,   0x167F, 0x180E, 0x1FFF, 0x200B, 0x200C, 0x2027,
                                        0x202A, 0x205E, 0x2060, 0xFEFF, 0x3001, 'a'};
  for (char32_t c : others) EXPECT_FALSE(wf::text::is_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Words, SplitCountTrimBlank) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
    std::string trimmed;
  };
  const std::vector<Case> cases = {
      {"", {}, ""},
      {" \t\n\r\v\f", {}, ""},
      {"one", {"one"}, "one"},
      {"  one\ttwo\nthree  ", {"one", "two", "three"}, "one\ttwo\nthree"},
      {"a\xC2\xA0"
       "b",
       {"a", "b"},
       "a\xC2\xA0"
       "b"},  // no-break space
      {"a\xE3\x80\x80"
       "b\xE2\x80\xAF"
       "c",
       {"a", "b", "c"},
       "a\xE3\x80\x80"
       "b\xE2\x80\xAF"
       "c"},
      {"\xE2\x80\xA8"
       "x\xE2\x80\xA9",
       {"x"},
       "x"},  // line, paragraph sep.
      {"\x1C"
       "x\x1F",
       {"x"},
       "x"},  // information separators
      {"a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"},
       "a\xE2\x80\x8B"
       "b"},  // zero width: no space
      {"caf\xC3\xA9 na\xC3\xAFve", {"caf\xC3\xA9", "na\xC3\xAFve"}, "caf\xC3\xA9 na\xC3\xAFve"},
      {"\xFF"
       " \xC2",
       {"\xFF", "\xC2"},
       "\xFF \xC2"},                              // broken UTF-8 is text
      {"\xC0\xA0x", {"\xC0\xA0x"}, "\xC0\xA0x"},  // overlong: not a space
      {"x\xC2\x85", {"x"}, "x"},                  // NEL at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = wf::words::split(c.text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.words);
    EXPECT_EQ(wf::words::count(c.text), c.words.size());
    EXPECT_EQ(wf::text::trim(c.text), c.trimmed);
    EXPECT_EQ(wf::text::is_blank(c.text), c.words.empty());
  }
}

// ------------------------------------------------------------------ word diff

TEST(WordDiff, DocumentedExamples) {
  struct Case {
    std::string original, corrected;
    std::vector<Opcode> ops;
    int changes;
  };
  const std::vector<Case> cases = {
      {"Teh cat sat",
       "The cat sat.",
       {{Tag::replace, 0, 1, 0, 1}, {Tag::equal, 1, 2, 1, 2}, {Tag::replace, 2, 3, 2, 3}},
       2},
      // Equally long matches: the one earliest in the original wins. Two opcodes are not "equal".
      {"x y", "y x", {{Tag::insert, 0, 0, 0, 1}, {Tag::equal, 0, 1, 1, 2}, {Tag::erase, 1, 2, 2, 2}}, 2},
      {"a b a", "a", {{Tag::equal, 0, 1, 0, 1}, {Tag::erase, 1, 3, 1, 1}}, 1},
      {"one two\nthree ", "one  two three", {{Tag::equal, 0, 3, 0, 3}}, 0},
      {"", "", {}, 0},
      {" \n ", "\t", {}, 0},
      {"a b c", "", {{Tag::erase, 0, 3, 0, 0}}, 1},
      {"", "a b", {{Tag::insert, 0, 0, 0, 2}}, 1},
      {"same words here", "same words here", {{Tag::equal, 0, 3, 0, 3}}, 0},
      {"a b c d",
       "a x y d",
       {{Tag::equal, 0, 1, 0, 1}, {Tag::replace, 1, 3, 1, 3}, {Tag::equal, 3, 4, 3, 4}},
       1},
      {"a b c", "a c", {{Tag::equal, 0, 1, 0, 1}, {Tag::erase, 1, 2, 1, 1}, {Tag::equal, 2, 3, 1, 2}}, 1},
      {"sat", "Sat", {{Tag::replace, 0, 1, 0, 1}}, 1},  // case counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original + " | " + c.corrected);
    EXPECT_EQ(word_diff(c.original, c.corrected), c.ops);
    EXPECT_EQ(count_changes(c.original, c.corrected), c.changes);
  }
}

TEST(WordDiff, LongestMatchWinsOverEarlierShorterOne) {
  // "b c d" is the longest shared run, even though "a" matches earlier.
  EXPECT_EQ(
      word_diff("a b c d", "b c d a"),
      (std::vector<Opcode>{{Tag::erase, 0, 1, 0, 0}, {Tag::equal, 1, 4, 0, 3}, {Tag::insert, 4, 4, 3, 4}}));
}

TEST(WordDiff, PopularWordsAroundTheThreshold) {
  struct Case {
    const char* name;
    int total;      // words of the corrected text
    int the_count;  // occurrences of "the" in it, the first one at its start
    std::string original;
    std::vector<Opcode> ops;
  };
  const std::vector<Case> cases = {
      // 200 words, bound 3: "the" (4 times) is popular and seeds nothing.
      {"popular cannot seed", 200, 4, "x the y", {{Tag::replace, 0, 3, 0, 200}}},
      // ... but the forward extension from the window's start still takes it.
      {"popular extends at start", 200, 4, "the x", {{Tag::equal, 0, 1, 0, 1}, {Tag::replace, 1, 2, 1, 200}}},
      // 3 occurrences are within the bound: "the" is an ordinary word.
      {"at the bound",
       200,
       3,
       "x the y",
       {{Tag::erase, 0, 1, 0, 0}, {Tag::equal, 1, 2, 0, 1}, {Tag::replace, 2, 3, 1, 200}}},
      // 199 words: no word is popular however often it occurs.
      {"199 words",
       199,
       50,
       "x the y",
       {{Tag::erase, 0, 1, 0, 0}, {Tag::equal, 1, 2, 0, 1}, {Tag::replace, 2, 3, 1, 199}}},
      // 300 words, bound 4: 5 occurrences are popular.
      {"300 words", 300, 5, "x the y", {{Tag::replace, 0, 3, 0, 300}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto corrected = corrected_with_the(c.total, c.the_count);
    ASSERT_EQ(static_cast<int>(corrected.size()), c.total);
    EXPECT_EQ(word_diff(c.original, join(corrected)), c.ops);
  }
}

TEST(WordDiff, PopularWordsJoinAMatchAtEitherEnd) {
  // 200 corrected words with "the" 10 times (popular); the run "the f93 the" that the original
  // shares is seeded by "f93" alone and extended over "the" on both sides.
  std::vector<std::string> b(8, "the");
  for (int k = 0; static_cast<int>(b.size()) < 200; ++k) b.push_back("f" + std::to_string(k));
  b[100] = "the";
  b[102] = "the";
  ASSERT_EQ(b[101], "f93");
  EXPECT_EQ(word_diff("q the f93 the r", join(b)),
            (std::vector<Opcode>{
                {Tag::replace, 0, 1, 0, 100}, {Tag::equal, 1, 4, 100, 103}, {Tag::replace, 4, 5, 103, 200}}));
}

TEST(WordDiff, OpcodesCoverBothListsAndAlternate) {
  std::mt19937 rng(12345);
  const std::vector<std::string> vocab = {"a", "b", "c", "d", "e", "the", "cat", "sat."};
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> a, b;
    const int la = static_cast<int>(rng() % 30), lb = static_cast<int>(rng() % 30);
    for (int k = 0; k < la; ++k) a.push_back(vocab[rng() % vocab.size()]);
    for (int k = 0; k < lb; ++k) b.push_back(vocab[rng() % vocab.size()]);
    const auto ops = word_diff(join(a), join(b));
    int i = 0, j = 0;
    std::optional<Tag> last;
    for (const auto& op : ops) {
      ASSERT_EQ(op.i1, i);
      ASSERT_EQ(op.j1, j);
      ASSERT_TRUE(op.i1 <= op.i2 && op.j1 <= op.j2);
      ASSERT_TRUE((op.tag == Tag::equal) != (last == Tag::equal) || !last);
      if (op.tag == Tag::equal) {
        ASSERT_EQ(op.i2 - op.i1, op.j2 - op.j1);
        for (int k = 0; k < op.i2 - op.i1; ++k) ASSERT_EQ(a[op.i1 + k], b[op.j1 + k]);
      } else if (op.tag == Tag::replace) {
        ASSERT_TRUE(op.i1 < op.i2 && op.j1 < op.j2);
      } else if (op.tag == Tag::erase) {
        ASSERT_TRUE(op.i1 < op.i2 && op.j1 == op.j2);
      } else {
        ASSERT_EQ(op.tag, Tag::insert);
        ASSERT_TRUE(op.i1 == op.i2 && op.j1 < op.j2);
      }
      i = op.i2;
      j = op.j2;
      last = op.tag;
    }
    ASSERT_EQ(i, la);
    ASSERT_EQ(j, lb);
  }
}

TEST(WordDiff, AnAnswerFarLongerThanTheSelectionIsComparedOnlyAtItsStart) {
  auto words_from = [](const std::string& stem, int from, int to) {
    std::vector<std::string> w;
    for (int k = from; k < to; ++k) w.push_back(stem + std::to_string(k));
    return w;
  };
  auto plus = [](std::vector<std::string> x, const std::vector<std::string>& y) {
    x.insert(x.end(), y.begin(), y.end());
    return x;
  };
  ASSERT_EQ(wf::word_diff::compared_words(0), 10000u);
  const int l1 = static_cast<int>(wf::word_diff::compared_words(1));
  const int l2 = static_cast<int>(wf::word_diff::compared_words(2));
  const int l3 = static_cast<int>(wf::word_diff::compared_words(3));
  struct Case {
    const char* name;
    std::vector<std::string> a, b;
    std::vector<Opcode> ops;
  };
  const std::vector<Case> cases = {
      {"at the bound, compared whole",
       {"a", "b", "c"},
       plus({"a", "B", "c"}, words_from("w", 3, l3)),
       {{Tag::equal, 0, 1, 0, 1},
        {Tag::replace, 1, 2, 1, 2},
        {Tag::equal, 2, 3, 2, 3},
        {Tag::insert, 3, 3, 3, l3}}},
      {"beyond: the rest follows the last equal",
       {"a", "b", "c"},
       plus({"a", "B", "c"}, words_from("w", 0, 3 * l3)),
       {{Tag::equal, 0, 1, 0, 1},
        {Tag::replace, 1, 2, 1, 2},
        {Tag::equal, 2, 3, 2, 3},
        {Tag::insert, 3, 3, 3, 3 + 3 * l3}}},
      {"beyond: the rest joins the last replace",
       {"a", "b", "c"},
       words_from("x", 0, l3 + 1),
       {{Tag::replace, 0, 3, 0, l3 + 1}}},
      {"beyond: a last delete becomes a replace",
       {"h", "q"},
       plus(plus(words_from("f", 0, l2 - 1), {"h"}), words_from("g", 0, 300)),
       {{Tag::insert, 0, 0, 0, l2 - 1}, {Tag::equal, 0, 1, l2 - 1, l2}, {Tag::replace, 1, 2, l2, l2 + 300}}},
      {"beyond: an empty original", {}, words_from("w", 0, 10001), {{Tag::insert, 0, 0, 0, 10001}}},
      // A match beyond the compared words is not looked for.
      {"beyond: later matches are not sought",
       {"k"},
       plus(words_from("w", 0, l1), {"k"}),
       {{Tag::replace, 0, 1, 0, l1 + 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(word_diff(join(c.a), join(c.b)), c.ops);
    const int changes = static_cast<int>(
        std::count_if(c.ops.begin(), c.ops.end(), [](const Opcode& o) { return o.tag != Tag::equal; }));
    EXPECT_EQ(count_changes(join(c.a), join(c.b)), changes);
  }
}

// Each run of words is followed by a space, also at the end, and whitespace from the input is not
// kept. Within a replace the removed words come before the added ones. Input is plain text, so an
// "&amp;" already in it is escaped again to "&amp;amp;".
TEST(RenderDiffHtml, MarksRemovedAndAddedWords) {
  struct Case {
    std::string original, corrected, html;
  };
  const std::vector<Case> cases = {
      {"Teh cat sat", "The cat sat.",
       "<span class=\"removed\">Teh</span> <span class=\"added\">The</span> cat "
       "<span class=\"removed\">sat</span> <span class=\"added\">sat.</span> "},
      {"", "", ""},
      {"a  b\n\nc ", "a b c", "a b c "},
      {"a b c", "a", "a <span class=\"removed\">b c</span> "},
      {"a", "a new words", "a <span class=\"added\">new words</span> "},
      {"x", "Tom & Jerry <b> \"q\" it's",
       "<span class=\"removed\">x</span> "
       "<span class=\"added\">Tom &amp; Jerry &lt;b&gt; &quot;q&quot; "
       "it&#x27;s</span> "},
      {"&amp; &", "&amp; &", "&amp;amp; &amp; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.original + " | " + c.corrected);
    EXPECT_EQ(_render_diff_html(c.original, c.corrected), c.html);
  }
}

TEST(WordDiff, RowByRowSearchGivesTheSameOpcodes) {
  // Without room for the precomputed run lengths the diff counts them row by row; both searches must
  // agree, also around the popular-word bound.
  std::mt19937 rng(777);
  const std::vector<std::string> vocab = {"a", "b", "c", "the", "of", "cat", "sat", "mat", "x", "y"};
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> a, b;
    // Up to 259 corrected words, so the lists fall on both sides of the 200 words from which
    // popular words exist.
    const int lb = static_cast<int>(rng() % 260), la = static_cast<int>(rng() % 120);
    // Ten words with three suffixes make 30 different ones. At 250 words each occurs about 8
    // times, well over the bound of 3, so popular words are common in the longer lists.
    for (int k = 0; k < lb; ++k) b.push_back(vocab[rng() % vocab.size()] + std::to_string(rng() % 3));
    for (int k = 0; k < la; ++k) {
      // Half of the original's words are copied from b. The others have no digit at the end and so
      // never match, which breaks the shared runs up. The check on lb avoids a modulo by zero.
      const bool from_b = lb > 0 && rng() % 2 == 0;
      a.push_back(from_b ? b[rng() % lb] : vocab[rng() % vocab.size()]);
    }
    const std::string original = join(a), corrected = join(b);
    const auto fast = word_diff(original, corrected);
    // With a limit of 0 the second call has to count row by row. The limit stays in force after
    // the call, so it is set again before ASSERT_EQ, which leaves the test at once on failure.
    wf::word_diff::_set_pair_limit(0);
    const auto slow = word_diff(original, corrected);
    wf::word_diff::_set_pair_limit(std::size_t{1} << 22);
    ASSERT_EQ(fast, slow) << original << " | " << corrected;
  }
}
