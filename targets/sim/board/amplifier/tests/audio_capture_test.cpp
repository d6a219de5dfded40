/* What the speaker would get, as files: the capture's raw file and the WAV the "audio" control
 * command writes, read back by Python's wave module; file names from outside stay plain. */

#include "board_test_start.h"
#include <gtest/gtest.h>

#include <ruvo.h>
#include <thread.h>

#include <ruvo_hal_bus.h>
#include <ruvo_hal_clock.h>
#include <ruvo_hal_cortex.h>
#include <ruvo_hal_dma.h>
#include <ruvo_hal_mpu.h>
#include <ruvo_hal_resources.h>
#include <ruvo_hal_sai.h>

#include <amplifier.h>
#include <audio_control.h>
#include <sim_buses.h>
#include <sim_chip.h>
#include <sim_sai.h>

#include <freertos_host.h>

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string data_dir;

// Returns void because the ASSERT macros leave the function with a plain return. Sets data_dir,
// from which the first test builds its expected paths.
void start_board() {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/zolt-audio-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    data_dir = pattern;
    sim_chip_set_data_dir(data_dir.c_str());
    host_time_configure(HostTimeModeManual, 1);
    ruvo_init();
    board_test_start_first_stage();
    sim_amplifier_start();
    sim_sai_set_pace(SimSaiPaceManual);
    ASSERT_TRUE(ruvo_hal_sai_init());
}

// Gives back what the command printed, or an empty string if it could not be launched. The exit
// status is dropped, so a caller notices a failed command by its output.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), p))
        out += buffer;
    pclose(p);
    return out;
}

TEST(AudioCapture, RawFileAndWavHoldThePlayedSamples) {
    start_board();
    const uint32_t depth = 2048;
    int16_t* buffer = (int16_t*)malloc(depth * sizeof(int16_t));
    // A ramp in steps of 31 whose values are all different, so a shifted or skipped sample shows
    // up. The product is formed in 32 bits; the last entries pass 32767 and wrap, with index 2047
    // giving 33457, stored as -32079.
    for (uint32_t i = 0; i < depth; i++)
        buffer[i] = (int16_t)((int32_t)i * 31 - 30000);
    sim_sai_capture_clear();
    ruvo_hal_sai_set_buffer(buffer, depth);
    ruvo_hal_sai_start();
    // 4196 frames: twice round the buffer and 100 samples into a third pass, so the wrap at its
    // end is covered as well.
    const uint32_t frames = depth * 2 + 100;
    ASSERT_EQ(sim_sai_step(frames, 5000), frames);
    ruvo_hal_sai_stop();

    const std::string raw_path = sim_sai_capture_raw_path();
    EXPECT_EQ(raw_path, data_dir + "/audio/capture.raw");
    std::ifstream raw(raw_path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration; the empty
    // braces are the end-of-stream iterator.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(raw)), {});
    ASSERT_EQ(bytes.size(), frames * 2u);
    for (uint32_t i = 0; i < frames; i++) {
        int16_t sample;
        memcpy(&sample, &bytes[i * 2], 2);
        ASSERT_EQ(sample, buffer[i % depth]) << i;
    }

    const ControlReply reply = audio_control({"wav", "take.wav"});
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text, data_dir + "/audio/take.wav");
    // Prints channels, bytes per sample, rate, frame count and the first three samples, here 1 2
    // 44643 4196 -30000 -29969 -29938. The header holds a whole number of hertz, hence 44643 for
    // 44642.857.
    const std::string info =
        run("/usr/bin/python3 -c \"import wave,struct,sys; w=wave.open(sys.argv[1]); "
            "d=w.readframes(3); print(w.getnchannels(), w.getsampwidth(), w.getframerate(), "
            "w.getnframes(), *struct.unpack('<3h', d))\" " +
            reply.text);
    char expected[128];
    snprintf(
        expected,
        sizeof(expected),
        "1 2 44643 %u %d %d %d\n",
        frames,
        buffer[0],
        buffer[1],
        buffer[2]
    );
    EXPECT_EQ(info, expected);

    /* Described as playing nothing, with the amplifier off. */
    const ControlReply status = audio_control({});
    EXPECT_TRUE(status.ok);
    EXPECT_NE(status.text.find("amplifier off"), std::string::npos) << status.text;
    EXPECT_NE(status.text.find("44642.857 Hz"), std::string::npos) << status.text;
    free(buffer);
    run("rm -rf " + data_dir);
}

// Covers folders, a leading dot, a wrong ending and a name that is too short. No board is started,
// as the name is refused before the capture path is asked for.
TEST(AudioCapture, WavNamesStayInsideTheAudioFolder) {
    for (const char* name : {"../x.wav", "/tmp/x.wav", ".hidden.wav", "a/b.wav", "x.raw", "x"}) {
        const ControlReply reply = audio_control({"wav", name});
        EXPECT_FALSE(reply.ok) << name;
    }
    EXPECT_FALSE(audio_control({"bogus"}).ok);
}

} // namespace
