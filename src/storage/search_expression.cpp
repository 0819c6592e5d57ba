// Turns what a user typed into full-text queries. Nothing typed is ever read as
// query syntax: each term becomes a quoted string, inside which the tokenizer
// sees only words (or, in the symbol index, only symbols), so operators (NEAR,
// AND, -), column filters (:) and stray quotes or stars cannot change the query
// or make it fail. The terms are bounded: a word typed many times counts once,
// and only the first kMaxSearchTokens tokens are looked up, so no text makes the
// query cost more than a sentence does.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/transcript_search.hpp"

namespace storage {

namespace {

enum class Kind { Word, Symbol };

struct Term {
  std::string text;
  bool phrase = false;
  Kind kind = Kind::Word;
};

// Spaces and control characters (a NUL among them) only separate terms.
bool isBlank(unsigned char ch) { return ch <= ' ' || ch == 0x7f; }

// One UTF-8 character at `i` (advancing `i`); a malformed byte reads as U+FFFD.
char32_t nextCodepoint(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
  if (more < 0 || b > 0xF4) return 0xFFFD;
  char32_t cp = b & (0x3F >> more);
  for (int k = 0; k < more; ++k) {
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp;
}

// Joiners and presentation selectors glue emoji together but are neither words nor symbols.
bool isJoiner(char32_t cp) {
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2060 && cp <= 0x206F) || (cp >= 0xFE00 && cp <= 0xFE0F) ||
         cp == 0xAD;
}

// Punctuation, symbols and emoji: the blocks that hold them, as the symbol index's
// tokenizer (Unicode categories P* and S*) reads them closely enough to pick the index.
bool isSymbol(char32_t cp) {
  if (cp < 0x80) return cp > ' ' && cp != 0x7f && !((cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z'));
  static constexpr std::pair<char32_t, char32_t> kBlocks[] = {
      {0xA1, 0xA9},     {0xAB, 0xAC},     {0xAE, 0xB1},     {0xB4, 0xB4},     {0xB6, 0xB8},   {0xBB, 0xBB},
      {0xBF, 0xBF},     {0xD7, 0xD7},     {0xF7, 0xF7},     {0x2010, 0x2027}, {0x2030, 0x205E}, {0x20A0, 0x20CF},
      {0x2190, 0x245F}, {0x2500, 0x2BFF}, {0x2E00, 0x2E7F}, {0x3001, 0x3003}, {0x3008, 0x301F}, {0xFE10, 0xFE19},
      {0xFE30, 0xFE6B}, {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}, {0xFFE0, 0xFFEE},
      {0xFFFD, 0xFFFD}, {0x1F000, 0x1FAFF}};
  return std::any_of(std::begin(kBlocks), std::end(kBlocks),
                     [&](const auto& b) { return cp >= b.first && cp <= b.second; });
}

bool isWordCodepoint(char32_t cp) { return !isJoiner(cp) && !isSymbol(cp) && cp > ' '; }

// The tokens of `kind` in `text` as the tokenizer would split them, and the byte
// offset where each ends.
std::vector<std::size_t> tokenEnds(std::string_view text, Kind kind) {
  std::vector<std::size_t> ends;
  bool inToken = false;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = nextCodepoint(text, i);
    bool part = kind == Kind::Word ? isWordCodepoint(cp) : isSymbol(cp);
    if (part && !inToken) ends.push_back(i);
    if (part) ends.back() = i;
    inToken = part;
  }
  return ends;
}

// A term with any letter or digit is looked up by its words (its symbols are what
// the word index splits at); a term of symbols alone in the symbol index.
std::optional<Term> makeTerm(std::string_view text, bool phrase) {
  bool anyWord = false, anySymbol = false;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = nextCodepoint(text, i);
    anyWord = anyWord || isWordCodepoint(cp);
    anySymbol = anySymbol || isSymbol(cp);
  }
  if (!anyWord && !anySymbol) return std::nullopt;
  return Term{std::string(text), phrase, anyWord ? Kind::Word : Kind::Symbol};
}

// Words and "quoted phrases"; a quote without its closing partner is dropped.
std::vector<Term> terms(std::string_view in) {
  std::vector<Term> out;
  auto add = [&](std::string_view text, bool phrase) {
    if (auto t = makeTerm(text, phrase)) out.push_back(std::move(*t));
  };
  std::size_t i = 0;
  while (i < in.size()) {
    if (isBlank(in[i])) {
      ++i;
    } else if (in[i] == '"') {
      auto close = in.find('"', i + 1);
      if (close == std::string_view::npos) {
        ++i;
        continue;
      }
      // Inside a phrase, control characters separate its words as spaces do.
      std::string phrase(in.substr(i + 1, close - i - 1));
      std::replace_if(phrase.begin(), phrase.end(), [](char ch) { return isBlank(ch); }, ' ');
      add(phrase, true);
      i = close + 1;
    } else {
      auto end = i;
      while (end < in.size() && !isBlank(in[end]) && in[end] != '"') ++end;
      add(in.substr(i, end - i), false);
      i = end;
    }
  }
  return out;
}

std::string foldASCII(std::string s) {
  for (auto& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch | 0x20);
  return s;
}

// Repeats dropped (letter case aside), then terms kept while the token budget lasts;
// a term that crosses the budget is cut after its last token within it.
std::vector<Term> bounded(std::vector<Term> ts) {
  std::vector<Term> out;
  std::set<std::pair<bool, std::string>> seen;
  std::size_t tokens = 0;
  for (auto& t : ts) {
    if (tokens >= kMaxSearchTokens) break;
    if (!seen.emplace(t.phrase, foldASCII(t.text)).second) continue;
    auto ends = tokenEnds(t.text, t.kind);
    if (tokens + ends.size() > kMaxSearchTokens) t.text.resize(ends[kMaxSearchTokens - tokens - 1]);
    tokens += std::min(ends.size(), kMaxSearchTokens - tokens);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

SearchExpression transcriptSearchExpression(std::string_view userText) {
  auto typed = terms(userText);
  // The word being typed matches as the start of a word, when it survived the bounds.
  bool lastIsPrefix = !typed.empty() && !typed.back().phrase;
  auto lastTyped = typed.empty() ? std::string() : typed.back().text;
  auto ts = bounded(std::move(typed));
  SearchExpression out;
  for (std::size_t k = 0; k < ts.size(); ++k) {
    auto& expr = ts[k].kind == Kind::Word ? out.words : out.symbols;
    if (!expr.empty()) expr += ' ';
    expr += '"' + ts[k].text + '"';  // terms never hold a quote: they are split at quotes
    if (k + 1 == ts.size() && lastIsPrefix && ts[k].text == lastTyped) expr += '*';
  }
  return out;
}

}  // namespace storage
