/*
 * Edits the shell's command line and keeps its history, echoing changes to the terminal with ANSI
 * escape sequences instead of redrawing everything. Key handlers, found through the key table at
 * the end, share one CliShellLine: history[0] holds the text being edited, higher slots hold
 * earlier commands, and history_position picks the one on screen. Handlers that change text first
 * bring a shown history entry into slot 0, so stored commands stay as they were run. Enter files
 * the trimmed command in the history before running it. The stored cursor offset must match the
 * terminal's cursor after every handler, since the next one moves relative to it.
 */
#include <stdio.h>
#include <stdlib.h>

#include <ruvo/core/check.h>

#include "cli_shell_i.h"

// Slots 0 to history_entries - 1 own a string and the rest are NULL. history_position stays below
// history_entries and line_position never passes the end of the shown string; the handlers index
// and print relying on both.
struct CliShellLine {
    size_t history_position; /* 0: the line being edited */
    size_t line_position;    /* cursor offset in the shown line */
    RuvoString* history[CLI_SHELL_HISTORY_SIZE];
    size_t history_entries; /* 1..CLI_SHELL_HISTORY_SIZE */
    CliShell* shell;
    // Read by Enter after a command has run, to leave out the next prompt. Nothing sets it back to
    // false.
    bool about_to_exit;
};

// Slot 0 gets its empty string here, so there is a selected line from the start; calloc leaves
// both positions at 0.
CliShellLine* cli_shell_line_alloc(CliShell* shell) {
    ruvo_check(shell);
    CliShellLine* line = (CliShellLine*)calloc(1, sizeof(CliShellLine));
    ruvo_check(line);
    line->history[0] = ruvo_string_alloc();
    line->history_entries = 1;
    line->shell = shell;
    return line;
}

void cli_shell_line_free(CliShellLine* line) {
    ruvo_check(line);
    // Slots past history_entries hold no string, so the loop stops there.
    for (size_t i = 0; i < line->history_entries; i++) {
        ruvo_string_free(line->history[i]);
    }
    free(line);
}

// The string still belongs to the line. Running a command rearranges the slots, so callers should
// fetch it again rather than keep the pointer.
RuvoString* cli_shell_line_get_selected(CliShellLine* line) {
    ruvo_check(line);
    return line->history[line->history_position];
}

size_t cli_shell_line_get_line_position(CliShellLine* line) {
    ruvo_check(line);
    return line->line_position;
}

void cli_shell_line_set_line_position(CliShellLine* line, size_t position) {
    ruvo_check(line);
    // A position equal to the size is valid: the cursor then stands after the last character.
    ruvo_check(position <= ruvo_string_size(cli_shell_line_get_selected(line)));
    line->line_position = position;
}

// Must run before any change to history[0] made on behalf of the shown text. The cursor offset
// needs no change because the copy has the same length as the entry, but whatever was being typed
// in slot 0 is replaced.
void cli_shell_line_ensure_not_overwriting_history(CliShellLine* line) {
    ruvo_check(line);
    if (line->history_position > 0) {
        ruvo_string_set(line->history[0], line->history[line->history_position]);
        line->history_position = 0;
    }
}

void cli_shell_line_set_about_to_exit(CliShellLine* line) {
    ruvo_check(line);
    line->about_to_exit = true;
}

// Prints the text first, erases what a longer earlier line left to its right, then puts the cursor
// back. Terminal columns count from 1: with a prompt length of 3 and the cursor at offset 2, the
// column is 6.
void cli_shell_line_redraw(CliShellLine* line) {
    CliShell* shell = line->shell;
    printf(
        "\033[1G%s%s\033[0K\033[%zuG",
        cli_shell_formatted_prompt(shell),
        ruvo_string_get_cstr(cli_shell_line_get_selected(line)),
        cli_shell_prompt_length(shell) + line->line_position + 1
    );
}

// The underscore counts as a word character, so "free_blocks" is a single run. Only the space
// itself is CliCharClassSpace; a tab or a dash falls into CliCharClassOther.
CliCharClass cli_shell_line_char_class(char character) {
    if ((character >= '0' && character <= '9') || (character >= 'A' && character <= 'Z') ||
        (character >= 'a' && character <= 'z') || character == '_')
        return CliCharClassWord;
    if (character == ' ')
        return CliCharClassSpace;
    return CliCharClassOther;
}

