/*
 * Turns the words of a capture command into one PNG write. The words are checked first, then the
 * shared output-file helper calls back into the panel's capture function, and the reply carries
 * the path or the reason of the failure.
 */
#include "back_display_panel_control.h"

#include "back_display_panel.h"

#include <stdio.h>

ControlReply back_display_panel_capture_control(const std::vector<std::string>& args) {
    const char* usage = "usage: capture back [--glass] <file.png>";
    if (args.empty() || args[0] != "back")
        return {false, usage};
    const bool glass = args.size() > 1 && args[1] == "--glass";
    // A last word with a leading dash is refused, so a mistyped option such as "--light" never
    // becomes a file name.
    if (args.size() != (glass ? 3u : 2u) || args.back().empty() || args.back()[0] == '-')
        return {false, usage};
    // Carries the view in and the contrast out through the callback's one context pointer, so the
    // note below names the contrast the picture was taken at.
    struct Capture {
        BackPanelView view;
        uint8_t contrast;
    } capture = {glass ? BackPanelViewGlass : BackPanelViewMemory, 0};
    std::string error;
    if (!control_write_output_file(
            args.back(), "PNG", kControlPngSignature, sizeof(kControlPngSignature),
            [](const char* path, char* text, size_t size, void* context) {
                Capture* c = static_cast<Capture*>(context);
                return back_display_panel_capture_png(path, c->view, &c->contrast, text, size);
            },
            &capture, &error
        ))
        return {false, error};
    if (glass)
        return {true, args.back()};
    /* The plain capture holds the levels the firmware wrote, not their light: say so. */
    char note[96];
    snprintf(
        note, sizeof(note), " (display memory: grey-scale table and contrast %u not applied)",
        (unsigned)capture.contrast
    );
    return {true, args.back() + note};
}
