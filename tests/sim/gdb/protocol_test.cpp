// The GDB remote protocol against a fake target: the byte codec, the packet parser, and the reply
// to each packet the server supports (and to those it does not).
#include <gtest/gtest.h>

#include "sim/gdb/packet.hpp"
#include "sim/gdb/session.hpp"
#include "tests/sim/gdb/fake_target.hpp"

namespace gcsim::gdb {
namespace {

using test::FakeTarget;

// The checksum is the sum of the payload bytes modulo 256, written as two lowercase hex digits.
// For "OK", 0x4f + 0x4b = 0x9a; an empty payload gives 00, and 256 bytes of 1 add up to 256, which
// wraps to 0.
TEST(GdbCodec, FramesWithTheModulo256Checksum) {
  EXPECT_EQ(frame("OK"), "$OK#9a");
  EXPECT_EQ(frame(""), "$#00");
  EXPECT_EQ(frame("qC"), "$qC#b4");
  EXPECT_EQ(checksum(std::string(256, '\x01')), 0);
}

// An escaped byte is sent as '}' followed by the byte XOR 0x20: '$' (0x24) becomes 0x04, '#' 0x03,
// '}' 0x5d (']') and '*' 0x0a (newline). The zero byte and 0xff pass unchanged. The zero is added
// as a char because a literal converted to a string would end there.
TEST(GdbCodec, EscapesTheFourSpecialBytesAndUndoesIt) {
  std::string data = std::string("a$b#c}d*e") + '\0' + "\xff";
  std::string esc = escape_binary(data);
  // '}' is left out of this search because it is the escape character itself and has to appear in
  // the output.
  EXPECT_EQ(esc.find_first_of("$#*"), std::string::npos) << to_hex(esc);
  // The literal is split after \x04 and \x03 because a hex escape takes every hex digit that
  // follows: "\x04b" would be read as one escape, not as 0x04 and 'b'.
  EXPECT_EQ(esc, std::string("a}\x04"
                             "b}\x03"
                             "c}]d}\ne") +
                     '\0' + "\xff");
  EXPECT_EQ(unescape_binary(esc), data);
  EXPECT_EQ(unescape_binary("abc}"), std::nullopt) << "an escape cut off at the end";
}

TEST(GdbCodec, HexNumbersAndLittleEndianRegisters) {
  EXPECT_EQ(parse_hex("8000100"), 0x8000100u);
  EXPECT_EQ(parse_hex("FFFFffff"), 0xFFFFFFFFu);
  // Signs, a 0x prefix and an empty string are refused, not read as zero. The last entry has 17
  // digits, one more than 64 bits can hold.
  for (const char* bad : {"", "12g4", "-1", "0x10", "11111111111111111"})
    EXPECT_EQ(parse_hex(bad), std::nullopt) << bad;
  // Registers travel lowest byte first, so 0x08000124 is sent as 24 01 00 08. Numbers such as
  // addresses and lengths are plain hex with the highest digit first, which is what parse_hex
  // reads.
  EXPECT_EQ(le_hex(0x08000124, 4), "24010008");
  EXPECT_EQ(parse_le_hex("24010008", 4), 0x08000124u);
  // Six digits are three bytes where four were asked for; a short value is refused, not padded.
  EXPECT_EQ(parse_le_hex("240100", 4), std::nullopt);
  EXPECT_EQ(from_hex("4f4b"), "OK");
  EXPECT_EQ(from_hex("4f4"), std::nullopt);
}

struct Stream {
  // Also the suffix of the test's name, so it must be unique within the suite and made of letters
  // and digits.
  const char* name;
  std::string bytes;
  std::vector<std::pair<PacketEvent::Kind, std::string>> events;
};
// GoogleTest finds this by argument lookup and prints the case's name in place of a dump of the
// struct's bytes.
void PrintTo(const Stream& s, std::ostream* os) { *os << s.name; }

class GdbReader : public ::testing::TestWithParam<Stream> {};

TEST_P(GdbReader, TurnsBytesIntoEvents) {
  using K = PacketEvent::Kind;
  // The limit of 16 payload bytes is what makes the 40-byte payload in OversizedThenInStep too
  // long, while the other cases fit.
  PacketReader r(16);
  std::vector<PacketEvent> out;
  // Byte by byte: a packet split across reads must come out the same.
  for (char c : GetParam().bytes) r.feed(&c, 1, out);
  // Fatal on a mismatch, because the loop below indexes the expected events by the position of the
  // received ones.
  ASSERT_EQ(out.size(), GetParam().events.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(static_cast<int>(out[i].kind), static_cast<int>(GetParam().events[i].first)) << "event " << i;
    EXPECT_EQ(out[i].payload, GetParam().events[i].second) << "event " << i;
  }
  (void)K::Packet;
}

using K = PacketEvent::Kind;
// Bytes outside a packet yield no event, apart from '+', '-' and 0x03. A '$' inside a packet
// starts a new one and drops the unfinished one silently. An oversized packet is consumed up to
// and including its checksum, so the next one is read correctly. In BinaryPayload the reader
// leaves '}' 0x03 escaped, and the checksum 9f covers the escaped bytes.
INSTANTIATE_TEST_SUITE_P(
    Streams, GdbReader,
    ::testing::Values(
        Stream{"APacket", "$qC#b4", {{K::Packet, "qC"}}}, Stream{"UppercaseChecksum", "$OK#9A", {{K::Packet, "OK"}}},
        Stream{"BadChecksum", "$qC#b5$qC#b4", {{K::BadChecksum, ""}, {K::Packet, "qC"}}},
        Stream{"ChecksumNotHex", "$qC#zz", {{K::BadChecksum, ""}}},
        Stream{"AcksNaksAndInterrupt", "+-\x03+", {{K::Ack, ""}, {K::Nak, ""}, {K::Interrupt, ""}, {K::Ack, ""}}},
        Stream{"GarbageBetweenPackets", "\xff\xfehello\r\n$g#67\x01", {{K::Packet, "g"}}},
        Stream{"OversizedThenInStep", "$" + std::string(40, 'a') + "#00$g#67", {{K::Oversized, ""}, {K::Packet, "g"}}},
        Stream{"RestartedPacket", "$m100$qC#b4", {{K::Packet, "qC"}}},
        Stream{"BinaryPayload", std::string("$X0,1:}\x03#") + "9f", {{K::Packet, "X0,1:}\x03"}}}),
    [](const ::testing::TestParamInfo<Stream>& i) { return std::string(i.param.name); });

// A connection with nothing to say: Session::handle() only sends on it for monitor output.
class Quiet : public Connection {
 public:
  // Returns at once with no bytes, so no interrupt can arrive and a run has to end through the
  // target.
  long receive(char*, std::size_t, int) override { return 0; }
  bool send(std::string_view b) override {
    sent += b;
    return true;
  }
  // Collects the raw bytes of every send, framing included; replies returned by handle() do not
  // pass through here.
  std::string sent;
};

// The steps run in order on one session and one target, so each sees the registers, memory and
// breakpoints left by those before it.
struct Exchange {
  const char* name;
  // After "~", '|' separates several texts that must all occur, in whatever order. An empty reply
  // is compared exactly and stands for an unsupported packet.
  std::vector<std::pair<std::string, std::string>> steps;  // packet, reply ("~x": contains x)
  std::function<void(FakeTarget&)> setup = {};
};
void PrintTo(const Exchange& e, std::ostream* os) { *os << e.name; }

class GdbPackets : public ::testing::TestWithParam<Exchange> {};

TEST_P(GdbPackets, GetTheirReplies) {
  FakeTarget t;
  if (GetParam().setup) GetParam().setup(t);
  Quiet conn;
  Session s(t, conn);
  for (const auto& [packet, want] : GetParam().steps) {
    // handle() takes the payload without '$' and checksum, but still escaped, and returns the
    // reply unframed.
    std::string got = s.handle(packet);
    if (!want.empty() && want[0] == '~') {
      // Starts at 1 to skip the '~'. For "~l<?xml|arm-m-profile.xml" the first bar is at 7, so the
      // part is "l<?xml" and the search goes on from 8; without a further bar, pos moves to the
      // end and stops the loop.
      for (std::size_t pos = 1; pos < want.size();) {
        std::size_t bar = want.find('|', pos);
        std::string part = want.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
        EXPECT_NE(got.find(part), std::string::npos) << packet << " -> " << got << "\n  lacks " << part;
        pos = bar == std::string::npos ? want.size() : bar + 1;
      }
    } else {
      EXPECT_EQ(got, want) << "packet: " << packet;
    }
  }
}

// Register numbers are hex: pf is 15, the pc. A G packet holds 23 registers of 8 digits, 16 of 16
// digits and one of 8, 448 digits in all, so p17 (23) is the first 64-bit one and p27 (39) the
// last register. A read across the end of RAM returns the bytes that exist: m2000fffe,4 gives two.
// An X length counts unescaped bytes, so six sent bytes fill three.
INSTANTIATE_TEST_SUITE_P(
    Supported, GdbPackets,
    ::testing::Values(
        Exchange{"Features",
                 {{"qSupported:multiprocess+;swbreak+;hwbreak+",
                   "~PacketSize=4000|qXfer:features:read+|qXfer:memory-map:read+|swbreak+|hwbreak+|vContSupported+|"
                   "QStartNoAckMode+"}}},
        Exchange{"HaltedAtStart",
                 {{"?", "S05"},
                  {"qAttached", "1"},
                  {"qC", "QC1"},
                  {"qfThreadInfo", "m1"},
                  {"qsThreadInfo", "l"},
                  {"Hg0", "OK"},
                  {"T1", "OK"},
                  {"T2", "E01"}}},
        Exchange{"OneRegister",
                 {{"pf", "00010008"},
                  {"P0=78563412", "OK"},
                  {"p0", "78563412"},
                  {"P17=0000000000000840", "OK"},
                  {"p17", "0000000000000840"}}},
        Exchange{"AllRegistersInDescriptionOrder",
                 {{"G" + std::string(8 * 23, '0') + std::string(16 * 16, '1') + "02000000", "OK"},
                  {"pf", "00000000"},
                  {"p17", "1111111111111111"},
                  {"p27", "02000000"},
                  {"g", "~" + std::string(8 * 23, '0') + std::string(16 * 16, '1') + "02000000"}}},
        Exchange{"MemoryHexAndBinary",
                 {{"M20000000,4:01020304", "OK"},
                  {"m20000000,4", "01020304"},
                  {std::string("X20000004,3:}\x03}\x04}]"), "OK"},
                  {"m20000004,3", "23247d"},
                  {"X20000000,0:", "OK"},
                  {"m2000fffe,4", "0000"}}},
        Exchange{"TargetDescription",
                 {{"qXfer:features:read:target.xml:0,fff", "~l<?xml|arm-m-profile.xml|arm-m-system.xml|arm-vfpv2.xml"},
                  {"qXfer:features:read:arm-m-system.xml:0,fff",
                   "~org.gnu.gdb.arm.m-system|\"msp\"|\"psp\"|\"primask\"|"
                   "\"basepri\"|\"faultmask\"|\"control\""},
                  {"qXfer:features:read:arm-m-profile.xml:0,10", "m<?xml version=\"1"},
                  {"qXfer:features:read:target.xml:ffff,10", "l"},
                  {"qXfer:features:read:nonsense.xml:0,10", "E00"},
                  {"qXfer:memory-map:read::0,fff",
                   "l<memory-map><memory type=\"ram\" start=\"0x20000000\" length=\"0x10000\"/></memory-map>"}}},
        Exchange{"BreakpointsStopWithTheirKind",
                 {{"Z0,8000108,2", "OK"},
                  {"c", "T05thread:1;0f:08010008;swbreak:;"},
                  {"z0,8000108,2", "OK"},
                  {"Z1,8000110,2", "OK"},
                  {"vCont;c", "T05thread:1;0f:10010008;hwbreak:;"},
                  {"z0,8000200,2", "E01"}}},
        Exchange{"AWatchpointStopsRightAfterTheStore",
                 {{"Z2,20000010,4", "OK"},
                  {"c", "T05thread:1;0f:0a010008;watch:20000010;"},
                  {"m20000010,4", "efbeadde"},
                  {"z2,20000010,4", "OK"},
                  {"Z4,2000000c,8", "OK"},
                  {"c8000100", "~awatch:2000000c;"}},
                 [](FakeTarget& t) {
                   // The stop reports 0x0800010a, the instruction after this 2-byte store.
                   t.store_pc = 0x08000108;
                   // Also inside the second watch, 0x2000000c to 0x20000013; that stop names the
                   // start of the watched range, not this address.
                   t.store_addr = 0x20000010;
                   // Memory is read lowest byte first, hence efbeadde.
                   t.store_value = 0xDEADBEEF;
                 }},
        Exchange{"Steps",
                 {{"s", "T05thread:1;0f:02010008;"},
                  {"vCont;s:1;c", "T05thread:1;0f:04010008;"},
                  {"vCont?", "vCont;c;C;s;S"},
                  {"s8000200", "T05thread:1;0f:02020008;"}}},
        Exchange{"ExtendedModeRunStartsAgainFromReset",
                 {{"!", "OK"},
                  {"s", "~T05"},
                  {"vRun;", "T05thread:1;0f:00010008;"},
                  {"qAttached", "0"},
                  {"?", "T05thread:1;0f:00010008;"},
                  {"vKill;1", "OK"},
                  {"qAttached", "1"}}},
        Exchange{"NoReverseWithoutHistory", {{"bs", "E01"}, {"bc", "E01"}, {"qSupported", "~PacketSize"}}},
        Exchange{"Monitor", {{"qRcmd," + to_hex("reg TIM3"), "OK"}, {"qRcmd,zz", "E01"}}},
        Exchange{"FlashProgramming",
                 {{"vFlashErase:8000000,4", "OK"},
                  {"m8000000,5", "ffffffff5a"},
                  {std::string("vFlashWrite:8000001:}\x03"), "OK"},
                  {"m8000000,2", "ff23"},
                  // Programming only clears bits: 0x23 then 0x14 reads 0x00, 0x5A then 0xF0 0x50.
                  {"vFlashWrite:8000001:\x14", "OK"},
                  {"vFlashWrite:8000004:\xf0", "OK"},
                  {"m8000000,5", "ff00ffff50"},
                  {"vFlashDone", "OK"}}},
        Exchange{"FlashEraseOutsideFlashIsRefused",
                 {{"vFlashErase:20000000,4", "E01"},
                  {"m20000000,4", "00000000"},
                  {"vFlashErase:8003ffc,8", "E01"},
                  {"vFlashWrite:20000000:\x01", "E01"}}}),
    [](const ::testing::TestParamInfo<Exchange>& i) { return std::string(i.param.name); });

// An unsupported packet gets an empty reply, a supported one with bad arguments E01. vRun is
// refused here because no "!" came first, and p28 (40) is one past the last register. The address
// 123456789 needs more than 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Refused, GdbPackets,
    ::testing::Values(Exchange{"UnknownPackets",
                               {{"frob", ""}, {"vMustReplyEmpty", ""}, {"qTStatus", ""}, {"vRun;", ""}, {"bx", ""}}},
                      Exchange{"MalformedArguments",
                               {{"m", "E01"},
                                {"mzz,4", "E01"},
                                {"m20000000", "E01"},
                                {"M20000000,4:0102", "E01"},
                                {"M20000000,2:01zz", "E01"},
                                {"X20000000,1:}", "E01"},
                                {"Z0", "E01"},
                                {"Z0,zz,2", "E01"},
                                {"Z2,20000000,0", "E01"},
                                {"Z9,0,0", ""},
                                {"P99=00", "E01"},
                                {"p28", "E01"},
                                {"P0=12", "E01"},
                                {"G00", "E01"},
                                {"m123456789,4", "E01"},
                                {"qXfer:features:read:target.xml:zz", "E01"}}},
                      Exchange{"OutsideMemory", {{"m30000000,4", "E01"}, {"M30000000,1:00", "E01"}}}),
    [](const ::testing::TestParamInfo<Exchange>& i) { return std::string(i.param.name); });

// A G packet with a bad field further on changes no register: gdb would otherwise see some of
// its values taken and others not.
TEST(GdbPackets, AFailedRegisterWriteChangesNothing) {
  FakeTarget t;
  Quiet conn;
  Session s(t, conn);
  const auto before = t.regs;
  // The first packet has the full 448 digits, with "zz" in register 20, after 20 good values. The
  // second stops two digits into the first 64-bit register, and the third is two digits too long.
  for (const std::string& g : {"G" + std::string(8 * 20, '1') + "zz" + std::string(8 * 3 - 2 + 16 * 16 + 8, '0'),
                               "G" + std::string(8 * 23, '2') + "00", "G" + std::string(8 * 23 + 16 * 16 + 10, '3')}) {
    EXPECT_EQ(s.handle(g), "E01") << g.substr(0, 40);
    // Counts writes as well as comparing values, since writing and then restoring the registers
    // would leave the values equal.
    EXPECT_EQ(t.register_writes, 0) << g.substr(0, 40);
    EXPECT_EQ(t.regs, before);
  }
}

TEST(GdbPackets, MonitorOutputTravelsAsOPacketsBeforeTheOk) {
  FakeTarget t;
  Quiet conn;
  Session s(t, conn);
  EXPECT_EQ(s.handle("qRcmd," + to_hex("lcd")), "OK");
  ASSERT_EQ(t.monitor_lines, std::vector<std::string>{"lcd"});
  // The text is hex inside the O packet. It was sent during handle(), before the OK was returned,
  // so it reaches the client first.
  EXPECT_EQ(conn.sent, frame("O" + to_hex("you said: lcd\n")));
}

}  // namespace
}  // namespace gcsim::gdb
