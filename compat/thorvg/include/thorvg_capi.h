#pragma once

/* The ThorVG C API subset the Lottie service calls: the software engine, a software canvas
 * over a caller's ARGB8888 (premultiplied) buffer, and Lottie animations with their picture
 * and slot overrides. Rendered by rlottie underneath.
 *
 * Files are read through the C library's file calls over the storage service, so only a
 * firmware thread may load them (the Lottie service's thread is the one user).
 * "No worker threads" cannot be honoured: rlottie rasterises on its own pool of plain host
 * threads (one per core), created at the first render, outside the kernel; nothing waits on
 * them except the render call itself. Lottie expressions are never run. */

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _Tvg_Canvas Tvg_Canvas;
typedef struct _Tvg_Paint Tvg_Paint;
typedef struct _Tvg_Animation Tvg_Animation;

typedef enum {
    TVG_RESULT_SUCCESS = 0,
    TVG_RESULT_INVALID_ARGUMENT,
    TVG_RESULT_INSUFFICIENT_CONDITION,
    TVG_RESULT_FAILED_ALLOCATION,
    TVG_RESULT_MEMORY_CORRUPTION,
    TVG_RESULT_NOT_SUPPORTED,
    TVG_RESULT_UNKNOWN,
} Tvg_Result;

typedef enum {
    TVG_ENGINE_SW = (1 << 1),
} Tvg_Engine;

typedef enum {
    TVG_COLORSPACE_ABGR8888 = 0,
    TVG_COLORSPACE_ARGB8888, /* premultiplied; bytes b, g, r, a in memory on this host */
} Tvg_Colorspace;

Tvg_Result tvg_engine_init(Tvg_Engine engine_method, unsigned threads);
Tvg_Result tvg_engine_term(Tvg_Engine engine_method);

Tvg_Canvas* tvg_swcanvas_create(void);
/* Stride in pixels. */
Tvg_Result tvg_swcanvas_set_target(
    Tvg_Canvas* canvas, uint32_t* buffer, uint32_t stride, uint32_t w, uint32_t h, Tvg_Colorspace cs
);
/* The canvas draws the paint; the paint stays its animation's. */
Tvg_Result tvg_canvas_push(Tvg_Canvas* canvas, Tvg_Paint* paint);
Tvg_Result tvg_canvas_update(Tvg_Canvas* canvas);
Tvg_Result tvg_canvas_draw(Tvg_Canvas* canvas, bool clear);
Tvg_Result tvg_canvas_sync(Tvg_Canvas* canvas);
Tvg_Result tvg_canvas_destroy(Tvg_Canvas* canvas);

Tvg_Animation* tvg_lottie_animation_new(void);
Tvg_Paint* tvg_animation_get_picture(Tvg_Animation* animation);
Tvg_Result tvg_picture_load(Tvg_Paint* paint, const char* path);
Tvg_Result tvg_picture_get_size(const Tvg_Paint* paint, float* w, float* h);
Tvg_Result tvg_animation_get_total_frame(Tvg_Animation* animation, float* cnt);
/* Seconds: total frames / frame rate. */
Tvg_Result tvg_animation_get_duration(Tvg_Animation* animation, float* duration);
Tvg_Result tvg_animation_get_frame(Tvg_Animation* animation, float* no);
Tvg_Result tvg_animation_set_frame(Tvg_Animation* animation, float no);
/* Frees the animation with its picture. */
Tvg_Result tvg_animation_del(Tvg_Animation* animation);
/* Slot text {"<id>": {"p": <property>}}: every property of the document bound to the slot
 * id (by "sid") becomes the given property. Nothing changes unless every id names a slot. */
Tvg_Result tvg_lottie_animation_override(Tvg_Animation* animation, const char* slot);

#ifdef __cplusplus
}
#endif
