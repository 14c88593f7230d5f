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

// Real words that are often written for each other. Each group is decided from the words around it.
const std::vector<std::vector<std::string>>& confusion_sets() {
  static const std::vector<std::vector<std::string>> sets = {
      {"there", "their", "they're"},
      {"to", "too"},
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
  };
  return sets;
}

// Pairs of the same word that are grammatical ("I had had enough", "he said that that was fine").
bool doubling_allowed(const std::string& lower) {
  return lower == "had" || lower == "that";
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
// Words rarer than this (log10 frequency) are put for a misspelling only when they are this close.
constexpr float kRareWord = -7.0f;
constexpr float kRareWordCost = 1.5f;
// Words that are common in their own right ("form" in "in source form", "of" in "a lot of") must be
// beaten by more.
float real_word_margin(const std::string& lower) {
  constexpr float strict = 3.0f;
  if (lower == "form" || lower == "of" || lower == "off" || lower == "our" || lower == "are" ||
      lower == "been" || lower == "being" || lower == "them" || lower == "then")
    return strict;
  return kRealWordMargin;
}

// The most spelling cost accepted for a spelling made of words ("intergrated": inter + grated).
constexpr float kCompoundCost = 1.1f;
// A word in capitals is put right only to a very common word with its letters swapped ("TEH").
constexpr float kCapitalsWord = -3.5f;
constexpr float kCapitalsCost = 0.7f;
// The most spelling cost accepted for a capitalised word at the start of a sentence.
constexpr float kNameCost = 1.0f;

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
  static const std::vector<std::string_view> prefixes = {
      "anti", "co",   "counter", "cross", "de",   "dis",  "inter", "micro", "mis", "multi", "non", "out",
      "over", "post", "pre",     "re",    "self", "semi", "sub",   "super", "un",  "under", "up"};
  for (auto p : prefixes)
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

}  // namespace

Corrector::Corrector(const LexiconPaths& paths) : lexicon_(Lexicon::shared(paths)) {}

Correction Corrector::correct(const std::string& text, std::chrono::milliseconds budget) const {
  const std::size_t words = count_words(text);
  if (words > kMaxWords)
    throw TextTooLong("Text too long: " + std::to_string(words) + " words (at most " +
                      std::to_string(kMaxWords) + ").");
  const auto deadline = std::chrono::steady_clock::now() + budget;
  const Lexicon& lex = *lexicon_;
  const LanguageModel& lm = lex.model();
  const std::int32_t sentence_mark = lm.id("<s>");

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
      sentence_start = ends_sentence(p.trail) && !is_abbreviation(ascii_lower(p.core));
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
    for (int a = 1; a <= ahead && k + a < slots.size(); ++a) {
      const Slot& n = slots[k + a];
      if (n.sentence_start || n.model_id == LanguageModel::kUnknown) break;
      s += lm.score(n.model_id, prev, before);
      before = prev;
      prev = n.model_id;
    }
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
    if (auto it = shorthand().find(lower); it != shorthand().end() && !s.known) {
      replace(s, in_shape(it->second, shape));
      continue;
    }
    if (s.known || !is_plain_word(original)) continue;
    // A word with diacritics ("naïve", "Zoë") is never put right to one without them.
    if (std::any_of(original.begin(), original.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      continue;
    // A capitalised unknown word inside a sentence is most likely a name.
    if (shape == Shape::title && (!starts[s.piece] || lex.is_capitalised_word(original))) continue;
    if (lower.find('-') != std::string::npos) continue;  // compounds are left as written
    // No word of the lists lies within reach of a spelling this much longer than all of them.
    if (lower.size() > lex.longest() + kLongerThanAnyWord) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.out_of_time = true;
      continue;
    }
    // A spelling made of words is taken for a slip only when a word lies very close, and so is a
    // capitalised one at the start of a sentence, which may well be a name.
    float reach = s.compound ? kCompoundCost : max_cost(lower.size());
    if (shape == Shape::title) {
      if (lower.size() > 2 && lower.compare(lower.size() - 2, 2, "'s") == 0) continue;
      reach = std::min(reach, kNameCost);
    }
    // A name written small ("aoife", "saoirse") is kept unless a word lies a slip away ("teh").
    if (shape == Shape::lower && lex.is_name(lower)) reach = std::min(reach, kNameCost);
    // Capitals are mostly abbreviations: only a slip of a very common word is put right ("TEH").
    if (shape == Shape::upper) reach = std::min(reach, kCapitalsCost);
    auto found = seen.find(lower);
    if (found == seen.end()) found = seen.emplace(lower, lex.candidates(lower, reach)).first;
    const auto& cands = found->second;
    const Candidate* best = nullptr;
    float best_score = -1e9f;
    const bool has_apostrophe = lower.find('\'') != std::string::npos;
    for (const auto& c : cands) {
      if (c.cost > reach) continue;
      const std::string& w = lex.word(c.word);
      if (s.plural && w.size() + 1 == lower.size() && lower.compare(0, w.size(), w) == 0) continue;
      // A possessive is offered only for a spelling with an apostrophe: "searchs" means "searches".
      if (!has_apostrophe && w.size() > 2 && w.compare(w.size() - 2, 2, "'s") == 0) continue;
      // A rare word far from the spelling is more likely a wrong guess than the word meant.
      if (lex.frequency(c.word) < kRareWord && c.cost > kRareWordCost) continue;
      if (shape == Shape::upper && (lex.frequency(c.word) < kCapitalsWord || !same_letters(lower, w)))
        continue;
      const float score = fit(k, lex.model_id(c.word), 1) - kCostWeight * c.cost;
      if (score > best_score) {
        best_score = score;
        best = &c;
      }
    }
    if (best) replace(s, in_shape(lex.word(best->word), shape));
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
      if (next_shape == Shape::lower && slots[k + 1].known)
        if (auto a = article_for(next); a && *a != s.lower) replace(s, in_shape(*a, shape));
      continue;
    }
    const auto& others = confusable_with(s.lower);
    if (others.empty() || s.model_id == LanguageModel::kUnknown) continue;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.out_of_time = true;
      break;
    }
    const float as_written = fit(k, s.model_id, 2);
    float best = as_written + real_word_margin(s.lower);
    std::string choice;
    for (const auto& o : others) {
      auto idx = lex.find(o);
      if (idx < 0) continue;
      const float f = fit(k, lex.model_id(static_cast<std::uint32_t>(idx)), 2);
      if (f > best) {
        best = f;
        choice = o;
      }
    }
    if (!choice.empty()) replace(s, in_shape(choice, shape));
  }
  // 3. A doubled word: the second of two equal words separated only by spaces on one line goes, its
  //    trailing punctuation stays.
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
      if (one_line && q.trail.empty() && p.lead.empty() && ascii_lower(q.core) == lower &&
          is_plain_word(p.core) && !doubling_allowed(lower)) {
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
