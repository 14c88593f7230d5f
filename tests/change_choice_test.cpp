// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "correction/change_choice.h"
#include "correction/never_change.h"
#include "correction/word_diff.h"
#include "correction/words.h"
#include "platform/files.h"
#include "support/capture.h"
#include "support/temp_dir.h"

using wf::change_choice::compose;
using wf::change_choice::drop_changes_to;

namespace {

// Checks how a corrected text is taken over only in part, and the word list that protects chosen
// words. The compose tests pair an original and a correction with one refusal flag per change, a
// change being a diff operation that is not equal, numbered from 0 in text order. The
// drop_changes_to tests decide refusals with a predicate on words instead, and compare words
// through the same comparable form that the Words test pins down. The fixture tests then run the
// list against a real file in a temporary folder, where what add and remove save must be what a
// later load reads.
int changes(const std::string& a, const std::string& b) {
  return wf::word_diff::count_changes(a, b);
}

}  // namespace

// ------------------------------------------------------------------ compose

TEST(ComposeChoice, TakesOnlyTheChangesNotRefused) {
  // The flags in refused are indexed by change number, so their order is the order of the
  // differences in the text. A list shorter than the number of changes takes the rest: with
  // {true}, "Teh" stays and "sat." is still taken, which gives "Teh cat sat.".
  struct Case {
    const char* name;
    std::string original, corrected;
    std::vector<bool> refused;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Two replacements: "Teh"->"The" and "sat"->"sat.".
      {"first refused", "Teh cat sat", "The cat sat.", {true, false}, "Teh cat sat."},
      {"second refused", "Teh cat sat", "The cat sat.", {false, true}, "The cat sat"},
      {"all taken", "Teh cat sat", "The cat sat.", {false, false}, "The cat sat."},
      {"all refused", "Teh cat sat", "The cat sat.", {true, true}, "Teh cat sat"},
      {"no list takes all", "Teh cat sat", "The cat sat.", {}, "The cat sat."},
      {"numbers past the end are taken", "Teh cat sat", "The cat sat.", {true}, "Teh cat sat."},
      // Spacing: the original's around a refused change, the correction's elsewhere.
      {"double space kept beside a refused word",
       "teh  cat  sat on teh mat",
       "the cat sat on the mat",
       {true, false},
       "teh  cat sat on the mat"},
      {"double space replaced beside a taken word",
       "teh  cat  sat on teh mat",
       "the cat sat on the mat",
       {false, true},
       "the cat sat on teh mat"},
      // Line breaks and leading and trailing whitespace.
      {"line breaks of the original around a refused change",
       "Dear Sam,\n\nteh letter\ncame\n",
       "Dear Sam,\nThe letter came.",
       {true, false},
       "Dear Sam,\n\nteh letter came."},
      {"line breaks of the original at a refused end",
       "Dear Sam,\n\nteh letter\ncame\n",
       "Dear Sam,\nThe letter came.",
       {false, true},
       "Dear Sam,\nThe letter\ncame\n"},
      {"leading whitespace follows a refused first change", "  teh end  ", "The end", {true}, "  teh end  "},
      {"leading space of the original at a refused start",
       "  teh cat sat",
       "The cat sat.",
       {true, false},
       "  teh cat sat."},
      {"trailing space of the original at a refused end",
       "Teh cat sat \n",
       "The cat sat.",
       {false, true},
       "The cat sat \n"},
      // Insertions and deletions at the ends and in the middle.
      {"refused insertion at the start", "cat sat", "The cat sat.", {true, false}, "cat sat."},
      {"refused insertion in the middle", "the cat", "the big black cat", {true}, "the cat"},
      {"taken insertion beside a refused replacement",
       "I recieve letter",
       "I receive the letter",
       {true, false},
       "I recieve letter"},
      {"refused deletion in the middle",
       "the the cat sat",
       "the cat sat.",
       {true, false},
       "the the cat sat."},
      {"taken deletion beside a refused change", "teh the cat", "the cat.", {false, true}, "the cat"},
      {"refused deletion at the end", "the cat sat sat", "The cat sat", {false, true}, "The cat sat sat"},
      {"taken deletion at the end, refused start",
       "teh cat sat sat\n",
       "The cat sat",
       {true, false},
       "teh cat sat"},
      // Everything replaced, empty texts.
      {"corrected empty, refused", "teh", "", {true}, "teh"},
      {"original empty, refused", "", "The", {true}, ""},
      {"original blank, taken", " \n", "The", {false}, "The"},
      {"both empty", "", "", {true}, ""},
      {"whitespace only differs", "the  cat\n", "the cat", {true}, "the cat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compose(c.original, c.corrected, c.refused), c.expected);
  }
}

// The two extremes must match byte for byte, tabs, double spaces and line ends included. Comparing
// words alone would let a compose pass that rebuilds the text with single spaces.
TEST(ComposeChoice, RefusingEveryChangeGivesTheOriginalAndNoneTheCorrection) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"I  recieve teh\nletter .", "I receive the letter."},
      {"x y", "y x"},
      {"a b a", "a"},
      {"\tTeh cat  sat\r\n", "The cat sat."},
  };
  for (const auto& [a, b] : texts) {
    SCOPED_TRACE(a);
    // The lists are sized from the diff itself so that every change gets a flag. One flag too few
    // would leave the last change taken, and the all-refused result would no longer equal the
    // original.
    const auto n = static_cast<std::size_t>(changes(a, b));
    EXPECT_EQ(compose(a, b, std::vector<bool>(n, true)), a);
    EXPECT_EQ(compose(a, b, std::vector<bool>(n, false)), b);
  }
}

