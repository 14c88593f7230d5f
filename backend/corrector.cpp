// SPDX-License-Identifier: GPL-3.0-or-later
#include "corrector.h"

#include <chrono>
#include <optional>
#include <unordered_map>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

#include "text/text.h"

namespace wf::local_backend {
namespace {

// ---------------------------------------------------------------- UTF-8 helpers

using text::is_space;
using text::next_code_point;

bool is_line_break(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Punctuation that may stand around a word.
bool is_punct(char32_t c) {
  return text::is_punctuation(c);
}

bool is_ascii_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (is_ascii_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string ascii_upper(std::string s) {
  for (auto& c : s)
    if (is_ascii_lower(c)) c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string capitalised(std::string s) {
  if (!s.empty() && is_ascii_lower(s[0])) s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// ---------------------------------------------------------------- word pieces

struct Piece {
  bool space = false;
  std::string lead, core, trail;  // a word: leading punctuation, the word itself, trailing punctuation
  std::string text;               // whitespace, as it stands
  std::string whole() const { return space ? text : lead + core + trail; }
};

std::vector<Piece> split(const std::string& s) {
  std::vector<Piece> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::size_t j = i;
    bool space = is_space(next_code_point(s, j));
    std::size_t end = j;
    while (end < s.size()) {
      std::size_t k = end;
      if (is_space(next_code_point(s, k)) != space) break;
      end = k;
    }
    Piece p;
    p.space = space;
    if (space) {
      p.text = s.substr(start, end - start);
    } else {
      std::string_view w(s.data() + start, end - start);
      // Code point boundaries of the word.
      std::vector<std::size_t> bounds;
      std::vector<bool> punct;
      for (std::size_t k = 0; k < w.size();) {
        bounds.push_back(k);
        punct.push_back(is_punct(next_code_point(w, k)));
      }
      bounds.push_back(w.size());
      std::size_t a = 0, b = punct.size();
      while (a < b && punct[a]) ++a;
      while (b > a && punct[b - 1]) --b;
      p.lead = std::string(w.substr(0, bounds[a]));
      p.core = std::string(w.substr(bounds[a], bounds[b] - bounds[a]));
      p.trail = std::string(w.substr(bounds[b]));
    }
    out.push_back(std::move(p));
    i = end;
  }
  return out;
}

// A word made of letters, with apostrophes and hyphens inside: the only kind that is spell-checked.
bool is_plain_word(const std::string& core) {
  // No English word is this long; Hunspell's suggestion search grows quickly with the length.
  if (core.empty() || core.size() > 48) return false;
  bool letter = false;
  for (std::size_t i = 0; i < core.size();) {
    char32_t c = next_code_point(core, i);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7)) {
      letter = true;
    } else if (c != '\'' && c != 0x2019 && c != '-') {
      return false;
    }
  }
  return letter;
}

enum class Shape { lower, title, upper, mixed };

Shape shape_of(const std::string& core) {
  bool any_upper = false, any_lower = false, rest_lower = true;
  for (std::size_t i = 0; i < core.size(); ++i) {
    if (is_ascii_upper(core[i])) {
      any_upper = true;
      if (i > 0) rest_lower = false;
    } else if (is_ascii_lower(core[i])) {
      any_lower = true;
    }
  }
  if (!any_upper) return Shape::lower;
  if (!any_lower) return core.size() > 1 ? Shape::upper : Shape::title;
  if (is_ascii_upper(core[0]) && rest_lower) return Shape::title;
  return Shape::mixed;
}

// Spellings that are not slips of one letter or two but shorthand and sound-spellings, and words
// that lack their apostrophe; each stands for one word only.
const std::map<std::string, std::string>& shorthand() {
  static const std::map<std::string, std::string> m = {
      {"alot", "a lot"},       {"dont", "don't"},         {"doesnt", "doesn't"}, {"didnt", "didn't"},
      {"cant", "can't"},       {"isnt", "isn't"},         {"wasnt", "wasn't"},   {"im", "I'm"},
      {"ive", "I've"},         {"thats", "that's"},       {"wont", "won't"},     {"couldnt", "couldn't"},
      {"wouldnt", "wouldn't"}, {"shouldnt", "shouldn't"}, {"arent", "aren't"},   {"werent", "weren't"},
      {"havent", "haven't"},   {"hasnt", "hasn't"},       {"theyre", "they're"}, {"youre", "you're"},
      {"nite", "night"},       {"tonite", "tonight"},     {"thru", "through"},   {"enuf", "enough"},
      {"coz", "because"},      {"cos", "because"},        {"wiv", "with"},       {"wud", "would"},
      {"cud", "could"},        {"shud", "should"},        {"luv", "love"},       {"pleez", "please"},
  };
  return m;
}

// English verbs whose past is not formed with -ed: base, past, past participle.
struct IrregularVerb {
  std::string_view base, past, participle;
};
const std::vector<IrregularVerb>& irregular_verbs() {
  static const std::vector<IrregularVerb> verbs = {
      {"arise", "arose", "arisen"},
      {"awake", "awoke", "awoken"},
      {"bear", "bore", "borne"},
      {"beat", "beat", "beaten"},
      {"become", "became", "become"},
      {"begin", "began", "begun"},
      {"bend", "bent", "bent"},
      {"bet", "bet", "bet"},
      {"bind", "bound", "bound"},
      {"bite", "bit", "bitten"},
      {"bleed", "bled", "bled"},
      {"blow", "blew", "blown"},
      {"break", "broke", "broken"},
      {"breed", "bred", "bred"},
      {"bring", "brought", "brought"},
      {"build", "built", "built"},
      {"burst", "burst", "burst"},
      {"buy", "bought", "bought"},
      {"catch", "caught", "caught"},
      {"choose", "chose", "chosen"},
      {"cling", "clung", "clung"},
      {"come", "came", "come"},
      {"cost", "cost", "cost"},
      {"creep", "crept", "crept"},
      {"cut", "cut", "cut"},
      {"deal", "dealt", "dealt"},
      {"dig", "dug", "dug"},
      {"do", "did", "done"},
      {"draw", "drew", "drawn"},
      {"drink", "drank", "drunk"},
      {"drive", "drove", "driven"},
      {"eat", "ate", "eaten"},
      {"fall", "fell", "fallen"},
      {"feed", "fed", "fed"},
      {"feel", "felt", "felt"},
      {"fight", "fought", "fought"},
      {"find", "found", "found"},
      {"flee", "fled", "fled"},
      {"fling", "flung", "flung"},
      {"fly", "flew", "flown"},
      {"forbid", "forbade", "forbidden"},
      {"forget", "forgot", "forgotten"},
      {"forgive", "forgave", "forgiven"},
      {"freeze", "froze", "frozen"},
      {"get", "got", "got"},
      {"give", "gave", "given"},
      {"go", "went", "gone"},
      {"grind", "ground", "ground"},
      {"grow", "grew", "grown"},
      {"hang", "hung", "hung"},
      {"have", "had", "had"},
      {"hear", "heard", "heard"},
      {"hide", "hid", "hidden"},
      {"hit", "hit", "hit"},
      {"hold", "held", "held"},
      {"hurt", "hurt", "hurt"},
      {"keep", "kept", "kept"},
      {"kneel", "knelt", "knelt"},
      {"know", "knew", "known"},
      {"lay", "laid", "laid"},
      {"lead", "led", "led"},
      {"leave", "left", "left"},
      {"lend", "lent", "lent"},
      {"let", "let", "let"},
      {"lie", "lay", "lain"},
      {"light", "lit", "lit"},
      {"lose", "lost", "lost"},
      {"make", "made", "made"},
      {"mean", "meant", "meant"},
      {"meet", "met", "met"},
      {"pay", "paid", "paid"},
      {"put", "put", "put"},
      {"quit", "quit", "quit"},
      {"read", "read", "read"},
      {"ride", "rode", "ridden"},
      {"ring", "rang", "rung"},
      {"rise", "rose", "risen"},
      {"run", "ran", "run"},
      {"say", "said", "said"},
      {"see", "saw", "seen"},
      {"seek", "sought", "sought"},
      {"sell", "sold", "sold"},
      {"send", "sent", "sent"},
      {"set", "set", "set"},
      {"shake", "shook", "shaken"},
      {"shine", "shone", "shone"},
      {"shoot", "shot", "shot"},
      {"shrink", "shrank", "shrunk"},
      {"shut", "shut", "shut"},
      {"sing", "sang", "sung"},
      {"sink", "sank", "sunk"},
      {"sit", "sat", "sat"},
      {"sleep", "slept", "slept"},
      {"slide", "slid", "slid"},
      {"sling", "slung", "slung"},
      {"speak", "spoke", "spoken"},
      {"spend", "spent", "spent"},
      {"spin", "spun", "spun"},
      {"split", "split", "split"},
      {"spread", "spread", "spread"},
      {"spring", "sprang", "sprung"},
      {"stand", "stood", "stood"},
      {"steal", "stole", "stolen"},
      {"stick", "stuck", "stuck"},
      {"sting", "stung", "stung"},
      {"stink", "stank", "stunk"},
      {"stride", "strode", "stridden"},
      {"strike", "struck", "struck"},
      {"string", "strung", "strung"},
      {"swear", "swore", "sworn"},
      {"sweep", "swept", "swept"},
      {"swim", "swam", "swum"},
      {"swing", "swung", "swung"},
      {"take", "took", "taken"},
      {"teach", "taught", "taught"},
      {"tear", "tore", "torn"},
      {"tell", "told", "told"},
      {"think", "thought", "thought"},
      {"throw", "threw", "thrown"},
      {"tread", "trod", "trodden"},
      {"understand", "understood", "understood"},
      {"wake", "woke", "woken"},
      {"wear", "wore", "worn"},
      {"weep", "wept", "wept"},
      {"win", "won", "won"},
      {"wind", "wound", "wound"},
      {"write", "wrote", "written"},
      {"withdraw", "withdrew", "withdrawn"},
      {"undo", "undid", "undone"},
      {"overcome", "overcame", "overcome"},
      {"mistake", "mistook", "mistaken"},
      {"forsake", "forsook", "forsaken"},
      {"foresee", "foresaw", "foreseen"},
      {"bid", "bid", "bid"},
      {"cast", "cast", "cast"},
      {"shed", "shed", "shed"},
      {"slit", "slit", "slit"},
      {"thrust", "thrust", "thrust"},
      {"upset", "upset", "upset"},
  };
  return verbs;
}

// The irregular verb a regular past was wrongly made from ("swimed", "runned", "goed", "catched"),
// or none.
const IrregularVerb* regular_past_of_irregular(const std::string& lower) {
  if (lower.size() < 4 || !lower.ends_with("ed")) return nullptr;
  const std::string_view w = lower;
  std::vector<std::string_view> stems = {w.substr(0, w.size() - 2), w.substr(0, w.size() - 1)};
  // A doubled last letter before the ending ("runned", "swimmed").
  if (w.size() >= 5 && w[w.size() - 3] == w[w.size() - 4]) stems.push_back(w.substr(0, w.size() - 3));
  for (const auto& v : irregular_verbs())
    for (const auto stem : stems)
      // "be" and one-letter stems make too many other slips ("beed" is "bed" or "bead").
      if (stem == v.base && stem.size() >= 2 && stem != "be") return &v;
  return nullptr;
}

// Real words that are often written for each other. Each group is decided from the words around it.
const std::vector<std::vector<std::string>>& confusion_sets() {
  static const std::vector<std::vector<std::string>> sets = {
      {"there", "their", "they're"},
      {"to", "too", "two"},
      {"form", "from"},
      {"of", "off"},
      {"your", "you're"},
      {"its", "it's"},
      {"no", "know"},
      {"were", "where", "we're"},
      {"then", "than"},
      {"lose", "loose"},
      {"whose", "who's"},
      {"new", "knew"},
      {"hear", "here"},
      {"right", "write"},
      {"weather", "whether"},
      {"quiet", "quite"},
      {"bog", "dog"},
      {"accept", "except"},
      {"affect", "effect"},
      {"past", "passed"},
      {"brake", "break"},
      {"peace", "piece"},
      {"wear", "where"},
      {"our", "are"},
      {"of", "have"},
      {"wood", "would"},
      {"threw", "through"},
      {"buy", "by"},
      {"weather", "whether", "wether"},
      {"great", "grate"},
      {"beach", "beech"},
      {"bread", "bred"},
      {"sea", "see"},
      {"blew", "blue"},
      {"flour", "flower"},
      {"meat", "meet"},
      {"pair", "pear"},
      {"plain", "plane"},
      {"tail", "tale"},
      {"week", "weak"},
      {"wait", "weight"},
      {"which", "witch"},
      {"hole", "whole"},
      {"allowed", "aloud"},
      {"though", "through", "thorough"},
      {"were", "wear"},
      {"been", "being"},
      {"then", "them"},
      {"is", "his"},
  };
  return sets;
}

// Pairs of the same word that are grammatical ("I had had enough", "he said that that was fine") or
// said twice on purpose ("very very good", "no no").
bool doubling_allowed(const std::string& lower) {
  static const std::set<std::string> words = {"had", "that", "very", "so", "really", "far", "more",
                                              "no",  "yes",  "bye",  "ha", "well",   "now", "many"};
  return words.count(lower) > 0;
}

// Abbreviations whose full stop does not end a sentence.
bool is_abbreviation(const std::string& lower) {
  static const std::set<std::string> a = {"e.g", "i.e", "etc", "vs", "cf", "approx", "a.m", "p.m",
                                          "mr",  "mrs", "ms",  "dr", "st", "fig",    "vol"};
  return a.count(lower) > 0;
}

// True when the word's trailing punctuation ends a sentence: ".", "!" or "?" (closing quotes and
// brackets may follow), but not an ellipsis.
bool ends_sentence(const std::string& trail) {
  std::string t = trail;
  auto strip_suffix = [&t](std::string_view s) {
    if (t.size() >= s.size() && t.compare(t.size() - s.size(), s.size(), s) == 0) {
      t.resize(t.size() - s.size());
      return true;
    }
    return false;
  };
  while (strip_suffix(")") || strip_suffix("]") || strip_suffix("\"") || strip_suffix("'") ||
         strip_suffix("\u201D") || strip_suffix("\u2019") || strip_suffix("\u00BB")) {
  }
  if (t.empty()) return false;
  if (strip_suffix("...") || strip_suffix("\u2026")) return false;
  char last = t.back();
  return last == '.' || last == '!' || last == '?';
}

// A capital letter and a full stop stand for a first name ("John A. Smith"); "I." ends a sentence.
bool is_initial(const Piece& p) {
  return p.core.size() == 1 && is_ascii_upper(p.core[0]) && p.core != "I" && p.trail == ".";
}

// log10 frequency of a capitalised word in common use ("London", "Monday").
constexpr float kCapitalInCommonUse = -5.0f;

// The one capitalised word of the lists in common use a letter changed, added, dropped or swapped
// away from a capitalised spelling ("Londen"), if there is exactly one.
std::optional<std::string> capitalised_slip(const Lexicon& lex, const std::string& word) {
  std::set<std::string> found;
  auto check = [&](const std::string& w) {
    if (w.size() < 2 || !is_ascii_upper(w[0]) || !lex.is_capitalised_word(w)) return;
    std::int32_t id = lex.model().id(w);
    if (id == LanguageModel::kUnknown) id = lex.model().id(ascii_lower(w));
    if (id != LanguageModel::kUnknown && lex.model().score(id) > kCapitalInCommonUse) found.insert(w);
  };
  for (std::size_t i = 0; i <= word.size(); ++i) {
    for (char c = 'a'; c <= 'z'; ++c) {
      const char put = i == 0 ? static_cast<char>(c - 'a' + 'A') : c;
      std::string w = word;
      w.insert(i, 1, put);
      check(w);
      if (i < word.size() && word[i] != put) {
        w = word;
        w[i] = put;
        check(w);
      }
    }
    if (i > 0 && i < word.size()) {
      std::string w = word;
      w.erase(i, 1);
      check(w);
      if (i + 1 < word.size()) {
        w = word;
        std::swap(w[i], w[i + 1]);
        check(w);
      }
    }
  }
  if (found.size() != 1) return std::nullopt;
  return *found.begin();
}

bool uses_curly_apostrophe(const std::string& s) {
  return s.find("\u2019") != std::string::npos;
}

std::string with_curly_apostrophes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\'')
      out += "\u2019";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::size_t count_words(const std::string& text) {
  std::size_t n = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    bool sp = is_space(next_code_point(text, i));
    if (!sp && !in_word) ++n;
    in_word = !sp;
  }
  return n;
}

namespace {

// Weight of one unit of spelling cost against one power of ten of probability.
constexpr float kCostWeight = 5.0f;
// How much more likely (in powers of ten) another word of a confusion group must be in its place
// before a real word is changed.
constexpr float kRealWordMargin = 2.0f;
// A real word outside the confusion groups is changed for a word a slip away only when that word
// fits its neighbours this much better (powers of ten) once its spelling cost is counted; a rare
// word ("wat", "wen") is looked at wherever it stands, and a longer rare one needs more.
constexpr float kOtherWordMargin = 2.0f;
constexpr float kRareWordMargin = 2.0f;
constexpr float kLongRareWordMargin = 3.0f;  // a longer rare word ("creedal") is more often meant
constexpr float kOtherWordCost = 3.0f;       // weight of a unit of spelling cost against a power of ten
constexpr float kOtherWordReach = 1.3f;      // the most spelling cost of such a word
constexpr float kEndingCost = 0.2f;          // a missing -s, -es, -ed
constexpr float kEndingMargin = 2.0f;
constexpr float kSettledMargin = 0.5f;  // after "he" or "two"
constexpr float kNumberMargin = 0.0f;   // after a number the plural only has to fit as well
// A word of the lists this seldom seen (log10 frequency) counts as rare ("wat", "wen").
constexpr float kSeldomSeen = -5.5f;
constexpr float kApostropheCost = 0.1f;  // a missing apostrophe
constexpr float kApostropheMargin = 0.5f;
constexpr float kPossessiveMargin = 1.5f;
// log10 frequencies of a very common word and of one in common use.
constexpr float kVeryCommon = -2.5f;
constexpr float kInCommonUse = -5.0f;
constexpr float kCutPieceRarest = -6.0f;  // the rarest word a spelling is cut into
// Only a word that fits its place this badly (log10 probability after its history) is looked at.
constexpr float kPoorFit = -3.0f;
// Two words are written as one ("some times" -> "sometimes") when the one word fits this much
// better; one spelling is cut in two ("haveto" -> "have to") at this spelling cost.
constexpr float kJoinMargin = 3.5f;
constexpr float kJoinRarer = 1.5f;
constexpr float kCutCost = 0.3f;
// ... and only when the two words fit this much better than any one word a slip away.
constexpr float kCutMargin = 1.5f;
// A doubled word is taken for a slip only when it is this common (log10 frequency).
constexpr float kCommonEnoughToSlip = -2.6f;
// Words rarer than this (log10 frequency) are put for a misspelling only when they are this close.
constexpr float kRareWord = -7.0f;
constexpr float kRareWordCost = 1.5f;
// Words that are common in their own right ("form" in "in source form", "of" in "a lot of") must be
// beaten by more.
float real_word_margin(const std::string& lower) {
  constexpr float strict = 3.0f;
  if (lower == "form" || lower == "of" || lower == "off" || lower == "our" || lower == "are" ||
      lower == "been" || lower == "being" || lower == "them" || lower == "then" || lower == "is" ||
      lower == "his")
    return strict;
  return kRealWordMargin;
}

// The most spelling cost accepted for a spelling made of words ("intergrated": inter + grated).
constexpr float kCompoundCost = 1.1f;
// A word in capitals is put right only to a very common word with its letters swapped ("TEH").
constexpr float kCapitalsWord = -3.5f;
constexpr float kCapitalsCost = 0.7f;
// The most spelling cost accepted for a capitalised word at the start of a sentence, and for a word
// shaped like a name.
constexpr float kNameCost = 1.0f;
// ... unless it is a common word (log10 frequency) and the spelling is not shaped like a name.
constexpr float kCommonAtStart = -3.5f;
// Letters shaped like a name's above this (see NameShape), like a word's below the second.
constexpr float kNameShaped = 0.15f;
constexpr float kWordShaped = 0.0f;
constexpr float kNameShapedCost = 1.4f;

// The most spelling cost accepted for a word of this length: short words have many neighbours, so
// a distant match is more likely a different word than the one meant.
float max_cost(std::size_t length) {
  constexpr float base = 0.9f, per = 0.2f, top = 2.3f;
  if (length <= 2) return 0.0f;  // abbreviations, mostly
  return std::min(top, base + per * static_cast<float>(length));
}

std::string straight_apostrophes(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "\u2019") == 0) {
      out += '\'';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string in_shape(const std::string& word, Shape shape) {
  if (shape == Shape::upper) return ascii_upper(word);
  if (shape == Shape::title) return capitalised(word);
  return word;
}

// A spelling this many letters longer than the longest word has no candidate within any reach.
constexpr std::size_t kLongerThanAnyWord = 8;

// A rare spelling is taken for a misspelling of a word this close and this many powers of ten
// commoner.
constexpr float kModelOnlySlip = 1.0f;
constexpr float kModelOnlyMargin = 2.0f;

// True when two spellings have the same letters in another order ("teh", "the").
bool same_letters(std::string a, std::string b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// Roman numerals ("ii", "xiv") are left as written.
bool is_roman_numeral(const std::string& lower) {
  return !lower.empty() && lower.size() <= 8 && lower.find_first_not_of("ivxlcdm") == std::string::npos;
}

// How a spelling stands to the word lists.
enum class Standing {
  word,      // in the lists, or a roman numeral
  compound,  // a common prefix before a word ("relicensing"), or two words run together
  plural,    // a plain plural of a word ("formatters"; but "agains" is "against")
  unknown,
};

const std::vector<std::string_view>& prefixes() {
  static const std::vector<std::string_view> p = {
      "anti", "co",   "counter", "cross", "de",   "dis",  "inter", "micro", "mis", "multi", "non", "out",
      "over", "post", "pre",     "re",    "self", "semi", "sub",   "super", "un",  "under", "up"};
  return p;
}

// True when the spelling begins with one of the prefixes above.
bool prefixed(const std::string& lower) {
  return std::any_of(prefixes().begin(), prefixes().end(),
                     [&](std::string_view p) { return lower.size() > p.size() + 2 && lower.starts_with(p); });
}

Standing standing(const Lexicon& lex, const std::string& lower) {
  if (auto i = lex.find(lower); i >= 0) {
    const auto w = static_cast<std::uint32_t>(i);
    if (lex.is_common(w)) return Standing::word;
    // A rare spelling, or one only the language model knows, may be a common misspelling ("wich",
    // "freind"): it is a word unless a far commoner one lies a slip away.
    for (const auto& c : lex.candidates(lower, kModelOnlySlip, 1))
      if (lex.frequency(c.word) > lex.frequency(w) + kModelOnlyMargin) return Standing::unknown;
    return Standing::word;
  }
  if (is_roman_numeral(lower)) return Standing::word;
  for (auto p : prefixes())
    if (lower.size() >= p.size() + 4 && lower.compare(0, p.size(), p) == 0 &&
        lex.is_word(std::string_view(lower).substr(p.size())))
      return Standing::compound;
  // A contraction or possessive of a word ("today'll", "anybody'd").
  if (auto apostrophe = lower.rfind('\''); apostrophe != std::string::npos && apostrophe >= 2) {
    const std::string_view tail = std::string_view(lower).substr(apostrophe);
    if ((tail == "'s" || tail == "'ll" || tail == "'d" || tail == "'ve" || tail == "'re" || tail == "'m") &&
        lex.is_word(std::string_view(lower).substr(0, apostrophe)))
      return Standing::word;
  }
  // Two words written as one ("rosetree", "roleplaying"): taken for a slip only when a word is close.
  // Only the cuts that leave two pieces no longer than the longest word are looked up, so a spelling
  // of any length costs at most twice that many look-ups.
  const std::size_t longest = lex.longest();
  const std::size_t first_cut = lower.size() > longest ? std::max<std::size_t>(4, lower.size() - longest) : 4;
  for (std::size_t cut = first_cut; cut + 4 <= lower.size() && cut <= longest; ++cut)
    if (lex.is_word(std::string_view(lower).substr(0, cut)) &&
        lex.is_word(std::string_view(lower).substr(cut)))
      return Standing::compound;
  // A plural or third person made with a plain "s" after a word that takes one.
  if (lower.size() >= 5 && lower.back() == 's') {
    const std::string_view stem = std::string_view(lower).substr(0, lower.size() - 1);
    const char last = stem.back();
    if (last != 's' && last != 'x' && last != 'z' && last != 'y' && !stem.ends_with("ch") &&
        !stem.ends_with("sh") && lex.is_word(stem))
      return Standing::plural;
  }
  return Standing::unknown;
}

// A word of the text as the context model sees it.
struct Slot {
  std::size_t piece = 0;
  std::string lower;  // straight apostrophes, lower case
  std::int32_t model_id = LanguageModel::kUnknown;
  bool sentence_start = false;
  bool known = false;     // a word of the lists
  bool compound = false;  // made of a word of the lists (see Standing)
  bool plural = false;    // its stem is a word of the lists, which is not offered for it
  bool chosen = false;    // put in place of a misspelling, from the words around it
};

// Other members of the confusion groups a word belongs to.
const std::vector<std::string>& confusable_with(const std::string& lower) {
  static const auto by_word = [] {
    std::unordered_map<std::string, std::vector<std::string>> m;
    for (const auto& set : confusion_sets())
      for (const auto& w : set)
        for (const auto& other : set)
          if (other != w && std::find(m[w].begin(), m[w].end(), other) == m[w].end()) m[w].push_back(other);
    return m;
  }();
  static const std::vector<std::string> none;
  auto it = by_word.find(lower);
  return it == by_word.end() ? none : it->second;
}

// "an" before a vowel sound, "a" before a consonant sound, from the spelling of the next word.
std::optional<std::string> article_for(const std::string& next_lower) {
  if (next_lower.empty() || !is_ascii_lower(next_lower[0])) return std::nullopt;
  auto starts = [&next_lower](std::string_view p) { return next_lower.compare(0, p.size(), p) == 0; };
  static const std::vector<std::string_view> vowel_sound_h = {"hour", "honest", "honour", "honor", "heir"};
  static const std::vector<std::string_view> consonant_sound_vowel = {"uni", "use", "usu", "uti",  "ure",
                                                                      "uro", "eu",  "one", "once", "ubiq",
                                                                      "ufo", "uk",  "us ", "ewe",  "uran"};
  for (auto p : vowel_sound_h)
    if (starts(p)) return "an";
  for (auto p : consonant_sound_vowel)
    if (starts(p)) return "a";
  if (next_lower == "u" || next_lower == "us") return "a";
  const char c = next_lower[0];
  return (c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u') ? "an" : "a";
}

// Words that never follow "a" or "an": an article before one of them is some other slip, and its
// form is left as written.
bool takes_no_article(const std::string& next_lower) {
  static const std::set<std::string> words = {
      "a",     "an",    "the", "another", "it",    "its",   "it's", "is",   "was",  "are",  "were", "be",
      "of",    "in",    "on",  "at",      "to",    "and",   "or",   "if",   "as",   "by",   "for",  "with",
      "each",  "every", "any", "our",     "their", "his",   "her",  "my",   "your", "this", "that", "these",
      "those", "he",    "she", "they",    "we",    "i",     "you",  "him",  "them", "us",   "me",   "not",
      "no",    "up",    "out", "off",     "over",  "under", "into", "onto", "am",   "has",  "had",  "have"};
  return words.count(next_lower) > 0;
}

// A number word or a numeral above one ("two", "12"), after which a noun is plural.
bool counts_more_than_one(const std::string& lower) {
  static const std::set<std::string> numbers = {"two",   "three", "four", "five", "six",     "seven",
                                                "eight", "nine",  "ten",  "many", "several", "twenty"};
  if (numbers.count(lower)) return true;
  // A year ("in 1915") is no count.
  return !lower.empty() && lower.size() <= 3 && lower != "1" &&
         std::all_of(lower.begin(), lower.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when the word before slot k asks for an -s on it: "he", "she" or "it" as a subject (not after
// "did", "will", "let" and the like), or a number above one.
template <class Slots>
bool settles_ending(const Slots& slots, std::size_t k) {
  static const std::set<std::string> subjects = {"he", "she", "it"};
  static const std::set<std::string> asking = {"did",    "does", "do",    "will", "would", "can",   "could",
                                               "should", "may",  "might", "must", "let",   "make",  "made",
                                               "to",     "help", "saw",   "see",  "watch", "heard", "hear"};
  const std::string& prev = slots[k - 1].lower;
  // A numeral after punctuation is mostly a day or a reference ("Nov. 8 election").
  if (counts_more_than_one(prev)) return !is_ascii_digit(prev[0]) || !slots[k - 1].sentence_start;
  if (!subjects.count(prev)) return false;
  return k < 2 || slots[k - 1].sentence_start || !asking.count(slots[k - 2].lower);
}

// Spellings of the word with an apostrophe put in: "dont" -> "don't", "lets" -> "let's", "were" ->
// "we're".
std::vector<std::string> with_apostrophe(const std::string& lower) {
  std::vector<std::string> out;
  if (lower == "ill" || lower == "id") return {"i'" + lower.substr(1)};
  if (lower.find('\'') != std::string::npos || lower.size() < 3) return out;
  const std::size_t n = lower.size();
  if (lower.compare(n - 2, 2, "nt") == 0) out.push_back(lower.substr(0, n - 1) + "'t");
  if (lower.back() == 's') out.push_back(lower.substr(0, n - 1) + "'s");
  if (lower.compare(n - 2, 2, "re") == 0) out.push_back(lower.substr(0, n - 2) + "'re");
  if (lower.compare(n - 2, 2, "ve") == 0) out.push_back(lower.substr(0, n - 2) + "'ve");
  return out;
}

// Forms of the word with an ending the writer may have left off: "go" -> "goes", "apple" ->
// "apples", "walk" -> "walked".
std::vector<std::string> with_ending(const std::string& lower) {
  std::vector<std::string> out;
  if (lower.size() < 2 || lower.find('\'') != std::string::npos) return out;
  const char last = lower.back();
  if (last != 's') out.push_back(lower + "s");
  if (last == 's' || last == 'x' || last == 'o' || lower.ends_with("ch") || lower.ends_with("sh"))
    out.push_back(lower + "es");
  if (last == 'e') {
    out.push_back(lower + "d");
  } else {
    out.push_back(lower + "ed");
  }
  if (last == 'y' && lower.size() > 2) out.push_back(lower.substr(0, lower.size() - 1) + "ies");
  return out;
}

}  // namespace

Corrector::Corrector(const LexiconPaths& paths)
    : lexicon_(Lexicon::shared(paths)), names_(NameShape::shared(paths.word_lists)) {}

Correction Corrector::correct(const std::string& text, std::chrono::milliseconds budget) const {
  const std::size_t words = count_words(text);
  if (words > kMaxWords)
    throw TextTooLong("Text too long: " + std::to_string(words) + " words (at most " +
                      std::to_string(kMaxWords) + ").");
  const auto deadline = std::chrono::steady_clock::now() + budget;
  const Lexicon& lex = *lexicon_;
  const LanguageModel& lm = lex.model();
  const std::int32_t sentence_mark = lm.id("<s>");
  const std::int32_t sentence_end = lm.id("</s>");

  Correction result;
  std::vector<Piece> pieces = split(text);

  // Sentence starts, tracked on the way, because a capitalised word inside a sentence is taken for a
  // name and left alone.
  bool sentence_start = true;
  std::vector<bool> starts(pieces.size(), false);
  std::vector<Slot> slots;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Piece& p = pieces[i];
    if (p.space) {
      int breaks = 0;
      for (std::size_t k = 0; k < p.text.size();)
        if (is_line_break(next_code_point(p.text, k))) ++breaks;
      // "\r\n" counts as one break.
      std::size_t crlf = 0;
      for (std::size_t k = 0; (k = p.text.find("\r\n", k)) != std::string::npos; k += 2) ++crlf;
      if (breaks - static_cast<int>(crlf) >= 2) sentence_start = true;
      continue;
    }
    starts[i] = sentence_start && !p.core.empty();
    if (!p.core.empty()) {
      Slot s;
      s.piece = i;
      s.lower = ascii_lower(straight_apostrophes(p.core));
      s.sentence_start = starts[i] || !p.lead.empty();
      slots.push_back(std::move(s));
      sentence_start = ends_sentence(p.trail) && !is_abbreviation(ascii_lower(p.core)) && !is_initial(p);
    } else if (ends_sentence(p.lead)) {
      // Punctuation standing alone ends a sentence or leaves the state as it was.
      sentence_start = true;
    }
  }
  // Punctuation between two words breaks the context too.
  for (std::size_t k = 1; k < slots.size(); ++k) {
    const Piece& prev = pieces[slots[k - 1].piece];
    if (prev.trail.find_first_of(",;:()[]\"!?.") != std::string::npos) slots[k].sentence_start = true;
    for (std::size_t j = slots[k - 1].piece + 1; j < slots[k].piece; ++j)
      if (!pieces[j].space) slots[k].sentence_start = true;
  }
  auto refresh = [&](Slot& s) {
    const Standing st = standing(lex, s.lower);
    s.known = st == Standing::word;
    s.compound = st == Standing::compound || st == Standing::plural;
    s.plural = st == Standing::plural;
    auto idx = lex.find(s.lower);
    s.model_id = idx >= 0 ? lex.model_id(static_cast<std::uint32_t>(idx)) : LanguageModel::kUnknown;
    // The model has no numerals: one above one ("12") reads to it as "two".
    if (s.model_id == LanguageModel::kUnknown && !s.lower.empty() && is_ascii_digit(s.lower[0]) &&
        counts_more_than_one(s.lower))
      s.model_id = lm.id("two");
  };
  for (auto& s : slots) refresh(s);

  // The history of slot k: the model ids of the two words before it within its sentence.
  auto history = [&](std::size_t k, std::int32_t& h1, std::int32_t& h2) {
    h1 = h2 = LanguageModel::kUnknown;
    if (slots[k].sentence_start || k == 0) {
      h1 = sentence_mark;
      return;
    }
    h1 = slots[k - 1].model_id;
    if (h1 == LanguageModel::kUnknown) return;
    h2 = slots[k - 1].sentence_start || k < 2 ? sentence_mark : slots[k - 2].model_id;
  };
  // log10 probability of the words around slot k with `id` in its place.
  auto fit = [&](std::size_t k, std::int32_t id, int ahead) {
    std::int32_t h1, h2;
    history(k, h1, h2);
    float s = lm.score(id, h1, h2);
    std::int32_t prev = id, before = h1;
    std::size_t last = k;
    for (int a = 1; a <= ahead && k + a < slots.size(); ++a) {
      const Slot& n = slots[k + a];
      if (n.sentence_start || n.model_id == LanguageModel::kUnknown) break;
      s += lm.score(n.model_id, prev, before);
      before = prev;
      prev = n.model_id;
      last = k + a;
    }
    // A word that ends its sentence within reach: how well the sentence ends there.
    if (sentence_end != LanguageModel::kUnknown && last < k + static_cast<std::size_t>(ahead) + 1 &&
        (last + 1 == slots.size() || slots[last + 1].sentence_start) &&
        ends_sentence(pieces[slots[last].piece].trail))
      s += lm.score(sentence_end, prev, before);
    return s;
  };
  auto replace = [&](Slot& s, const std::string& replacement) {
    Piece& p = pieces[s.piece];
    std::string r = replacement;
    if (uses_curly_apostrophe(p.core)) r = with_curly_apostrophes(r);
    if (r == p.core) return;
    result.changes.push_back({Change::Kind::spelling, p.core, r});
    p.core = r;
    s.lower = ascii_lower(replacement);
    refresh(s);
  };

  // log10 probability of `ids` after the history (h1, h2), then of the words of up to `ahead` slots
  // from slot `from` on, as far as the sentence and the model's words go.
  auto run_score = [&](std::initializer_list<std::int32_t> ids, std::int32_t h1, std::int32_t h2,
                       std::size_t from, int ahead) {
    float sum = 0;
    std::int32_t prev = h1, before = h2;
    auto add = [&](std::int32_t id) {
      sum += lm.score(id, prev, prev == LanguageModel::kUnknown ? LanguageModel::kUnknown : before);
      before = prev;
      prev = id;
    };
    for (std::int32_t id : ids) add(id);
    for (int a = 0; a < ahead && from + static_cast<std::size_t>(a) < slots.size(); ++a) {
      const Slot& n = slots[from + static_cast<std::size_t>(a)];
      if (n.sentence_start || n.model_id == LanguageModel::kUnknown) break;
      add(n.model_id);
    }
    return sum;
  };
  auto id_of = [&](const std::string& lower) {
    auto idx = lex.find(lower);
    return idx >= 0 ? lex.model_id(static_cast<std::uint32_t>(idx)) : LanguageModel::kUnknown;
  };
  // A common word that may be put in place of others, or -1.
  auto offered = [&](const std::string& lower) -> std::int64_t {
    auto idx = lex.find(lower);
    if (idx < 0 || !lex.is_candidate(static_cast<std::uint32_t>(idx)) ||
        lex.model_id(static_cast<std::uint32_t>(idx)) == LanguageModel::kUnknown)
      return -1;
    return idx;
  };

  // A capitalised word beside another is part of a name ("Rin Tin Tin", "Du Pont"), and so is one
  // after an initial ("John A. Smith").
  auto part_of_name = [&](std::size_t k) {
    if (k + 1 < slots.size() && !slots[k + 1].sentence_start &&
        shape_of(pieces[slots[k + 1].piece].core) == Shape::title)
      return true;
    if (k == 0 || starts[slots[k].piece] || slots[k - 1].lower == "i") return false;
    const Slot& prev = slots[k - 1];
    const Piece& before = pieces[prev.piece];
    // A word in common use at the start of a sentence ("The") is not the first part of a name.
    if (starts[prev.piece]) {
      const std::int64_t idx = lex.find(prev.lower);
      if (idx >= 0 && lex.is_common(static_cast<std::uint32_t>(idx))) return false;
    }
    return shape_of(before.core) == Shape::title && (before.trail.empty() || is_initial(before));
  };

  // 0. One word written as two ("some times", "to night", "be for"): joined when the one word fits
  //    the sentence far better than the two.
  for (std::size_t k = 0; k + 1 < slots.size(); ++k) {
    Slot& a = slots[k];
    Slot& b = slots[k + 1];
    Piece& pa = pieces[a.piece];
    Piece& pb = pieces[b.piece];
    if (b.sentence_start || !pa.trail.empty() || !pb.lead.empty() || b.piece != a.piece + 2 ||
        pieces[a.piece + 1].text != " ")
      continue;
    const Shape sa = shape_of(pa.core), sb = shape_of(pb.core);
    if (sb != Shape::lower || (sa != Shape::lower && !(sa == Shape::title && starts[a.piece]))) continue;
    if (!is_plain_word(pa.core) || !is_plain_word(pb.core) || a.lower.find('\'') != std::string::npos ||
        b.lower.find('\'') != std::string::npos)
      continue;
    const std::string joined = a.lower + b.lower;
    // "can not" is a way of writing "cannot"; "a" before a word is an article.
    if (a.lower.size() < 2 || joined == "cannot") continue;
    const std::int64_t idx = offered(joined);
    if (idx < 0) continue;
    // Two words that make a rarer one ("paper back", "blood lust") are mostly meant as two.
    const auto ia = lex.find(a.lower), ib = lex.find(b.lower);
    if (ia >= 0 && ib >= 0 &&
        lex.frequency(static_cast<std::uint32_t>(idx)) <
            std::min(lex.frequency(static_cast<std::uint32_t>(ia)),
                     lex.frequency(static_cast<std::uint32_t>(ib))) -
                kJoinRarer)
      continue;
    std::int32_t h1, h2;
    history(k, h1, h2);
    const std::int32_t jid = lex.model_id(static_cast<std::uint32_t>(idx));
    const float apart = run_score({a.model_id, b.model_id}, h1, h2, k + 2, 1);
    const float together = run_score({jid}, h1, h2, k + 2, 1);
    if (together <= apart + kJoinMargin) continue;
    const std::string written = pa.core + " " + pb.core;
    pa.core = in_shape(joined, sa);
    pa.trail = pb.trail;
    result.changes.push_back({Change::Kind::spelling, written, pa.core});
    pieces[a.piece + 1].text.clear();
    pb.core.clear();
    pb.trail.clear();
    a.lower = joined;
    refresh(a);
    slots.erase(slots.begin() + static_cast<long>(k) + 1);
  }

  // 1. Words that are not words: the shorthand list, a lone "i", then the best-fitting candidate.
  std::unordered_map<std::string, std::vector<Candidate>> seen;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    Slot& s = slots[k];
    const std::string original = pieces[s.piece].core;
    const Shape shape = shape_of(original);
    const std::string& lower = s.lower;
    if (lower == "i" || lower == "i'm" || lower == "i've" || lower == "i'll" || lower == "i'd") {
      // "(i)" numbers a list item.
      const bool numbering =
          lower == "i" && !pieces[s.piece].lead.empty() && pieces[s.piece].lead.back() == '(';
      if (shape == Shape::lower && !numbering) replace(s, capitalised(lower));
      continue;
    }
    if (shape == Shape::mixed) continue;
    if (auto it = shorthand().find(lower);
        it != shorthand().end() &&
        (!s.known || lex.list_size(static_cast<std::uint32_t>(lex.find(lower))) > 20)) {
      replace(s, in_shape(it->second, shape));
      continue;
    }
    if (s.known || !is_plain_word(original)) continue;
    // A regular past made of an irregular verb ("swimed", "runned") is its past, or its participle
    // where that fits better ("had swimed").
    if (shape == Shape::lower || (shape == Shape::title && starts[s.piece]))
      if (const IrregularVerb* v = regular_past_of_irregular(lower)) {
        std::string meant(v->past);
        if (v->participle != v->past) {
          const std::int32_t past = id_of(meant), participle = id_of(std::string(v->participle));
          if (participle != LanguageModel::kUnknown &&
              (past == LanguageModel::kUnknown || fit(k, participle, 2) > fit(k, past, 2)))
            meant = v->participle;
        }
        replace(s, in_shape(meant, shape));
        s.chosen = true;
        continue;
      }
    // A word with diacritics ("naïve", "Zoë") is never put right to one without them.
    if (std::any_of(original.begin(), original.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      continue;
    // A capitalised unknown word inside a sentence is most likely a name, unless its letters are
    // shaped like a word's ("Pollce").
    const NameShape& names = *names_;
    // A capitalised word of the lists a slip away from a capitalised spelling inside a sentence
    // ("Londen") is meant, unless the spelling is a name of the lists or stands in a name.
    if (shape == Shape::title && !starts[s.piece] && lower.size() >= 5 &&
        !lex.is_capitalised_word(original) && !lex.is_name(lower) && !part_of_name(k))
      if (auto meant = capitalised_slip(lex, original)) {
        replace(s, *meant);
        s.chosen = true;
        continue;
      }
    if (shape == Shape::title &&
        (lex.is_capitalised_word(original) ||
         (!starts[s.piece] && (lex.is_name(lower) || names.name_likeness(lower) > kWordShaped))))
      continue;
    if (lower.find('-') != std::string::npos) continue;  // compounds are left as written
    // A French or Italian elision ("j'aime", "l'amour") is another language.
    if (lower.size() > 2 && lower[1] == '\'') continue;
    if (shape == Shape::title && part_of_name(k)) continue;
    // No word of the lists lies within reach of a spelling this much longer than all of them.
    if (lower.size() > lex.longest() + kLongerThanAnyWord) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.out_of_time = true;
      continue;
    }
    // A spelling made of words is taken for a slip only when a word lies very close, and so is a
    // capitalised one at the start of a sentence, which may well be a name.
    float reach = s.compound ? kCompoundCost : max_cost(lower.size());
    // Farther than that, at the start of a sentence, only to a common word and only from a spelling
    // not shaped like a name ("Becos" is "Because", "Podger" stays).
    const float likeness = names.name_likeness(lower);
    const bool wide_start = shape == Shape::title && starts[s.piece] && !s.compound && !lex.is_name(lower) &&
                            likeness <= kWordShaped;
    const bool name_shaped = lower.size() >= 5 && likeness > kNameShaped;
    float name_reach = reach;
    if (shape == Shape::title) {
      if (lower.size() > 2 && lower.compare(lower.size() - 2, 2, "'s") == 0) continue;
      name_reach = std::min(reach, kNameCost);
      if (!wide_start) reach = name_reach;
    }
    // A name written small ("aoife", "saoirse") is kept unless a word lies a slip away ("teh").
    if (shape == Shape::lower && lex.is_name(lower)) reach = std::min(reach, kNameCost);
    if (shape == Shape::lower && name_shaped) reach = std::min(reach, kNameShapedCost);
    // Capitals are mostly abbreviations: only a slip of a very common word is put right ("TEH").
    if (shape == Shape::upper) reach = std::min(reach, kCapitalsCost);
    // Candidates are looked up once for each spelling and reach.
    const std::string key = lower + '\0' + std::to_string(reach);
    auto found = seen.find(key);
    if (found == seen.end()) found = seen.emplace(key, lex.candidates(lower, reach)).first;
    const auto& cands = found->second;
    const Candidate* best = nullptr;
    float best_score = -1e9f;
    const bool has_apostrophe = lower.find('\'') != std::string::npos;
    for (const auto& c : cands) {
      if (c.cost > reach) continue;
      if (c.cost > name_reach && lex.frequency(c.word) < kCommonAtStart) continue;
      const std::string& w = lex.word(c.word);
      if (s.plural && w.size() + 1 == lower.size() && lower.compare(0, w.size(), w) == 0) continue;
      // Nor is another plural ("maths" is not "mats").
      if (s.plural && w.back() == 's') continue;
      // A possessive is offered only for a spelling with an apostrophe: "searchs" means "searches".
      if (!has_apostrophe && w.size() > 2 && w.compare(w.size() - 2, 2, "'s") == 0) continue;
      // A rare word far from the spelling is more likely a wrong guess than the word meant.
      if (lex.frequency(c.word) < kRareWord && c.cost > kRareWordCost) continue;
      // A capitalised word inside a sentence is put right only to a word in common use ("Pollce").
      if (shape == Shape::title && !starts[s.piece] && lex.frequency(c.word) < kInCommonUse) continue;
      // So is one at the start of a sentence whose letters are shaped like a name's ("Karns").
      if (shape == Shape::title && name_shaped && lex.frequency(c.word) < kInCommonUse) continue;
      if (shape == Shape::upper && (lex.frequency(c.word) < kCapitalsWord || !same_letters(lower, w)))
        continue;
      const float score = fit(k, lex.model_id(c.word), 2) - kCostWeight * c.cost;
      if (score > best_score) {
        best_score = score;
        best = &c;
      }
    }
    // Two words run together ("haveto", "ofa"): cut where both pieces are common words and the two
    // fit better than any one word.
    std::string cut_best;
    if (shape == Shape::lower && !has_apostrophe && !s.compound && !prefixed(lower)) {
      std::int32_t h1, h2;
      history(k, h1, h2);
      for (std::size_t cut = 1; cut < lower.size(); ++cut) {
        const std::string left = lower.substr(0, cut), right = lower.substr(cut);
        if ((left.size() == 1 && left != "a") || (right.size() == 1 && right != "a") || left == right)
          continue;
        const std::int64_t li = offered(left), ri = offered(right);
        if (li < 0 || ri < 0) continue;
        // Words run together are a very common word ("to", "of", "have") and a word in common use;
        // other cuts ("war torn", "eye tracking") are mostly one word the lists lack.
        const float fl = lex.frequency(static_cast<std::uint32_t>(li)),
                    fr = lex.frequency(static_cast<std::uint32_t>(ri));
        if (std::max(fl, fr) < kVeryCommon || std::min(fl, fr) < kCutPieceRarest) continue;
        const float score = run_score({id_of(left), id_of(right)}, h1, h2, k + 1, 1) - kCostWeight * kCutCost;
        if (score > best_score + kCutMargin) {
          best_score = score - kCutMargin;
          cut_best = left + " " + right;
        }
      }
    }
    if (!cut_best.empty())
      replace(s, cut_best);
    else if (best)
      replace(s, in_shape(lex.word(best->word), shape));
    s.chosen = !cut_best.empty() || best;
  }

  // 2. Real words in the place of another: a confusion group member that fits far better, and the
  //    article before a vowel or a consonant.
  for (std::size_t k = 0; k < slots.size(); ++k) {
    Slot& s = slots[k];
    const Shape shape = shape_of(pieces[s.piece].core);
    if (shape != Shape::lower && shape != Shape::title) continue;
    if ((s.lower == "a" || s.lower == "an") && k + 1 < slots.size() && !slots[k + 1].sentence_start &&
        pieces[s.piece].trail.empty()) {
      const std::string& next = slots[k + 1].lower;
      const Shape next_shape = shape_of(pieces[slots[k + 1].piece].core);
      // "an" is often "and" with its last letter missed ("salt an pepper").
      if (const std::int32_t and_id = id_of("and");
          s.lower == "an" && (k == 0 || slots[k - 1].lower != "and") && slots[k + 1].lower != "and" &&
          fit(k, and_id, 2) > fit(k, s.model_id, 2) + kRealWordMargin) {
        replace(s, in_shape("and", shape));
        continue;
      }
      if (next_shape == Shape::lower && slots[k + 1].known && !takes_no_article(next))
        if (auto a = article_for(next); a && *a != s.lower) replace(s, in_shape(*a, shape));
      continue;
    }
    const auto& others = confusable_with(s.lower);
    if (s.model_id == LanguageModel::kUnknown && (!others.empty() || !s.known)) continue;
    // A capitalised word inside a sentence is a name or a title ("Ill" is "I'll").
    if (shape == Shape::title && !starts[s.piece] && s.lower != "ill" && s.lower != "id") continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.out_of_time = true;
      break;
    }
    const float as_written = fit(k, s.model_id, 2);
    std::string choice;
    float best = -1e9f;
    auto consider = [&](const std::string& w, float margin, float cost) {
      if (w == s.lower) return;
      const std::int64_t idx = offered(w);
      // The lists write "I'll" and "I'd" with their capital; the model knows them small.
      const std::int32_t id = idx >= 0              ? lex.model_id(static_cast<std::uint32_t>(idx))
                              : w.starts_with("i'") ? lm.id(w)
                                                    : LanguageModel::kUnknown;
      if (id == LanguageModel::kUnknown) return;
      const float f = fit(k, id, 2) - kOtherWordCost * cost;
      if (f > as_written + margin && f - margin > best) {
        best = f - margin;
        choice = w;
      }
    };
    // Another member of a confusion group ("their going").
    for (const auto& o : others) {
      auto idx = lex.find(o);
      if (idx < 0) continue;
      const float margin = real_word_margin(s.lower);
      const float f = fit(k, lex.model_id(static_cast<std::uint32_t>(idx)), 2);
      if (f > as_written + margin && f - margin > best) {
        best = f - margin;
        choice = o;
      }
    }
    // Any other real word: a word a slip away, the word with an ending or an apostrophe the writer
    // left off, when the words around it settle that it was meant. The words on both sides must be
    // words the model knows: one it has never seen says nothing about its neighbour.
    const bool before_known = k > 0 && !s.sentence_start && slots[k - 1].model_id != LanguageModel::kUnknown;
    const bool after_known = k + 1 < slots.size() && !slots[k + 1].sentence_start &&
                             slots[k + 1].model_id != LanguageModel::kUnknown;
    const bool in_context = before_known || (s.sentence_start && after_known);
    // A name at the start of a sentence ("Karns, who ...") is left as written.
    const bool i_contraction = s.lower == "ill" || s.lower == "id";
    const bool name = shape == Shape::title && !i_contraction &&
                      (lex.is_name(s.lower) || lex.is_capitalised_word(pieces[s.piece].core));
    // A roman numeral or a contraction of a word is not itself in the lists.
    const std::int64_t found = lex.find(s.lower);
    if (found >= 0 && !s.chosen && in_context && others.empty() && !name && s.lower.size() >= 2 &&
        is_plain_word(pieces[s.piece].core)) {
      const auto own = static_cast<std::uint32_t>(found);
      // A word of the lists the model has never seen is a rare one.
      const bool rare =
          !lex.is_common(own) || s.model_id == LanguageModel::kUnknown || lex.frequency(own) < kSeldomSeen;
      // A possessive of a longer word needs more ("the authors" is mostly a plural); "lets", "dont",
      // "were" less.
      for (const auto& w : with_apostrophe(s.lower))
        consider(w, w.ends_with("'s") && w.size() > 6 ? kPossessiveMargin : kApostropheMargin,
                 kApostropheCost);
      // After "he", "she", "it" or a number the word right before settles the ending ("he go", "two
      // apple"): the margin is then counted on that pair alone.
      const bool settled = k > 0 && !s.sentence_start && settles_ending(slots, k);
      // After a number the plural needs less, where the noun ends its phrase ("two apple.", "two
      // apple and a pear", not "two apple trees").
      const bool after_number =
          settled && counts_more_than_one(slots[k - 1].lower) &&
          (k + 1 == slots.size() || slots[k + 1].sentence_start || takes_no_article(slots[k + 1].lower));
      for (const auto& w : with_ending(s.lower)) {
        if (settled && w.back() == 's') {
          const std::int64_t idx = offered(w);
          const std::int32_t id =
              idx >= 0 ? lex.model_id(static_cast<std::uint32_t>(idx)) : LanguageModel::kUnknown;
          if (idx >= 0 &&
              lm.score(id, slots[k - 1].model_id) > lm.score(s.model_id, slots[k - 1].model_id) +
                                                        (after_number ? kNumberMargin : kSettledMargin) &&
              fit(k, id, 2) > as_written) {
            best = 1e9f;
            choice = w;
            break;
          }
        }
        consider(w, kEndingMargin, kEndingCost);
      }
      std::int32_t h1, h2;
      history(k, h1, h2);
      // Only a word that fits its place badly is looked up among the words a slip away.
      const bool poor = rare || lm.score(s.model_id, h1, h2) <= kPoorFit;
      // A spelling of the British lists ("realise", "civilisation") is a word as it stands, though
      // the US one is what is offered for a slip.
      const bool british = lex.is_common(own) && !lex.is_candidate(own);
      if (poor && !british && s.lower.size() >= 3)
        for (const auto& c : lex.candidates(s.lower, kOtherWordReach))
          if (c.cost > 0)
            consider(lex.word(c.word),
                     !rare                 ? kOtherWordMargin
                     : s.lower.size() <= 4 ? kRareWordMargin
                                           : kLongRareWordMargin,
                     c.cost);
    }
    if (!choice.empty()) replace(s, in_shape(choice, shape));
  }
  // 3. A doubled word: the second of two equal words separated only by spaces on one line goes, its
  //    trailing punctuation stays.
  // True when the word at piece i stands beside the same word once more, `step` pieces away at a time
  // (1 ahead, -1 behind).
  auto said_again = [&](std::size_t i, int step) {
    for (std::size_t j = i + step; j < pieces.size(); j += step) {
      if (pieces[j].space) continue;
      const Piece& first = step > 0 ? pieces[i] : pieces[j];
      return first.trail.empty() && ascii_lower(pieces[j].core) == ascii_lower(pieces[i].core);
    }
    return false;
  };
  std::size_t prev_word = pieces.size();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Piece& p = pieces[i];
    if (p.space) continue;
    if (p.core.empty()) {
      if (!p.lead.empty()) prev_word = pieces.size();  // punctuation between the words
      continue;
    }
    if (prev_word < i) {
      Piece& q = pieces[prev_word];
      std::string gap;
      for (std::size_t k = prev_word + 1; k < i; ++k) gap += pieces[k].whole();
      bool one_line = !gap.empty() && gap.find_first_not_of(" \t") == std::string::npos;
      std::string lower = ascii_lower(p.core);
      // Only a doubled common word ("the the") or a word doubled at the end of a sentence ("on the
      // mat mat.") is an evident slip; a word said again on purpose ("deep deep sea", "slow slow
      // slow", "Rin Tin Tin") stays.
      auto idx = lex.find(lower);
      const bool slip =
          idx >= 0 && shape_of(p.core) == Shape::lower && !said_again(i, 1) && !said_again(prev_word, -1) &&
          (lex.frequency(static_cast<std::uint32_t>(idx)) > kCommonEnoughToSlip || ends_sentence(p.trail));
      if (one_line && q.trail.empty() && p.lead.empty() && ascii_lower(q.core) == lower &&
          is_plain_word(p.core) && !doubling_allowed(lower) && slip) {
        result.changes.push_back({Change::Kind::doubled, p.core, ""});
        q.trail = p.trail;
        for (std::size_t k = prev_word + 1; k < i; ++k) pieces[k].text.clear();
        p.core.clear();
        p.trail.clear();
        continue;  // the kept word meets a third repetition too
      }
    }
    prev_word = i;
  }

  // 4. A capital letter at the start of each sentence.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Piece& p = pieces[i];
    if (!starts[i] || p.core.empty() || !is_ascii_lower(p.core[0])) continue;
    if (shape_of(p.core) != Shape::lower || !is_plain_word(p.core)) continue;
    std::string before = p.core;
    p.core = capitalised(p.core);
    result.changes.push_back({Change::Kind::capital, before, p.core});
  }

  for (const Piece& p : pieces) result.text += p.whole();
  return result;
}

}  // namespace wf::local_backend
