/*
 * Shows the firmware's version, branch, commit and build date on both displays until a short Back
 * press. The text is formatted once, before debug_app_init, because init runs about_build, which
 * hands the buffer to a label on each display. The input callback runs on the GUI thread and only
 * raises the exit bit; the loop then stops, and the widgets are freed before the struct that holds
 * their text.
 */
#include "about.h"

#include <debug_app.h>
#include <modules/label.h>

#include <stdio.h>
#include <stdlib.h>

#define ABOUT_TAG       "About"
#define ABOUT_TEXT_SIZE 256

typedef struct {
    DebugApp base; /* event loop and gui */
    Widget* windows[GuiDisplayIdMax];
    char text[ABOUT_TEXT_SIZE];
} AboutApp;

// Text that doesn't fit is cut at size - 1 characters and still terminated, so a long branch name
// costs the last lines, not memory past the buffer.
void about_format(const Version* version, char* text, size_t size) {
    snprintf(
        text,
        size,
        "Firmware version:\n %s\nGit branch:\n %s\nGit commit:\n %s\nBuild date:\n %s",
        version_get_version(version),
        version_get_gitbranch(version),
        version_get_githash(version),
        version_get_builddate(version)
    );
}

/* GUI thread. */
static bool about_input_callback(const InputEvent* event, void* context) {
    AboutApp* app = (AboutApp*)context;
    if (!debug_app_is_input(event, InputKeyBack, InputTypeShort))
        return false;
    ruvo_event_loop_set_custom_event(app->base.event_loop, DEBUG_APP_EVENT_EXIT);
    return true;
}

static void about_build(void* context) {
    AboutApp* app = (AboutApp*)context;
    for (uint32_t d = 0; d < GuiDisplayIdMax; d++) {
        Widget* window = widget_alloc(debug_app_get_root(&app->base, (GuiDisplayId)d));
        widget_set_scrollbar_mode(window, WidgetScrollBarModeAuto);
        Label* label = label_alloc(window);
        label_set_line_spacing(label, 2);
        label_set_text(label, app->text);
        app->windows[d] = window;
    }
}

static void about_teardown(void* context) {
    AboutApp* app = (AboutApp*)context;
    for (uint32_t d = 0; d < GuiDisplayIdMax; d++)
        widget_free(app->windows[d]); /* with its label */
}

int32_t about_app(void* args) {
    (void)args;
    AboutApp* app = (AboutApp*)calloc(1, sizeof(AboutApp));
    about_format(version_get(), app->text, sizeof(app->text));
    debug_app_init(&app->base, ABOUT_TAG, about_input_callback, about_build, app);
    ruvo_event_loop_set_custom_event_callback(
        app->base.event_loop, debug_app_exit_event_callback, &app->base
    );
    debug_app_run(&app->base);
    debug_app_deinit(&app->base, about_teardown, app);
    free(app);
    return 0;
}
