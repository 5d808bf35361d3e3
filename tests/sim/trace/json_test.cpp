// JSON emitter: escaping, structure, numbers, misuse; the timeline document.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sim/trace/json.hpp"
#include "sim/trace/timeline.hpp"

using namespace gcsim;

// The input is a std::string because one case holds a NUL byte; the expected texts can be plain C
// strings, since a NUL appears in them only as its escape.
struct EscapeCase {
  std::string in;
  const char* text;   // json_string
  const char* bytes;  // json_bytes
};

TEST(JsonTest, Escaping) {
  const EscapeCase cases[] = {
      {"plain", "\"plain\"", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\"", "\"\\n\\t\\r\\b\\f\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\"", "\"\\u0001\\u001f\\u007f\""},
      {std::string("\0", 1), "\"\\u0000\"", "\"\\u0000\""},
      {"π → ¥", "\"π → ¥\"", "\"\\u00cf\\u0080 \\u00e2\\u0086\\u0092 \\u00c2\\u00a5\""},
      {"\xDF\xB1 Hz", "\"\xDF\xB1 Hz\"", "\"\\u00df\\u00b1 Hz\""},  // valid UTF-8 as text, codes as bytes
      // Not UTF-8 (a Latin-1 file name, a cut or overlong sequence, a surrogate): each byte as the
      // surrogate that stands for it.
      {"\xFF\xB1", "\"\\udcff\\udcb1\"", "\"\\u00ff\\u00b1\""},
      {"\xE2\x82", "\"\\udce2\\udc82\"", "\"\\u00e2\\u0082\""},
      {"\xC0\xAF", "\"\\udcc0\\udcaf\"", "\"\\u00c0\\u00af\""},
      {"\xED\xA0\x80", "\"\\udced\\udca0\\udc80\"", "\"\\u00ed\\u00a0\\u0080\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_string(c.in), c.text) << "text of " << c.in;
    EXPECT_EQ(json_bytes(c.in), c.bytes) << "bytes of " << c.in;
  }
}

TEST(JsonTest, CompactStructure) {
  std::ostringstream o;
  // Indent 0 puts everything on one line with no space after the colon or comma.
  JsonWriter j(o, 0);
  j.begin_object();
  // The largest 64-bit integer needs all 20 digits; passed through a double it would lose the low
  // ones.
  j.field("name", "gatecount").field("n", -3).field("big", std::numeric_limits<std::uint64_t>::max());
  j.field("ok", true).key("none").null();
  // Values inside an array take no key, while the array itself needed one as a member of the
  // object. The empty object and array check that no stray comma or break appears inside them.
  j.key("list").begin_array().value(1).value(2.5).begin_object().end_object().begin_array().end_array().end_array();
  j.key("min").value(std::numeric_limits<std::int64_t>::min());
  j.end_object();
  EXPECT_TRUE(j.complete());
  EXPECT_EQ(o.str(),
            "{\"name\":\"gatecount\",\"n\":-3,\"big\":18446744073709551615,\"ok\":true,\"none\":null,"
            "\"list\":[1,2.5,{},[]],\"min\":-9223372036854775808}");
}

TEST(JsonTest, IndentedStructure) {
  std::ostringstream o;
  // Each nesting level adds two spaces, and a space follows the colon. No newline comes after the
  // last brace.
  JsonWriter j(o, 2);
  j.begin_object().key("a").begin_array().value(1).value("x").end_array().field("b", false).end_object();
  EXPECT_EQ(o.str(), "{\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"b\": false\n}");
}

// A double is written with the fewest digits that read back as the same value, so 0.1 + 0.2 shows
// its 17 digits and 2.0 is just 2. JSON has no NaN or infinity; they become null.
TEST(JsonTest, Doubles) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {{2.1, "2.1"},       {2.0, "2"},         {0.1 + 0.2, "0.30000000000000004"},
                        {1e300, "1e+300"},  {-0.5, "-0.5"},     {std::nan(""), "null"},
                        {INFINITY, "null"}, {-INFINITY, "null"}};
  for (const auto& c : cases) {
    std::ostringstream o;
    JsonWriter(o, 0).value(c.v);
    EXPECT_EQ(o.str(), c.text) << c.v;
  }
}

