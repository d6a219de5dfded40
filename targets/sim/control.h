#pragma once

/* The simulator's control interface: a Unix socket in the data folder taking one command per line
 * and answering one line, "OK ..." or "ERR <reason>". */

#include <string>
#include <vector>

struct ControlReply {
    bool ok = true;
    std::string text;        /* after "OK " or "ERR " */
    bool quit_after = false; /* stop the simulator once the answer is out */
};

typedef ControlReply (*ControlHandler)(const std::vector<std::string>& args);

struct ControlCommand {
    const char* name;
    const char* usage;
    ControlHandler handler;
};

/* The one table of commands; each feature adds its rows there (control_commands.cpp). */
const std::vector<ControlCommand>& control_commands();

/* Runs one command line and gives the whole answer line without its line end. */
std::string control_execute(const std::string& line, bool* quit_after = nullptr);

/* Starts the server thread on `socket_path`; false with `error` when it cannot listen. */
bool control_server_start(const std::string& socket_path, std::string* error);
void control_server_stop();

/* Client side: sends one line and reads one answer line; false when no simulator answers. */
bool control_client_send(
    const std::string& socket_path, const std::string& line, std::string* answer
);

/* Asks the simulator's main thread to stop (quit command, Ctrl-C). */
void control_request_quit();
