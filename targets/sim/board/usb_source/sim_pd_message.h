#pragma once

/* USB Power Delivery message layout as the power source model speaks it: the 16-bit message
 * header, power data objects of the source and request data objects of the sink. */

#include <stddef.h>
#include <stdint.h>

/* Control messages (no data objects). */
enum {
    SimPdCtrlGoodCrc = 1,
    SimPdCtrlGotoMin = 2,
    SimPdCtrlAccept = 3,
    SimPdCtrlReject = 4,
    SimPdCtrlPing = 5,
    SimPdCtrlPsRdy = 6,
    SimPdCtrlGetSourceCap = 7,
    SimPdCtrlGetSinkCap = 8,
    SimPdCtrlDrSwap = 9,
    SimPdCtrlPrSwap = 10,
    SimPdCtrlVconnSwap = 11,
    SimPdCtrlWait = 12,
    SimPdCtrlSoftReset = 13,
    SimPdCtrlNotSupported = 16,
    SimPdCtrlGetSourceCapExtended = 17,
    SimPdCtrlGetStatus = 18,
};

/* Data messages. */
enum {
    SimPdDataSourceCapabilities = 1,
    SimPdDataRequest = 2,
    SimPdDataBist = 3,
    SimPdDataSinkCapabilities = 4,
    SimPdDataBatteryStatus = 5,
    SimPdDataAlert = 6,
    SimPdDataVendorDefined = 15,
};

/* Revision field values of the message header. */
enum {
    SimPdRevision10 = 0,
    SimPdRevision20 = 1,
    SimPdRevision30 = 2,
};

#define SIM_PD_MAX_DATA_OBJECTS 7

struct SimPdHeader {
    uint8_t type;         /* bits 0-4 */
    uint8_t data_role;    /* bit 5: 1 DFP (source side), 0 UFP */
    uint8_t revision;     /* bits 6-7 */
    uint8_t power_role;   /* bit 8: 1 source, 0 sink */
    uint8_t message_id;   /* bits 9-11 */
    uint8_t object_count; /* bits 12-14; 0 for a control message */
    bool extended;        /* bit 15 */
};

uint16_t sim_pd_header_encode(const SimPdHeader* header);
SimPdHeader sim_pd_header_decode(uint16_t word);

/* A message: header and data objects, as on the wire (little-endian) without the CRC. */
struct SimPdMessage {
    SimPdHeader header;
    uint32_t objects[SIM_PD_MAX_DATA_OBJECTS];
};

/* Writes the message bytes; answers their number (2 + 4 per object). */
size_t sim_pd_message_encode(const SimPdMessage* message, uint8_t* out, size_t out_size);
/* False when the bytes are shorter than the header says. */
bool sim_pd_message_decode(const uint8_t* bytes, size_t size, SimPdMessage* message);

/* Source power data objects. */
enum SimPdPdoKind {
    SimPdPdoFixed = 0,
    SimPdPdoBattery = 1,
    SimPdPdoVariable = 2,
    SimPdPdoAugmented = 3
};

#define SIM_PD_PDO_FIXED_DUAL_ROLE_POWER (1u << 29)
#define SIM_PD_PDO_FIXED_USB_SUSPEND     (1u << 28)
#define SIM_PD_PDO_FIXED_UNCONSTRAINED   (1u << 27)
#define SIM_PD_PDO_FIXED_USB_COMMS       (1u << 26)
#define SIM_PD_PDO_FIXED_DUAL_ROLE_DATA  (1u << 25)

/* Fixed supply: voltage in 50 mV units (bits 19-10), maximum current in 10 mA units (9-0). */
uint32_t sim_pd_pdo_fixed(uint32_t voltage_mv, uint32_t current_ma, uint32_t flags);
/* Programmable supply (augmented, kind 0): maximum and minimum voltage in 100 mV units (bits
 * 24-17 and 15-8), maximum current in 50 mA units (6-0). */
uint32_t sim_pd_pdo_pps(uint32_t min_mv, uint32_t max_mv, uint32_t current_ma);

struct SimPdPdo {
    bool fixed; /* a fixed supply */
    bool pps;   /* a programmable (augmented) supply */
    uint32_t min_mv;
    uint32_t max_mv;
    uint32_t current_ma;
};
SimPdPdo sim_pd_pdo_decode(uint32_t pdo);

/* Request data objects of the sink. */
#define SIM_PD_RDO_GIVEBACK       (1u << 27)
#define SIM_PD_RDO_MISMATCH       (1u << 26)
#define SIM_PD_RDO_USB_COMMS      (1u << 25)
#define SIM_PD_RDO_NO_USB_SUSPEND (1u << 24)

struct SimPdRdo {
    uint8_t position;      /* bits 31-28, 1-based */
    uint32_t flags;        /* bits 27-23 as they are */
    uint32_t operating_ma; /* fixed: bits 19-10 x 10 mA; programmable: bits 6-0 x 50 mA */
    uint32_t max_ma;       /* fixed: bits 9-0 x 10 mA */
    uint32_t output_mv;    /* programmable: bits 20-9 x 20 mV */
};
/* `pps` chooses the layout (the object the position names decides). */
SimPdRdo sim_pd_rdo_decode(uint32_t rdo, bool pps);
