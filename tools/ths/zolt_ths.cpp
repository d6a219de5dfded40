/* zolt-ths: packs a tar archive as ".ths" (the 7-byte header "HSDS", version, window and
 * lookahead sizes as base-2 logarithms, then the heatshrink stream) and unpacks one again.
 *
 *   zolt-ths [-w window_sz2] [-l lookahead_sz2] <in.tar> <out.ths>
 *   zolt-ths -d <in.ths> <out.tar> */

#include <heatshrink_decoder.h>
#include <heatshrink_encoder.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

constexpr unsigned kDefaultWindow = 11;
constexpr unsigned kDefaultLookahead = 4;
/* The encoder's 16-bit counters overflow with a 2^15 window (it never finishes on inputs over
   32 KiB), so 14 is the largest window offered. */
constexpr unsigned kMaxWindow = 14;
constexpr uint8_t kVersion = 1;
// Four letters, version, window and lookahead make 4 + 1 + 1 + 1 = 7. encode() pushes exactly
// these bytes and decode() starts the stream at this offset, so the two must change together.
constexpr size_t kHeaderSize = 7;
// Size of the decoder's input buffer: one sink call takes at most this many bytes, which is why
// decode() feeds it in a loop.
constexpr uint16_t kDecoderInput = 4096;

// Returns 2 so that main() can write "return usage()"; a failed read, conversion or write exits
// with 1 instead.
int usage() {
    fprintf(
        stderr,
        "usage: zolt-ths [-w window_sz2] [-l lookahead_sz2] <in.tar> <out.ths>\n"
        "       zolt-ths -d <in.ths> <out.tar>\n"
        "window_sz2 %u..%u (default %u), lookahead_sz2 %u..window_sz2-1 (default %u)\n",
        HEATSHRINK_MIN_WINDOW_BITS,
        kMaxWindow,
        kDefaultWindow,
        HEATSHRINK_MIN_LOOKAHEAD_BITS,
        kDefaultLookahead
    );
    return 2;
}

// Accepts decimal digits only, so a sign, a space or an empty text fails, and `out` is written
// only on success. The range is left to main().
bool parse_small(const char* text, unsigned* out) {
    if (!text || !*text)
        return false;
    unsigned value = 0;
    for (const char* p = text; *p; p++) {
        // Checking before the multiplication keeps the value from overflowing: "1009" still passes
        // because the value is 100 before its last digit, while "1010" stops at 101.
        if (*p < '0' || *p > '9' || value > 100)
            return false;
        value = value * 10 + (unsigned)(*p - '0');
    }
    *out = value;
    return true;
}

// Appends to `data` without clearing it, so the caller passes an empty vector.
bool read_all(const char* path, std::vector<uint8_t>* data) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "zolt-ths: %s: %s\n", path, strerror(errno));
        return false;
    }
    uint8_t buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
        data->insert(data->end(), buffer, buffer + n);
    // fread gives 0 both at the end of the file and on an error; only ferror tells them apart, and
    // it has to be asked before fclose.
    const bool ok = !ferror(f);
    fclose(f);
    if (!ok)
        fprintf(stderr, "zolt-ths: %s: read error\n", path);
    return ok;
}

bool write_all(const char* path, const std::vector<uint8_t>& data) {
    FILE* f = fopen(path, "wb");
    if (!f) {
        fprintf(stderr, "zolt-ths: %s: %s\n", path, strerror(errno));
        return false;
    }
    const bool ok = data.empty() || fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first in the condition so the file is closed even after a short write. Its own
    // result counts too, since buffered bytes may fail only when they are flushed here.
    if (fclose(f) != 0 || !ok) {
        fprintf(stderr, "zolt-ths: %s: write error\n", path);
        return false;
    }
    return true;
}

