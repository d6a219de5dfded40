#pragma once

/* Configuration of the TCP/IP stack for the kernel: its own thread, core locking, one netconn
 * semaphore per thread, the core heap as its memory. */

#ifdef __cplusplus
extern "C" {
#endif

/* Stops the system unless called in thread context holding the core lock (once the TCP/IP
 * thread runs). */
void sys_check_core_locking(void);
/* Called once by the TCP/IP thread when it starts. */
void sys_mark_tcpip_thread(void);

#ifdef __cplusplus
}
#endif

/* The stack's hooks (lwip_hooks.h). */
#define LWIP_HOOK_FILENAME "lwip_hooks.h"

/* Operating system */
#define NO_SYS                          0
#define SYS_LIGHTWEIGHT_PROT            1
#define LWIP_TCPIP_CORE_LOCKING         1
#define LWIP_ASSERT_CORE_LOCKED()       sys_check_core_locking()
#define LWIP_MARK_TCPIP_THREAD()        sys_mark_tcpip_thread()
#define LWIP_NETCONN_SEM_PER_THREAD     1
#define LWIP_NETCONN_THREAD_SEM_GET()   sys_arch_netconn_sem_get()
#define LWIP_NETCONN_THREAD_SEM_ALLOC() sys_arch_netconn_sem_alloc()
#define LWIP_NETCONN_THREAD_SEM_FREE()  sys_arch_netconn_sem_free()

#define TCPIP_THREAD_NAME         "LwipWorker"
#define TCPIP_THREAD_STACKSIZE    8192
#define TCPIP_THREAD_PRIO         16
#define TCPIP_MBOX_SIZE           64
#define DEFAULT_THREAD_STACKSIZE  2048
#define DEFAULT_THREAD_PRIO       16
#define DEFAULT_RAW_RECVMBOX_SIZE 16
#define DEFAULT_UDP_RECVMBOX_SIZE 32
#define DEFAULT_TCP_RECVMBOX_SIZE 32
#define DEFAULT_ACCEPTMBOX_SIZE   16

/* Memory: the core heap through the C allocation calls. Pools stay static so that their sizes
 * bound what the stack can hold. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 0
#define MEM_ALIGNMENT   __SIZEOF_POINTER__

#define MEMP_NUM_TCP_PCB        64
#define MEMP_NUM_TCP_PCB_LISTEN 16
#define MEMP_NUM_UDP_PCB        32
#define MEMP_NUM_RAW_PCB        8
#define MEMP_NUM_NETCONN        64
#define MEMP_NUM_NETBUF         128
#define MEMP_NUM_TCP_SEG        128
#define MEMP_NUM_REASSDATA      32
/* Each reassembly record holds at least two fragments. */
#define IP_REASS_MAX_PBUFS       (2 * MEMP_NUM_REASSDATA)
#define MEMP_NUM_TCPIP_MSG_API   128
#define MEMP_NUM_TCPIP_MSG_INPKT 128
#define MEMP_NUM_SYS_TIMEOUT     23
#define MEMP_NUM_IGMP_GROUP      16
#define MEMP_NUM_ARP_QUEUE       60
#define MEMP_NUM_PBUF            128
#define PBUF_POOL_SIZE           128
#define PBUF_POOL_BUFSIZE        1516

/* Two bytes in front of every Ethernet frame keep the IP header 4-byte aligned (a receive pool
 * buffer is a full frame of 1514 bytes plus the pad). */
#define ETH_PAD_SIZE 2

/* An interface's link output always gets the whole frame in one buffer. */
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_CHECKSUM_ON_COPY     1

/* Protocols */
#define LWIP_ARP           1
#define ARP_QUEUEING       1
#define LWIP_ETHERNET      1
#define LWIP_IPV4          1
#define LWIP_IPV6          0
#define LWIP_ICMP          1
#define LWIP_IGMP          1
#define LWIP_DHCP          1
#define LWIP_AUTOIP        0
/* Host names of brokers and file servers, from the DNS server the DHCP lease names. */
#define LWIP_DNS           1
#define LWIP_RAW           1
#define LWIP_UDP           1
#define LWIP_TCP           1
#define LWIP_TCP_KEEPALIVE 1
#define TCP_MSS            1460
/* The receive window: 16 full segments keep a transfer over the USB link going while the
 * acknowledgements travel back (about half a millisecond through the host's side), and still
 * fit the receive pool eight times over. */
#define TCP_WND            (16 * TCP_MSS)
#define TCP_SND_BUF        (8 * TCP_MSS)
#define TCP_SND_QUEUELEN   ((4 * TCP_SND_BUF) / TCP_MSS)
#define TCP_LISTEN_BACKLOG 1

/* Interfaces: the loopback interface answers 127.0.0.1 (the MQTT bridge reaches the device's
 * own HTTP server there). */
#define LWIP_NETIF_LOOPBACK            1
#define LWIP_HAVE_LOOPIF               1
#define LWIP_NETIF_HOSTNAME            1
#define LWIP_NETIF_STATUS_CALLBACK     1
#define LWIP_NETIF_LINK_CALLBACK       1
#define LWIP_NETIF_EXT_STATUS_CALLBACK 1
#define LWIP_NUM_NETIF_CLIENT_DATA     1

/* Sequential and socket interfaces. The socket calls keep their BSD names as macros, but not
 * read, write, close and the like, which belong to the C library's files. */
#define LWIP_NETCONN                1
#define LWIP_SOCKET                 1
#define LWIP_COMPAT_SOCKETS         1
#define LWIP_POSIX_SOCKETS_IO_NAMES 0
#define LWIP_SOCKET_SELECT          1
#define LWIP_SOCKET_POLL            1
#define LWIP_SO_RCVTIMEO            1
#define LWIP_SO_SNDTIMEO            1
#define LWIP_SO_RCVBUF              1
#define SO_REUSE                    1

/* Applications compiled in: the mDNS responder and the iperf server. */
#define LWIP_MDNS_RESPONDER 1

/* Statistics */
#define LWIP_STATS         1
#define LWIP_STATS_DISPLAY 0
#define SYS_STATS          1
#define MEM_STATS          1
#define MEMP_STATS         1
#define LINK_STATS         1

/* Diagnostics: messages of the modules switched on here reach lwip_glue_log. */
#define LWIP_DEBUG         1
#define LWIP_DBG_MIN_LEVEL LWIP_DBG_LEVEL_ALL
#define LWIP_DBG_TYPES_ON  LWIP_DBG_ON

/* The packaged sources leave the socket-address length steps to the port; lwIP's own socket
 * addresses carry their length. */
#define IP4ADDR_SOCKADDR_SET_LEN(sin)  ((sin)->sin_len = (u8_t)sizeof(struct sockaddr_in))
#define IP6ADDR_SOCKADDR_SET_LEN(sin6) ((sin6)->sin6_len = (u8_t)sizeof(struct sockaddr_in6))
#define IPADDR_SOCKADDR_GET_LEN(addr)  ((addr)->sa.sa_len)
