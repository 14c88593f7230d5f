#include "corrector.h"

#include <hunspell.hxx>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

namespace wf::backend {
namespace {

// ---------------------------------------------------------------- UTF-8 helpers

// Decodes the code point at `i` and advances `i`; a malformed byte counts as itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      len = 1;
      cp = b;
      break;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_line_break(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Punctuation that may stand around a word.
bool is_punct(char32_t c) {
  if (c < 0x80)
    return c > 0x20 && c < 0x7F &&
           !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  static const std::set<char32_t> extra = {0x2018, 0x2019, 0x201C, 0x201D, 0x00AB, 0x00BB, 0x2026,
                                           0x2013, 0x2014, 0x00BF, 0x00A1, 0x2039, 0x203A};
  return extra.count(c) > 0;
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

// Non-words that dyslexic writers often put for common words, and whose first Hunspell suggestion
// is not the word meant (or is not reliably so).
const std::map<std::string, std::string>& confusions() {
  static const std::map<std::string, std::string> m = {
      {"wich", "which"},
      {"whitch", "which"},
      {"teh", "the"},
      {"hte", "the"},
      {"adn", "and"},
      {"taht", "that"},
      {"thier", "their"},
      {"recieve", "receive"},
      {"beleive", "believe"},
      {"belive", "believe"},
      {"definately", "definitely"},
      {"definatly", "definitely"},
      {"becuase", "because"},
      {"becasue", "because"},
      {"beacuse", "because"},
      {"alot", "a lot"},
      {"untill", "until"},
      {"wierd", "weird"},
      {"freind", "friend"},
      {"seperate", "separate"},
      {"occured", "occurred"},
      {"tommorow", "tomorrow"},
      {"tomorow", "tomorrow"},
      {"goverment", "government"},
      {"wat", "what"},
      {"whith", "with"},
      {"wiht", "with"},
      {"woud", "would"},
      {"coud", "could"},
      {"shoud", "should"},
      {"wont", "won't"},
      {"dont", "don't"},
      {"doesnt", "doesn't"},
      {"didnt", "didn't"},
      {"cant", "can't"},
      {"isnt", "isn't"},
      {"wasnt", "wasn't"},
      {"im", "I'm"},
      {"ive", "I've"},
      {"thats", "that's"},
      {"becaus", "because"},
      {"peple", "people"},
      {"pepole", "people"},
      {"frist", "first"},
      {"realy", "really"},
      {"finaly", "finally"},
      {"acheive", "achieve"},
      {"begining", "beginning"},
      {"neccessary", "necessary"},
      {"necesary", "necessary"},
      {"enviroment", "environment"},
      {"familys", "families"},
      {"libary", "library"},
      {"probly", "probably"},
      {"diffrent", "different"},
      {"evry", "every"},
      {"allways", "always"},
      {"thay", "they"},
      {"somthing", "something"},
      {"sayed", "said"},
      {"wen", "when"},
  };
  return m;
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

Corrector::Corrector(const std::string& dictionary) {
  std::string aff = dictionary + ".aff", dic = dictionary + ".dic";
  if (!std::filesystem::exists(aff) || !std::filesystem::exists(dic))
    throw std::runtime_error("Hunspell dictionary not found: " + dictionary + ".aff/.dic");
  hunspell_ = std::make_unique<Hunspell>(aff.c_str(), dic.c_str());
}

Corrector::~Corrector() = default;

std::string Corrector::suggestion(const std::string& word) {
  std::lock_guard lock(mutex_);
  if (auto it = cache_.find(word); it != cache_.end()) return it->second;
  std::string best;
  if (!hunspell_->spell(word)) {
    auto list = hunspell_->suggest(word);
    if (!list.empty()) best = list.front();
  }
  if (cache_.size() > 50000) cache_.clear();
  cache_.emplace(word, best);
  return best;
}

Correction Corrector::correct(const std::string& text) {
  Correction result;
  std::vector<Piece> pieces = split(text);

  // 1. Spelling: the confusion list, a lone "i", then Hunspell. Sentence starts are tracked on the way,
  //    because a capitalised word inside a sentence is taken for a name and left alone.
  bool sentence_start = true;
  std::vector<bool> starts(pieces.size(), false);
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
      const std::string original = p.core;
      const std::string lower = ascii_lower(original);
      const Shape shape = shape_of(original);
      std::string replacement;
      if (lower == "i" || lower == "i'm" || lower == "i've" || lower == "i'll" || lower == "i'd" ||
          lower == "i\u2019m" || lower == "i\u2019ve" || lower == "i\u2019ll" || lower == "i\u2019d") {
        if (shape == Shape::lower) replacement = capitalised(original);
      } else if (auto it = confusions().find(lower); it != confusions().end() && shape != Shape::mixed) {
        replacement = shape == Shape::upper   ? ascii_upper(it->second)
                      : shape == Shape::title ? capitalised(it->second)
                                              : it->second;
      } else if (is_plain_word(original) && (shape == Shape::lower || shape == Shape::title)) {
        // A capitalised unknown word inside a sentence is most likely a name: it is left alone.
        if (shape == Shape::lower || starts[i]) {
          std::string s = suggestion(original);
          if (!s.empty()) replacement = shape == Shape::title ? capitalised(s) : s;
        }
      }
      if (!replacement.empty() && uses_curly_apostrophe(original))
        replacement = with_curly_apostrophes(replacement);
      if (!replacement.empty() && replacement != original) {
        p.core = replacement;
        result.changes.push_back({Change::Kind::spelling, original, replacement});
      }
    }
    if (p.core.empty()) {
      // Punctuation standing alone ends a sentence or leaves the state as it was.
      if (ends_sentence(p.lead)) sentence_start = true;
    } else {
      sentence_start = ends_sentence(p.trail) && !is_abbreviation(ascii_lower(p.core));
    }
  }

  // 2. A doubled word: the second of two equal words separated only by spaces on one line goes, its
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

  // 3. A capital letter at the start of each sentence.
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

}  // namespace wf::backend
