/*
 * Checks the splitting of driver command lines against tables of input and expected words or error
 * text. Program and arguments are joined into one list, so a case also shows which word came
 * first.
 */
#include "server/driver/command.hpp"

#include <gtest/gtest.h>

namespace {

using driver::DriverCommand;
using Words = std::vector<std::string>;

Words words_of(const DriverCommand& c) {
  Words w{c.program};
  w.insert(w.end(), c.args.begin(), c.args.end());
  return w;
}

TEST(DriverCommand, SplitsByShellRules) {
  struct Case {
    const char* text;
    Words words;
  };
  // The C++ escapes hide the real input: the third case is 'it'\''s', a quoted part, an escaped
  // quote and another quoted part, which join into it's.
  const Case cases[] = {
      {"node 'my driver.js' --verbose", {"node", "my driver.js", "--verbose"}},
      {"a\\ b", {"a b"}},
      {"'it'\\''s'", {"it's"}},
      {"''", {""}},
      {"prog # note", {"prog"}},
      {"prog#x", {"prog#x"}},
      {"# only a comment\nprog arg", {"prog", "arg"}},
      {"  \t prog\targ\n", {"prog", "arg"}},
      {"prog end\\", {"prog", "end\\"}},
      {"pro\\\ng", {"prog"}},
      {"\"a \\\" \\$ \\` \\\\ \\n\"", {"a \" $ ` \\ \\n"}},
      {"\"line\\\njoined\"", {"linejoined"}},
      {"x\"y z\"'w'", {"xy zw"}},
      {"p \"\"", {"p", ""}},
  };
  for (const auto& c : cases) {
    auto r = DriverCommand::parse(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(words_of(*r), c.words) << c.text;
  }
}

TEST(DriverCommand, RefusesEmptyAndUnclosed) {
  struct Case {
    const char* text;
    const char* error;
  };
  // In the last case the text ends in a backslash inside double quotes, which is an error, while
  // the same ending outside quotes is accepted above.
  const Case cases[] = {
      {"", "empty driver command"},         {"   \t\n", "empty driver command"},
      {"# nothing", "empty driver command"}, {"x 'y", "missing closing quote"},
      {"x \"y", "missing closing quote"},   {"x \"y\\", "missing closing quote"},
  };
  for (const auto& c : cases) {
    auto r = DriverCommand::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
