/*
 * Implements a small C drawing API on top of rlottie. An animation owns the document text, the
 * parsed rlottie object and the current frame, and its picture is a member pointing back to it, so
 * a paint handle leads to all three. Loading fills them, setting a frame only stores a number, and
 * drawing renders that frame into the buffer the caller gave the canvas. An override edits the
 * kept text as a JSON tree and parses the result anew. A canvas needs its target before drawing,
 * and frame changes and overrides need a loaded picture.
 */
#include "thorvg_capi.h"

#include <storage_posix.h>

#include <cjson/cJSON.h>
#include <json_parse.h>
#include <rlottie.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

// Lives inside its animation, so the handle becomes invalid together with it and is not freed on
// its own.
struct _Tvg_Paint {
    Tvg_Animation* animation;
};

struct _Tvg_Animation {
    _Tvg_Paint picture;
    std::string json; /* the document as loaded, kept for slot overrides */
    std::unique_ptr<rlottie::Animation> lottie;
    float frame = 0;
};

// Owns neither the pixels nor the paints: both are the caller's and have to stay alive for as long
// as the canvas draws with them.
struct _Tvg_Canvas {
    uint32_t* buffer = nullptr;
    uint32_t stride = 0;
    uint32_t w = 0;
    uint32_t h = 0;
    std::vector<Tvg_Paint*> paints;
};

namespace {

/* Through the standard file calls, as on the chip; false when unreadable or too large. */
bool read_file(const char* path, std::string& out) {
    FILE* file = storage_posix_fopen(path, "rb");
    if (!file)
        return false;
    bool ok = true;
    try {
        char chunk[512];
        size_t n;
        while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0)
            out.append(chunk, n);
        // fread returns 0 at the end of the file and on an error alike; only ferror tells a
        // complete file from a broken one.
        ok = !ferror(file);
    } catch (const std::bad_alloc&) {
        // Caught here so that the file is still closed and running out of memory becomes an
        // ordinary read failure.
        ok = false;
    }
    fclose(file);
    return ok;
}

/* Lottie documents nest deeper than settings do (groups within groups), so their bound is wider
 * than the parser's default; it still keeps the recursion of every walk over the document (rlottie's
 * own, cJSON's, the slot binder's) to a few kilobytes of the renderer's stack. */
const unsigned LOTTIE_NESTING_MAX = 64;

bool nesting_ok(const char* text, size_t size) {
    return json_nesting_within(text, size, LOTTIE_NESTING_MAX);
}

// Null stands for all failures: nested too deep, refused by rlottie, or an exception, which must
// not escape through the C functions that call this. The depth check comes first because the
// parser recurses over the text.
std::unique_ptr<rlottie::Animation> parse(const std::string& json) {
    if (!nesting_ok(json.data(), json.size()))
        return nullptr;
    try {
        /* No model cache: every load parses the text it is given. */
        return rlottie::Animation::loadFromData(json, std::string(), std::string(), false);
    } catch (...) {
        return nullptr;
    }
}

/* Counts the objects in the tree that carry "sid": id and, with a replacement, replaces each
 * by a copy of it (keeping the sid). */
size_t bind_slot(cJSON* node, const char* id, const cJSON* replacement) {
    size_t found = 0;
    for (cJSON* child = node ? node->child : nullptr; child; child = child->next) {
        // Only objects can carry a sid, but arrays are still searched further down. The node
        // passed in is not tested itself, only what lies below it.
        const cJSON* sid = cJSON_IsObject(child) ? cJSON_GetObjectItemCaseSensitive(child, "sid") : nullptr;
        if (cJSON_IsString(sid) && strcmp(sid->valuestring, id) == 0) {
            found++;
            // Without a replacement this is a pure count that leaves the tree as it was, which the
            // override uses as a trial run.
            if (replacement) {
                cJSON* copy = cJSON_Duplicate(replacement, true);
                if (!copy)
                    return 0;
                // A sid that came with the replacement goes first, or the object would end up with
                // two.
                cJSON_DeleteItemFromObjectCaseSensitive(copy, "sid");
                cJSON_AddStringToObject(copy, "sid", id);
                cJSON_ReplaceItemViaPointer(node, child, copy);
                // The replaced child has been freed, so the walk has to go on from the copy, which
                // took over its place among the siblings.
                child = copy;
            }
            // A bound object is not searched further, so slots inside it are not counted and a
            // fresh copy is not scanned for the same id.
            continue;
        }
        found += bind_slot(child, id, replacement);
    }
    return found;
}

} // namespace

