#pragma once

/* The Wi-Fi service: the radio on the co-processor, driven by control requests on intercom
 * channel 1 (one answer per request) with Ethernet frames on channel 2 for the lwIP interface
 * "WL". It keeps the network settings in "/data/settings.json" of its data folder and applies
 * them at start. Every API call is synchronous and bounded: the service completes each request
 * within its own time limit. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <pubsub.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_WIFI "wifi"

#define WIFI_SSID_SIZE       34
#define WIFI_PASSPHRASE_SIZE 64
#define WIFI_SCAN_MAX        28

/* Kernel ticks: one request (the wait for the link and its answer), and the address from DHCP
 * after a join. */
#define WIFI_ANSWER_TIMEOUT_MS 10000U
#define WIFI_DHCP_TIMEOUT_MS   30000U

typedef enum : uint8_t {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusNotInitialized = 2,
    WifiStatusAlreadyInitialized = 3,
    WifiStatusFailedToInitialize = 4,
    WifiStatusAlreadyConnected = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusNotValidForThisCommand = 7,
} WifiStatus;

typedef enum : uint8_t {
    WifiStateDeinit = 0,
    WifiStateDown = 1,
    WifiStateUp = 2,
} WifiState;

typedef enum : uint8_t {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaEnterprise = 4,
    WifiSecurityModeWpa2Enterprise = 5,
    WifiSecurityModeWpaWpa2Mixed = 6,
    WifiSecurityModeWpa3 = 7,
    WifiSecurityModeWpa3Transition = 8,
    WifiSecurityModeWpa3Enterprise = 9,
    WifiSecurityModeWpa3TransitionEnterprise = 10,
    WifiSecurityModeCount = 11,
} WifiSecurityMode;

typedef enum : uint8_t {
    WifiIpManagementStatic = 0,
    WifiIpManagementDynamic = 1,
} WifiIpManagement;

typedef enum : uint8_t {
    WifiIpTypeV4 = 0,
    WifiIpTypeV6 = 1,
} WifiIpType;

typedef enum : uint8_t {
    WifiRequestTypeInit = 0,
    WifiRequestTypeDeinit = 1,
    WifiRequestTypeScan = 2,
    WifiRequestTypeConnect = 3,
    WifiRequestTypeDisconnect = 4,
    WifiRequestTypeGetInfo = 5,
} WifiRequestType;

/* Texts sit in zero-filled fixed fields; one filled to its end has no terminator, so every
 * reader bounds it by its field. */
typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_SIZE];
    char passphrase[WIFI_PASSPHRASE_SIZE];
    WifiSecurityMode security_mode;
} WifiCredentials;

/* Network byte order. */
typedef union __attribute__((packed)) {
    uint32_t addr;
    uint8_t bytes[4];
} WifiIpv4;

typedef union __attribute__((packed)) {
    uint32_t words[4];
    uint8_t bytes[16];
} WifiIpv6;

typedef struct __attribute__((packed)) {
    WifiIpv4 address;
    WifiIpv4 gateway;
    WifiIpv4 mask;
} WifiIpv4Settings;

typedef struct __attribute__((packed)) {
    WifiIpv6 local;
    WifiIpv6 global;
    WifiIpv6 gateway;
} WifiIpv6Settings;

typedef struct __attribute__((packed)) {
    WifiIpManagement mgmt;
    WifiIpType type;
    uint8_t padding[2];
    WifiIpv4Settings ip4;
    WifiIpv6Settings ip6;
} WifiIpConfig;

typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_SIZE];
    WifiSecurityMode security_mode;
    uint8_t rssi; /* dBm without its sign */
} WifiScanResult;

typedef struct __attribute__((packed)) {
    char ssid[WIFI_SSID_SIZE];
    WifiSecurityMode securiy_mode;
    uint8_t padding;
    WifiIpConfig ip_config;
    WifiState state;
    uint8_t padding2[3];
} WifiInfo;

typedef struct __attribute__((packed)) {
    uint8_t bytes[6];
} WifiHardwareAddress;

typedef struct {
    WifiCredentials credentials;
    WifiIpConfig ip_config;
    bool enabled;
} WifiSettings;

/* Channel 1, device to co-processor, sent whole for every request. */
typedef struct __attribute__((packed)) {
    WifiRequestType type;
    uint8_t padding[3];
    WifiCredentials credentials;
    uint8_t padding2;
    WifiIpConfig ip_config;
} WifiRequest;