TEST(ComposeChoice, EachSingleRefusalKeepsTheOtherWordsOfTheCorrection) {
  // Whatever one refuses, the words come out as the diff says: the refused change's original words
  // and every other change's corrected words.
  const std::string a = "Yesterday i goed to teh shop and buyed  some bred.";
  const std::string b = "Yesterday I went to the shop and bought some bread.";
  const auto ops = wf::word_diff::word_diff(a, b);
  // The operations count in words, not bytes: i1 to i2 is a range in the original's words and j1
  // to j2 one in the correction's, the end excluded in both. These two lists must therefore come
  // from the same texts as the diff.
  const auto aw = wf::words::split(a);
  const auto bw = wf::words::split(b);
  const int n = changes(a, b);
  ASSERT_EQ(n, 4);
  for (int k = 0; k < n; ++k) {
    SCOPED_TRACE(k);
    std::vector<bool> refused(static_cast<std::size_t>(n), false);
    refused[static_cast<std::size_t>(k)] = true;
    std::vector<std::string_view> want;
    int change = 0;
    for (const auto& op : ops) {
      // The short circuit matters: change goes up only at operations that are not equal, so
      // unchanged stretches use up no number. With k = 1 the first change compares 0 and takes the
      // correction, the second compares 1 and takes "teh" from the original.
      const bool take_original = op.tag != wf::word_diff::Tag::equal && change++ == k;
      if (take_original)
        want.insert(want.end(), aw.begin() + op.i1, aw.begin() + op.i2);
      else
        want.insert(want.end(), bw.begin() + op.j1, bw.begin() + op.j2);
    }
    // This form of compose is handed the diff already worked out, so the flags and the expected
    // words rest on the same operations. Only words are compared, so the double space before
    // "some" plays no part here.
    const std::string text = compose(a, b, ops, refused);
    EXPECT_EQ(wf::words::split(text), want) << text;
  }
}

// ------------------------------------------------------------------ dropping listed words

