/* One Lottie frame as the Lottie service makes it (set the frame, update, draw with clearing,
 * sync) and as the Lottie view takes it (a copy of the buffer), run a given number of times so
 * callgrind can count the instructions. */

#include <thorvg_capi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

/* This host tool reads the file from the host, not through the storage service. */
extern "C" FILE* storage_posix_fopen(const char* path, const char* mode) {
    return fopen(path, mode);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: lottie_frame_probe <file.json> <rounds>\n");
        return 2;
    }
    const int rounds = atoi(argv[2]);
    if (tvg_engine_init(TVG_ENGINE_SW, 0) != TVG_RESULT_SUCCESS)
        return 1;
    Tvg_Animation* animation = tvg_lottie_animation_new();
    Tvg_Paint* picture = tvg_animation_get_picture(animation);
    float w = 0, h = 0, frames = 0;
    if (tvg_picture_load(picture, argv[1]) != TVG_RESULT_SUCCESS ||
        tvg_picture_get_size(picture, &w, &h) != TVG_RESULT_SUCCESS ||
        tvg_animation_get_total_frame(animation, &frames) != TVG_RESULT_SUCCESS) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    const uint32_t width = (uint32_t)w, height = (uint32_t)h;
    std::vector<uint32_t> target((size_t)width * height), view(target.size());
    Tvg_Canvas* canvas = tvg_swcanvas_create();
    tvg_swcanvas_set_target(canvas, target.data(), width, width, height, TVG_COLORSPACE_ARGB8888);
    tvg_canvas_push(canvas, picture);
    unsigned sum = 0;
    for (int i = 0; i < rounds; i++) {
        tvg_animation_set_frame(animation, (float)(i % (int)frames));
        tvg_canvas_update(canvas);
        tvg_canvas_draw(canvas, true);
        tvg_canvas_sync(canvas);
        memcpy(view.data(), target.data(), target.size() * 4);
        sum += view[(size_t)i % view.size()];
    }
    printf("%u\n", sum);
    tvg_canvas_destroy(canvas);
    tvg_animation_del(animation);
    tvg_engine_term(TVG_ENGINE_SW);
    return 0;
}
