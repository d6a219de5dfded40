/* A system reset restarts the process over the same data folder: the first run leaves a mark in
 * the folder and resets; the restarted run finds the mark and the reset count. */

#include <sim_chip.h>
#include <stm32u5xx.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <data folder>\n", argv[0]);
        return 2;
    }
    const std::string mark = std::string(argv[1]) + "/mark";
    if (sim_reset_count() == 0) {
        unlink(mark.c_str());
        FILE* f = fopen(mark.c_str(), "w");
        if (!f)
            return 3;
        fputs("kept", f);
        fclose(f);
        NVIC_SystemReset();
    }
    char text[8] = {0};
    FILE* f = fopen(mark.c_str(), "r");
    if (!f || !fgets(text, sizeof(text), f)) {
        fprintf(stderr, "the data folder lost its contents\n");
        return 4;
    }
    fclose(f);
    if (strcmp(text, "kept") != 0 || sim_reset_count() != 1) {
        fprintf(stderr, "mark %s, resets %u\n", text, sim_reset_count());
        return 5;
    }
    printf("restarted after %u reset\n", sim_reset_count());
    return 0;
}