TEST(DropChanges, ChangesWhoseOriginalWordsAreAllKeptAreDropped) {
  // The number in dropped counts changes, not words. In "teh cta sat" the two wrong words are one
  // change, and since only "teh" is listed the whole change stays and the count is 0.
  struct Case {
    const char* name;
    std::vector<std::string> keep;  // already comparable
    std::string original, corrected, expected;
    int dropped;
  };
  // A listed word is not frozen altogether: in the rows with a sentence capital, a change that
  // only raises the first letter is taken. A second raised letter, an accent added along with the
  // capital, or a capital made small counts as another spelling and is dropped.
  const std::vector<Case> cases = {
      {"a name keeps its spelling",
       {"wrenfold"},
       "Wrenfold is grate",
       "Wrenfeld is great",
       "Wrenfold is great",
       1},
      {"case and punctuation around the word",
       {"wrenfold"},
       "I like WRENFOLD, really",
       "I like Wrenfeld, really",
       "I like WRENFOLD, really",
       1},
      {"a change over listed and unlisted words stays",
       {"teh"},
       "teh cta sat",
       "the cat sat",
       "the cat sat",
       0},
      {"insertions always stay", {"cat"}, "the cat", "the big cat", "the big cat", 0},
      {"every change dropped", {"teh", "cta"}, "teh sat cta", "the sat cat", "teh sat cta", 2},
      {"nothing listed", {}, "teh cat", "the cat", "the cat", 0},
      {"a listed word takes a sentence capital",
       {"siobhan"},
       "siobhan is here. (siobhan",
       "Siobhan is here. (Siobhan",
       "Siobhan is here. (Siobhan",
       0},
      {"a capital beyond the first letter is refused", {"siobhan"}, "siobhan", "SIobhan", "siobhan", 1},
      {"a listed word is not made lower case", {"zo\u00eb"}, "Zo\u00eb", "zo\u00eb", "Zo\u00eb", 1},
      {"a capital with another change is refused", {"siobhan"}, "siobhan", "Siobhán", "siobhan", 1},
      {"a capital for a non-ASCII first letter",
       {"\u00e9amon"},
       "\u00e9amon said",
       "\u00c9amon said",
       "\u00c9amon said",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The predicate brings the word into comparable form before the search, while the entries in
    // keep are used as they stand. An entry with a capital or edge punctuation would never match.
    // Here "WRENFOLD," becomes "wrenfold" and is found.
    auto result = drop_changes_to(wf::word_diff::diffed(c.original, c.corrected), [&](std::string_view w) {
      return std::find(c.keep.begin(), c.keep.end(), wf::words::comparable(w)) != c.keep.end();
    });
    EXPECT_EQ(result.kept.corrected, c.expected);
    EXPECT_EQ(result.kept.original, c.original);
    // The diff that comes with it is the kept text's own, worked out again only when it changed.
    EXPECT_EQ(result.kept.opcodes, wf::word_diff::word_diff(c.original, c.expected));
    EXPECT_EQ(result.dropped, c.dropped);
  }
}

// Punctuation goes only at the edges, so the apostrophes inside "O'Brien's." survive while the
// full stop does not. Lower case has to work beyond ASCII, and bytes that are not valid UTF-8 pass
// through unchanged. A word of nothing but punctuation becomes empty.
TEST(Words, ComparableDropsEdgePunctuationAndCase) {
  // The last row splits its strings into adjacent literals because a hex escape takes in every hex
  // digit after it: an A or a directly behind \xff would be read as part of the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Wrenfold", "wrenfold"},
      {"(WRENFOLD),", "wrenfold"},
      {"\u201cZo\u00eb\u201d", "zo\u00eb"},
      {"O'Brien's.", "o'brien's"},
      {"\u00c9COLE", "\u00e9cole"},
      {"\u0141\u00d3D\u0179", "\u0142\u00f3d\u017a"},
      {"\u041c\u041e\u0421\u041a\u0412\u0410", "\u043c\u043e\u0441\u043a\u0432\u0430"},
      {"\u0391\u0398\u0397\u039d\u0391", "\u03b1\u03b8\u03b7\u03bd\u03b1"},
      {"...", ""},
      {"--x--", "x"},
      {"\xff"
       "A\xfe",
       "\xff"
       "a\xfe"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(wf::words::comparable(word), want) << word;
}

// ------------------------------------------------------------------ the list and its file

class NeverChangeList : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / wf::never_change::kFileName; }
  // googletest builds a new fixture object for each test, so every test gets its own folder and
  // starts without a list file.
  wf::test::TempDir dir_;
};

TEST_F(NeverChangeList, AddsRemovesMatchesAndKeepsItsFile) {
  wf::never_change::List list(file());
  list.load();  // no file: empty, nothing written
  EXPECT_TRUE(list.words().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));

  // The result names only the words newly added, with the comma and the spaces gone but the
  // capitals kept. Words already listed or left empty by trimming are missing from it, as the next
  // calls show.
  EXPECT_EQ(list.add("  Wrenfold, Zo\u00eb\n").words, (std::vector<std::string>{"Wrenfold", "Zo\u00eb"}));
  EXPECT_EQ(list.add("wrenfold ZO\u00cb").words, std::vector<std::string>{});  // already listed
  EXPECT_EQ(list.add("...").words, std::vector<std::string>{});
  // One byte past the limit is the smallest length that must be refused. The word is counted in
  // too_long instead of appearing among the added words.
  const auto long_word = list.add(std::string(wf::never_change::kMaxWordBytes + 1, 'x'));
  EXPECT_EQ(long_word.words, std::vector<std::string>{});
  EXPECT_EQ(long_word.too_long, 1u);
  // Whole words, any case, punctuation around them and the possessive ignored.
  struct Match {
    const char* word;
    bool listed;
  } matches[] = {
      {"(wrenfold).", true}, {"zo\u00eb", true},   {"WRENFOLD's", true}, {"Zo\u00eb\u2019s,", true},
      {"Wren", false},       {"Wrenfolds", false}, {"'s", false},        {"Wrenfold's's", false}};
  // Just one possessive ending is ignored: "WRENFOLD's" matches, "Wrenfold's's" does not, and "'s"
  // alone matches nothing.
  for (const auto& m : matches) EXPECT_EQ(list.contains(m.word), m.listed) << m.word;
  const std::string end = wf::platform::TEXT_LINE_END;
  // The file holds one word per line in the spelling first added, not in comparable form, each
  // line closed with the platform's line end. The refused additions above have left no line
  // behind.
  EXPECT_EQ(wf::test::read_file(file()), "Wrenfold" + end + "Zo\u00eb" + end);

  EXPECT_TRUE(list.remove("WRENFOLD"));
  EXPECT_FALSE(list.remove("absent"));
  EXPECT_EQ(wf::test::read_file(file()), "Zo\u00eb" + end);
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));

  // A second list on the same path shares nothing with the first but the file, so its words prove
  // what was saved.
  wf::never_change::List again(file());
  again.load();
  EXPECT_EQ(again.words(), std::vector<std::string>{"Zo\u00eb"});
}

