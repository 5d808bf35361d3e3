// What a run records for scripts: the input as described (with its jitter's seed), the crystal's
// error, the image by path and SHA-256, and the value the board follows, read where it is told the
// display shows it, null when it shows none there, and the moment the field stops showing one.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "firmware_board.hpp"

namespace gcsim::test {
namespace {

const SummaryValue& field(const Timeline& t, const char* key) {
  static const SummaryValue missing = std::string("(missing)");
  const SummaryValue* v = t.get(key);
  EXPECT_NE(v, nullptr) << "the JSON's summary has no \"" << key << "\"";
  return v ? *v : missing;
}

std::string sha256sum(const std::string& path) {
  std::string out;
  if (FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out.substr(0, out.find(' '));
}

TEST(Record, NamesTheInputItsSeedTheCrystalAndTheImage) {
  BoardConfig cfg;
  cfg.ppm = 20;
  auto b = firmware_board(parse_signal("square:1k,jitter=2ns,seed=7"), cfg);
  b->run_until(kBootDone + kFirstGateEnd + kShown);
  const Timeline t = b->timeline(0.0);
  const auto& input = std::get<std::string>(field(t, "input"));
  EXPECT_NE(input.find("square 1000 Hz"), std::string::npos) << input;
  EXPECT_NE(input.find("seed 7"), std::string::npos) << input;
  EXPECT_EQ(std::get<std::uint64_t>(field(t, "input_seed")), 7u);
  EXPECT_EQ(std::get<double>(field(t, "ppm")), 20.0);
  EXPECT_EQ(std::get<std::string>(field(t, "firmware")), GATECOUNT_ELF);
  const std::string sum = sha256sum(GATECOUNT_ELF);
  ASSERT_EQ(sum.size(), 64u) << "sha256sum did not answer";
  EXPECT_EQ(std::get<std::string>(field(t, "firmware_sha256")), sum);
  EXPECT_EQ(std::get<std::string>(field(t, "value_field")), ValueField{}.option_text()) << "the firmware's field";
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(field(t, "shown_value"))) << b->summary(0.0);

  auto plain = firmware_board(square(1000));
  plain->run_until(kMs);
  const Timeline u = plain->timeline(0.0);
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(field(u, "input_seed"))) << "no jitter, no seed";
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(field(u, "shown_value"))) << "nothing shown yet";
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(field(u, "value_lost_s")));
}

// The row the firmware writes the count on, as --value-field counts rows.
constexpr int kRow = design::kValueRow + 1;

// A field where the image shows no number: no values, and the summary says where the board looked.
// A field on the count's columns finds it however narrow.
TEST(Record, TheValueIsReadWhereTheFieldIsPut) {
  const struct {
    ValueField field;
    std::optional<std::int64_t> shown;
  } cases[] = {{ValueField{}, 1000},
               {{kRow, design::kValueLastColumn - 3, 4}, 1000},  // the count's last four columns
               {{design::kCaptionRow + 1, 0, design::kColumns}, std::nullopt},
               {{kRow, 0, 3}, std::nullopt}};
  for (const auto& c : cases) {
    BoardConfig cfg;
    cfg.value_field = c.field;
    auto b = firmware_board(square(1000), cfg);
    b->run_until(kBootDone + kFirstGateEnd + kShown);
    EXPECT_EQ(b->shown_value(), c.shown) << c.field.text() << screen(*b);
    const std::string summary = b->summary(0.0);
    if (!c.shown) {
      EXPECT_NE(summary.find("(each change) none in " + c.field.text() + "\n"), std::string::npos) << summary;
    }
  }
}

// The field's first four columns show the top digits of an eight-digit count and nothing for a
// four-digit one: when
// the input falls from 12.3 MHz to 1 kHz, the field stops showing a number, and the summary says
// so once, at the first screen without it.
TEST(Record, SaysOnceWhenTheFieldStopsShowingANumber) {
  const Picos start = reference_start();
  BoardConfig cfg;
  cfg.value_field = {kRow, design::kValueFirstColumn - 1, 4};
  auto b = firmware_board(SignalGenerator({{0, Waveform::square(hz(12'345'678))},
                                           {start + gate_end(0) + kShown, Waveform::square(hz(1000))}}),
                          cfg);
  b->run_until(start + gate_end(2) + kShown);
  ASSERT_FALSE(b->values().empty()) << screen(*b);
  EXPECT_EQ(b->values().front().value, 1234);
  const std::string summary = b->summary(0.0),
                    said = "  value field       " + cfg.value_field.text() + " no longer show a number after ";
  const std::size_t at = summary.find(said);
  ASSERT_NE(at, std::string::npos) << summary;
  EXPECT_EQ(summary.find(said, at + 1), std::string::npos) << "said once" << summary;
  const Timeline t = b->timeline(0.0);
  const double lost = std::get<double>(field(t, "value_lost_s"));
  EXPECT_GT(Seconds{from_seconds(lost)}, Seconds{start + gate_end(1)});
  EXPECT_LT(Seconds{from_seconds(lost)}, Seconds{start + gate_end(1) + kShown});
}

// docs/json.md names every member of the summary a run writes, those of a stuck run included.
TEST(Record, EverySummaryMemberIsDocumented) {
  std::ifstream in(GATECOUNT_SOURCE_DIR "/docs/json.md");
  ASSERT_TRUE(in) << "docs/json.md is missing";
  std::stringstream doc;
  doc << in.rdbuf();
  BoardConfig cfg;
  cfg.crystal = false;
  auto stuck = firmware_board(square(1000), cfg);
  stuck->run_until(kBootDone);
  for (const auto& [key, value] : stuck->timeline(0.0).summary)
    EXPECT_NE(doc.str().find("`" + key + "`"), std::string::npos) << "docs/json.md does not describe \"" << key << "\"";
}

}  // namespace
}  // namespace gcsim::test
