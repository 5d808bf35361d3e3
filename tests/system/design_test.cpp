// The failure-message texts of the design header: times exact to the picosecond, counts grouped.
#include "firmware_board.hpp"

namespace gcsim::test {
namespace {

TEST(DesignText, TimesInSecondsToThePicosecondAndCountsInHertz) {
  struct {
    Picos ps;
    const char* text;
  } times[] = {{0, "0.000 s"},
               {2'100 * kMs, "2.100 s"},
               {1'155'871'583'334, "1.155871583334 s"},
               {11'905, "0.000000011905 s"},
               {3 * kSecond + 1, "3.000000000001 s"}};
  for (const auto& t : times) EXPECT_EQ(design::seconds_text(t.ps), t.text) << t.ps << " ps";
  struct {
    std::int64_t count;
    const char* text;
  } counts[] = {
      {0, "0 Hz"}, {999, "999 Hz"}, {1000, "1 000 Hz"}, {21'000'001, "21 000 001 Hz"}, {-12345, "-12 345 Hz"}};
  for (const auto& c : counts) EXPECT_EQ(design::hertz_text(c.count), c.text) << c.count;
}

}  // namespace
}  // namespace gcsim::test
