// SPDX-License-Identifier: GPL-3.0-or-later
#include "morse/tone_wav.h"

#include <cmath>
#include <new>

namespace tonvirke {

namespace {

// Writes the value little-endian: byte i holds bits 8i to 8i+7.
void Put32(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void Put16(std::vector<std::uint8_t>& image, std::size_t at, std::uint16_t v) {
  image[at] = static_cast<std::uint8_t>(v);
  image[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Copies the four tag characters and leaves out the terminating null.
void PutTag(std::vector<std::uint8_t>& image, std::size_t at, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(tag[i]);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> BuildToneWav(std::int64_t sampleRate,
                                                      std::int64_t toneHz) {
  // Also keeps every size below in 32 bits.
  if (sampleRate <= 0 || sampleRate > 192000 || toneHz < 1 || toneHz > sampleRate) {
    return std::nullopt;
  }
  // Integer division truncates the period, so the tone sounds at sampleRate / n rather than
  // exactly at toneHz. Example: 48000 / 700 gives n = 68, which plays at about 705.9 Hz.
  const std::int64_t n = sampleRate / toneHz;
  // Each 24-bit mono sample takes three bytes, which gives the data size d.
  const std::int64_t d = 3 * n;
  std::vector<std::uint8_t> image;
  try {
    // Allocates the 44-byte header plus the data, zero-filled. The header fields are written over
    // the start below.
    image.assign(static_cast<std::size_t>(44 + d), 0);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  const std::uint16_t channels = 1;
  const std::uint16_t bits = 24;
  const std::uint16_t block = channels * ((bits + 7) / 8);
  PutTag(image, 0, "RIFF");
  // The RIFF size counts everything after its own eight bytes: 36 header bytes plus the data.
  Put32(image, 4, static_cast<std::uint32_t>(36 + d));
  PutTag(image, 8, "WAVE");
  PutTag(image, 12, "fmt ");
  Put32(image, 16, 16);
  Put16(image, 20, 1);
  Put16(image, 22, channels);
  Put32(image, 24, static_cast<std::uint32_t>(sampleRate));
  // The byte rate is samples per second times bytes per sample, for example 48000 * 3 = 144000.
  Put32(image, 28, static_cast<std::uint32_t>(sampleRate * block));
  Put16(image, 32, block);
  Put16(image, 34, bits);
  PutTag(image, 36, "data");
  Put32(image, 40, static_cast<std::uint32_t>(d));

  // The step spans one full turn over n samples, so the image holds exactly one period for Play to
  // loop.
  const double step = 6.283185307179586 / static_cast<double>(n);
  double phase = 0.0;
  for (std::int64_t k = 0; k < n; ++k) {
    // nearbyint under the default rounding mode rounds halfway cases to even.
    const auto v = static_cast<std::int64_t>(std::nearbyint(std::sin(phase) * ToneAmplitude));
    const std::size_t at = static_cast<std::size_t>(44 + 3 * k);
    // Negative values keep their two's-complement low 24 bits, stored low byte first.
    image[at] = static_cast<std::uint8_t>(v & 0xFF);
    image[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    image[at + 2] = static_cast<std::uint8_t>((v >> 16) & 0xFF);
    phase += step;
  }
  return image;
}

}  // namespace tonvirke
