// VCD writer: parse back what was written and check order, format and the edge helper.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/devices/signal.hpp"
#include "sim/trace/vcd.hpp"

using namespace gcsim;

namespace {

// Gives VcdWriter wires and timed changes, reads its text back through parse into a Dump and
// compares that with what should be drawn. parse resolves id codes to wire names, so the
// expectations do not depend on the codes the writer picks. Format problems it detects go into
// Dump::error while reading goes on, so the final dump's error is checked before its contents. The
// writer's calls have an order: wires and comments come before the first flush, changes before
// close.
struct Var {
  std::string scope, name;
  unsigned width;
};
struct Dump {
  std::string timescale;
  std::map<std::string, Var> vars;                                   // by id code
  std::map<std::string, std::string> initial;                        // name -> value in $dumpvars
  std::vector<std::tuple<Picos, std::string, std::string>> changes;  // time, name, value
  // Takes each # line, even one with no change after it, so the closing time can be checked.
  std::vector<Picos> stamps;
  // Empty when nothing was wrong; a later problem overwrites an earlier one.
  std::string error;
};

// A strict reader of the subset the writer produces.
Dump parse(const std::string& text) {
  Dump d;
  std::istringstream in(text);
  std::string tok, scope;
  bool defs = true, dumpvars = false;
  Picos now = 0;
  // A vector line is b, the bits, a space and the id; a scalar line is one value character with
  // the id right behind it. In "b1010 X" the space is at index 5, so substr(1, 4) yields 1010.
  auto value_line = [&](const std::string& line) {
    std::string v, code;
    if (line[0] == 'b') {
      std::size_t sp = line.find(' ');
      v = line.substr(1, sp - 1);
      code = line.substr(sp + 1);
    } else {
      v = line.substr(0, 1);
      code = line.substr(1);
    }
    if (!d.vars.count(code)) {
      d.error = "unknown id " + code;
      return;
    }
    const Var& var = d.vars[code];
    // A lone x may stand for a wire of whatever width. Other values need one character per bit, so
    // an 8-bit 0x55 has to be written 01010101, leading zero included.
    if (v != "x" && v.size() != var.width) d.error = "width mismatch on " + var.name;
    // Values inside $dumpvars are starting levels without a time, kept apart so that changes lists
    // just what happened afterwards.
    if (dumpvars)
      d.initial[var.name] = v;
    else
      d.changes.emplace_back(now, var.name, v);
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream ls(line);
    ls >> tok;
    if (defs) {
      if (tok == "$timescale")
        ls >> d.timescale;
      else if (tok == "$scope")
        ls >> tok >> scope;
      else if (tok == "$var") {
        Var v;
        std::string type, code;
        ls >> type >> v.width >> code >> v.name;
        // The scope is that of the last $scope line; an $upscope does not reset it.
        v.scope = scope;
        d.vars[code] = v;
      } else if (tok == "$enddefinitions")
        defs = false;
      // Header lines stop here, so comment text that starts with # or a digit is not taken for a
      // time or a value.
      continue;
    }
    if (tok[0] == '#') {
      Picos t = std::stoull(tok.substr(1));
      // An equal stamp is an error too: changes at one time must share a single # line.
      if (!d.stamps.empty() && t <= d.stamps.back()) d.error = "time stamps not increasing at #" + tok;
      d.stamps.push_back(t);
      now = t;
    } else if (tok == "$dumpvars") {
      dumpvars = true;
    } else if (tok == "$end") {
      dumpvars = false;
    } else {
      value_line(line);
    }
  }
  return d;
}

std::string show(const Dump& d) {
  std::ostringstream o;
  for (const auto& [t, n, v] : d.changes) o << "\n  #" << t << " " << n << "=" << v;
  return o.str();
}

using Changes = std::vector<std::tuple<Picos, std::string, std::string>>;

}  // namespace

TEST(VcdTest, HeaderDeclaresWiresAndInitialValues) {
  std::ostringstream out;
  {
    VcdWriter w(out);
    w.add_wire("PB1", 1, 1);
    // With nullopt the wire starts as x. The fourth argument is the scope, which is "board" when
    // left out, as PB1 shows.
    w.add_wire("D4_D7", 4, std::nullopt, "lcd");
    w.add_wire("PA15");
    w.close(1000);
  }
  Dump d = parse(out.str());
  ASSERT_EQ(d.error, "") << out.str();
  EXPECT_EQ(d.timescale, "1ps");
  ASSERT_EQ(d.vars.size(), 3u);
  std::map<std::string, std::pair<std::string, unsigned>> decl;
  for (const auto& [code, v] : d.vars) decl[v.name] = {v.scope, v.width};
  EXPECT_EQ(decl["PB1"], std::make_pair(std::string("board"), 1u));
  EXPECT_EQ(decl["D4_D7"], std::make_pair(std::string("lcd"), 4u));
  EXPECT_EQ(d.initial["PB1"], "1");
  EXPECT_EQ(d.initial["D4_D7"], "x");
  EXPECT_EQ(d.stamps.back(), 1000u);  // the dump spans the whole run
}

