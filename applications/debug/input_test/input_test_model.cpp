/*
 * Keeps the state of the input test apart from threads and widgets: keys go in through
 * input_test_model_update and text comes out of input_test_model_format. It takes no lock, so the
 * caller must not run these functions on one model at the same time.
 */
#include "input_test.h"

#include <check.h>

#include <stdio.h>

void input_test_model_reset(InputTestAppModel* model) {
    ruvo_check(model);
    *model = InputTestAppModel{0, 0, 0, -1};
}

void input_test_model_update(InputTestAppModel* model, InputKey key) {
    ruvo_check(model);
    switch (key) {
    case InputKeyUp:
        // The encoder count is signed and has no limit here: Down, Down, Up from zero gives -1.
        model->encoder++;
        break;
    case InputKeyDown:
        model->encoder--;
        break;
    case InputKeyOk:
        model->ok++;
        break;
    case InputKeyStart:
        model->start++;
        break;
    case InputKeyBack:
        input_test_model_reset(model);
        break;
    case InputKeyZolt:
    case InputKeyStatus:
    case InputKeyOff:
    case InputKeyApps:
    case InputKeySettings:
        // The last of these five keys wins, and the key itself is stored, so formatting can look
        // up its name.
        model->switch_pos = key;
        break;
    default: /* Left, Right */
        break;
    }
}

void input_test_model_format(const InputTestAppModel* model, char* text, size_t size) {
    ruvo_check(model && text);
    const char* position =
        model->switch_pos < 0 ? "--" : input_get_key_name((InputKey)model->switch_pos);
    // Text longer than size - 1 characters is cut and still terminated.
    snprintf(
        text,
        size,
        "OK: %lu   Start: %lu\nEncoder: %ld\nSwitch: %s",
        (unsigned long)model->ok,
        (unsigned long)model->start,
        (long)model->encoder,
        position
    );
}
