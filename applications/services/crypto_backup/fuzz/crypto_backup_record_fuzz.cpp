/* Channel-6 records as the co-processor may send them, through the device's sorting: a stream
 * of records, each prefixed by two length bytes. */
#include "crypto_backup.h"

#include <stddef.h>
#include <stdint.h>

#include "core/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t kept = 0;
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t len = ((size_t)data[pos] | ((size_t)data[pos + 1] << 8)) % 1024;
        pos += 2;
        if (len > size - pos)
            len = size - pos;
        CryptoBackupEvent event;
        CryptoBackupRecordKind kind = crypto_backup_classify(data + pos, len, kept, &event);
        if (kind == CryptoBackupRecordPiece) {
            ruvo_check(event.data_size <= CRYPTO_BACKUP_DATA_SIZE);
            kept += event.data_size;
            ruvo_check(kept <= CRYPTO_BACKUP_AREA_SIZE);
        }
        pos += len;
    }
    return 0;
}
