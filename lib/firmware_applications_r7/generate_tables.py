#!/usr/bin/env python3
"""Writes the C++ source of the application tables from a table list.

Each line of the list is one row; blank lines and text after # are skipped. A field with blanks
is written in double quotes ("Lottie Player"):
  service      <entry function> <thread name> <appid> <stack bytes> <flags> <library target>
  settings_app <entry function> <name> <appid> <stack bytes> <flags> <library target>
  system_app   <entry function> <name> <appid> <stack bytes> <flags> <library target>
  debug_app    <entry function> <name> <appid> <stack bytes> <flags> <library target>
  app          <entry function> <name> <appid> <stack bytes> <flags> <library target>
  on_start     <hook function> <library target>
  autorun      <name or appid of an application to start at boot>
  command      <callback> <command name> <stack bytes> <command flags> <library target>
Flags are 0 (default) or 1 (insomnia safe); a command's flags are its CliCommandFlag bits
(0 to 255). Rows keep their order within each table.

With --commands-of LIB[,LIB...] only the command table is written, with the rows of those
libraries (a test's command table taken from the firmware's own list).
"""

import re
import shlex
import sys

IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
SERVICE_NAME = re.compile(r"^[A-Za-z0-9_]+$")
APP_NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_ .+-]*$")
COMMAND_NAME = re.compile(r"^[A-Za-z0-9_?][A-Za-z0-9_.?-]*$")

# Row kind -> generated table, in the order the loader searches the application tables.
TABLES = {
    "service": "VELMORA_SERVICES",
    "settings_app": "VELMORA_SETTINGS_APPS",
    "system_app": "VELMORA_SYSTEM_APPS",
    "debug_app": "VELMORA_DEBUG_APPS",
    "app": "VELMORA_APPS",
}


def fail(path, number, message):
    sys.exit(f"{path}:{number}: {message}")


def split(path, number, line):
    try:
        return shlex.split(line, comments=True)
    except ValueError as error:
        fail(path, number, f"bad quoting: {error}")


def parse_row(path, number, kind, fields):
    if len(fields) != 7:
        fail(path, number, f"a {kind} row has 6 fields after '{kind}'")
    entry, name, appid, stack, flags = fields[1:6]
    if not IDENTIFIER.match(entry):
        fail(path, number, f"bad entry function {entry!r}")
    if kind == "service":
        if not SERVICE_NAME.match(name):
            fail(path, number, "service names are letters, digits and _")
    elif not APP_NAME.match(name) or name != name.strip():
        fail(path, number, f"bad application name {name!r}")
    if not SERVICE_NAME.match(appid):
        fail(path, number, "appids are letters, digits and _")
    if not stack.isdigit() or int(stack) == 0 or int(stack) % 4:
        fail(path, number, f"bad stack size {stack!r}")
    if flags not in ("0", "1"):
        fail(path, number, f"bad flags {flags!r}")
    return (entry, name, appid, int(stack), int(flags))


def parse_command(path, number, fields):
    if len(fields) != 6:
        fail(path, number, "a command row has 5 fields after 'command'")
    callback, name, stack, flags, library = fields[1:6]
    if not IDENTIFIER.match(callback):
        fail(path, number, f"bad callback {callback!r}")
    if not COMMAND_NAME.match(name):
        fail(path, number, f"bad command name {name!r}")
    if not stack.isdigit() or int(stack) == 0 or int(stack) % 4:
        fail(path, number, f"bad stack size {stack!r}")
    if not flags.isdigit() or int(flags) > 255:
        fail(path, number, f"bad command flags {flags!r}")
    # The registry refuses this pair (no standard streams, yet the shell's own thread).
    if int(flags) & 4 and int(flags) & 8:
        fail(path, number, "DontAttachStdio (4) with UseShellThread (8)")
    return (callback, name, int(stack), int(flags), library)


