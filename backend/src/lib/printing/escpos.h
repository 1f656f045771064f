// ESC/POS command bytes shared by the encoders, one name each.
#pragma once

#include <array>
#include <cstdint>

namespace mirevale::escpos {

inline constexpr std::array<std::uint8_t, 2> ESC_INIT{0x1B, 0x40};
inline constexpr std::array<std::uint8_t, 3> ESC_ALIGN_LEFT{0x1B, 0x61, 0x00};
inline constexpr std::array<std::uint8_t, 3> ESC_MODE_NORMAL{0x1B, 0x21, 0x00};
inline constexpr std::array<std::uint8_t, 2> ESC_CUT_PARTIAL{0x1B, 0x69};
inline constexpr std::array<std::uint8_t, 3> GS_CUT_FULL{0x1D, 0x56, 0x00};
inline constexpr std::array<std::uint8_t, 3> ESC_FEED_THREE_LINES{0x1B, 0x64, 0x03};
// Followed by four size bytes: width in bytes (low, high), height in dots (low, high).
inline constexpr std::array<std::uint8_t, 4> GS_RASTER_HEADER{0x1D, 0x76, 0x30, 0x00};

// ESC p m 25 250: drawer pulse on pin m (0 or 1).
inline constexpr std::array<std::uint8_t, 5> drawer_pulse(std::uint8_t m) { return {0x1B, 0x70, m, 0x19, 0xFA}; }

}  // namespace mirevale::escpos