TEST(VcdTest, OutOfOrderChangesAreWrittenInTimeOrder) {
  std::ostringstream out;
  VcdWriter w(out);
  int gate = w.add_wire("PB1", 1, 1);
  int data = w.add_wire("D", 4, 0);
  int e = w.add_wire("E", 1, 0);
  // The timer's event for 30 ps arrives before the CPU's port writes at 10 and 20 ps.
  w.change(gate, 0, 30);
  w.change(data, 0xA, 10);
  w.change(e, 1, 20);
  w.change(e, 0, 25);
  // Nothing was flushed before, so close has to write out all four buffered changes.
  w.close(100);
  Dump d = parse(out.str());
  ASSERT_EQ(d.error, "") << out.str();
  Changes want{{10, "D", "1010"}, {20, "E", "1"}, {25, "E", "0"}, {30, "PB1", "0"}};
  EXPECT_EQ(d.changes, want) << show(d);
}

TEST(VcdTest, LastChangeInAPicosecondWinsAndRepeatsAreDropped) {
  std::ostringstream out;
  VcdWriter w(out);
  int a = w.add_wire("a", 1, 0);
  int b = w.add_wire("b", 8, 0x55);
  w.change(a, 1, 5);
  w.change(a, 0, 5);      // back to 0 within the same picosecond: nothing to draw
  w.change(b, 0x55, 7);   // the value it already has
  w.change(b, 0x1FF, 9);  // wider than the wire: masked to 8 bits
  w.change(b, 0xFF, 9);
  w.close(20);
  Dump d = parse(out.str());
  ASSERT_EQ(d.error, "") << out.str();
  Changes want{{9, "b", "11111111"}};
  EXPECT_EQ(d.changes, want) << show(d);
  // Five calls leave one change: a ends at its old 0, b repeats 0x55 at 7 ps, and both writes at 9
  // ps come to 0xFF, since 0x1FF & 0xFF is 0xFF.
  EXPECT_EQ(w.written_changes(), 1u);
}

TEST(VcdTest, FlushWritesOnlyEarlierChangesAndClampsLateOnes) {
  std::ostringstream out;
  VcdWriter w(out);
  int a = w.add_wire("a", 1, 0);
  w.change(a, 1, 100);
  w.change(a, 0, 200);
  w.flush_until(200);  // 200 stays open
  // Parsed before close, so it shows what the flush alone has written.
  Dump mid = parse(out.str());
  EXPECT_EQ(mid.changes, (Changes{{100, "a", "1"}})) << show(mid);
  // Too late for 150: it lands at 200 after the buffered 0 and wins there, so the wire stays 1.
  w.change(a, 1, 150);
  w.change(a, 0, 300);
  EXPECT_EQ(w.late_changes(), 1u);
  w.close(400);
  Dump d = parse(out.str());
  ASSERT_EQ(d.error, "") << out.str();
  EXPECT_EQ(d.changes, (Changes{{100, "a", "1"}, {300, "a", "0"}})) << show(d);
}

TEST(VcdTest, UnknownMarksAndRejectsMisuse) {
  std::ostringstream out;
  VcdWriter w(out);
  int a = w.add_wire("PA15", 1, 0);
  int v = w.add_wire("bus", 4, 3);
  w.change_unknown(a, 10);
  w.change_unknown(v, 10);
  w.change(a, 1, 20);
  // The flush puts the header out, after which no wire can be declared. The change at 20 ps stays
  // buffered.
  w.flush_until(15);
  EXPECT_THROW(w.add_wire("late"), std::logic_error);
  EXPECT_THROW(w.change(7, 1, 30), std::out_of_range);
  w.close(40);
  EXPECT_THROW(w.change(a, 0, 50), std::logic_error);
  Dump d = parse(out.str());
  ASSERT_EQ(d.error, "") << out.str();
  EXPECT_EQ(d.changes, (Changes{{10, "PA15", "x"}, {10, "bus", "x"}, {20, "PA15", "1"}})) << show(d);
  EXPECT_THROW(VcdWriter("/nonexistent-dir/x.vcd"), std::runtime_error);
  // EXPECT_THROW does not hand over the exception, so a second attempt reads its message. This
  // block passes if nothing is thrown, which the check above covers.
  try {
    VcdWriter bad("/nonexistent-dir/x.vcd");
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/x.vcd"), std::string::npos) << e.what();
  }
}

