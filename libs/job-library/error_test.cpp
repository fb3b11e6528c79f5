/*
 * Compares the compact JSON text and the display form of errors, with and without details, so key
 * order and replaced keys show up as plain string differences.
 */
#include "job-library/error.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace {

using job_library::error::JobError;

TEST(JobError, JsonFormListsCodeMessageAndDetailsInKeyOrder) {
  EXPECT_EQ(json::to_compact(JobError("unreadable", "The program cannot be read: gone.").to_json()),
            R"({"code":"unreadable","message":"The program cannot be read: gone."})");

  JobError grid = JobError::invalid_params("grid", "a grid has at least two cells");
  EXPECT_EQ(grid.to_string(),
            "invalidParams: This change is not valid (grid: a grid has at least two cells).");
  // Details are not grouped at the end: "detail" sorts before "message" and "operation" after it.
  // The move comes last because it empties grid.
  EXPECT_EQ(json::to_compact(std::move(grid).to_json()),
            R"({"code":"invalidParams","detail":"a grid has at least two cells",)"
            R"("message":"This change is not valid (grid: a grid has at least two cells).","operation":"grid"})");

  std::string owned = "second";
  JobError e = JobError("refused", "No.")
                   .with_text("reason", "first")
                   .with_text("reason", owned)
                   .with_number("line", 2)
                   .with_value("text", nullptr)
                   .with_version(3);
  // The second "reason" replaced the first, and a null value keeps its key instead of dropping it.
  // The details are read here before the next check moves e away.
  EXPECT_EQ(json::to_compact(e.details()), R"({"line":2,"reason":"second","text":null,"version":3})");
  EXPECT_EQ(json::to_compact(std::move(e).to_json()),
            R"({"code":"refused","line":2,"message":"No.","reason":"second","text":null,"version":3})");

  // A detail named like a fixed key replaces it in the JSON form.
  EXPECT_EQ(json::to_compact(JobError("a", "B.").with_text("code", "c").to_json()),
            R"({"code":"c","message":"B."})");
}

}  // namespace
