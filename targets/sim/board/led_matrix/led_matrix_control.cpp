/*
 * Checks the words of the capture command and has the LED picture written as a PNG, answering with
 * the file name or the reason for the failure.
 */
#include "led_matrix_control.h"

#include "sim_led_matrix.h"

ControlReply led_matrix_capture_control(const std::vector<std::string>& args) {
    const char* usage = "usage: capture front [--raw] <file.png>";
    if (args.empty() || args[0] != "front")
        return {false, usage};
    const bool raw = args.size() > 1 && args[1] == "--raw";
    // A last word starting with '-' is refused, so a mistyped option never becomes the file's
    // name.
    if (args.size() != (raw ? 3u : 2u) || args.back().empty() || args.back()[0] == '-')
        return {false, usage};
    std::string error;
    bool raw_png = raw;
    if (!control_write_output_file(
            args.back(), "PNG", kControlPngSignature, sizeof(kControlPngSignature),
            [](const char* path, char* text, size_t size, void* context) {
                return sim_led_matrix_write_png(path, *static_cast<bool*>(context), text, size);
            },
            &raw_png, &error
        ))
        return {false, error};
    return {true, args.back()};
}
