#pragma once

/* The simulator's control interface: a Unix socket in the data folder taking one command per line
 * and answering one line, "OK ..." or "ERR <reason>". */

#include <stddef.h>

#include <string>
#include <vector>

struct ControlReply {
    bool ok = true;
    std::string text;        /* after "OK " or "ERR " */
    bool quit_after = false; /* stop the simulator once the answer is out */
    void (*then)(void) = nullptr; /* runs once the answer is out (a reset that ends the process) */
};

typedef ControlReply (*ControlHandler)(const std::vector<std::string>& args);

/* Which word of a row names a file the simulator writes: the client makes it absolute in the
 * caller's folder before sending, so a relative name means the same for the user and for the
 * simulator. */
enum ControlPathArg {
    ControlPathNone = 0,
    ControlPathLast, /* the row's last word */
};

struct ControlCommand {
    const char* name;
    const char* usage;
    ControlHandler handler;
    ControlPathArg path_arg = ControlPathNone;
};

/* The rule of every row that writes a file for the user. The path must be absolute, outside the
 * simulator's data folder (its card image, state and socket live there), and anything already
 * there must be a regular file of the same kind (its first bytes carry `signature`). The new
 * content goes to a temporary file beside it, renamed over it only once complete.
 * `write` makes the file at the path it is given; false with `error` when it cannot. */
typedef bool (*ControlFileWriter)(const char* path, char* error, size_t error_size, void* context);
bool control_write_output_file(
    const std::string& path, const char* kind, const void* signature, size_t signature_size,
    ControlFileWriter write, void* context, std::string* error
);
/* The same rule for a file the row places inside the data folder on purpose (an `audio/`
 * capture): only the data-folder refusal is left out. */
bool control_write_data_file(
    const std::string& path, const char* kind, const void* signature, size_t signature_size,
    ControlFileWriter write, void* context, std::string* error
);
/* The simulator's data folder, which output files never enter (set by the control server). */
void control_files_set_data_folder(const std::string& folder);
/* The PNG file signature, for rows that write captures. */
extern const unsigned char kControlPngSignature[8];

/* The client's view of a command line: relative output paths made absolute in `cwd`. */
std::string control_client_line(const std::vector<std::string>& words, const std::string& cwd);

/* The one table of commands; each feature adds its rows there (control_commands.cpp). */
const std::vector<ControlCommand>& control_commands();

/* Runs one command line and gives the whole answer line without its line end. */
std::string control_execute(
    const std::string& line, bool* quit_after = nullptr, void (**then)(void) = nullptr
);

/* Waits, at most `max_real_ms`, until every command taken so far has its answer out (the calling
 * command's own excepted): for the process ending on its own. */
void control_wait_for_answers(int max_real_ms);

/* Starts the server thread on `socket_path`; false with `error` when it cannot listen. */
bool control_server_start(const std::string& socket_path, std::string* error);
void control_server_stop();

/* Client side: sends one line and reads one answer line; false when no simulator answers.
 * `timeout_ms` < 0 waits as long as the simulator keeps the connection open (a long command),
 * saying once on stderr that it is busy. */
enum ControlClientResult {
    ControlClientAnswered,
    ControlClientNoSimulator,
    ControlClientNoAnswer, /* the connection closed or the wait ran out without an answer */
};
ControlClientResult control_client_exchange(
    const std::string& socket_path, const std::string& line, std::string* answer, int timeout_ms
);
bool control_client_send(
    const std::string& socket_path, const std::string& line, std::string* answer
);

/* Asks the simulator's main thread to stop (quit command, Ctrl-C). */
void control_request_quit();
