/*
 * Completes command names on Tab, either directly when one name matches or through a grid drawn
 * below the prompt. Opening collects the names that start with the text before the cursor from
 * each registry, arrows and Tab move the selection, and Enter puts the chosen name into the line.
 * The key handlers return false for keys they leave to the line editor, which is how typing goes
 * on while a grid is open. Variants exist from opening to closing, and is_displaying decides what
 * most keys mean. Drawing uses cursor moves relative to the prompt line, so each routine must
 * return the cursor there.
 */
#include <stdio.h>
#include <stdlib.h>

#include <ruvo/core/check.h>

#include "cli_shell_i.h"

typedef uint8_t CliShellCompletionSegmentType;
enum : uint8_t {
    CliShellCompletionSegmentTypeCommand = 0,
    CliShellCompletionSegmentTypeArguments = 1,
};

typedef struct {
    CliShellCompletionSegmentType type;
    size_t start;
    size_t length;
} CliShellCompletionSegment;

struct CliShellCompletions {
    // The shell's own array, borrowed and not freed here.
    CliRegistry** registries;
    CliShell* shell;
    CliShellLine* line;
    RuvoString** variants;
    size_t variants_count;
    size_t variants_capacity;
    size_t selected;
    // Also true for an empty grid that shows "no completions", so this does not imply a valid
    // selection.
    bool is_displaying;
};

CliShellCompletions*
cli_shell_completions_alloc(CliRegistry** registries, CliShell* shell, CliShellLine* line) {
    ruvo_check(registries);
    ruvo_check(shell);
    ruvo_check(line);
    CliShellCompletions* completions = (CliShellCompletions*)calloc(1, sizeof(CliShellCompletions));
    ruvo_check(completions);
    completions->registries = registries;
    completions->shell = shell;
    completions->line = line;
    return completions;
}

// Resets the selection too, so the next grid starts at its first cell.
static void cli_shell_completions_clear_variants(CliShellCompletions* completions) {
    for (size_t i = 0; i < completions->variants_count; i++) {
        ruvo_string_free(completions->variants[i]);
    }
    free(completions->variants);
    completions->variants = NULL;
    completions->variants_count = 0;
    completions->variants_capacity = 0;
    completions->selected = 0;
}

void cli_shell_completions_free(CliShellCompletions* completions) {
    ruvo_check(completions);
    cli_shell_completions_clear_variants(completions);
    free(completions);
}

// Copies the name, because the registry's string may vanish once its lock is released. Room grows
// from 8 by doubling: 8, 16, 32.
static void cli_shell_completions_add_variant(CliShellCompletions* completions, const char* name) {
    if (completions->variants_count == completions->variants_capacity) {
        size_t capacity = completions->variants_capacity ? completions->variants_capacity * 2 : 8;
        completions->variants =
            (RuvoString**)realloc(completions->variants, capacity * sizeof(RuvoString*));
        ruvo_check(completions->variants);
        completions->variants_capacity = capacity;
    }
    completions->variants[completions->variants_count++] = ruvo_string_alloc_set_str(name);
}

/* The word under the cursor when it is the command name, from the line cut at the cursor. */
static CliShellCompletionSegment cli_shell_completions_segment(CliShellCompletions* completions) {
    RuvoString* text = ruvo_string_alloc_set(cli_shell_line_get_selected(completions->line));
    size_t cursor = cli_shell_line_get_line_position(completions->line);
    // What follows the cursor neither filters the names nor gets replaced.
    ruvo_string_left(text, cursor);

    size_t position = 0;
    while (true) {
        size_t space = ruvo_string_search_char(text, ' ', position);
        if (space == SIZE_MAX || (space != position && space != position + 1))
            break;
        position++;
    }

    CliShellCompletionSegment segment;
    // A space after the word means the cursor is already in the arguments: "help me" cut at 7 has
    // one at 4. No names are collected for those.
    if (ruvo_string_search_char(text, ' ', position) != SIZE_MAX) {
        segment.type = CliShellCompletionSegmentTypeArguments;
        segment.start = 0;
        segment.length = 0;
    } else {
        segment.type = CliShellCompletionSegmentTypeCommand;
        segment.start = position;
        segment.length = cursor - position;
    }
    ruvo_string_free(text);
    return segment;
}