TEST(VcdTest, DrawEdgesOfASlowInputAtTheirExactTimes) {
  std::ostringstream out;
  VcdWriter w(out);
  int pa15 = w.add_wire("PA15", 1, 0);
  // At 1 kHz a period is 1'000'000'000 ps and a quarter turn is 250'000'000 ps, so the signal
  // falls that long after each rise.
  SignalGenerator g(Waveform::square(hz(1000), Waveform::kTurn / 4));
  // Both ends of the span count: the wire starts at 0 and the signal at 1, so there is a change at
  // 0, and the rise at exactly 2 ms is drawn too.
  EXPECT_TRUE(draw_edges(w, pa15, g, 0, 2 * kPsPerMs, 100));
  w.close(3 * kPsPerMs);
  Dump d = parse(out.str());
  ASSERT_EQ(d.error, "") << out.str();
  Changes want{{0, "PA15", "1"},
               {250'000'000, "PA15", "0"},
               {1'000'000'000, "PA15", "1"},
               {1'250'000'000, "PA15", "0"},
               {2'000'000'000, "PA15", "1"}};
  EXPECT_EQ(d.changes, want) << show(d);
}

TEST(VcdTest, DrawEdgesMarksAFastInputUnknownUntilItSlowsDown) {
  std::ostringstream out;
  VcdWriter w(out);
  int pa15 = w.add_wire("PA15", 1, 0);
  SignalGenerator g = parse_signal("0s=square:21M;1ms=const:1");
  // Half a millisecond at 21 MHz is 10'500 periods or 21'000 edges, far over the 1000 passed, so
  // the wire turns x at the start of the span and the call returns false.
  EXPECT_FALSE(draw_edges(w, pa15, g, 0, kPsPerMs / 2, 1000));
  // The signal has been constant since 1 ms, so this span has no edges, yet its level is written
  // at 2 ms to end the x.
  EXPECT_TRUE(draw_edges(w, pa15, g, 2 * kPsPerMs, 3 * kPsPerMs, 1000));
  w.close(3 * kPsPerMs);
  Dump d = parse(out.str());
  ASSERT_EQ(d.error, "") << out.str();
  EXPECT_EQ(d.changes, (Changes{{0, "PA15", "x"}, {2 * kPsPerMs, "PA15", "1"}})) << show(d);
}

TEST(VcdTest, CommentsGoInTheHeaderAndCannotEndThemselvesEarly) {
  std::ostringstream out;
  VcdWriter w(out);
  int id = w.add_wire("PA15");
  w.add_comment("PA15 is x where it is too fast to draw; a stray $end stays text");
  w.change(id, 1, 10);
  w.flush_until(20);
  EXPECT_THROW(w.add_comment("too late"), std::logic_error);
  w.close(100);
  const std::string text = out.str();
  // The $ of the stray $end is gone; left in, a reader would take it as the end of the comment.
  const std::size_t comment =
      text.find("$comment\n  PA15 is x where it is too fast to draw; a stray end stays text\n$end\n");
  EXPECT_NE(comment, std::string::npos) << text;
  EXPECT_LT(comment, text.find("$enddefinitions")) << text;
  EXPECT_EQ(parse(text).error, "") << text;
}

// A coarser step writes each change at the step it falls in; within a step the last change of a
// wire wins, as at one picosecond.
TEST(VcdTest, ACoarserTimescaleWritesChangesAtTheirStep) {
  struct Case {
    Picos step;
    const char* timescale;
    // Stamps count steps, rounded down: 25'001 ps is 25 at 1 ns and 2 at 10 ns. The vanished pulse
    // leaves no stamp 1 at 1 ns, and close adds the last stamp.
    std::vector<Picos> stamps;
  } cases[] = {
      {1, "1ps", {0, 1'500, 1'999, 25'001, 40'000}},
      {1000, "1ns", {0, 25, 40}},
      {10'000, "10ns", {0, 2, 4}},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    {
      VcdWriter w(out);
      w.set_timescale(c.step);
      int a = w.add_wire("A", 1, 0);
      w.change(a, 1, 1'500);
      w.change(a, 0, 1'999);  // in the same nanosecond: the pulse vanishes at 1 ns and 10 ns
      w.change(a, 1, 25'001);
      w.close(40'000);
    }
    Dump d = parse(out.str());
    ASSERT_EQ(d.error, "") << out.str();
    EXPECT_EQ(d.timescale, c.timescale);
    EXPECT_EQ(d.stamps, c.stamps) << out.str();
  }
  std::ostringstream out;
  VcdWriter w(out);
  EXPECT_THROW(w.set_timescale(100), std::invalid_argument);
}
