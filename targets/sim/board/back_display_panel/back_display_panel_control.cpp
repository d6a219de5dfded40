#include "back_display_panel_control.h"

#include "back_display_panel.h"

ControlReply back_display_panel_capture_control(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0] != "back")
        return {false, "usage: capture back <file.png>"};
    std::string error;
    if (!control_write_output_file(
            args[1], "PNG", kControlPngSignature, sizeof(kControlPngSignature),
            [](const char* path, char* text, size_t size, void*) {
                return back_display_panel_capture_png(path, text, size);
            },
            nullptr, &error
        ))
        return {false, error};
    return {true, args[1]};
}
