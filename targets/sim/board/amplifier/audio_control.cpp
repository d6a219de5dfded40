/*
 * Turns the words of an audio command into a reply: a status line, a cleared capture or a WAV file
 * written beside the raw capture. The file name is checked before a path is built from it.
 */
#include "audio_control.h"

#include "amplifier.h"

#include <sim_sai.h>

#include <string>

namespace {

const char* const USAGE = "usage: audio [wav <name.wav>|clear]";

/* A plain file name: no folders, no hidden files. */
bool plain_wav_name(const std::string& name) {
    // The length test comes first, so size() - 4 cannot wrap; five characters leave at least one
    // before the ending.
    if (name.size() < 5 || name.size() > 64 || name[0] == '.' ||
        name.compare(name.size() - 4, 4, ".wav") != 0)
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

ControlReply audio_control(const std::vector<std::string>& args) {
    if (args.empty())
        return {true, sim_amplifier_describe()};
    if (args[0] == "clear" && args.size() == 1) {
        sim_sai_capture_clear();
        return {true, "capture cleared"};
    }
    if (args[0] == "wav" && args.size() == 2) {
        if (!plain_wav_name(args[1]))
            return {false, "bad file name (a plain name ending in .wav): " + args[1]};
        // The raw capture's path supplies the folder: /tmp/d/audio/capture.raw is cut at its last
        // slash, and take.wav becomes /tmp/d/audio/take.wav.
        std::string folder = sim_sai_capture_raw_path();
        const size_t slash = folder.rfind('/');
        if (folder.empty() || slash == std::string::npos)
            return {false, "no data folder"};
        folder.resize(slash);
        const std::string path = folder + "/" + args[1];
        /* Its place is the data folder's audio captures; the rest of the file rule holds. */
        static const unsigned char riff[4] = {'R', 'I', 'F', 'F'};
        std::string error;
        if (!control_write_data_file(
                path, "WAV", riff, sizeof(riff),
                [](const char* to, char* text, size_t size, void*) {
                    return sim_sai_write_wav(to, text, size);
                },
                nullptr, &error
            ))
            return {false, error};
        return {true, path};
    }
    // Wrong argument counts end here too, such as wav without a name.
    return {false, USAGE};
}
