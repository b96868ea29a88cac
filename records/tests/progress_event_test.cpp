#include "records/progress_event.h"

#include <gtest/gtest.h>

namespace quorle {
namespace {

// The percentage reads as the float's shortest text, not its binary value
// (83.333336, not 83.33333587646484, for 250/3 as a float).
TEST(ProgressEvent, WrittenWithTheFloatsShortestPercentage) {
  EXPECT_EQ(json::dump(progress_event(1, 3, 250.0f / 3.0f)), R"({"current":1,"percentage":83.333336,"total":3})");
  EXPECT_EQ(json::dump(progress_event(0, 3, 0.0f, "split")),
            R"({"current":0,"percentage":0.0,"stage":"split","total":3})");
}

}  // namespace
}  // namespace quorle