// A call out of order throws std::logic_error. The first block goes through the states of an
// object: before a key, then after one. The second is at top level, where a key has no place and
// one value completes the document.
TEST(JsonTest, MisuseThrows) {
  std::ostringstream o;
  {
    JsonWriter j(o);
    j.begin_object();
    EXPECT_THROW(j.value(1), std::logic_error);  // no key
    EXPECT_THROW(j.end_array(), std::logic_error);
    // This must succeed even though two calls have just thrown: a refused call leaves the writer
    // still waiting for a key.
    j.key("k");
    EXPECT_THROW(j.key("again"), std::logic_error);
    EXPECT_THROW(j.end_object(), std::logic_error);  // key without value
  }
  {
    JsonWriter j(o);
    EXPECT_THROW(j.key("k"), std::logic_error);
    j.value(1);
    EXPECT_THROW(j.value(2), std::logic_error);  // a second top-level value
  }
}

// A number known exactly goes out digit for digit; text that is no JSON number is a misuse.
TEST(JsonTest, NumbersGivenAsTextAreWrittenDigitForDigit) {
  // Trailing zeros are the point: 440.0000 through a double would come out as 440 and lose its
  // stated precision.
  for (const char* n : {"0", "1000", "-3", "50.00003", "440.0000", "0.500000", "-0.5"}) {
    std::ostringstream o;
    JsonWriter(o, 0).begin_array().number(n).end_array();
    EXPECT_EQ(o.str(), std::string("[") + n + "]");
  }
  // The check is narrower than JSON's own grammar: 1e3 is a JSON number, yet it is refused here
  // along with the malformed ones.
  for (const char* bad : {"", "-", ".5", "5.", "007", "1.2.3", "1e3", "+1", " 1", "1,5", "NaN"}) {
    std::ostringstream o;
    JsonWriter j(o, 0);
    // Inside an array a value is allowed, so the throw can come only from the text.
    j.begin_array();
    EXPECT_THROW(j.number(bad), std::logic_error) << "'" << bad << "'";
  }
}

// One entry of each kind is put in, and the whole document is compared as one string, so the order
// of the sections and of their members is fixed too.
TEST(JsonTest, TimelineDocument) {
  Timeline t;
  t.set("elf", "gatecount.elf");
  // The braces name the exact type to be stored; the type decides how the value is read back with
  // std::get.
  t.set("end_ps", std::uint64_t{5'000'000'000'000});
  t.set("gates", std::int64_t{3});
  t.set("end_ps", std::uint64_t{6'000'000'000'000});  // replaces, keeps its place
  t.set("ok", true);
  t.set("row2", LcdCodes{"\xDF\xB1"});
  t.set("shown_value", nullptr);  // always there, null in a run that shows none
  t.lcd.push_back({2'100'000'000'000, " Frequency[Hz]: ", std::string("    \xDF  1000    ")});
  // A time goes out twice: 2100000000000 as exact picoseconds and 2.1 as seconds for reading.
  t.values.push_back({2'100'000'000'000, 1000});
  t.diagnostics.push_back({1'000'000, Severity::Violation, "HD44780", "busy", "entry mode set \"0x06\": ignored"});
  // The count of 250 exceeds the 100 kept, so this summary tells of diagnostics that the list need
  // not hold.
  t.diagnostic_kinds.push_back({"HD44780", "busy", Severity::Violation, 250, 100, 1'000'000, 500'000'000'000});
  std::ostringstream o;
  write_timeline_json(o, t, 0);
  EXPECT_EQ(o.str(),
            "{\"summary\":{\"elf\":\"gatecount.elf\",\"end_ps\":6000000000000,\"gates\":3,\"ok\":true,"
            "\"row2\":\"\\u00df\\u00b1\",\"shown_value\":null},"
            "\"lcd\":[{\"time_ps\":2100000000000,\"time_s\":2.1,\"row1\":\" Frequency[Hz]: \",\"row2\":\"    \\u00df  "
            "1000    \"}],"
            "\"values\":[{\"time_ps\":2100000000000,\"time_s\":2.1,\"value\":1000}],"
            "\"diagnostics\":[{\"time_ps\":1000000,\"time_s\":1e-06,\"severity\":\"violation\",\"source\":\"HD44780\","
            "\"code\":\"busy\",\"message\":\"entry mode set \\\"0x06\\\": ignored\"}],"
            "\"diagnostic_kinds\":[{\"source\":\"HD44780\",\"code\":\"busy\",\"severity\":\"violation\",\"count\":250,"
            "\"kept\":100,\"first_s\":1e-06,\"last_s\":0.5}]}\n");
  // A failed ASSERT ends the test here, before the next line dereferences the pointer.
  ASSERT_NE(t.get("gates"), nullptr);
  EXPECT_EQ(std::get<std::int64_t>(*t.get("gates")), 3);
  EXPECT_EQ(t.get("missing"), nullptr);
}
