// Turns what a user typed into a full-text query. Nothing typed is ever read as
// query syntax: each term becomes a quoted string, inside which the tokenizer
// sees only words, so operators (NEAR, AND, -), column filters (:) and stray
// quotes or stars cannot change the query or make it fail.
#include <string>
#include <vector>

#include "storage/store.hpp"

namespace storage {

namespace {

struct Term {
  std::string text;
  bool phrase = false;
};

bool isBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; }

// Words of ASCII punctuation alone (a lone "-" or "*") hold nothing to look for.
bool hasWordCharacter(std::string_view s) {
  for (unsigned char ch : s)
    if (ch >= 0x80 || (ch >= '0' && ch <= '9') || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z')) return true;
  return false;
}

// Words and "quoted phrases"; a quote without its closing partner is dropped.
std::vector<Term> terms(std::string_view in) {
  std::vector<Term> out;
  auto add = [&](std::string_view text, bool phrase) {
    if (hasWordCharacter(text)) out.push_back({std::string(text), phrase});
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
      add(in.substr(i + 1, close - i - 1), true);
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

}  // namespace

std::string transcriptSearchExpression(std::string_view userText) {
  auto ts = terms(userText);
  std::string out;
  for (const auto& t : ts) {
    if (!out.empty()) out += ' ';
    out += '"' + t.text + '"';  // terms never hold a quote: they are split at quotes
  }
  // The word being typed matches as the start of a word.
  if (!ts.empty() && !ts.back().phrase) out += '*';
  return out;
}

}  // namespace storage
