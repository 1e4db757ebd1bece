// The zip records this program writes and reads itself: their signatures,
// fixed sizes and the values it uses, in one place for both sides.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvel::zip_records {

inline constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
inline constexpr std::uint32_t kEndSig = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSig = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
inline constexpr std::uint16_t kMethodStore = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kVersionDeflate = 20, kVersionZip64 = 45;
inline constexpr std::uint16_t kFlagEncrypted = 1 << 0;
inline constexpr std::uint16_t kFlagStrongEncryption = 1 << 6;
inline constexpr std::uint16_t kFlagUtf8Name = 1 << 11;
inline constexpr std::uint32_t kMax32 = 0xFFFFFFFF;
inline constexpr std::uint16_t kMax16 = 0xFFFF;
inline constexpr std::size_t kLocalHeaderBytes = 30, kLocalCrcAt = 14;
inline constexpr std::size_t kCentralHeaderBytes = 46;
inline constexpr std::size_t kEndBytes = 22;
inline constexpr std::size_t kZip64LocatorBytes = 20;
inline constexpr std::size_t kZip64EndBytes = 56;
inline constexpr int kRawDeflateBits = -15;  // negative: no zlib wrapper, as zip wants

}  // namespace sorvel::zip_records
