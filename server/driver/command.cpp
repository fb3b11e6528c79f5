/*
 * Splits a command line into words in one pass, without running a shell. The optional word is the
 * state: while it is disengaged, blanks and comments are skipped; once engaged, quoted and plain
 * parts are added to it until an unquoted blank ends it. The first word becomes the program and
 * the rest its arguments.
 */
#include "server/driver/command.hpp"

#include <optional>

namespace driver {

support::Result<DriverCommand> DriverCommand::parse(std::string_view text) {
  std::vector<std::string> words;
  std::optional<std::string> word;  // engaged once the current word has begun
  // An engaged but empty word is kept, so '' yields an empty argument. The reset is needed because
  // moving from the string leaves the optional engaged.
  auto finish = [&] {
    if (word) words.push_back(std::move(*word));
    word.reset();
  };
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (!word && (c == ' ' || c == '\t' || c == '\n')) {
      // A # starts a comment only between words; prog#x stays one word.
      ++i;
    } else if (!word && c == '#') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      finish();
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) {
        // A backslash at the very end has nothing to escape and is kept as itself.
        word.emplace(word.value_or(std::string())).push_back('\\');
        ++i;
      } else if (text[i + 1] == '\n') {
        i += 2;  // a line continuation: the word, if any, goes on
      } else {
        if (!word) word.emplace();
        word->push_back(text[i + 1]);
        i += 2;
      }
    } else if (c == '\'') {
      if (!word) word.emplace();
      // Nothing is special inside single quotes, so the next quote closes them.
      const auto close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return support::fail("missing closing quote");
      word->append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      if (!word) word.emplace();
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\') {
          if (i + 1 >= n) return support::fail("missing closing quote");
          const char e = text[i + 1];
          // Within double quotes a backslash escapes just these four. Before a line feed both
          // characters vanish; before anything else both stay, so \n remains two characters.
          if (e == '"' || e == '$' || e == '`' || e == '\\') {
            word->push_back(e);
          } else if (e != '\n') {
            word->push_back('\\');
            word->push_back(e);
          }
          i += 2;
          continue;
        }
        word->push_back(d);
        ++i;
      }
      if (!closed) return support::fail("missing closing quote");
    } else {
      if (!word) word.emplace();
      word->push_back(c);
      ++i;
    }
  }
  finish();
  if (words.empty()) return support::fail("empty driver command");
  DriverCommand cmd;
  cmd.program = std::move(words.front());
  cmd.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return cmd;
}

}  // namespace driver