typedef struct {
    CliShellCompletions* completions;
    const char* prefix;
    size_t prefix_length;
} CliShellCompletionsCollect;

static bool
cli_shell_completions_collect(const char* name, const CliRegistryCommand* command, void* context) {
    (void)command;
    CliShellCompletionsCollect* collect = (CliShellCompletionsCollect*)context;
    // An empty prefix has length 0 and matches each name, so Tab on an empty line lists all
    // commands. A name present in two registries appears twice.
    if (strncmp(name, collect->prefix, collect->prefix_length) == 0)
        cli_shell_completions_add_variant(collect->completions, name);
    return true;
}

static void cli_shell_completions_move_cursor_to(size_t column) {
    printf("\033[%zuG", column);
}

// Padding to 30 has to agree with CLI_SHELL_COLUMN_WIDTH, from which a single cell's place is
// computed. A longer name is not cut and would push the rest of its row to the right.
static void cli_shell_completions_print_cell(CliShellCompletions* completions, size_t index) {
    const char* name = ruvo_string_get_cstr(completions->variants[index]);
    if (index == completions->selected) {
        printf("\033[7m%-30s\033[0m", name);
    } else {
        printf("%-30s", name);
    }
}

static void cli_shell_completions_full_rerender(CliShellCompletions* completions) {
    printf("\n\r");
    if (completions->variants_count == 0) {
        printf("\033[31mno completions\033[0m");
    }
    for (size_t i = 0; i < completions->variants_count; i++) {
        cli_shell_completions_print_cell(completions, i);
        if ((i + 1) % CLI_SHELL_COLUMNS == 0)
            printf("\r\n");
    }
    // Erases what is left below, then climbs back by the line breaks printed. If there were 3
    // columns, 7 names would print one break before the grid and two inside it: 7 / 3 + 1 = 3 rows
    // up. An empty grid gives 1.
    printf(
        "\033[0J\033[%zuA\033[%zuG",
        completions->variants_count / CLI_SHELL_COLUMNS + 1,
        cli_shell_prompt_length(completions->shell) +
            cli_shell_line_get_line_position(completions->line) + 1
    );
    completions->is_displaying = true;
}

void cli_shell_completions_rerender_if_shown(CliShellCompletions* completions) {
    ruvo_check(completions);
    if (completions->is_displaying)
        cli_shell_completions_full_rerender(completions);
}

static void
cli_shell_completions_select_without_close(CliShellCompletions* completions, size_t index) {
    ruvo_check(index < completions->variants_count);
    CliShellLine* line = completions->line;
    CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
    const RuvoString* candidate = completions->variants[index];
    // Measures the line as it would be after the replacement: 10 characters with a 2-character
    // prefix and a 4-character name make 12.
    if (ruvo_string_size(cli_shell_line_get_selected(line)) - segment.length +
            ruvo_string_size(candidate) >
        CLI_SHELL_LINE_MAX) {
        /* As for a typed key past the line's bound. */
        putchar(CliKeyBell);
        return;
    }
    cli_shell_line_ensure_not_overwriting_history(line);
    // Fetched after the call above, so the edit goes to the line that is selected from then on.
    RuvoString* text = cli_shell_line_get_selected(line);
    ruvo_string_replace_at(text, segment.start, segment.length, ruvo_string_get_cstr(candidate));

    size_t prompt_length = cli_shell_prompt_length(completions->shell);
    printf("\033[%zuG%s\033[0K", prompt_length + 1, ruvo_string_get_cstr(text));

    size_t position = cli_shell_line_get_line_position(line);
    size_t candidate_length = ruvo_string_size(candidate);
    // The cursor keeps its distance from the end of the word: "he" completed to "help" moves it
    // from 2 to 2 + 4 - 2 = 4. The other branch stops at 0, as the position is unsigned.
    if (candidate_length >= segment.length) {
        position += candidate_length - segment.length;
    } else {
        size_t back = segment.length - candidate_length;
        position = position > back ? position - back : 0;
    }
    cli_shell_line_set_line_position(line, position);
    /* The redraw left the terminal's cursor at the end of the line. */
    if (position != ruvo_string_size(text))
        cli_shell_completions_move_cursor_to(prompt_length + position + 1);
}