TEST_F(NeverChangeList, HandEditedFileIsReadWordByWord) {
  // Mixed line ends, a blank line, indentation, a repeated word, quotes and two words on one line.
  // The second "teh" is dropped as a duplicate, and "New York" becomes two entries.
  wf::test::write_file(file(), "teh\r\n\r\n  Wrenfold  \nteh\n\"quoted\"\nNew York\n");
  wf::never_change::List list(file());
  list.load();
  EXPECT_EQ(list.words(), (std::vector<std::string>{"teh", "Wrenfold", "quoted", "New", "York"}));
}

TEST_F(NeverChangeList, WordsPastTheLimitAreKeptInTheFileAndAFullListSaysSo) {
  const std::string end = wf::platform::TEXT_LINE_END;
  std::string content;
  // The 2500 words fitting the length limit plus the too-long one give the 2501 in the message.
  // Words w0 to w1999 fill the list, so w2000 is the first one left out.
  const std::size_t in_file = wf::never_change::kMaxWords + 500;
  for (std::size_t i = 0; i < in_file; ++i) content += "w" + std::to_string(i) + "\n";
  const std::string too_long(wf::never_change::kMaxWordBytes + 1, 'y');
  content += too_long + "\n";
  wf::test::write_file(file(), content);
  wf::never_change::List list(file());
  // The capture has to exist before load, which writes the message checked below.
  wf::test::OutputCapture out;
  list.load();
  EXPECT_NE(
      out.text().find("[Wrenfold] The never-change list holds 2501 words; Wrenfold uses the first 2000"),
      std::string::npos)
      << out.text();
  ASSERT_EQ(list.words().size(), wf::never_change::kMaxWords);
  EXPECT_FALSE(list.contains("w2000"));

  // Full: a new word is refused and counted; nothing is written.
  const auto refused = list.add("newword");
  EXPECT_TRUE(refused.words.empty());
  EXPECT_EQ(refused.over_limit, 1u);

  // One removed: the first word past the limit takes its place, and every other word stays in the
  // file, the too-long one included.
  ASSERT_TRUE(list.remove("w0"));
  EXPECT_EQ(list.words().size(), wf::never_change::kMaxWords);
  EXPECT_TRUE(list.contains("w2000"));
  const std::string saved = wf::test::read_file(file());
  std::size_t lines = 0;
  // Each hit moves the search on by the length of the line end, so a two-byte line end is counted
  // once and the loop stops at the first miss.
  for (std::size_t at = 0; (at = saved.find(end, at)) != std::string::npos; at += end.size()) ++lines;
  EXPECT_EQ(lines, in_file);  // all but the removed word, with the too-long one
  EXPECT_EQ(saved.find("w0" + end), std::string::npos);
  EXPECT_NE(saved.find("w2499" + end), std::string::npos);
  EXPECT_NE(saved.find(too_long + end), std::string::npos);
}

TEST_F(NeverChangeList, UnreadableFileIsLoggedAndLeftAlone) {
  // A folder at this path makes reading and saving fail alike, without relying on file
  // permissions, which would not stop a test run as root.
  std::filesystem::create_directories(file());  // a folder where the file should be
  wf::never_change::List list(file());
  wf::test::OutputCapture out;
  list.load();
  EXPECT_NE(out.text().find("[Wrenfold] Could not load the never-change list"), std::string::npos)
      << out.text();
  EXPECT_TRUE(list.words().empty());
  list.add("word");  // the save fails and says so; the word stays for the run
  EXPECT_NE(out.text().find("[Wrenfold] Could not save the never-change list: "), std::string::npos)
      << out.text();
  // A failed save does not undo the addition in memory, and the folder must still be there
  // afterwards.
  EXPECT_TRUE(list.contains("word"));
  EXPECT_TRUE(std::filesystem::is_directory(file()));
}
