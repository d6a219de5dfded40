/*
 * Maps names to data pointers and lets an opener wait for a name that has not been created yet.
 * Whichever side comes first, creator or opener, makes the entry; the creator then stores the data
 * and sets the entry's ready bit, on which openers wait outside the registry mutex. The mutex
 * guards the dictionary and the holder counts, and a count above zero keeps an entry from being
 * removed while its opener waits or uses it. ruvo_record_init must run before the other calls,
 * which check for the registry.
 */
#include "record.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <string_view>
#include <unordered_map>

#include "check.h"
#include "event_flag.h"
#include "mutex.h"

/* Bit 0 of an entry's flag: the record was created. */
#define RUVO_RECORD_FLAG_READY (1U << 0)

// data stays NULL until the record is created. holders_count includes openers that are still
// waiting.
typedef struct {
    RuvoEventFlag* flags;
    void* data;
    size_t holders_count;
} RuvoRecordData;

/* Registry data lives on the firmware heap, the dictionary's nodes included. */
template <typename T> struct RuvoRecordAllocator {
    using value_type = T;
    RuvoRecordAllocator() = default;
    // The dictionary needs this conversion to allocate its own node type from an allocator
    // declared for pairs.
    template <typename U> RuvoRecordAllocator(const RuvoRecordAllocator<U>&) {}
    T* allocate(size_t count) {
        T* memory = (T*)malloc(count * sizeof(T));
        ruvo_check(memory);
        return memory;
    }
    void deallocate(T* memory, size_t) {
        free(memory);
    }
    // Without state, memory from one instance can be freed by another, so they all compare equal.
    template <typename U> bool operator==(const RuvoRecordAllocator<U>&) const {
        return true;
    }
};

/* Names are hashed and compared by content. */
struct RuvoRecordNameHash {
    // Hashing the pointer itself would give two copies of the same text in different places
    // separate records.
    size_t operator()(const char* name) const {
        return std::hash<std::string_view>()(std::string_view(name));
    }
};
struct RuvoRecordNameEqual {
    bool operator()(const char* a, const char* b) const {
        return strcmp(a, b) == 0;
    }
};

typedef std::unordered_map<
    const char*,
    RuvoRecordData,
    RuvoRecordNameHash,
    RuvoRecordNameEqual,
    RuvoRecordAllocator<std::pair<const char* const, RuvoRecordData>>>
    RuvoRecordDict;

typedef struct {
    RuvoMutex* mutex;
    RuvoRecordDict records;
} RuvoRecord;

/* Published once by ruvo_record_init, before the scheduler starts on the chip. The simulator's
 * own threads (probes, the control interface) look records up too, and nothing else orders them
 * after the init: the pointer is handed over with release and acquire. */
static std::atomic<RuvoRecord*> ruvo_record_instance{NULL};

static RuvoRecord* registry(void) {
    return ruvo_record_instance.load(std::memory_order_acquire);
}

static void record_lock(void) {
    ruvo_check(ruvo_mutex_acquire(registry()->mutex, RuvoWaitForever) == RuvoStatusOk);
}

static void record_unlock(void) {
    ruvo_check(ruvo_mutex_release(registry()->mutex) == RuvoStatusOk);
}

/* Under the registry mutex. */
static RuvoRecordData* record_get_or_make(const char* name) {
    auto found = registry()->records.find(name);
    if (found != registry()->records.end())
        return &found->second;
    // A new entry starts with the ready bit clear and no holders; an opener adds itself
    // afterwards.
    RuvoRecordData data = {ruvo_event_flag_alloc(), NULL, 0};
    // References to unordered_map elements survive a rehash, so callers may keep this pointer
    // while other names are added, as long as the entry itself is not erased.
    return &registry()->records.emplace(name, data).first->second;
}

void ruvo_record_init(void) {
    ruvo_check(registry() == NULL);
    RuvoRecord* record = (RuvoRecord*)malloc(sizeof(RuvoRecord));
    ruvo_check(record);
    record->mutex = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    // malloc runs no constructor, so the dictionary is built in place before the pointer is
    // published.
    new (&record->records) RuvoRecordDict();
    ruvo_record_instance.store(record, std::memory_order_release);
}

