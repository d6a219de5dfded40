/*
 * Assembles terminal escape sequences into key combinations, one byte per call. The parser object
 * keeps how far a sequence has got, plus a modifier read on the way, between calls.
 * cli_ansi_parser_feed() steps through the states and answers either pending or done; done puts
 * the parser back at its start. The caller must use the timeout function when input goes quiet, or
 * a lone Escape stays pending until the next byte.
 */
#include "cli_ansi.h"

#include <stdlib.h>

#include <ruvo/core/check.h>

struct CliAnsiParser {
    CliAnsiParserState state;
    CliModKey modifiers;
};

CliAnsiParser* cli_ansi_parser_alloc(void) {
    // Zeroed memory is a ready parser: the initial state and no modifiers are both 0.
    CliAnsiParser* parser = (CliAnsiParser*)calloc(1, sizeof(CliAnsiParser));
    ruvo_check(parser);
    return parser;
}

void cli_ansi_parser_free(CliAnsiParser* parser) {
    ruvo_check(parser);
    free(parser);
}

static CliKey cli_ansi_mnemonic(char byte) {
    switch (byte) {
    case 'A':
        return CliKeyUp;
    case 'B':
        return CliKeyDown;
    case 'C':
        return CliKeyRight;
    case 'D':
        return CliKeyLeft;
    case 'F':
        return CliKeyEnd;
    case 'H':
        return CliKeyHome;
    default:
        return CliKeyUnrecognized;
    }
}

static CliAnsiParserResult cli_ansi_done(CliAnsiParser* parser, CliModKey modifiers, CliKey key) {
    // Reset here so the next byte starts a new key; the modifiers to report arrive by value and
    // survive the clearing.
    parser->state = CliAnsiParserStateInitial;
    parser->modifiers = CliModKeyNo;
    CliAnsiParserResult result = {.is_done = true, .result = {.modifiers = modifiers, .key = key}};
    return result;
}

static CliAnsiParserResult cli_ansi_pending(CliAnsiParser* parser, CliAnsiParserState next) {
    parser->state = next;
    CliAnsiParserResult result = {.is_done = false, .result = {CliModKeyNo, CliKeyUnrecognized}};
    return result;
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, char byte) {
    ruvo_check(parser);
    const uint8_t value = (uint8_t)byte;

    switch (parser->state) {
    case CliAnsiParserStateInitial:
        if (value == CliKeyEsc)
            return cli_ansi_pending(parser, CliAnsiParserStateEscape);
        return cli_ansi_done(parser, CliModKeyNo, value);

    case CliAnsiParserStateEscape:
        if (value == CliKeyEsc)
            return cli_ansi_done(parser, CliModKeyNo, CliKeyEsc);
        if (byte == '[')
            return cli_ansi_pending(parser, CliAnsiParserStateEscapeBrace);
        // Escape followed by b is Alt+b.
        return cli_ansi_done(parser, CliModKeyAlt, value);

    case CliAnsiParserStateEscapeBrace:
        if (byte == '1')
            return cli_ansi_pending(parser, CliAnsiParserStateEscapeBraceOne);
        return cli_ansi_done(parser, CliModKeyNo, cli_ansi_mnemonic(byte));

    case CliAnsiParserStateEscapeBraceOne:
        if (byte == ';')
            return cli_ansi_pending(parser, CliAnsiParserStateEscapeBraceOneSemicolon);
        return cli_ansi_done(parser, CliModKeyNo, CliKeyUnrecognized);

    case CliAnsiParserStateEscapeBraceOneSemicolon:
        // '5' becomes 5, then 4 with the low bit cleared, which is CliModKeyCtrl. So Escape [ 1 ;
        // 5 C ends as Ctrl+Right on the last byte.
        parser->modifiers = (CliModKey)((uint8_t)(value - '0') & ~1u);
        return cli_ansi_pending(parser, CliAnsiParserStateEscapeBraceOneSemicolonModifiers);

    case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
        return cli_ansi_done(parser, parser->modifiers, cli_ansi_mnemonic(byte));

    default:
        ruvo_crash_fatal();
    }
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
    ruvo_check(parser);
    if (parser->state == CliAnsiParserStateEscape)
        return cli_ansi_done(parser, CliModKeyNo, CliKeyEsc);
    /* A sequence cut short yields nothing. */
    CliAnsiParserResult result = cli_ansi_pending(parser, CliAnsiParserStateInitial);
    // cli_ansi_pending() leaves the modifiers alone, so they are cleared here.
    parser->modifiers = CliModKeyNo;
    return result;
}