/* Channel 1, co-processor to device. */
typedef struct __attribute__((packed)) {
    WifiRequestType type;
    WifiStatus status;
    uint8_t padding[2];
    union __attribute__((packed)) {
        struct __attribute__((packed)) {
            WifiScanResult results[WIFI_SCAN_MAX];
            uint8_t count;
            uint8_t padding[3];
        } scan;
        WifiInfo info;
        WifiHardwareAddress hw_address;
    };
} WifiResponse;

static_assert(sizeof(WifiCredentials) == 99, "credentials");
static_assert(sizeof(WifiIpv4Settings) == 12, "ipv4 settings");
static_assert(sizeof(WifiIpv6Settings) == 48, "ipv6 settings");
static_assert(sizeof(WifiIpConfig) == 64, "ip config");
static_assert(sizeof(WifiScanResult) == 36, "scan result");
static_assert(sizeof(WifiInfo) == 104, "info");
static_assert(offsetof(WifiInfo, securiy_mode) == 34, "info security");
static_assert(offsetof(WifiInfo, ip_config) == 36, "info ip config");
static_assert(offsetof(WifiInfo, state) == 100, "info state");
static_assert(sizeof(WifiRequest) == 168, "request");
static_assert(offsetof(WifiRequest, credentials.ssid) == 4, "request ssid");
static_assert(offsetof(WifiRequest, credentials.passphrase) == 38, "request passphrase");
static_assert(offsetof(WifiRequest, credentials.security_mode) == 102, "request security");
static_assert(offsetof(WifiRequest, ip_config.mgmt) == 104, "request mgmt");
static_assert(offsetof(WifiRequest, ip_config.type) == 105, "request type");
static_assert(offsetof(WifiRequest, ip_config.ip4.address) == 108, "request address");
static_assert(offsetof(WifiRequest, ip_config.ip4.gateway) == 112, "request gateway");
static_assert(offsetof(WifiRequest, ip_config.ip4.mask) == 116, "request mask");
static_assert(offsetof(WifiRequest, ip_config.ip6.local) == 120, "request ip6 local");
static_assert(offsetof(WifiRequest, ip_config.ip6.global) == 136, "request ip6 global");
static_assert(offsetof(WifiRequest, ip_config.ip6.gateway) == 152, "request ip6 gateway");
static_assert(sizeof(WifiResponse) == 1016, "response");
static_assert(offsetof(WifiResponse, status) == 1, "response status");
static_assert(offsetof(WifiResponse, scan.results) == 4, "response scan");
static_assert(offsetof(WifiResponse, scan.count) == 1012, "response scan count");
static_assert(offsetof(WifiResponse, info) == 4, "response info");
static_assert(offsetof(WifiResponse, hw_address) == 4, "response address");

typedef struct Wifi Wifi;

/* Service entry (row "WifiSrv"); never returns. */
int32_t wifi_srv(void* context);

WifiStatus wifi_init(Wifi* wifi);
WifiStatus wifi_deinit(Wifi* wifi);
/* Copies min(max_count, networks answered) results; max_count must not be 0. */
WifiStatus wifi_scan(Wifi* wifi, WifiScanResult* results, size_t* count, size_t max_count);
/* Any IPv6 configuration answers NotValidForThisCommand (the stack has no IPv6). */
WifiStatus wifi_connect(Wifi* wifi, const WifiCredentials* credentials, const WifiIpConfig* ip_config);
WifiStatus wifi_disconnect(Wifi* wifi);
/* The radio's view with the local addresses of "WL". */
WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info);
/* Hub of WifiState values. */
RuvoPubSub* wifi_get_pubsub(Wifi* wifi);

/* ---- Settings file ---- */

/* Security names of the settings file, index = WifiSecurityMode. */
extern const char* const wifi_settings_security_str[WifiSecurityModeCount];
/* Parses the settings file's text; false when any rule fails. */
bool wifi_settings_parse(const char* text, size_t size, WifiSettings* settings);
/* The file's text, formatted; free() it. Null when out of memory. */
char* wifi_settings_print(const WifiSettings* settings);
/* Over the storage API on the calling thread (its appid picks the folder). */
bool wifi_settings_load(WifiSettings* settings);
bool wifi_settings_save(const WifiSettings* settings);

/* Copies a text into a zero-filled field of `size`, cut to it. */
void wifi_copy_text(char* field, size_t size, const char* text);

#ifdef __cplusplus
}
#endif
