// Lottie files from outside (uploaded to the card, opened by the player) through the Lottie
// service: the input is the file. The service loads it at the size and rate the file states,
// renders its first frames into the task's buffer and takes a slot override (or refuses it),
// or refuses the source; whatever the file holds, nothing faults and every request returns.
#include "lottie_service_i.h"

#include "storage_test_service.h"

#include <record.h>

#include <stdint.h>

#include <atomic>
#include <string>

using namespace storage_test;

/* The services and the kernel start once and live as long as the process: what they hold at
 * exit is no leak of a run. */
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}

namespace {

LottieService* g_service = nullptr;

struct Frames {
    std::atomic<uint32_t> count{0};
    LottieServiceTaskInfo info = {};
};

/* As the view does: reads the whole buffer the service said it renders. */
void frame_callback(const void* buffer, void* context) {
    Frames* frames = (Frames*)context;
    const uint8_t* bytes = (const uint8_t*)buffer;
    uint32_t sum = 0;
    for (size_t i = 0; i < frames->info.canvas_buf_size; i += 64)
        sum += bytes[i];
    if (frames->info.canvas_buf_size)
        sum += bytes[frames->info.canvas_buf_size - 1];
    (void)sum;
    frames->count++;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harness::keep_to_one_cpu();
    medium_prefer_ram_folder();
    service();
    RuvoThread* thread = ruvo_thread_alloc_service("LottieSrv", 32768, lottie_srv, nullptr);
    ruvo_thread_start(thread);
    for (int i = 0; i < 1000 && !ruvo_record_exists(RECORD_LOTTIE); i++)
        harness::advance(1);
    run_kept([] { g_service = (LottieService*)ruvo_record_open(RECORD_LOTTIE); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024)
        return 0;
    const std::string text((const char*)data, size);
    Frames frames;
    run_kept([&] {
        /* the file as an upload leaves it, through the storage service */
        File* file = storage_file_alloc(service());
        if (!storage_file_open(file, "/ext/f.json", FSAM_WRITE, FSOM_CREATE_ALWAYS) ||
            storage_file_write(file, text.data(), text.size()) != text.size())
            abort();
        storage_file_free(file);
        LottieServiceTask* task = lottie_service_task_alloc(g_service, frame_callback, &frames);
        if (lottie_service_task_set_source(task, "/ext/f.json")) {
            if (!lottie_service_task_get_info(task, &frames.info) ||
                frames.info.canvas_width < 1 || frames.info.canvas_width > LOTTIE_SERVICE_WIDTH_MAX ||
                frames.info.canvas_height < 1 || frames.info.canvas_height > LOTTIE_SERVICE_HEIGHT_MAX)
                abort();
            if (!lottie_service_task_start(task))
                abort();
            /* the first frame at once, then what the timer gives in a few ticks */
            ruvo_delay_ms(3);
            /* the file's own text as slot text, and a slot most files name */
            lottie_service_task_override_slot(task, text.c_str());
            lottie_service_task_override_slot(
                task, "{\"s\": {\"p\": {\"a\": 0, \"k\": [1, 2]}}}"
            );
            ruvo_delay_ms(2);
        }
        lottie_service_task_free(task);
    });
    return 0;
}
