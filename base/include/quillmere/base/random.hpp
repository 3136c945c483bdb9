#pragma once

#include <cstdint>
#include <span>
#include <string>

// Values from the cryptographically strong random source. None of these can fail: when the
// system's source is unusable the process ends rather than hand out weak values.
namespace quillmere::base::random {

void fill(std::span<std::uint8_t> out);
std::uint64_t u64();
// 128 random bits as 32 lowercase hexadecimal digits.
std::string hex_token128();

}  // namespace quillmere::base::random
