/* A system reset restarts the process over the same data folder: the first run leaves a mark in
 * the folder and resets; the restarted run finds the mark and the reset count.
 *
 * With --busy, every run starts threads that keep starting threads (as models do, through
 * std::thread and through pthread_create) and resets under them, many times: the kernel refuses
 * new threads while the exec is under way, and that must not end the process. */

#include <sim_chip.h>
#include <stm32u5xx.h>

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

const unsigned kBusyResets = 150;
const int kSpawners = 12;

void* short_lived(void*) {
    usleep(50);
    return nullptr;
}

/* On two processors, as the CI machine has, the window between a spawner's clone and the exec is
 * widest. */
void keep_two_processors() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) <= 2)
        return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; cpu++) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            kept++;
        }
    }
    sched_setaffinity(0, sizeof(two), &two);
}

int busy_resets() {
    const unsigned count = sim_reset_count();
    if (count >= kBusyResets) {
        printf("restarted %u times under threads starting threads\n", count);
        return 0;
    }
    keep_two_processors();
    for (int i = 0; i < kSpawners; i++) {
        const bool through_pthread = i % 3 == 0;
        std::thread([through_pthread] {
            for (;;) {
                if (through_pthread) {
                    pthread_t t;
                    if (pthread_create(&t, nullptr, short_lived, nullptr) == 0)
                        pthread_detach(t);
                } else {
                    std::thread([] { short_lived(nullptr); }).detach();
                }
            }
        }).detach();
    }
    usleep((useconds_t)(200 + (count * 7919u) % 1800u));
    NVIC_SystemReset();
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[2], "--busy") == 0)
        return busy_resets();
    if (argc != 2) {
        fprintf(stderr, "usage: %s <data folder> [--busy]\n", argv[0]);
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