// Moves over one run of characters of the same class and returns the new offset. Spaces form a run
// of their own: in "foo  bar", going left from 8 gives 5, then 3, then 0. At either end of the
// text the position does not move further.
size_t
cli_shell_line_skip_run(const RuvoString* text, size_t position, CliSkipDirection direction) {
    size_t length = ruvo_string_size(text);
    if (direction == CliSkipDirectionLeft) {
        if (position == 0)
            return 0;
        // The cursor sits between characters, so going left the run is set by the character before
        // it, at position - 1; going right it is the one at position.
        CliCharClass run = cli_shell_line_char_class(ruvo_string_get_char(text, position - 1));
        while (position > 0 &&
               cli_shell_line_char_class(ruvo_string_get_char(text, position - 1)) == run) {
            position--;
        }
    } else {
        if (position >= length)
            return length;
        CliCharClass run = cli_shell_line_char_class(ruvo_string_get_char(text, position));
        while (position < length &&
               cli_shell_line_char_class(ruvo_string_get_char(text, position)) == run) {
            position++;
        }
    }
    return position;
}

static size_t cli_shell_line_column(CliShellLine* line, size_t position) {
    return cli_shell_prompt_length(line->shell) + position + 1;
}

// Drops the typed text but leaves the history entries alone. The state is cleared before the
// prompt is printed, so the fresh prompt matches an empty line.
static bool cli_shell_line_ctrl_c(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = (CliShellLine*)context;
    ruvo_string_reset(line->history[0]);
    line->line_position = 0;
    line->history_position = 0;
    printf("^C");
    cli_shell_print_prompt(line->shell);
    return true;
}

// Runs "exit" as if it had been typed, but without filing it in the history, and prints no prompt
// afterwards.
static bool cli_shell_line_ctrl_d(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = (CliShellLine*)context;
    line->about_to_exit = true;
    printf("^D");
    RuvoString* command = ruvo_string_alloc_set_str("exit");
    cli_shell_execute_command(line->shell, command);
    ruvo_string_free(command);
    return true;
}

/* Keeps the history free of repeats: the command just run becomes entry 1. */
static void cli_shell_line_commit_history(CliShellLine* line, const RuvoString* command) {
    // A newly typed command may repeat an older one. Pointing history_position at that entry lets
    // the next block treat it just like an entry recalled with Up.
    if (line->history_position == 0) {
        for (size_t i = 1; i < line->history_entries; i++) {
            if (ruvo_string_equal(line->history[i], command)) {
                line->history_position = i;
                break;
            }
        }
    }

    // The reused entry leaves its slot, the later ones close the gap, and its text goes to slot 0,
    // replacing any unfinished typing. For example, typing "ls" over entries {"ps", "ls"} takes
    // slot 2 out, and the shift below leaves {"ls", "ps"}.
    if (line->history_position > 0) {
        size_t shown = line->history_position;
        RuvoString* taken = line->history[shown];
        for (size_t i = shown + 1; i < line->history_entries; i++) {
            line->history[i - 1] = line->history[i];
        }
        line->history_entries--;
        line->history[line->history_entries] = NULL;
        ruvo_string_move(line->history[0], taken);
    } else {
        ruvo_string_set(line->history[0], command);
    }

    // Only a new command can find the history full, as a reused one has just freed a slot. The
    // oldest entry, in slot 9, is dropped so that the shift below stays inside the array.
    if (line->history_entries == CLI_SHELL_HISTORY_SIZE) {
        line->history_entries--;
        ruvo_string_free(line->history[line->history_entries]);
        line->history[line->history_entries] = NULL;
    }

    // Goes from the top down so that no pointer is overwritten before it has been moved up. Slot 1
    // then holds the command just run, and slot 0 gets a new string.
    for (size_t i = line->history_entries; i > 0; i--) {
        line->history[i] = line->history[i - 1];
    }
    line->history[0] = ruvo_string_alloc();
    line->history_entries++;
    line->line_position = 0;
    line->history_position = 0;
}

