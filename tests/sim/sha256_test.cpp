// SHA-256 against the standard's examples, across the lengths where the padding takes one block
// or two.
#include "sim/core/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gcsim {
namespace {

TEST(Sha256, MatchesTheStandardsExamples) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits in the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sha256_hex(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()), c.digest)
        << c.text.size() << " bytes";
}

}  // namespace
}  // namespace gcsim
