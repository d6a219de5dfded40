// Lottie files from outside (uploaded to the card, opened by the player) through the stand-in:
// the input is the file. Whatever it holds, a load either fails or gives an animation that
// draws its first frame and takes a slot override (or refuses it) without a fault.
#include "storage_test_service.h"

#include <thorvg_capi.h>

#include <stdint.h>

#include <string>
#include <vector>

using namespace storage_test;

/* The service and the kernel start once and live as long as the process: what they hold at exit
 * is no leak of a run. */
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harness::keep_to_one_cpu();
    medium_prefer_ram_folder();
    service();
    run_kept([] { tvg_engine_init(TVG_ENGINE_SW, 0); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024)
        return 0;
    const std::string text((const char*)data, size);
    run_kept([&] {
        /* the file as an upload leaves it, through the storage service */
        File* file = storage_file_alloc(service());
        if (!storage_file_open(file, "/ext/f.json", FSAM_WRITE, FSOM_CREATE_ALWAYS) ||
            storage_file_write(file, text.data(), text.size()) != text.size())
            abort();
        storage_file_free(file);
        Tvg_Animation* animation = tvg_lottie_animation_new();
        Tvg_Paint* picture = tvg_animation_get_picture(animation);
        if (tvg_picture_load(picture, "/ext/f.json") == TVG_RESULT_SUCCESS) {
            float w = 0, h = 0;
            tvg_picture_get_size(picture, &w, &h);
            /* a small target whatever size the file claims */
            const uint32_t tw = 16, th = 8;
            std::vector<uint32_t> buffer(tw * th);
            Tvg_Canvas* canvas = tvg_swcanvas_create();
            tvg_swcanvas_set_target(canvas, buffer.data(), tw, tw, th, TVG_COLORSPACE_ARGB8888);
            tvg_canvas_push(canvas, picture);
            tvg_animation_set_frame(animation, 0);
            tvg_canvas_update(canvas);
            tvg_canvas_draw(canvas, true);
            tvg_canvas_sync(canvas);
            /* the file's own text as slot text, and a slot most files name */
            tvg_lottie_animation_override(animation, text.c_str());
            tvg_lottie_animation_override(animation, "{\"s\": {\"p\": {\"a\": 0, \"k\": [1, 2]}}}");
            tvg_canvas_destroy(canvas);
        }
        tvg_animation_del(animation);
    });
    return 0;
}
