// gatecount-sim as a user runs it: the exit status and what it prints, for good and bad input.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct Result {
  int status;
  std::string out;
};

// Runs the program with `args`; standard error goes to the same text.
Result run(const std::string& args) {
  std::string cmd = std::string(GATECOUNT_SIM) + " " + args + " 2>&1";
  Result r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string temp_file(const std::string& name, const std::string& content) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

struct Refusal {
  const char* name;
  std::string args;
  const char* says;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithOneLineAndANonZeroExit) {
  Result r = run(GetParam().args);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  EXPECT_EQ(r.out.rfind("gatecount-sim: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(GetParam().says), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    BadInput, Refused,
    ::testing::Values(Refusal{"UnknownOption", "--frob " GATECOUNT_ELF, "unknown option '--frob'"},
                      Refusal{"FrequencyOutOfRange", "--freq 200M " GATECOUNT_ELF, "out of range"},
                      Refusal{"SignalThatDoesNotParse", "--signal 'square:1k,duty=2' " GATECOUNT_ELF, "duty"},
                      Refusal{"MissingFile", "/nonexistent/fw.elf", "/nonexistent/fw.elf"},
                      Refusal{"NotAnElf", temp_file("notelf.elf", "hello, this is text\n"), "not an ELF"}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST(Cli, ShowsTheScreenAndASummary) {
  std::string json = ::testing::TempDir() + "run.json";
  Result r = run("--freq 12345 --seconds 2.5 --json " + json + " " GATECOUNT_ELF);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("│ Frequency[Hz]: │"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("│       12345    │"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("displayed values  12345"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("timing violations 0"), std::string::npos) << r.out;
  std::ifstream in(json);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"shown_value\": 12345"), std::string::npos) << text;
}

TEST(Cli, NoCrystalSaysWhatTheProcessorWaitsFor) {
  Result r = run("--no-crystal --quiet --seconds 1 " GATECOUNT_ELF);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("waits on RCC.CR for HSERDY (no crystal is fitted)"), std::string::npos) << r.out;
}

}  // namespace
