/* The focus timer engine's 1-second tick, run a fixed number of times so callgrind can count its
 * instructions: the count step and an event callback that posts one message, as the
 * application's does. Runs on a thread of the kernel, which starts on manual time. */

#include <zolt_timer_i.h>

#include <freertos_host.h>
#include <message_queue.h>
#include <ruvo.h>
#include <thread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace {

int rounds = 100;
std::atomic<bool> done{false};
unsigned checksum = 0;

void post_tick(const ZoltTimerEvent* event, void* context) {
    const uint32_t id = 100U + event->type;
    ruvo_message_queue_put(static_cast<RuvoMessageQueue*>(context), &id, 0);
}

int32_t probe_body(void*) {
    RuvoMessageQueue* queue = ruvo_message_queue_alloc(8, sizeof(uint32_t));
    ZoltTimer* timer = static_cast<ZoltTimer*>(calloc(1, sizeof(ZoltTimer)));
    timer->config = zolt_timer_config_default;
    timer->mode = ZoltTimerModeInterval;
    timer->state = ZoltTimerStateWork;
    timer->timer_running = true;
    timer->time.remain_s = 0xFFFFFFF0U;
    timer->callback = post_tick;
    timer->callback_context = queue;
    for (int i = 0; i < rounds; i++) {
        zolt_timer_callback(timer);
        uint32_t id = 0;
        ruvo_message_queue_get(queue, &id, 0);
        checksum += id;
    }
    checksum += timer->time.elapsed_s;
    free(timer);
    ruvo_message_queue_free(queue);
    done = true;
    return 0;
}

int32_t reaper_body(void*) {
    ruvo_background();
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        rounds = atoi(argv[1]);
    host_time_configure(HostTimeModeManual, 1);
    ruvo_init();
    RuvoThread* reaper = ruvo_thread_alloc_ex("Init", 4096, reaper_body, nullptr);
    ruvo_thread_start(reaper);
    RuvoThread* probe = ruvo_thread_alloc_ex("TickProbe", 4096, probe_body, nullptr);
    ruvo_thread_start(probe);
    host_kernel_start_scheduler_async();
    for (int i = 0; i < 600000 && !done; i++)
        usleep(100);
    printf("%u\n", checksum);
    /* The kernel's threads wait for ever; the process ends here. */
    _exit(done ? 0 : 1);
}
