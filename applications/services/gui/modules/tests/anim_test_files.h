#pragma once

/* .anim files made in the test: every frame distinct, so a shown frame names its index. */

#include <stdint.h>

#include <string>
#include <vector>

namespace anim_test {

struct AnimSpec {
    uint32_t magic = 105, version = 0, fps = 10, bpp = 3, width = 72, height = 16, frames = 2;
};

inline void put_le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; i++)
        out.push_back((char)(v >> (8 * i)));
}

inline std::string header(const AnimSpec& s) {
    std::string out;
    for (uint32_t v : {s.magic, s.version, s.fps, s.bpp, s.width, s.height, s.frames})
        put_le32(out, v);
    return out;
}

inline uint8_t frame_byte(uint32_t frame, size_t offset) {
    return (uint8_t)(frame * 29 + offset * 7 + 1);
}

inline std::vector<uint8_t> frame_bytes(const AnimSpec& s, uint32_t frame) {
    const size_t size = (size_t)s.width * s.height * s.bpp;
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; i++)
        out[i] = frame_byte(frame, i);
    return out;
}

/* Header and frames; `trim` bytes cut off the end. */
inline std::string file(const AnimSpec& s, size_t trim = 0) {
    std::string out = header(s);
    for (uint32_t f = 0; f < s.frames; f++) {
        auto bytes = frame_bytes(s, f);
        out.append((const char*)bytes.data(), bytes.size());
    }
    out.resize(out.size() - trim);
    return out;
}

} // namespace anim_test
