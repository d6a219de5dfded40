#pragma once

/* The shell client of the radio PER tests: a connection to the co-processor's own shell through
 * the shell bridge, a pipe thread that moves its output into a stream buffer, and a worker that
 * cuts the output into lines and reads the statistics from them. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
#define PER_CLI_ATOMIC(type) std::atomic<type>
extern "C" {
#else
#define PER_CLI_ATOMIC(type) type
#endif

typedef enum : uint8_t {
    PerCliStatStartApp = 0,
    PerCliStatTxDones = 1,
    PerCliStatCrcFailCnt = 2,
    PerCliStatCrcPassCnt = 3,
    PerCliStatRssi = 4,
    PerCliStatNum = 5,
} PerCliStat;

/* Written by the worker, read by the application thread. */
typedef struct {
    const char* cmd;
    PER_CLI_ATOMIC(int32_t) value;
} PerCliStats;

/* "start_app:", "tx_dones:", "crc_fail_cnt:", "crc_pass_cnt:", "rssi:". */
extern const char* const per_cli_stat_names[PerCliStatNum];

void per_cli_stats_clear(PerCliStats* stats);

/* Reads one statistics line: the first word after the first separator must be a statistic's
 * name, the next word its decimal value (0 when it is none). "rssi:" takes the value, the
 * others add it. False when no name matched. */
bool per_cli_parse_msg(PerCliStats* stats, const char* line, const char* separator);

#define PER_CLI_LINE_MAX 256

/* Assembles lines from shell output: CR skipped, LF or ESC ends a line; a line longer than
 * PER_CLI_LINE_MAX is cut, the rest up to its end dropped. */
typedef struct {
    char text[PER_CLI_LINE_MAX + 1];
    size_t length;
} PerCliLine;

typedef void (*PerCliLineCallback)(const char* line, void* context);

void per_cli_line_reset(PerCliLine* line);
void per_cli_line_feed(
    PerCliLine* line, const uint8_t* data, size_t size, PerCliLineCallback callback, void* context
);

/* The watch over a running test's reports. Until the first statistics line, any line counts: the
 * co-processor still echoing and answering the start's commands is not silent, and on a slow
 * link that takes longer than the first report's wait. From the first report on, only reports
 * count. Written by the worker, read by the application thread. */
typedef struct {
    PER_CLI_ATOMIC(uint32_t) tick; /* kernel tick of the last line that counted */
    PER_CLI_ATOMIC(bool) reported; /* a statistics line came since the restart */
} PerCliWatch;

void per_cli_watch_restart(PerCliWatch* watch, uint32_t now);
void per_cli_watch_note_line(PerCliWatch* watch, bool statistics, uint32_t now);
bool per_cli_watch_stalled(const PerCliWatch* watch, uint32_t now, uint32_t timeout_ticks);

typedef struct PerCli PerCli;

/* Runs on the worker for every parsed line (statistics already updated). */
typedef void (*PerCliUpdateCallback)(PerCliStats* stats, void* context);

typedef struct {
    const char* tag;           /* log tag */
    const char* worker_name;   /* "BLE_CLI_Worker" */
    const char* pipe_name;     /* "BLE_CLI_event_loop" */
    PerCliUpdateCallback update;
    void* context;
} PerCliConfig;

/* Starts the worker and the pipe thread and connects to the shell; null when the bridge refused
 * or did not answer (everything already undone). `stats` is cleared and must outlive it. */
PerCli* per_cli_alloc(const PerCliConfig* config, PerCliStats* stats);
/* Ends the worker, the pipe thread and the connection. */
void per_cli_free(PerCli* cli);
/* Writes all of `data` into the shell; false when the connection broke first. */
bool per_cli_data_tx(PerCli* cli, const void* data, size_t size);
/* Yields until the statistic is non-zero or the cycle-counter deadline passed. */
bool per_cli_wait_stat(PerCli* cli, PerCliStat stat, uint32_t timeout_ms);
/* A running test reports every second: these watch for reports that stopped (a co-processor that
 * restarted or a link gone silent). The watch restarts now... */
void per_cli_watch_reports(PerCli* cli);
/* ...and this is true once no line that counts (PerCliWatch) has come for `timeout_ms` of
 * kernel time. */
bool per_cli_reports_stalled(PerCli* cli, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif
