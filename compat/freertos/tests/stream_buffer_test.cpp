/*
 * Tests stream buffer capacity, the trigger level for readers and the wait for room by senders.
 * The blocking side runs on a TaskRunner task. The test thread settles the host before each step,
 * so that a task still blocked afterwards is blocked by the buffer's state and not because it has
 * yet to run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "freertos_host.h"
#include "stream_buffer.h"
#include "task_runner.h"

namespace {
/* Holds `size` bytes: the kernel keeps one byte of the storage free. */
struct Stream {
    StaticStreamBuffer_t buffer{};
    // 17 bytes of storage give a capacity of 16.
    uint8_t storage[17] = {};
    StreamBufferHandle_t handle;
    explicit Stream(size_t trigger)
        : handle(xStreamBufferCreateStatic(sizeof(storage), trigger, storage, &buffer)) {}
    ~Stream() {
        vStreamBufferDelete(handle);
    }
};
} // namespace

TEST(StreamBuffer, CapacityIsOneLessThanStorage) {
    Stream s(1);
    uint8_t data[20] = {};
    EXPECT_EQ(xStreamBufferSpacesAvailable(s.handle), 16u);
    // With no wait, the send stores the 16 bytes that fit out of 20 and returns that count.
    EXPECT_EQ(xStreamBufferSend(s.handle, data, sizeof(data), 0), 16u);
    EXPECT_EQ(xStreamBufferIsFull(s.handle), pdTRUE);
}

TEST(StreamBuffer, ReaderWakesAtTheTriggerLevel) {
    Stream s(4);
    char got[8] = {};
    size_t n = 99;
    TaskRunner task([&] { n = xStreamBufferReceive(s.handle, got, sizeof(got), portMAX_DELAY); });
    host_time_settle(1000);
    xStreamBufferSend(s.handle, "abc", 3, 0);
    host_time_settle(1000);
    EXPECT_FALSE(task.done());
    // Three bytes are below the trigger of 4, so the reader sleeps on. The fourth, sent from an
    // interrupt, wakes it and it takes all four.
    run_in_isr([&] { xStreamBufferSendFromISR(s.handle, "d", 1, nullptr); });
    ASSERT_TRUE(task.join());
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(got, n), "abcd");
}

TEST(StreamBuffer, TimedReaderTakesWhatIsThereBelowTheTrigger) {
    Stream s(4);
    char got[8] = {};
    size_t n = 99;
    TaskRunner task([&] { n = xStreamBufferReceive(s.handle, got, sizeof(got), 10); });
    host_time_settle(1000);
    xStreamBufferSend(s.handle, "ab", 2, 0);
    // Two bytes never reach the trigger, so the timeout decides: still blocked after 9 ticks, and
    // the tenth returns "ab".
    host_time_advance(9);
    EXPECT_FALSE(task.done());
    host_time_advance(1);
    ASSERT_TRUE(task.join());
    EXPECT_EQ(std::string(got, n), "ab");
}

TEST(StreamBuffer, SenderWaitsForRoomForTheWholeBlock) {
    Stream s(1);
    uint8_t data[16];
    memset(data, 'x', sizeof(data));
    xStreamBufferSend(s.handle, data, 14, 0);
    size_t sent = 99;
    TaskRunner task([&] { sent = xStreamBufferSend(s.handle, "12345", 5, portMAX_DELAY); });
    host_time_settle(1000);
    uint8_t sink[4];
    xStreamBufferReceive(s.handle, sink, 2, 0); /* room for 4: still not enough */
    host_time_settle(1000);
    EXPECT_FALSE(task.done());
    // From 14 bytes, the two reads leave 11 and so 5 free. The whole block now fits and fills the
    // buffer to 16.
    xStreamBufferReceive(s.handle, sink, 1, 0);
    ASSERT_TRUE(task.join());
    EXPECT_EQ(sent, 5u);
    EXPECT_EQ(xStreamBufferBytesAvailable(s.handle), 16u);
}
