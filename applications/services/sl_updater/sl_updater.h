#pragma once

/* The co-processor's firmware updater: resets the co-processor into its bootloader on USART2,
 * works through its menu, raises the line rate, selects the image and sends it with the Kermit
 * sender, then waits for the verdict. Images are checked by the bootloader's CRC only; nothing is
 * signed. The command "update" runs it and also installs update packages of this processor. */

#include <stdbool.h>
#include <stdint.h>

#include <containers/pipe.h>
#include <core/string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SlUpdater SlUpdater;

typedef enum : uint8_t {
    SL_UPDATER_PROGRESS_PHASE_UPLOADING = 0,
    SL_UPDATER_PROGRESS_PHASE_AWAITING_INSTALL = 1,
} SlUpdaterProgressPhase;

typedef void (*SlUpdaterProgressCallback)(
    SlUpdaterProgressPhase phase, uint8_t percentage, void* context
);

typedef struct {
    const char* choice; /* the bootloader's menu character */
    uint32_t baudrate;
} SlUpdaterBaudeRate;

#define SL_UPDATER_BAUD_THROTTLE_MAX 5
extern const SlUpdaterBaudeRate sl_updater_baudrate[SL_UPDATER_BAUD_THROTTLE_MAX + 1];

typedef enum : uint8_t {
    Si917BootloaderStateInit = 0,
    Si917BootloaderStateBoot = 1,
    Si917BootloaderStateChangeBaudRate = 2,
    Si917BootloaderStateChangeBaudRateNewLeader = 3,
    Si917BootloaderStateChangeBaudRateSuccess = 4,
    Si917BootloaderStateSetImageType = 5,
    Si917BootloaderStateSetImageSlot = 6,
    Si917BootloaderStateKermitInit = 7,
    Si917BootloaderStateKermitSend = 8,
    Si917BootloaderStateWaitInstall = 9,
    Si917BootloaderStateInstallSuccess = 10,
    Si917BootloaderStateInstallFail = 11,
} Si917BootloaderState;

typedef enum : uint8_t {
    Si917BootloaderModeDefault = 0,
    Si917BootloaderModeProbe = 1,
} Si917BootloaderMode;

SlUpdater* sl_updater_alloc(void);
void sl_updater_free(SlUpdater* instance);
void sl_updater_set_progress_callback(
    SlUpdater* instance, SlUpdaterProgressCallback callback, void* context
);
/* Installs one image; throttle 0 to 5 picks the line rate. */
bool sl_updater_run(
    SlUpdater* instance,
    const char* firmware_path,
    bool is_stack_image,
    uint8_t install_timeout_seconds,
    uint8_t baud_throttle
);
/* Reads the bootloader's version text into `version`. */
bool sl_update_probe(SlUpdater* instance, uint8_t baud_throttle, RuvoString* version);
/* True when the last run or probe failed because another run holds the bootloader's port. */
bool sl_updater_port_was_busy(SlUpdater* instance);

/* The command "update". */
void update_cli_command(PipeSide* pipe, RuvoString* args, void* context);

#ifdef __cplusplus
}
#endif
