/* The two per-refresh conversions of the display path, run a fixed number of times so callgrind
 * can count their instructions: a front frame encoded for the LED drivers, a back frame packed
 * to the controller's 4 bits per pixel. */

#include <back_display_i.h>
#include <front_display_driver_i.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 100;
    std::mt19937 random(1);
    std::vector<uint8_t> front(72 * 16 * 3), back(160 * 80), stream(13824), packed(6400);
    for (uint8_t& v : front)
        v = (uint8_t)random();
    for (uint8_t& v : back)
        v = (uint8_t)random();
    std::vector<uint16_t> gamma(256), index(72 * 16);
    front_display_driver_build_gamma(gamma.data(), 100);
    front_display_driver_build_index(index.data());
    unsigned sum = 0;
    for (int i = 0; i < rounds; i++) {
        front[(size_t)i % front.size()] ^= 1;
        front_display_driver_encode(stream.data(), front.data(), gamma.data(), index.data());
        back[(size_t)i % back.size()] ^= 1;
        back_display_pack(packed.data(), back.data());
        sum += stream[(size_t)i % stream.size()] + packed[(size_t)i % packed.size()];
    }
    printf("%u\n", sum);
    return 0;
}