// Starts erasing just behind the line's last character, so the text survives while the grid below
// goes; then the cursor returns to its editing position. Requires an open grid.
static void cli_shell_completions_close(CliShellCompletions* completions) {
    ruvo_check(completions->is_displaying);
    size_t prompt_length = cli_shell_prompt_length(completions->shell);
    CliShellLine* line = completions->line;
    printf(
        "\033[%zuG\033[0J\033[%zuG",
        prompt_length + ruvo_string_size(cli_shell_line_get_selected(line)) + 1,
        prompt_length + cli_shell_line_get_line_position(line) + 1
    );
    completions->is_displaying = false;
    cli_shell_completions_clear_variants(completions);
}

static void cli_shell_completions_open(CliShellCompletions* completions) {
    ruvo_check(!completions->is_displaying);
    cli_shell_completions_clear_variants(completions);

    CliShellCompletionSegment segment = cli_shell_completions_segment(completions);
    if (segment.type == CliShellCompletionSegmentTypeCommand) {
        RuvoString* prefix = ruvo_string_alloc_set(cli_shell_line_get_selected(completions->line));
        // The prefix string must live until the walks end, since the collector keeps a bare
        // pointer into it.
        ruvo_string_mid(prefix, segment.start, segment.length);
        CliShellCompletionsCollect collect = {
            .completions = completions,
            .prefix = ruvo_string_get_cstr(prefix),
            .prefix_length = ruvo_string_size(prefix),
        };
        for (size_t i = 0; i < CLI_SHELL_REGISTRY_COUNT; i++) {
            CliRegistry* registry = completions->registries[i];
            cli_registry_lock(registry);
            cli_registry_commands_walk(
                cli_registry_get_commands(registry), cli_shell_completions_collect, &collect
            );
            cli_registry_unlock(registry);
        }
        ruvo_string_free(prefix);
    }

    // A single match goes straight into the line; no grid was drawn, so closing would fail its
    // check and the variants are cleared here. No match still draws, to show the message.
    if (completions->variants_count == 1) {
        cli_shell_completions_select_without_close(completions, 0);
        cli_shell_completions_clear_variants(completions);
    } else {
        cli_shell_completions_full_rerender(completions);
    }
}

// With no variants this only closes, so Enter on the "no completions" message does not run the
// line.
static void cli_shell_completions_select(CliShellCompletions* completions) {
    if (completions->variants_count > 0)
        cli_shell_completions_select_without_close(completions, completions->selected);
    cli_shell_completions_close(completions);
}

// The last row may be partly filled: with 7 names in 3 columns, column 0 has 3 rows and columns 1
// and 2 have 2.
static size_t cli_shell_completions_rows_of_column(size_t count, size_t column) {
    return count / CLI_SHELL_COLUMNS + (column < count % CLI_SHELL_COLUMNS ? 1 : 0);
}

// Repaints one cell without touching the rest of the grid. It begins on the prompt line and ends
// there in column 1, so the caller still has to set the column.
static void
cli_shell_completions_draw_cell_in_place(CliShellCompletions* completions, size_t index) {
    size_t row = index / CLI_SHELL_COLUMNS;
    size_t column = index % CLI_SHELL_COLUMNS;
    printf("\n\r");
    // Terminals treat a move by 0 as a move by 1, so the first row skips it.
    if (row > 0)
        printf("\033[%zuB", row);
    cli_shell_completions_move_cursor_to(column * CLI_SHELL_COLUMN_WIDTH + 1);
    cli_shell_completions_print_cell(completions, index);
    printf("\033[%zuA\033[1G", row + 1);
}