static bool cli_shell_line_enter(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = (CliShellLine*)context;

    // Works on a copy: trimming must not touch the shown line, and the commit below moves the
    // slots while the command text is still needed to run it.
    RuvoString* command = ruvo_string_alloc_set(cli_shell_line_get_selected(line));
    ruvo_string_trim(command, CLI_SHELL_TRIM_CHARACTERS);
    if (ruvo_string_empty(command)) {
        /* Blanks only: the fresh prompt starts with an empty line, as the screen shows. */
        ruvo_string_reset(line->history[0]);
        line->history_position = 0;
        line->line_position = 0;
        cli_shell_print_prompt(line->shell);
        ruvo_string_free(command);
        return true;
    }

    // Done before the command runs, so the editor already holds an empty line and the history is
    // up to date while it executes.
    cli_shell_line_commit_history(line, command);

    printf("\r\n");
    cli_shell_execute_command(line->shell, command);
    // The command may have called cli_shell_line_set_about_to_exit while it ran, so the flag is
    // read only now.
    if (!line->about_to_exit)
        cli_shell_print_prompt(line->shell);
    ruvo_string_free(command);
    return true;
}

// Up goes to older entries, Down back towards slot 0, where unfinished typing is still waiting. At
// either end nothing is printed and the cursor stays where it is.
static bool cli_shell_line_up_down(CliKeyCombo combo, void* context) {
    CliShellLine* line = (CliShellLine*)context;
    size_t position = line->history_position;
    if (combo.key == CliKeyUp) {
        if (position + 1 < line->history_entries)
            position++;
    } else if (position > 0) {
        position--;
    }
    if (position != line->history_position) {
        line->history_position = position;
        RuvoString* shown = cli_shell_line_get_selected(line);
        printf(
            "\033[1G%s%s\033[0K",
            cli_shell_formatted_prompt(line->shell),
            ruvo_string_get_cstr(shown)
        );
        // The print above leaves the terminal cursor after the last character, so the offset must
        // say the same.
        line->line_position = ruvo_string_size(shown);
    }
    return true;
}

// The cursor sequence is sent only when the offset changes; otherwise the cursor could move into
// the prompt or past the text.
static bool cli_shell_line_left_right(CliKeyCombo combo, void* context) {
    CliShellLine* line = (CliShellLine*)context;
    size_t length = ruvo_string_size(cli_shell_line_get_selected(line));
    if (combo.key == CliKeyLeft) {
        if (line->line_position > 0) {
            line->line_position--;
            printf("\033[1D");
        }
    } else if (line->line_position < length) {
        line->line_position++;
        printf("\033[1C");
    }
    return true;
}

static bool cli_shell_line_home(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = (CliShellLine*)context;
    line->line_position = 0;
    printf("\033[%zuG", cli_shell_line_column(line, 0));
    return true;
}

static bool cli_shell_line_end(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = (CliShellLine*)context;
    line->line_position = ruvo_string_size(cli_shell_line_get_selected(line));
    printf("\033[%zuG", cli_shell_line_column(line, line->line_position));
    return true;
}

static bool cli_shell_line_backspace(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = (CliShellLine*)context;
    cli_shell_line_ensure_not_overwriting_history(line);
    if (line->line_position == 0) {
        putchar(CliKeyBell);
        return true;
    }
    // Slot 0 is the shown line after the call above. With "abcd" and the cursor at 3, 'c' goes,
    // the offset becomes 2, "d" is printed again and the cursor steps back by 1.
    RuvoString* text = line->history[0];
    line->line_position--;
    ruvo_string_replace_at(text, line->line_position, 1, "");
    const char* rest = ruvo_string_get_cstr(text) + line->line_position;
    size_t after = ruvo_string_size(text) - line->line_position;
    printf("\033[1D%s\033[0K", rest);
    // Terminals take a count of 0 in this sequence as 1, so it is skipped when the cursor is
    // already at the end.
    if (after > 0)
        printf("\033[%zuD", after);
    return true;
}

// Clears the screen and the scrollback, then draws the prompt and line at the top. The text and
// cursor offset do not change.
static bool cli_shell_line_clear_screen(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = (CliShellLine*)context;
    printf(
        "\033[2J\033[3J\033[1;1H%s%s\033[%zuG",
        cli_shell_formatted_prompt(line->shell),
        ruvo_string_get_cstr(cli_shell_line_get_selected(line)),
        cli_shell_line_column(line, line->line_position)
    );
    return true;
}

