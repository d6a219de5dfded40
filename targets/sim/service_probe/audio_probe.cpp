/*
 * Turns the words of an audio command into one call on the audio service and a text reply.
 * Arguments are checked on the caller's thread, then the chosen lambda runs on a thread started by
 * service_probe_run, where it opens the audio record, makes the call and closes the record. Input
 * and result travel in a heap AudioCall that the play and volume lambdas co-own, so it outlives a
 * caller that stopped waiting.
 */
#include "service_probe.h"

#include <audio.h>

#include <core/record.h>

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>

namespace {

const char* const USAGE = "usage: audio play <path> | audio stop | audio volume [<0..1>]";
const uint32_t kWaitMs = 5000;

struct AudioCall {
    std::string path;
    float volume = 0;
    bool result = false;
};

/* Up to three decimals, without trailing zeros ("0.25", "1"). */
std::string volume_text(float volume) {
    char text[32];
    snprintf(text, sizeof(text), "%.3f", (double)volume);
    std::string out = text;
    // Three decimals were printed, so the point stops this loop: 0 goes from "0.000" to "0." and
    // then to "0".
    while (out.back() == '0')
        out.pop_back();
    if (out.back() == '.')
        out.pop_back();
    return "volume " + out;
}

/* A plain decimal from 0 to 1. */
bool parse_volume(const std::string& text, float* out) {
    if (text.empty() || text.size() > 16)
        return false;
    // Keeps out what strtod would also take: signs, exponents, hex, blanks, "inf" and "nan".
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '.'))
            return false;
    errno = 0;
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);
    // "0.5.1" passes the character check but leaves end on the second point, so it is refused
    // here.
    if (errno || *end || !(v >= 0.0 && v <= 1.0))
        return false;
    *out = (float)v;
    return true;
}

} // namespace

ControlReply audio_probe_control(const std::vector<std::string>& args) {
    if (args.empty())
        return {false, USAGE};
    const std::string& what = args[0];
    std::shared_ptr<AudioCall> call = std::make_shared<AudioCall>();
    std::function<void()> body;
    if (what == "play" && args.size() >= 2) {
        // The words are rejoined with one blank: play my song.wav gives the path "my song.wav".
        for (size_t i = 1; i < args.size(); i++)
            call->path += (i > 1 ? " " : "") + args[i];
        body = [call] {
            Audio* audio = (Audio*)ruvo_record_open(RECORD_AUDIO);
            call->result = audio_play_file(audio, call->path.c_str());
            ruvo_record_close(RECORD_AUDIO);
        };
    } else if (what == "stop" && args.size() == 1) {
        body = [] {
            Audio* audio = (Audio*)ruvo_record_open(RECORD_AUDIO);
            audio_stop(audio);
            ruvo_record_close(RECORD_AUDIO);
        };
    } else if (what == "volume" && args.size() <= 2) {
        const bool set = args.size() == 2;
        if (set && !parse_volume(args[1], &call->volume))
            return {false, "bad volume (0 to 1): " + args[1]};
        body = [call, set] {
            Audio* audio = (Audio*)ruvo_record_open(RECORD_AUDIO);
            if (set)
                audio_set_volume(audio, call->volume);
            // Read back after setting too, so the reply shows the service's value and not the
            // requested one.
            call->volume = audio_get_volume(audio);
            ruvo_record_close(RECORD_AUDIO);
        };
    } else {
        return {false, USAGE};
    }
    if (!ruvo_record_exists(RECORD_AUDIO))
        return {false, "the audio service is not running"};
    if (!service_probe_run("AudioProbe", body, kWaitMs))
        return {false, "the audio service did not answer"};
    // The body has finished by now, so result holds what audio_play_file returned.
    if (what == "play")
        return call->result ? ControlReply{true, "playing " + call->path}
                            : ControlReply{false, "cannot play " + call->path};
    if (what == "stop")
        return {true, "stopping"};
    return {true, volume_text(call->volume)};
}
