#pragma once

/* A generated Lottie file: an opaque 4x4 square that steps one pixel right per frame on hold
 * keyframes, its layer position bound to the slot "square_pos". */

#include <stdint.h>

#include <string>

namespace lottie_test {

struct Square {
    uint32_t frames = 20;
    double rate = 10;
    uint32_t width = 24;
    uint32_t height = 8;
    int fill_opacity = 100;    /* per cent */
    const char* colour = "[1,1,1,1]";
};

/* Keyframes of the position: x = frame, y = dy. */
inline std::string square_position(const Square& s, int dy) {
    std::string k = "[";
    for (uint32_t f = 0; f < s.frames; f++) {
        if (f)
            k += ",";
        k += "{\"t\":" + std::to_string(f) + ",\"s\":[" + std::to_string(f) + "," +
             std::to_string(dy) + ",0],\"h\":1}";
    }
    return "{\"a\":1,\"k\":" + k + "]}";
}

inline std::string square(const Square& s) {
    std::string p = square_position(s, 0);
    p.insert(p.size() - 1, ",\"sid\":\"square_pos\"");
    const std::string frames = std::to_string(s.frames);
    std::string rate = std::to_string(s.rate);
    return std::string("{\"v\":\"5.7.0\",\"fr\":") + rate + ",\"ip\":0,\"op\":" + frames +
           ",\"w\":" + std::to_string(s.width) + ",\"h\":" + std::to_string(s.height) +
           ",\"layers\":[{\"ty\":4,\"ind\":1,\"ip\":0,\"op\":" + frames +
           ",\"st\":0,\"ks\":{\"o\":{\"a\":0,\"k\":100},\"r\":{\"a\":0,\"k\":0},\"p\":" + p +
           ",\"a\":{\"a\":0,\"k\":[0,0,0]},\"s\":{\"a\":0,\"k\":[100,100,100]}},"
           "\"shapes\":[{\"ty\":\"rc\",\"p\":{\"a\":0,\"k\":[2,2]},\"s\":{\"a\":0,\"k\":[4,4]},"
           "\"r\":{\"a\":0,\"k\":0}},{\"ty\":\"fl\",\"c\":{\"a\":0,\"k\":" +
           s.colour + "},\"o\":{\"a\":0,\"k\":" + std::to_string(s.fill_opacity) + "}}]}]}";
}

/* The square's left column and top row in an ARGB8888 picture (alpha > 0), or -1. */
struct Found {
    int x = -1, y = -1;
};
inline Found find_square(const uint32_t* pixels, uint32_t stride, uint32_t width, uint32_t height) {
    Found found;
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++)
            if ((pixels[y * stride + x] >> 24) != 0) {
                if (found.x < 0 || (int)x < found.x)
                    found.x = (int)x;
                if (found.y < 0 || (int)y < found.y)
                    found.y = (int)y;
            }
    return found;
}

} // namespace lottie_test