void ruvo_record_create(const char* name, void* data) {
    ruvo_check(registry());
    ruvo_check(name);

    record_lock();
    RuvoRecordData* entry = record_get_or_make(name);
    // The entry may already exist because of a waiting opener; only one that already has data is
    // refused.
    ruvo_check(entry->data == NULL);
    // Stored before the flag is set, because openers read data without the mutex once they see the
    // ready bit.
    entry->data = data;
    ruvo_event_flag_set(entry->flags, RUVO_RECORD_FLAG_READY);
    record_unlock();
}

void* ruvo_record_open(const char* name) {
    ruvo_check(registry());
    ruvo_check(name);

    record_lock();
    RuvoRecordData* entry = record_get_or_make(name);
    // Counted under the same lock as the lookup; otherwise a destroy could remove the entry before
    // the wait below begins.
    entry->holders_count++;
    record_unlock();

    /* The entry stays: destroy refuses while we hold it. */
    uint32_t ready = ruvo_event_flag_wait(
        entry->flags, RUVO_RECORD_FLAG_READY, RuvoFlagWaitAny | RuvoFlagNoClear, RuvoWaitForever
    );
    ruvo_check(ready == RUVO_RECORD_FLAG_READY);
    return entry->data;
}

void* ruvo_record_open_timeout(const char* name, uint32_t timeout) {
    ruvo_check(registry());
    ruvo_check(name);

    record_lock();
    RuvoRecordData* entry = record_get_or_make(name);
    entry->holders_count++;
    record_unlock();

    uint32_t ready =
        ruvo_event_flag_wait(entry->flags, RUVO_RECORD_FLAG_READY, RuvoFlagWaitAny | RuvoFlagNoClear, timeout);
    if (ready == RUVO_RECORD_FLAG_READY)
        return entry->data;

    // The creation may have come between the timeout and this lock, so the flag is read again
    // under the mutex, where create sets it. If it is set, the count goes back up and the caller
    // must close the record as usual.
    record_lock();
    ruvo_check(entry->holders_count > 0);
    entry->holders_count--;
    /* Created meanwhile: the caller holds it after all. */
    if (ruvo_event_flag_get(entry->flags) & RUVO_RECORD_FLAG_READY) {
        entry->holders_count++;
        record_unlock();
        return entry->data;
    }
    /* A name nobody created and nobody waits for leaves no trace (exists stays false). */
    if (entry->holders_count == 0) {
        // With two openers timing out on a missing name, the first lowers the count from 2 to 1
        // and leaves the entry; the second reaches 0 and removes it. The flag goes first, since
        // entry is invalid after the erase.
        ruvo_event_flag_free(entry->flags);
        registry()->records.erase(name);
    }
    record_unlock();
    return NULL;
}

void ruvo_record_close(const char* name) {
    ruvo_check(registry());
    ruvo_check(name);

    record_lock();
    auto found = registry()->records.find(name);
    ruvo_check(found != registry()->records.end());
    ruvo_check(found->second.holders_count > 0);
    // Reaching zero does not remove the record; it stays open to later users until it is
    // destroyed.
    found->second.holders_count--;
    record_unlock();
}

bool ruvo_record_destroy(const char* name) {
    ruvo_check(registry());
    ruvo_check(name);

    record_lock();
    auto found = registry()->records.find(name);
    // Destroying an unknown name trips the check; false is returned only for a record still held.
    ruvo_check(found != registry()->records.end());
    bool destroyed = false;
    if (found->second.holders_count == 0) {
        ruvo_event_flag_free(found->second.flags);
        registry()->records.erase(found);
        destroyed = true;
    }
    record_unlock();
    return destroyed;
}

bool ruvo_record_exists(const char* name) {
    ruvo_check(registry());
    ruvo_check(name);

    record_lock();
    bool exists = registry()->records.find(name) != registry()->records.end();
    record_unlock();
    return exists;
}