bool encode(
    const std::vector<uint8_t>& in, unsigned window, unsigned lookahead, std::vector<uint8_t>* out
) {
    heatshrink_encoder* hse = heatshrink_encoder_alloc((uint8_t)window, (uint8_t)lookahead);
    if (!hse)
        return false;
    out->push_back('H');
    out->push_back('S');
    out->push_back('D');
    out->push_back('S');
    out->push_back(kVersion);
    out->push_back((uint8_t)window);
    out->push_back((uint8_t)lookahead);

    uint8_t buffer[4096];
    // Polls until the encoder reports empty. A full buffer means more output is waiting, and the
    // encoder refuses new input until it has been drained.
    auto drain = [&]() -> bool {
        for (;;) {
            size_t polled = 0;
            const HSE_poll_res res = heatshrink_encoder_poll(hse, buffer, sizeof(buffer), &polled);
            if (res < 0)
                return false;
            out->insert(out->end(), buffer, buffer + polled);
            if (res == HSER_POLL_EMPTY)
                return true;
        }
    };
    bool ok = true;
    size_t offset = 0;
    // A sink takes only what fits the encoder's input buffer, at most 2048 bytes with window 11,
    // so `offset` advances by `sunk` and not by the size offered.
    while (ok && offset < in.size()) {
        size_t sunk = 0;
        if (heatshrink_encoder_sink(
                hse, const_cast<uint8_t*>(in.data()) + offset, in.size() - offset, &sunk
            ) < 0)
            ok = false;
        offset += sunk;
        ok = ok && drain();
    }
    // The encoder holds back its last bytes until it is told that the input has ended. Finish and
    // drain alternate until it reports done; an empty input comes straight here.
    while (ok) {
        const HSE_finish_res res = heatshrink_encoder_finish(hse);
        if (res < 0)
            ok = false;
        if (res == HSER_FINISH_DONE)
            break;
        ok = ok && drain();
    }
    heatshrink_encoder_free(hse);
    return ok;
}

bool decode(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
    // The size test must come first: it covers the memcmp as well as the reads of in[5] and in[6]
    // below.
    if (in.size() < kHeaderSize || memcmp(in.data(), "HSDS", 4) != 0) {
        fprintf(stderr, "zolt-ths: not a .ths file\n");
        return false;
    }
    // Window and lookahead come from the header, so -w and -l have no effect when unpacking. The
    // library returns null for sizes outside its limits.
    heatshrink_decoder* hsd = heatshrink_decoder_alloc(kDecoderInput, in[5], in[6]);
    if (!hsd) {
        fprintf(stderr, "zolt-ths: window %u / lookahead %u refused\n", in[5], in[6]);
        return false;
    }
    uint8_t buffer[4096];
    bool ok = true;
    auto drain = [&]() -> bool {
        for (;;) {
            size_t polled = 0;
            const HSD_poll_res res = heatshrink_decoder_poll(hsd, buffer, sizeof(buffer), &polled);
            if (res < 0)
                return false;
            out->insert(out->end(), buffer, buffer + polled);
            if (res == HSDR_POLL_EMPTY)
                return true;
        }
    };
    size_t offset = kHeaderSize;
    while (ok && offset < in.size()) {
        size_t sunk = 0;
        if (heatshrink_decoder_sink(
                hsd, const_cast<uint8_t*>(in.data()) + offset, in.size() - offset, &sunk
            ) < 0)
            ok = false;
        offset += sunk;
        ok = ok && drain();
    }
    while (ok) {
        const HSD_finish_res res = heatshrink_decoder_finish(hsd);
        if (res < 0)
            ok = false;
        if (res == HSDR_FINISH_DONE)
            break;
        // Remembering the size shows whether this round produced anything; finish can keep asking
        // for another poll while unused bits remain, and the loop would then not end.
        const size_t before = out->size();
        ok = ok && drain();
        if (out->size() == before)
            break; /* padding bits of the last byte: nothing more comes */
    }
    heatshrink_decoder_free(hsd);
    return ok;
}

} // namespace

// The output file is opened only after the whole conversion has succeeded, so a failure before
// that leaves an existing file untouched, and input and output may be the same path.
int main(int argc, char** argv) {
    unsigned window = kDefaultWindow;
    unsigned lookahead = kDefaultLookahead;
    bool decompress = false;
    std::vector<const char*> files;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "-d") {
            decompress = true;
        } else if (arg == "-w" || arg == "-l") {
            if (i + 1 >= argc || !parse_small(argv[i + 1], arg == "-w" ? &window : &lookahead))
                return usage();
            // Steps over the option's value so that it isn't taken for a file name.
            i++;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage();
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.size() != 2)
        return usage();
    // Checked after all arguments are read, so -w and -l may come in either order. The lookahead
    // must be smaller than the window: "-w 4" alone is refused because the default lookahead is
    // also 4.
    if (!decompress && (window < HEATSHRINK_MIN_WINDOW_BITS || window > kMaxWindow ||
                        lookahead < HEATSHRINK_MIN_LOOKAHEAD_BITS || lookahead >= window))
        return usage();

    std::vector<uint8_t> in, out;
    if (!read_all(files[0], &in))
        return 1;
    if (decompress ? !decode(in, &out) : !encode(in, window, lookahead, &out)) {
        if (!decompress)
            fprintf(stderr, "zolt-ths: compression failed\n");
        return 1;
    }
    return write_all(files[1], out) ? 0 : 1;
}
