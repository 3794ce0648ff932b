#pragma once

#include <cstdint>
#include <numbers>

// Amplitude brightness: 210·(x/mean)^EXP, scaled by SCALE.
inline constexpr double SCALE = 1.4;
inline constexpr double EXP = 0.2;
// One phase cycle of 2π is 12 cm.
inline constexpr double PHASE_RAD_TO_CM = 12.0 / (2.0 * std::numbers::pi);
// Palette index of a pixel without data (any value above 15 would do; this one is easy to spot).
inline constexpr std::uint8_t J_NODATA = 255;
