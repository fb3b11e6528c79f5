/*
 * Checks the fetch rules that need no update server: where a download resumes, how a Content-Range
 * value is read, what the errors say and which addresses are refused. The first three tests call
 * plain functions; the last drives both client calls on a one-worker runtime and expects an error
 * from each.
 */
#include "server/update/fetch.hpp"

#include <gtest/gtest.h>

#include "server/logging/forked_child.hpp"
#include "server/runtime/testing.hpp"


namespace update::fetch {
namespace {

// With nothing held the whole file is fetched, and with 100 or 140 of 100 bytes held no range is
// left to ask for, so only 40 resumes.
TEST(UpdateFetch, ResumesOnlyAShorterPartFile) {
  EXPECT_EQ(resume_offset(0, 100), std::nullopt);
  EXPECT_EQ(resume_offset(40, 100), 40u);
  EXPECT_EQ(resume_offset(100, 100), std::nullopt);
  EXPECT_EQ(resume_offset(140, 100), std::nullopt);
}

TEST(UpdateFetch, ReadsWhereARangeAnswerStarts) {
  EXPECT_EQ(range_start("bytes 40-99/100"), 40u);
  EXPECT_EQ(range_start("bytes 0-99/*"), 0u);
  // "bytes 40" has a start but neither end nor total, and "bytes=" is the spelling of the request
  // header, not of the answer.
  for (const char* bad : {"", "bytes */100", "items 40-99/100", "bytes 40", "bytes -40-99/100", "bytes=40-99/100"}) {
    EXPECT_EQ(range_start(bad), std::nullopt) << bad;
  }
}

TEST(UpdateFetch, ErrorTexts) {
  EXPECT_EQ(FetchError::status(404).text(), "the update server answered 404");
  EXPECT_EQ(FetchError::status(206).code(), 206);
  EXPECT_EQ(FetchError::too_large().text(), "the update server sent more than expected");
  EXPECT_EQ(FetchError::io(std::make_error_code(std::errc::no_space_on_device)).kind(), FetchError::Kind::io);
}

TEST(UpdateFetch, ContactsOnlyValidHttpsAddresses) {
  auto runtime = rt::testing::make_runtime({.workers = 1});
  HttpClient client(https::relay_connector());
  const auto dir = testing_child::fresh_test_dir("fetch");
  struct Case {
    std::string url;
    std::string starts;
  } cases[] = {
      {"not a url", ""},
      {"http://127.0.0.1:1/m.json", "http://127.0.0.1:1/m.json: not an https address"},
      {"https://127.0.0.1:1/m.json", "https://127.0.0.1:1/m.json: "},
  };
  for (const auto& c : cases) {
    auto bytes = runtime->block_on(client.get_bytes(c.url, 10));
    // error() may be read only when there is no value, so the ASSERT has to stop the test first.
    ASSERT_FALSE(bytes) << c.url;
    EXPECT_EQ(bytes.error().kind(), FetchError::Kind::other);
    EXPECT_TRUE(bytes.error().text().starts_with(c.starts)) << bytes.error().text();
    EXPECT_FALSE(bytes.error().text().empty());
    auto got = runtime->block_on(client.download(c.url, dir / "x.part", 5));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(c.starts)) << got.error().text();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

}  // namespace update::fetch
