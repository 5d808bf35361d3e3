// The display loop's update of the value field (gatecount_design.h: seven characters ending at
// column 11 of row 2), and counts of eight digits (10 MHz up to the input limit) written from the
// column before it.
#include <gtest/gtest.h>

#include "board.h"
#include "gatecount_design.hpp"

namespace {

using board::Byte;

std::vector<Byte> instr_then_text(int address, const std::string& s) {
  std::vector<Byte> v{{0, address}};
  for (unsigned char c : s) v.push_back({1, c});
  return v;
}

// The set-DDRAM-address instructions of the field and of the column before it.
constexpr int kField = 0x80 | design::kValueAddress;
constexpr int kWide = kField - 1;

// The value's row with `text` right-aligned in the field (the wide column included).
std::string row_with(const std::string& text) {
  std::string row(design::kColumns, ' ');
  row.replace(static_cast<std::size_t>(design::kValueLastColumn + 1) - text.size(), text.size(), text);
  return row;
}

struct Sequence {
  std::vector<int> counts;
  std::string shown;              // the value's row after the last count, as right-aligned text
  std::vector<Byte> last_update;  // bus traffic of the last count alone
};

void PrintTo(const Sequence& q, std::ostream* os) {
  *os << "counts";
  for (int c : q.counts) *os << " " << c;
}

class ValueField : public ::testing::TestWithParam<Sequence> {};

TEST_P(ValueField, ShowsEachCountAndOnlyTouchesItsColumns) {
  const Sequence& q = GetParam();
  board::reset();
  board::Screen screen;
  std::size_t mark = 0;
  for (int c : q.counts) {
    mark = gchost::trace().events.size();
    fw::show_count(c);
  }
  screen.apply(board::lcd_bytes());
  EXPECT_EQ(screen.row(design::kValueRow), row_with(q.shown))
      << "after counts ending in " << q.counts.back() << ":" << screen.show();
  EXPECT_EQ(screen.row(1 - design::kValueRow), std::string(16, ' ')) << screen.show();
  const auto last = board::lcd_bytes(mark);
  EXPECT_EQ(last, q.last_update) << "last update sent " << board::to_string(last) << ", expected "
                                 << board::to_string(q.last_update);
}

const std::string kSeven1000 = "   1000";

INSTANTIATE_TEST_SUITE_P(Counts, ValueField,
                         ::testing::Values(
                             // Seven digits or fewer: exactly the value field.
                             Sequence{{1000}, "1000", instr_then_text(kField, kSeven1000)},
                             Sequence{{0}, "0", instr_then_text(kField, "      0")},
                             Sequence{{1234567, 9999999}, "9999999", instr_then_text(kField, "9999999")},
                             // Eight digits: one write of eight characters from the column before.
                             Sequence{{10000000}, "10000000", instr_then_text(kWide, "10000000")},
                             Sequence{{21000000}, "21000000", instr_then_text(kWide, "21000000")},
                             Sequence{{1000, 12345678}, "12345678", instr_then_text(kWide, "12345678")},
                             Sequence{{99999999}, "99999999", instr_then_text(kWide, "99999999")},
                             Sequence{{20000000, 10000001}, "10000001", instr_then_text(kWide, "10000001")},
                             // Back below 10 000 000: the column before blanked once, then the field as usual.
                             Sequence{{21000000, 1000},
                                      "1000",
                                      [] {
                                        auto v = instr_then_text(kWide, " ");
                                        auto f = instr_then_text(kField, kSeven1000);
                                        v.insert(v.end(), f.begin(), f.end());
                                        return v;
                                      }()},
                             Sequence{{10000000, 9999999, 1000}, "1000", instr_then_text(kField, kSeven1000)},
                             Sequence{{10000000, 0, 0}, "0", instr_then_text(kField, "      0")},
                             // Counts the input stage cannot produce are written into the field as they come.
                             Sequence{{100000000},
                                      "\xEE"
                                      "000000",
                                      instr_then_text(kField,
                                                      "\xEE"
                                                      "000000")},
                             Sequence{{-5}, "5", instr_then_text(kField, "      5")}));

}  // namespace
