#include "sound.h"

#include <audio.h>
#include <debug_app.h>
#include <dir_walk.h>
#include <modules/label.h>
#include <modules/var_item_list.h>
#include <path/path.h>

#include <check.h>
#include <log.h>
#include <record.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SOUND_TAG "Sound"

enum {
    SoundCustomEventExit = 1,
    SoundCustomEventEdit = 2,
    SoundCustomEventTest = 4,
    SoundCustomEventSoundStart = 8,
    SoundCustomEventSoundBack = 16,
    SoundCustomEventSoundOk = 32,
};

static const char* const path_folder_prefixes[SoundButtonNum] = {
    "sound/START",
    "sound/BACK",
    "sound/OK",
};
static const char* const sound_button_labels[SoundButtonNum] = {"START", "BACK", "OK"};

/* A growing array of names. */
typedef struct {
    char** names;
    uint32_t count;
} SoundNames;

typedef struct {
    DebugApp base; /* event loop and gui */
    Audio* audio;
    VarItem* var_list_sound_items[SoundButtonNum];
    VarItemList* var_list;
    Label* footer_label;
    SoundNames button_sounds[SoundButtonNum];
} Sound;

static void sound_names_add(SoundNames* names, const char* name) {
    names->names = (char**)realloc(names->names, (names->count + 1) * sizeof(char*));
    ruvo_check(names->names);
    names->names[names->count++] = strdup(name);
}

static void sound_names_clear(SoundNames* names) {
    for (uint32_t i = 0; i < names->count; i++)
        free(names->names[i]);
    free(names->names);
    names->names = NULL;
    names->count = 0;
}

bool sound_file_path(SoundButtonNames button, const char* name, char* path, size_t size) {
    ruvo_check(button < SoundButtonNum && name && path);
    if (strcmp(name, SOUND_NO_DATA) == 0)
        return false;
    const int n = snprintf(
        path, size, "%s/%s/%s.snd", STORAGE_EXT_PATH_PREFIX, path_folder_prefixes[button], name
    );
    return n > 0 && (size_t)n < size;
}

static bool sound_filter(const char* name, FileInfo* fileinfo, void* context) {
    (void)context;
    RUVO_LOG_D(SOUND_TAG, "Filter %s", name);
    return !file_info_is_dir(fileinfo) && strstr(name, ".snd") != NULL;
}

static void sound_load_folder(Storage* storage, SoundButtonNames button, SoundNames* names) {
    char folder[32];
    snprintf(folder, sizeof(folder), "%s/%s", STORAGE_EXT_PATH_PREFIX, path_folder_prefixes[button]);
    DirWalk* walk = dir_walk_alloc(storage);
    dir_walk_set_recursive(walk, false);
    dir_walk_set_filter_cb(walk, sound_filter, NULL);
    if (dir_walk_open(walk, folder)) {
        RuvoString* path = ruvo_string_alloc();
        RuvoString* name = ruvo_string_alloc();
        while (dir_walk_read(walk, path, NULL) == DirWalkOK) {
            path_extract_filename_no_ext(ruvo_string_get_cstr(path), name);
            RUVO_LOG_D(SOUND_TAG, "Add sound: %s", ruvo_string_get_cstr(name));
            sound_names_add(names, ruvo_string_get_cstr(name));
        }
        ruvo_string_free(name);
        ruvo_string_free(path);
    }
    dir_walk_close(walk);
    dir_walk_free(walk);
    if (names->count == 0)
        sound_names_add(names, SOUND_NO_DATA);
}

/* GUI thread: the settings list has taken the Short events it edits with; the rest ends here. */
static bool sound_input_callback(const InputEvent* event, void* context) {
    Sound* app = (Sound*)context;
    uint32_t bits = 0;
    if (event->type == InputTypePress) {
        if (event->key == InputKeyStart)
            bits = SoundCustomEventSoundStart;
        else if (event->key == InputKeyBack)
            bits = SoundCustomEventSoundBack;
        else if (event->key == InputKeyOk)
            bits = SoundCustomEventSoundOk;
    } else if (debug_app_is_input(event, InputKeyBack, InputTypeLong)) {
        bits = SoundCustomEventExit;
    }
    if (bits)
        ruvo_event_loop_set_custom_event(app->base.event_loop, bits);
    return true;
}

static void sound_play(Sound* app, SoundButtonNames button) {
    gui_lock(app->base.gui);
    const int32_t index = var_item_get_value(app->var_list_sound_items[button]);
    gui_unlock(app->base.gui);
    const SoundNames* names = &app->button_sounds[button];
    ruvo_check(index >= 0 && (uint32_t)index < names->count);
    char path[96];
    if (sound_file_path(button, names->names[index], path, sizeof(path)))
        audio_play_file(app->audio, path);
}

static void sound_event_callback(uint32_t events, void* context) {
    Sound* app = (Sound*)context;
    if (events & SoundCustomEventSoundStart)
        sound_play(app, SoundButtonStart);
    if (events & SoundCustomEventSoundBack)
        sound_play(app, SoundButtonBack);
    if (events & SoundCustomEventSoundOk)
        sound_play(app, SoundButtonOk);
    if (events & SoundCustomEventExit)
        ruvo_event_loop_stop(app->base.event_loop);
}

static void sound_build(void* context) {
    Sound* app = (Sound*)context;
    Widget* back = debug_app_get_root(&app->base, GuiDisplayIdBack);
    app->var_list = var_item_list_alloc(back);
    for (uint32_t b = 0; b < SoundButtonNum; b++)
        app->var_list_sound_items[b] = var_item_list_add_selector(
            app->var_list,
            sound_button_labels[b],
            NULL,
            (const char* const*)app->button_sounds[b].names,
            app->button_sounds[b].count,
            NULL,
            NULL
        );
    app->footer_label = label_alloc(back);
    label_set_text(app->footer_label, "Hold 'Back' to exit");
    widget_set_align(label_get_base(app->footer_label), AlignBottomRight);
}

static void sound_teardown(void* context) {
    Sound* app = (Sound*)context;
    label_free(app->footer_label);
    var_item_list_free(app->var_list);
}

int32_t sound_app(void* args) {
    (void)args;
    Sound* app = (Sound*)calloc(1, sizeof(Sound));
    Storage* storage = (Storage*)ruvo_record_open(RECORD_STORAGE);
    for (uint32_t b = 0; b < SoundButtonNum; b++)
        sound_load_folder(storage, (SoundButtonNames)b, &app->button_sounds[b]);
    ruvo_record_close(RECORD_STORAGE);
    app->audio = (Audio*)ruvo_record_open(RECORD_AUDIO);
    debug_app_init(&app->base, SOUND_TAG, sound_input_callback, sound_build, app);
    ruvo_event_loop_set_custom_event_callback(app->base.event_loop, sound_event_callback, app);

    debug_app_run(&app->base);

    debug_app_deinit(&app->base, sound_teardown, app);
    ruvo_record_close(RECORD_AUDIO);
    for (uint32_t b = 0; b < SoundButtonNum; b++)
        sound_names_clear(&app->button_sounds[b]);
    free(app);
    return 0;
}
