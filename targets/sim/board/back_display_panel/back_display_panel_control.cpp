#include "back_display_panel_control.h"

#include "back_display_panel.h"

ControlReply back_display_panel_capture_control(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0] != "back")
        return {false, "usage: capture back <file.png>"};
    char error[256] = "";
    if (!back_display_panel_capture_png(args[1].c_str(), error, sizeof(error)))
        return {false, error};
    return {true, args[1]};
}
