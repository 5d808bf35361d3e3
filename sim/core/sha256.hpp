#pragma once
// SHA-256 (FIPS 180-4) of a byte string, as 64 lowercase hex digits: what `sha256sum` prints for
// the same bytes. It names the firmware image a run used in the records a run leaves, so that a
// script can tell which build a result belongs to.
#include <cstddef>
#include <cstdint>
#include <string>

namespace gcsim {

std::string sha256_hex(const std::uint8_t* bytes, std::size_t size);

}  // namespace gcsim
