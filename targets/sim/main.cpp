/* The simulator's entry point: parses the options, prepares the data folder, starts the control
 * interface and runs the firmware on its own thread until Ctrl-C or the quit command. */

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <sys/prctl.h>
#include <unistd.h>

#include <ff_host.h>

#include "amplifier.h"
#include "back_display_panel.h"
#include "control.h"
#include "coproc_ble.h"
#include "coproc_input.h"
#include "coproc_bootloader.h"
#include "coproc_matter.h"
#include "coproc_sim.h"
#include "coproc_userdata.h"
#include "coproc_wifi.h"
#include "crash.h"
#include "freertos_host.h"
#include "freertos_host_exit.h"
#include "light_sensor_model.h"
#include "sd_card.h"
#include "sd_card_control.h"
#include "sim_sdmmc.h"
#include "sim_buses.h"
#include "sim_charger.h"
#include "sim_chip.h"
#include "sim_image_disk.h"
#include "sim_led_matrix.h"
#include "sim_medium.h"
#include "sim_console.h"
#include "sim_options.h"
#include "sim_usb_host.h"
#include "sim_usart.h"
#include "sim_usb_source.h"
#include "sim_window.h"

#ifdef ZOLT_SIM_HAS_FIRMWARE
extern "C" int r7_main(void);
#endif

static int run_ctl(const SimOptions& o) {
    std::string answer;
    /* The table is the client's too: help needs no running simulator. */
    if (o.ctl_words.size() == 1 && o.ctl_words[0] == "help") {
        answer = control_execute("help");
        printf("%s\n", answer.c_str());
        return 0;
    }
    char cwd[4096];
    const std::string line =
        control_client_line(o.ctl_words, getcwd(cwd, sizeof(cwd)) ? cwd : "/");
    std::string path = sim_control_socket_path(o.data_dir);
    switch (control_client_exchange(path, line, &answer, -1)) {
    case ControlClientAnswered:
        break;
    case ControlClientNoSimulator:
        sim_console_printf("zolt-sim: no simulator answers on %s\n", path.c_str());
        return 1;
    case ControlClientNoAnswer:
        sim_console_printf("zolt-sim: the simulator closed the connection without an answer\n");
        return 1;
    }
    printf("%s\n", answer.c_str());
    return answer.rfind("OK", 0) == 0 ? 0 : 1;
}

/* Before a simulated reset re-executes the process: close the socket, keep the chip state. */
static void prepare_reset() {
    sim_window_stop();
    control_server_stop();
    sim_console_flush();
    sim_chip_save_state();
}

/* After a crash report: its last bytes leave the log port and reach the terminal, the control
 * socket goes away (a waiting client sees the end) and the chip keeps its state. */
static void finish_crash_report() {
    sim_usart_wait_tx_idle(SimUsart6, 2000);
    control_server_stop();
    sim_chip_save_state();
    sim_console_flush();
}

static const char* mode_name(HostTimeMode mode) {
    switch (mode) {
    case HostTimeModeScaled:
        return "scaled";
    case HostTimeModeManual:
        return "manual";
    default:
        return "real";
    }
}

/* A power cut set off by a control command (`usb off` under a waiting power-off) lets that
 * command's answer out before the process ends. */
static void cut_power_after_answers(SimChargerPowerCut cut) {
    control_wait_for_answers(500);
    sim_charger_cut_power(cut);
}

