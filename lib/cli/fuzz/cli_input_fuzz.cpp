// The first byte picks the part: even, the bytes go to the key parser one by one (a 0xFF byte
// stands for 10 ms of silence); odd, the rest is a command's argument text taken apart by the
// argument readers until nothing is left. Keys are the byte itself or a special key; readers
// only ever shorten the text.
#include <cli/cli_ansi.h>
#include <cli/cli_args.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

/* A key is a special one (up to CliKeyEnd) or the byte just fed, passed through as it is (a
 * plain byte, or one after Esc with Alt). `fed` is -1 for a timeout. */
static void check_key(const CliAnsiParserResult& result, int fed) {
    if (result.is_done && result.result.key > CliKeyEnd && result.result.key != fed)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    if ((data[0] & 1) == 0) {
        CliAnsiParser* parser = cli_ansi_parser_alloc();
        for (size_t i = 1; i < size; i++) {
            if (data[i] == 0xFF)
                check_key(cli_ansi_parser_feed_timeout(parser), -1);
            else
                check_key(cli_ansi_parser_feed(parser, (char)data[i]), data[i]);
        }
        cli_ansi_parser_free(parser);
        return 0;
    }
    std::string text((const char*)data + 1, size - 1);
    if (text.find('\0') != std::string::npos)
        text.resize(text.find('\0'));
    RuvoString* args = ruvo_string_alloc_set_str(text.c_str());
    RuvoString* word = ruvo_string_alloc();
    for (size_t round = 0; round < 4 * size + 4; round++) {
        const size_t before = ruvo_string_size(args);
        int32_t value = 0;
        bool took;
        switch (round % 3) {
        case 0:
            took = args_read_int_and_trim(args, &value);
            break;
        case 1:
            took = args_read_probably_quoted_string_and_trim(args, word);
            break;
        default:
            took = args_read_string_and_trim(args, word);
            break;
        }
        if (ruvo_string_size(args) > before)
            abort();
        if (took && ruvo_string_size(args) == before)
            abort();
        if (before == 0)
            break;
    }
    ruvo_string_free(word);
    ruvo_string_free(args);
    return 0;
}
