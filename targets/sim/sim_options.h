#pragma once

#include <string>
#include <vector>

#include "freertos_host.h"
#include "sim_usb_host.h"
#include "wifi_lan.h"

/* Command-line options of the simulator. */
struct SimOptions {
    std::string data_dir;
    HostTimeMode time_mode = HostTimeModeReal;
    double speed = 1.0;
    bool ctl = false;
    std::string ctl_line; /* words after --ctl, joined by blanks */
    std::vector<std::string> ctl_words; /* the same words one by one */
    bool help = false;
    std::string assets_dir; /* generated asset tree installed onto a new medium */
    bool reset_assets = false;
    SimUsbHostOptions usb_host; /* the computer on the USB cable and its backend */
    SimWifiLanOptions wifi_lan; /* the access point's LAN and its backend */
    bool window = false;        /* open the window of both displays */
    uint32_t window_scale = 8;  /* the front's factor in it; the back's is half */
    bool log_pty = false;       /* the log port also on a pseudo-terminal */
    std::string log_file;       /* the log port also appended to this file */
    bool usart2_pty = false;    /* the co-processor's USART2 console on a pseudo-terminal */
    bool uid_given = false;     /* --uid: the chip id to keep in the data folder */
    uint32_t uid[3] = {};       /* its words 0, 1, 2 */
};

/* Parses argv; on a bad option answers false with `error` set. */
bool sim_options_parse(int argc, char** argv, SimOptions* options, std::string* error);
std::string sim_default_data_dir();
std::string sim_control_socket_path(const std::string& data_dir);
const char* sim_usage();