static void cli_shell_completions_move(CliShellCompletions* completions, CliKey key) {
    size_t count = completions->variants_count;
    if (count == 0)
        return;

    // Signed, so that stepping left from 0 gives -1 for the wrap below.
    const int64_t n = (int64_t)count;
    const int64_t columns = n < CLI_SHELL_COLUMNS ? n : CLI_SHELL_COLUMNS;
    int64_t selected = (int64_t)completions->selected;
    int64_t column = selected % CLI_SHELL_COLUMNS;
    int64_t row = selected / CLI_SHELL_COLUMNS;

    switch (key) {
    case CliKeyLeft:
        selected--;
        break;
    case CliKeyRight:
        selected++;
        break;
    case CliKeyUp:
        if (row > 0) {
            selected -= CLI_SHELL_COLUMNS;
        } else {
            // From the top row, Up goes to the bottom of the previous column. With 7 names in 3
            // columns, index 0 goes to column 2, which has 2 rows: (2 - 1) * 3 + 2 = 5.
            column = column == 0 ? columns - 1 : column - 1;
            if (column >= columns)
                column = 0;
            int64_t rows = (int64_t)cli_shell_completions_rows_of_column(count, (size_t)column);
            selected = (rows - 1) * CLI_SHELL_COLUMNS + column;
        }
        break;
    case CliKeyDown: {
        int64_t rows = (int64_t)cli_shell_completions_rows_of_column(count, (size_t)column);
        if (row + 1 < rows) {
            selected += CLI_SHELL_COLUMNS;
        } else {
            // From a column's last cell, Down goes to the top of the next: in the same grid 6
            // leads to 1, and the last column leads back to 0.
            column = column + 1 >= columns ? 0 : column + 1;
            selected = column;
        }
        break;
    }
    default:
        return;
    }
    // Left and Right wrap around the whole list, not within a row.
    if (selected > n - 1)
        selected = 0;
    if (selected < 0)
        selected = n - 1;

    size_t previous = completions->selected;
    if ((size_t)selected == previous)
        return;
    completions->selected = (size_t)selected;
    // The old cell is painted after the selection has changed, which is what removes its
    // highlight.
    cli_shell_completions_draw_cell_in_place(completions, previous);
    cli_shell_completions_draw_cell_in_place(completions, completions->selected);
    cli_shell_completions_move_cursor_to(
        cli_shell_prompt_length(completions->shell) +
        ruvo_string_size(cli_shell_line_get_selected(completions->line)) + 1
    );
}

static bool cli_shell_completions_enter(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* completions = (CliShellCompletions*)context;
    // Declining lets Enter reach the line editor when no grid is open.
    if (!completions->is_displaying)
        return false;
    cli_shell_completions_select(completions);
    return true;
}

static bool cli_shell_completions_arrow(CliKeyCombo combo, void* context) {
    CliShellCompletions* completions = (CliShellCompletions*)context;
    if (!completions->is_displaying)
        return false;
    cli_shell_completions_move(completions, combo.key);
    return true;
}

// Consumes the key in both cases, so Tab does not reach the line editor.
static bool cli_shell_completions_tab(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* completions = (CliShellCompletions*)context;
    if (completions->is_displaying) {
        cli_shell_completions_move(completions, CliKeyRight);
    } else {
        cli_shell_completions_open(completions);
    }
    return true;
}

static bool cli_shell_completions_escape(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* completions = (CliShellCompletions*)context;
    if (!completions->is_displaying)
        return false;
    cli_shell_completions_close(completions);
    return true;
}

/* Any other key closes the grid and still reaches the line editor. */
static bool cli_shell_completions_fallback(CliKeyCombo combo, void* context) {
    (void)combo;
    CliShellCompletions* completions = (CliShellCompletions*)context;
    if (completions->is_displaying)
        cli_shell_completions_close(completions);
    return false;
}

// The arrows share one handler, which passes the key on to the move.
static const CliShellKeyComboRecord cli_shell_completions_key_combo_records[] = {
    {{CliModKeyNo, CliKeyCR}, cli_shell_completions_enter},
    {{CliModKeyNo, CliKeyUp}, cli_shell_completions_arrow},
    {{CliModKeyNo, CliKeyDown}, cli_shell_completions_arrow},
    {{CliModKeyNo, CliKeyLeft}, cli_shell_completions_arrow},
    {{CliModKeyNo, CliKeyRight}, cli_shell_completions_arrow},
    {{CliModKeyNo, CliKeyTab}, cli_shell_completions_tab},
    {{CliModKeyNo, CliKeyEsc}, cli_shell_completions_escape},
};

const CliShellKeyComboSet cli_shell_completions_key_combo_set = {
    .fallback = cli_shell_completions_fallback,
    .count = sizeof(cli_shell_completions_key_combo_records) /
             sizeof(cli_shell_completions_key_combo_records[0]),
    .records = cli_shell_completions_key_combo_records,
};
