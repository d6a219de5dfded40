/*
 * Holds the back display in sleep mode and an animation on the front display while its thread
 * waits for a flag, then undoes both. The signal callback sets that flag, which lets the app
 * function run its cleanup and return.
 */
#include "soft_off.h"

#include <modules/anim_image.h>
#include <back_display.h>
#include <gui.h>

#include <check.h>
#include <record.h>
#include <thread.h>

bool soft_off_thread_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    ruvo_check(context);
    if (signal != RuvoSignalExit)
        return false;
    ruvo_thread_flags_set(ruvo_thread_get_id((RuvoThread*)context), SOFT_OFF_EXIT_FLAG);
    return true;
}

int32_t soft_off_app(void* args) {
    (void)args;
    Gui* gui = (Gui*)ruvo_record_open(RECORD_GUI);
    BackDisplaySrv* back_display = (BackDisplaySrv*)ruvo_record_open(RECORD_BACK_DISPLAY);
    back_display_sleep_mode(back_display, true);

    RuvoThread* thread = ruvo_thread_get_current();
    // The thread passes itself as context, which tells the callback whose flag to set.
    ruvo_thread_set_signal_callback(thread, soft_off_thread_signal_callback, thread);

    gui_lock(gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront);
    AnimImage* animation = anim_image_alloc(root);
    anim_image_set_source(animation, SOFT_OFF_ANIMATION_PATH);
    /* Played once, it rests on its last frame. */
    anim_image_set_loop(animation, false);
    // Released before the endless wait, which would otherwise keep the GUI locked until Exit.
    gui_unlock(gui);

    ruvo_thread_flags_wait(SOFT_OFF_EXIT_FLAG, RuvoFlagWaitAny, RuvoWaitForever);

    // Unhooked before the teardown, so a later signal no longer reaches this callback.
    ruvo_thread_set_signal_callback(thread, NULL, NULL);
    gui_lock(gui);
    anim_image_free(animation);
    gui_unlock(gui);
    back_display_sleep_mode(back_display, false);
    ruvo_record_close(RECORD_BACK_DISPLAY);
    ruvo_record_close(RECORD_GUI);
    return 0;
}