int main(int argc, char** argv) {
    /* A simulated reset re-executes /proc/self/exe, which would name the process "exe". */
    prctl(PR_SET_NAME, "zolt-sim", 0, 0, 0);
    /* A peer that went away (a forward's host socket reset by its client) must not end the
     * process: writes to it fail with EPIPE instead. */
    signal(SIGPIPE, SIG_IGN);
    SimOptions o;
    std::string error;
    if (!sim_options_parse(argc, argv, &o, &error)) {
        sim_console_printf("zolt-sim: %s\n%s", error.c_str(), sim_usage());
        return 2;
    }
    if (o.help) {
        fputs(sim_usage(), stdout);
        return 0;
    }
    if (o.ctl)
        return run_ctl(o);

    if (!sim_medium_prepare(o.data_dir, o.assets_dir, o.reset_assets, &error)) {
        sim_console_printf("zolt-sim: %s\n", error.c_str());
        return 1;
    }
    /* Before the first model thread starts: they all read the clocks. */
    host_time_configure(o.time_mode, o.speed);
    /* The chip's battery-backed state, RTC, OTP and option bytes live in the data folder. */
    sim_chip_set_data_dir(o.data_dir.c_str());
    if (o.uid_given)
        sim_chip_set_uid(o.uid[0], o.uid[1], o.uid[2]);
    const std::string card_image = o.data_dir + "/" SD_CARD_IMAGE;
    const bool new_card = access(card_image.c_str(), F_OK) != 0;
    if (!sd_card_start(o.data_dir, &error)) {
        sim_console_printf("zolt-sim: %s\n", error.c_str());
        return 1;
    }
    sd_card_control_start(o.data_dir);
    /* File data, kept in the volume folders, moves at the card's rate on the bus as the
     * firmware set it up. */
    ff_host_set_data_time([](BYTE, DWORD sectors, BYTE write) {
        sim_sdmmc_charge_data(sectors, write != 0);
    });
    coproc_sim_start(nullptr, 0); /* the co-processor at the far end of USART1 */
    coproc_bootloader_start(o.data_dir); /* its bootloader console on USART2 */
    coproc_userdata_start(o.data_dir);   /* its user-data area on channel 6 */
    coproc_ble_start();           /* its BLE radio on channel 5 */
    coproc_matter_start();        /* its Matter switch on channel 7 */
    coproc_input_start((o.data_dir + "/coproc_input.txt").c_str(), nullptr, 0);
    back_display_panel_start(nullptr, 0); /* the back display on SPI1 */
    sim_light_sensor_start();             /* the ambient-light sensor on I2C1 */
    sim_amplifier_start();                /* the amplifier on its control line */
    /* The cell and the USB-C cable are kept in the data folder: the outside world does not reset
     * with the device. */
    if (!sim_battery_start(o.data_dir.c_str())) {
        sim_console_printf("zolt-sim: cannot read the battery state in %s\n", o.data_dir.c_str());
        return 1;
    }
    char source_error[160] = "";
    if (!sim_usb_source_start(o.data_dir.c_str(), source_error, sizeof(source_error))) {
        sim_console_printf("zolt-sim: %s\n", source_error);
        return 1;
    }
    sim_charger_start();     /* the charger on I2C1, over the battery and the USB-C cable */
    sim_led_matrix_attach(); /* the front LED matrix on OCTOSPI1, SPI2 and the scan timers */
    /* A new card comes partitioned and formatted, as a new device does. */
    if (new_card && !sim_image_disk_format(
                        card_image.c_str(), sd_card_instance()->block_count(), o.data_dir.c_str()
                    )) {
        sim_console_printf("zolt-sim: cannot format the new card %s\n", card_image.c_str());
        return 1;
    }
    /* The volumes' files live in the data folder; their partitions on the card. */
    ff_host_set_volume_dir(0, (o.data_dir + "/bkp").c_str());
    ff_host_set_volume_dir(1, (o.data_dir + "/ext").c_str());

    /* Every thread started from here on leaves SIGINT and SIGTERM to this one. */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::string socket_path = sim_control_socket_path(o.data_dir);
    if (!control_server_start(socket_path, &error)) {
        sim_console_printf("zolt-sim: %s\n", error.c_str());
        return 1;
    }
    sim_charger_set_power_handler(cut_power_after_answers);
    /* The computer on the USB cable attaches once the device's controller is on. */
    if (!sim_usb_host_start(o.usb_host, &error)) {
        sim_console_printf("zolt-sim: %s\n", error.c_str());
        control_server_stop();
        return 1;
    }
    /* The access point in range of a new run, and its LAN. */
    CoprocWifiAccessPoint default_ap;
    default_ap.ssid = "ZoltLab";
    default_ap.security = 2; /* wpa2 */
    default_ap.passphrase = "zolt-desk-2026";
    default_ap.rssi = 45;
    coproc_wifi_ap_add(default_ap);
    if (!sim_wifi_lan_start(o.wifi_lan, &error)) {
        sim_console_printf("zolt-sim: %s\n", error.c_str());
        control_server_stop();
        return 1;
    }
    /* A simulated reset re-executes the process: the control socket closes first. */
    sim_reset_set_prepare(prepare_reset);
    char speed[32] = "";
    if (o.time_mode == HostTimeModeScaled)
        snprintf(speed, sizeof(speed), " x%g", o.speed);
    sim_console_printf(
        "zolt-sim: data %s, %s time%s, control %s\n",
        o.data_dir.c_str(),
        mode_name(o.time_mode),
        speed,
        socket_path.c_str()
    );

    /* The log port's taps, before the firmware says its first word. */
    if ((o.log_pty || !o.log_file.empty()) &&
        !sim_usart_log_options(o.log_pty, o.log_file.c_str())) {
        control_server_stop();
        return 1;
    }

    /* A program of the user's (a Kermit receiver) in place of the bootloader persona. */
    if (o.usart2_pty && !sim_usart_peer_pty_option(SimUsart2, "USART2")) {
        control_server_stop();
        return 1;
    }

    /* The window is optional: without a display it says why and the simulator runs on. */
    if (o.window)
        sim_window_start(o.window_scale);

    /* A crash ends the process with the crash status in every time mode, once the report has
     * left the log port: nothing would move the firmware on, and a caller waiting for an answer
     * learns at once. */
    ruvo_crash_host_set_halt(RuvoCrashHostHaltExit);
    ruvo_crash_host_set_report_done_hook(finish_crash_report);
#ifdef ZOLT_SIM_HAS_FIRMWARE
    std::thread([] { r7_main(); }).detach();
#else
    host_kernel_start_scheduler_async();
#endif

    int sig = 0;
    sigwait(&stop_signals, &sig);
    control_server_stop();
    sim_chip_save_state();
    sim_console_flush();
    sim_console_printf("zolt-sim: stopped\n");
    /* Firmware threads never end by themselves: leave without running their destructors. The
     * threads of tasks that did end are joined first (_exit runs no exit handlers). */
    host_kernel_exit(0, 500);
}