static bool cli_shell_line_skip_word(CliKeyCombo combo, void* context) {
    CliShellLine* line = (CliShellLine*)context;
    CliSkipDirection direction =
        combo.key == CliKeyLeft ? CliSkipDirectionLeft : CliSkipDirectionRight;
    size_t position =
        cli_shell_line_skip_run(cli_shell_line_get_selected(line), line->line_position, direction);
    if (position != line->line_position) {
        line->line_position = position;
        printf("\033[%zuG", cli_shell_line_column(line, position));
    }
    return true;
}

// Removes one run to the left of the cursor, not a word with its spaces: "echo foo" becomes "echo
// ", and a second press removes just the space.
static bool cli_shell_line_delete_word(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellLine* line = (CliShellLine*)context;
    cli_shell_line_ensure_not_overwriting_history(line);
    RuvoString* text = line->history[0];
    size_t start = cli_shell_line_skip_run(text, line->line_position, CliSkipDirectionLeft);
    if (start == line->line_position)
        return true;
    ruvo_string_replace_at(text, start, line->line_position - start, "");
    line->line_position = start;
    /* The rest is rewritten from where the run began, so the removed run leaves the screen. */
    size_t column = cli_shell_line_column(line, start);
    printf("\033[%zuG%s\033[0K\033[%zuG", column, ruvo_string_get_cstr(text) + start, column);
    return true;
}

// Takes plain printable ASCII, space to '~', and returns false for other keys, leaving the line
// untouched.
static bool cli_shell_line_insert(CliKeyCombo combo, void* context) {
    CliShellLine* line = (CliShellLine*)context;
    if (combo.modifiers != CliModKeyNo || combo.key < CliKeySpace || combo.key > '~')
        return false;

    // Tested before a history entry is copied, so a refused key leaves that entry shown. At 4095
    // characters one more still fits.
    if (ruvo_string_size(cli_shell_line_get_selected(line)) >= CLI_SHELL_LINE_MAX) {
        putchar(CliKeyBell);
        return true;
    }
    cli_shell_line_ensure_not_overwriting_history(line);
    RuvoString* text = line->history[0];
    char character = (char)combo.key;
    if (line->line_position == ruvo_string_size(text)) {
        ruvo_string_push_back(text, character);
        putchar(character);
    } else {
        char inserted[2] = {character, '\0'};
        ruvo_string_replace_at(text, line->line_position, 0, inserted);
        // Turns on the terminal's insert mode for one character, so the text to the right shifts
        // along without being printed again.
        printf("\033[4h%c\033[4l", character);
    }
    line->line_position++;
    return true;
}

// The control keys arrive as single bytes without a modifier: ETX is Ctrl-C, EOT Ctrl-D, FF Ctrl-L
// and ETB Ctrl-W. Backspace and DEL share a handler because terminals differ in which one the
// Backspace key sends.
static const CliShellKeyComboRecord cli_shell_line_key_combo_records[] = {
    {{CliModKeyNo, CliKeyETX}, cli_shell_line_ctrl_c},
    {{CliModKeyNo, CliKeyEOT}, cli_shell_line_ctrl_d},
    {{CliModKeyNo, CliKeyCR}, cli_shell_line_enter},
    {{CliModKeyNo, CliKeyUp}, cli_shell_line_up_down},
    {{CliModKeyNo, CliKeyDown}, cli_shell_line_up_down},
    {{CliModKeyNo, CliKeyLeft}, cli_shell_line_left_right},
    {{CliModKeyNo, CliKeyRight}, cli_shell_line_left_right},
    {{CliModKeyNo, CliKeyHome}, cli_shell_line_home},
    {{CliModKeyNo, CliKeyEnd}, cli_shell_line_end},
    {{CliModKeyNo, CliKeyBackspace}, cli_shell_line_backspace},
    {{CliModKeyNo, CliKeyDEL}, cli_shell_line_backspace},
    {{CliModKeyNo, CliKeyFF}, cli_shell_line_clear_screen},
    {{CliModKeyCtrl, CliKeyLeft}, cli_shell_line_skip_word},
    {{CliModKeyCtrl, CliKeyRight}, cli_shell_line_skip_word},
    {{CliModKeyNo, CliKeyETB}, cli_shell_line_delete_word},
};

const CliShellKeyComboSet cli_shell_line_key_combo_set = {
    .fallback = cli_shell_line_insert,
    .count = sizeof(cli_shell_line_key_combo_records) / sizeof(cli_shell_line_key_combo_records[0]),
    .records = cli_shell_line_key_combo_records,
};
