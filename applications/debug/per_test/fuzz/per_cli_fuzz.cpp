// Shell output cut at any point: every line handed over is at most the limit long, holds no
// line end, and parsing it changes at most one statistic.
#include <per_cli.h>

#include <stdlib.h>
#include <string.h>

namespace {

struct State {
    PerCliStats stats[PerCliStatNum];
};

void on_line(const char* line, void* context) {
    State* state = (State*)context;
    const size_t length = strlen(line);
    if (length > PER_CLI_LINE_MAX || strpbrk(line, "\r\n\x1b"))
        abort();
    int32_t before[PerCliStatNum];
    for (int i = 0; i < PerCliStatNum; i++)
        before[i] = state->stats[i].value;
    const bool matched = per_cli_parse_msg(state->stats, line, " ");
    int changed = 0;
    for (int i = 0; i < PerCliStatNum; i++)
        changed += before[i] != state->stats[i].value;
    if (changed > 1 || (!matched && changed))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    State state;
    per_cli_stats_clear(state.stats);
    PerCliLine line;
    per_cli_line_reset(&line);
    /* The first byte picks where the input is cut in two, as two reads of the pipe. */
    const size_t cut = size ? data[0] % (size + 1) : 0;
    per_cli_line_feed(&line, data, cut, on_line, &state);
    per_cli_line_feed(&line, data + cut, size - cut, on_line, &state);
    if (line.length > PER_CLI_LINE_MAX)
        abort();
    return 0;
}