def parse(path):
    tables = {kind: [] for kind in TABLES}
    tables["command"] = []
    hooks, autorun = [], None
    with open(path, encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            fields = split(path, number, line)
            if not fields:
                continue
            kind = fields[0]
            if kind in TABLES:
                tables[kind].append(parse_row(path, number, kind, fields))
            elif kind == "command":
                row = parse_command(path, number, fields)
                if any(other[1] == row[1] for other in tables["command"]):
                    fail(path, number, f"command {row[1]!r} twice")
                tables["command"].append(row)
            elif kind == "on_start":
                if len(fields) != 3:
                    fail(path, number, "an on_start row has 2 fields after 'on_start'")
                if not IDENTIFIER.match(fields[1]):
                    fail(path, number, f"bad hook function {fields[1]!r}")
                hooks.append(fields[1])
            elif kind == "autorun":
                if len(fields) != 2 or not APP_NAME.match(fields[1]):
                    fail(path, number, "an autorun row names one application")
                if autorun is not None:
                    fail(path, number, "only one autorun row")
                autorun = fields[1]
            else:
                fail(path, number, f"unknown row kind {kind!r}")
    return tables, hooks, autorun or ""


def c_text(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def render_commands(out, rows):
    out.append("")
    out.append(f"const VelmoraInternalCommandApplication VELMORA_CLI_COMMANDS[{max(len(rows), 1)}] = {{")
    for callback, name, stack, flags, _ in rows:
        out.append(f"    {{{callback}, {c_text(name)}, {stack}, {flags}}},")
    out.append("};")
    out.append(f"const size_t VELMORA_CLI_COMMANDS_COUNT = {len(rows)};")
    out.append("")
    out.append("void velmora_cli_commands_register(CliRegistry* registry) {")
    out.append("    for (size_t i = 0; i < VELMORA_CLI_COMMANDS_COUNT; i++) {")
    out.append("        const VelmoraInternalCommandApplication* row = &VELMORA_CLI_COMMANDS[i];")
    out.append("        cli_registry_add_command_ex(")
    out.append("            registry, row->name, row->flags, row->callback, NULL, row->stack_size);")
    out.append("    }")
    out.append("}")


def declare_commands(out, rows):
    callbacks = []
    for callback, *_ in rows:
        if callback not in callbacks:
            callbacks.append(callback)
    for callback in callbacks:
        out.append(f"void {callback}(PipeSide* pipe, RuvoString* args, void* context);")


def render_commands_only(rows):
    out = ["/* Generated by generate_tables.py; edit the table list instead. */", ""]
    out.append('#include "applications.h"')
    out.append("")
    out.append('extern "C" {')
    declare_commands(out, rows)
    out.append("}")
    render_commands(out, rows)
    return "\n".join(out) + "\n"


def render(tables, hooks, autorun):
    out = ["/* Generated by generate_tables.py; edit the table list instead. */", ""]
    out.append('#include "applications.h"')
    out.append("")
    out.append('extern "C" {')
    entries = []
    for kind in TABLES:
        for entry, *_ in tables[kind]:
            if entry not in entries:
                entries.append(entry)
    for entry in entries:
        out.append(f"int32_t {entry}(void* context);")
    for hook in hooks:
        out.append(f"void {hook}(void);")
    declare_commands(out, tables["command"])
    out.append("}")
    flag_names = {0: "VelmoraInternalApplicationFlagDefault",
                  1: "VelmoraInternalApplicationFlagInsomniaSafe"}
    for kind, table in TABLES.items():
        rows = tables[kind]
        out.append("")
        # An empty table still needs one element; its count stays 0.
        out.append(f"const VelmoraInternalApplication {table}[{max(len(rows), 1)}] = {{")
        for entry, name, appid, stack, flags in rows:
            out.append(f"    {{{entry}, {c_text(name)}, {c_text(appid)}, {stack}, "
                       f"{flag_names[flags]}}},")
        out.append("};")
        out.append(f"const size_t {table}_COUNT = {len(rows)};")
    out.append("")
    out.append(f"const VelmoraInternalOnStartHook VELMORA_ON_SYSTEM_START[{max(len(hooks), 1)}] = {{")
    for hook in hooks:
        out.append(f"    {hook},")
    out.append("};")
    out.append(f"const size_t VELMORA_ON_SYSTEM_START_COUNT = {len(hooks)};")
    out.append("")
    out.append(f"const char VELMORA_AUTORUN_APP_NAME[] = {c_text(autorun)};")
    render_commands(out, tables["command"])
    return "\n".join(out) + "\n"


def main():
    args = sys.argv[1:]
    libraries = None
    if len(args) == 4 and args[0] == "--commands-of":
        libraries = [name for name in args[1].split(",") if name]
        args = args[2:]
    if len(args) != 2:
        sys.exit("usage: generate_tables.py [--commands-of LIB[,LIB...]] <table list> <output.cpp>")
    tables, hooks, autorun = parse(args[0])
    if libraries is None:
        text = render(tables, hooks, autorun)
    else:
        rows = [row for row in tables["command"] if row[4] in libraries]
        text = render_commands_only(rows)
    with open(args[1], "w", encoding="utf-8") as target:
        target.write(text)


if __name__ == "__main__":
    main()