extern "C" {

Tvg_Result tvg_engine_init(Tvg_Engine engine_method, unsigned threads) {
    (void)threads;
    if (engine_method != TVG_ENGINE_SW)
        return TVG_RESULT_NOT_SUPPORTED;
    // Turns off rlottie's cache of parsed models for the whole process.
    rlottie::configureModelCacheSize(0);
    return TVG_RESULT_SUCCESS;
}

Tvg_Result tvg_engine_term(Tvg_Engine engine_method) {
    return engine_method == TVG_ENGINE_SW ? TVG_RESULT_SUCCESS : TVG_RESULT_NOT_SUPPORTED;
}

Tvg_Canvas* tvg_swcanvas_create(void) {
    // The non-throwing form gives C callers null when memory runs out.
    return new (std::nothrow) _Tvg_Canvas();
}

Tvg_Result tvg_swcanvas_set_target(
    Tvg_Canvas* canvas, uint32_t* buffer, uint32_t stride, uint32_t w, uint32_t h, Tvg_Colorspace cs
) {
    // Stride counts pixels and may exceed the width but not fall below it: a width of 16 with a
    // stride of 15 is refused. The fields are set only after the checks, so a refused target
    // leaves the earlier one in use.
    if (!canvas || !buffer || w == 0 || h == 0 || stride < w)
        return TVG_RESULT_INVALID_ARGUMENT;
    if (cs != TVG_COLORSPACE_ARGB8888)
        return TVG_RESULT_NOT_SUPPORTED;
    canvas->buffer = buffer;
    canvas->stride = stride;
    canvas->w = w;
    canvas->h = h;
    return TVG_RESULT_SUCCESS;
}

Tvg_Result tvg_canvas_push(Tvg_Canvas* canvas, Tvg_Paint* paint) {
    if (!canvas || !paint)
        return TVG_RESULT_INVALID_ARGUMENT;
    // A paint may be on the canvas once; a second push would render it twice per draw.
    for (Tvg_Paint* p : canvas->paints)
        if (p == paint)
            return TVG_RESULT_INSUFFICIENT_CONDITION;
    canvas->paints.push_back(paint);
    return TVG_RESULT_SUCCESS;
}

// There is nothing to prepare, as drawing reads each animation's current frame directly.
Tvg_Result tvg_canvas_update(Tvg_Canvas* canvas) {
    return canvas ? TVG_RESULT_SUCCESS : TVG_RESULT_INVALID_ARGUMENT;
}

Tvg_Result tvg_canvas_draw(Tvg_Canvas* canvas, bool clear) {
    if (!canvas)
        return TVG_RESULT_INVALID_ARGUMENT;
    if (!canvas->buffer)
        return TVG_RESULT_INSUFFICIENT_CONDITION;
    // Clears row by row and only w pixels of each, so memory between the width and the stride
    // stays as the caller left it.
    if (clear)
        for (uint32_t y = 0; y < canvas->h; y++)
            memset(canvas->buffer + (size_t)y * canvas->stride, 0, (size_t)canvas->w * 4);
    for (Tvg_Paint* paint : canvas->paints) {
        Tvg_Animation* animation = paint->animation;
        // A picture that was pushed but not loaded draws nothing and is no error.
        if (!animation->lottie)
            continue;
        size_t pw = 0, ph = 0;
        animation->lottie->size(pw, ph);
        /* At the picture's own size, from the target's top left, clipped to the target. */
        const size_t w = pw < canvas->w ? pw : canvas->w;
        const size_t h = ph < canvas->h ? ph : canvas->h;
        if (w == 0 || h == 0)
            continue;
        // rlottie wants the row length in bytes, so a stride of 16 pixels becomes 64. The cast in
        // the next call drops a fraction: frame 3.7 renders frame 3.
        rlottie::Surface surface(canvas->buffer, w, h, (size_t)canvas->stride * 4);
        animation->lottie->renderSync((size_t)animation->frame, surface, false);
    }
    return TVG_RESULT_SUCCESS;
}

Tvg_Result tvg_canvas_sync(Tvg_Canvas* canvas) {
    /* Drawing is synchronous. */
    return canvas ? TVG_RESULT_SUCCESS : TVG_RESULT_INVALID_ARGUMENT;
}

Tvg_Result tvg_canvas_destroy(Tvg_Canvas* canvas) {
    if (!canvas)
        return TVG_RESULT_INVALID_ARGUMENT;
    delete canvas;
    return TVG_RESULT_SUCCESS;
}

Tvg_Animation* tvg_lottie_animation_new(void) {
    Tvg_Animation* animation = new (std::nothrow) _Tvg_Animation();
    // Paint handles reach the animation through this link, so it has to be set before the picture
    // is handed out.
    if (animation)
        animation->picture.animation = animation;
    return animation;
}

Tvg_Paint* tvg_animation_get_picture(Tvg_Animation* animation) {
    return animation ? &animation->picture : nullptr;
}

Tvg_Result tvg_picture_load(Tvg_Paint* paint, const char* path) {
    if (!paint || !path)
        return TVG_RESULT_INVALID_ARGUMENT;
    std::string json;
    if (!read_file(path, json))
        return TVG_RESULT_INVALID_ARGUMENT;
    std::unique_ptr<rlottie::Animation> lottie = parse(json);
    // A document without frames is refused. Nothing has been stored up to here, so a failed load
    // keeps the animation that was there before.
    if (!lottie || lottie->totalFrame() == 0)
        return TVG_RESULT_NOT_SUPPORTED;
    Tvg_Animation* animation = paint->animation;
    animation->json = std::move(json);
    animation->lottie = std::move(lottie);
    animation->frame = 0;
    return TVG_RESULT_SUCCESS;
}

Tvg_Result tvg_picture_get_size(const Tvg_Paint* paint, float* w, float* h) {
    if (!paint || !paint->animation->lottie)
        return TVG_RESULT_INSUFFICIENT_CONDITION;
    size_t pw = 0, ph = 0;
    paint->animation->lottie->size(pw, ph);
    if (w)
        *w = (float)pw;
    if (h)
        *h = (float)ph;
    return TVG_RESULT_SUCCESS;
}

Tvg_Result tvg_animation_get_total_frame(Tvg_Animation* animation, float* cnt) {
    if (!animation || !cnt)
        return TVG_RESULT_INVALID_ARGUMENT;
    if (!animation->lottie)
        return TVG_RESULT_INSUFFICIENT_CONDITION;
    *cnt = (float)animation->lottie->totalFrame();
    return TVG_RESULT_SUCCESS;
}

// 60 frames at 30 per second give 2 seconds; a rate of zero gives 0 instead of a division by zero.
Tvg_Result tvg_animation_get_duration(Tvg_Animation* animation, float* duration) {
    if (!animation || !duration)
        return TVG_RESULT_INVALID_ARGUMENT;
    if (!animation->lottie)
        return TVG_RESULT_INSUFFICIENT_CONDITION;
    /* rlottie's own duration is (frames - 1) / rate. */
    const double rate = animation->lottie->frameRate();
    *duration = rate > 0 ? (float)(animation->lottie->totalFrame() / rate) : 0.0f;
    return TVG_RESULT_SUCCESS;
}

Tvg_Result tvg_animation_get_frame(Tvg_Animation* animation, float* no) {
    if (!animation || !no)
        return TVG_RESULT_INVALID_ARGUMENT;
    *no = animation->frame;
    return TVG_RESULT_SUCCESS;
}

Tvg_Result tvg_animation_set_frame(Tvg_Animation* animation, float no) {
    if (!animation)
        return TVG_RESULT_INVALID_ARGUMENT;
    if (!animation->lottie)
        return TVG_RESULT_INSUFFICIENT_CONDITION;
    const float last = (float)animation->lottie->totalFrame() - 1;
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. With
    // 60 frames the range is 0 to 59, fractions included.
    if (!(no >= 0 && no <= last))
        return TVG_RESULT_INVALID_ARGUMENT;
    animation->frame = no;
    return TVG_RESULT_SUCCESS;
}

Tvg_Result tvg_animation_del(Tvg_Animation* animation) {
    if (!animation)
        return TVG_RESULT_INVALID_ARGUMENT;
    // Takes the picture, the text and the rlottie object with it. A canvas that still lists the
    // picture must not be drawn afterwards.
    delete animation;
    return TVG_RESULT_SUCCESS;
}

// Works on a tree parsed from the kept text and touches the animation only once the changed
// document has parsed, so a refused override leaves everything as it was.
Tvg_Result tvg_lottie_animation_override(Tvg_Animation* animation, const char* slot) {
    if (!animation || !slot)
        return TVG_RESULT_INVALID_ARGUMENT;
    if (!animation->lottie)
        return TVG_RESULT_INSUFFICIENT_CONDITION;
    /* The document's nesting was bounded when it loaded. */
    cJSON* slots = nesting_ok(slot, strlen(slot)) ? cJSON_Parse(slot) : nullptr;
    cJSON* document = cJSON_ParseWithLength(animation->json.data(), animation->json.size());
    Tvg_Result result = TVG_RESULT_INVALID_ARGUMENT;
    std::unique_ptr<rlottie::Animation> lottie;
    std::string text;
    // An empty slot object has no child and is refused as well.
    bool shaped = cJSON_IsObject(slots) && document && slots->child;
    /* Every id must name a slot before anything is replaced. */
    for (cJSON* entry = shaped ? slots->child : nullptr; entry; entry = entry->next) {
        const cJSON* property = cJSON_IsObject(entry) ? cJSON_GetObjectItemCaseSensitive(entry, "p") : nullptr;
        // A null replacement makes this a count only. One entry that is no object, has no "p" or
        // matches nothing refuses the whole text.
        if (!entry->string || !property || bind_slot(document, entry->string, nullptr) == 0)
            shaped = false;
    }
    if (shaped) {
        for (cJSON* entry = slots->child; entry; entry = entry->next)
            bind_slot(document, entry->string, cJSON_GetObjectItemCaseSensitive(entry, "p"));
        char* printed = cJSON_PrintUnformatted(document);
        if (printed) {
            text = printed;
            cJSON_free(printed);
            // The nesting is checked again here, since a replacement can make the document deeper
            // than it was when loaded.
            lottie = parse(text);
        }
        result = lottie ? TVG_RESULT_SUCCESS : TVG_RESULT_INVALID_ARGUMENT;
    }
    // Both trees can go now: the new text is a copy of its own. Either may be null after a failed
    // parse, which cJSON_Delete accepts.
    cJSON_Delete(slots);
    cJSON_Delete(document);
    if (result != TVG_RESULT_SUCCESS)
        return result;
    /* Reloaded into the same animation: frame and target stay. */
    const float last = (float)lottie->totalFrame() - 1;
    animation->json = std::move(text);
    animation->lottie = std::move(lottie);
    // The new document may be shorter: frame 80 becomes 49 if only 50 frames are left, and 0 if
    // there are none.
    if (animation->frame > last)
        animation->frame = last > 0 ? last : 0;
    return TVG_RESULT_SUCCESS;
}

} // extern "C"
