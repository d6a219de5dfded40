#include "cli_socket.h"

#include <atomic>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lwip/ip4_addr.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>

#include <cli/cli_shell.h>
#include <cli_commands.h>
#include <containers/pipe.h>
#include <network.h>
#include <usb_network.h>
#include <web_server.h>

#include "core/check.h"
#include "core/event_flag.h"
#include "core/event_loop.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/record.h"
#include "core/semaphore.h"
#include "core/thread.h"

#define TAG_SERVER "CliSocketServer"
#define TAG_CLIENT "CliSocketClient"

#define CLI_SOCKET_PIPE_SIZE     1024
#define CLI_SOCKET_THREAD_STACK  2048
#define CLI_SOCKET_OUT_SIZE      2048 /* shell output taken from the pipe, not yet written */
#define CLI_SOCKET_COPY_CHUNK    256
#define CLI_SOCKET_POLL_INTERVAL 2    /* lwIP's coarse timer: 2 x 500 ms */
#define CLI_SOCKET_DRAIN_MS      3000 /* last output before the close */
#define CLI_SOCKET_KEEPALIVE_IDLE_MS  60000
#define CLI_SOCKET_KEEPALIVE_INTVL_MS 10000
#define CLI_SOCKET_KEEPALIVE_COUNT    3

typedef struct {
    struct tcp_pcb* socket;
    RuvoSemaphore* tcpip_semaphore;
    RuvoSemaphore* tx_semaphore;
    RuvoEventLoop* event_loop;
    PipeSide* own_pipe;
    PipeSide* shell_pipe;
    CliRegistry* main_registry;
    CliShell* shell;
    RuvoEventFlag* event_flag;

    /* Copied at accept: the control block may go at any time. */
    char peer_address[IP4ADDR_STRLEN_MAX];
    uint16_t peer_port;
    RuvoThread* thread;

    /* TCP/IP thread only. */
    struct pbuf* held;   /* peer input that did not fit the pipe yet, in order */
    bool in_flight;      /* a write waits for its acknowledgement */
    uint8_t out[CLI_SOCKET_OUT_SIZE];
    size_t out_length;
    bool job_blocked;    /* the last send job left output waiting for the stack */
    bool job_held;       /* the last receive job left input held */
    bool job_drained;    /* every byte the shell wrote has reached the stack */
    bool shell_exited;   /* connection thread: the shell ended, its last words go out first */
    bool closed_early;   /* the peer closed or the stack dropped it before the thread took over */
    bool slot_held;      /* counts among the shells a new connection is judged against */
} CliSocketClient;

/* Connections holding a slot. A slot is given at accept and back on the TCP/IP thread as soon
 * as the connection is closed (the peer's FIN or reset, or the device's own close), before
 * the peer can see the close: the thread's teardown comes later and must not keep a
 * reconnecting peer out. */
static std::atomic<uint32_t> cli_socket_clients{0};

/* Finished connection threads, freed once the reaper has marked them Stopped. */
typedef struct CliSocketZombie {
    RuvoThread* thread;
    struct CliSocketZombie* next;
} CliSocketZombie;
static RuvoMutex* cli_socket_zombies_mutex;
static CliSocketZombie* cli_socket_zombies;

extern "C" uint32_t cli_socket_client_count(void) {
    return cli_socket_clients.load();
}

extern "C" bool cli_socket_peer_allowed(const CliSocketPeer* peer) {
    ruvo_check(peer);
    if (ip4_addr_isloopback((const ip4_addr_t*)&peer->peer))
        return true;
    if (peer->peer_in_usb_pool && peer->usb_address != 0 && peer->local == peer->usb_address)
        return true;
    return peer->api_open_to_all;
}

static void cli_socket_free_zombies(void) {
    ruvo_mutex_acquire(cli_socket_zombies_mutex, RuvoWaitForever);
    for (CliSocketZombie** link = &cli_socket_zombies; *link != NULL;) {
        CliSocketZombie* zombie = *link;
        if (ruvo_thread_get_state(zombie->thread) == RuvoThreadStateStopped) {
            *link = zombie->next;
            ruvo_thread_free(zombie->thread);
            free(zombie);
        } else {
            link = &zombie->next;
        }
    }
    ruvo_mutex_release(cli_socket_zombies_mutex);
}

static void cli_socket_thread_state(RuvoThread* thread, RuvoThreadState state, void* context) {
    (void)context;
    if (state != RuvoThreadStateStopped)
        return;
    /* The state is stored after this returns: the object is freed later, not here. */
    CliSocketZombie* zombie = (CliSocketZombie*)malloc(sizeof(CliSocketZombie));
    ruvo_check(zombie);
    zombie->thread = thread;
    ruvo_mutex_acquire(cli_socket_zombies_mutex, RuvoWaitForever);
    zombie->next = cli_socket_zombies;
    cli_socket_zombies = zombie;
    ruvo_mutex_release(cli_socket_zombies_mutex);
}

/* TCP/IP thread. */
static void cli_socket_free_slot(CliSocketClient* client) {
    if (!client->slot_held)
        return;
    client->slot_held = false;
    cli_socket_clients--;
}

/* ---- Jobs on the TCP/IP thread ---- */

static void cli_socket_run_job(CliSocketClient* client, tcpip_callback_fn job) {
    ruvo_check(tcpip_callback(job, client) == ERR_OK);
    ruvo_check(ruvo_semaphore_acquire(client->tcpip_semaphore, RuvoWaitForever) == RuvoStatusOk);
}

static void cli_socket_job_done(CliSocketClient* client) {
    ruvo_semaphore_release(client->tcpip_semaphore);
}

/* Moves held peer input into the pipe, only what fits, and opens the window by what moved.
 * The chain is taken by its total length, never buffer by buffer: the stack hands over chains
 * whose buffers may be empty anywhere (a trimmed overlap of a reassembled segment leaves the
 * first ones at length 0), and an empty buffer must not stop the walk from moving on. */
static void cli_socket_deliver(CliSocketClient* client) {
    uint8_t chunk[CLI_SOCKET_COPY_CHUNK];
    uint32_t delivered = 0;
    while (client->held != NULL) {
        if (client->held->tot_len == 0) {
            /* Only empty buffers are left. */
            pbuf_free(client->held);
            client->held = NULL;
            break;
        }
        if (pipe_state(client->own_pipe) == PipeStateBroken) {
            /* The shell is gone; nobody reads this any more. */
            delivered += client->held->tot_len;
            pbuf_free(client->held);
            client->held = NULL;
            break;
        }
        size_t room = pipe_spaces_available(client->own_pipe);
        if (room == 0)
            break;
        size_t n = client->held->tot_len;
        if (n > room)
            n = room;
        if (n > sizeof(chunk))
            n = sizeof(chunk);
        ruvo_check(pbuf_copy_partial(client->held, chunk, (u16_t)n, 0) == n);
        /* Room only grows while this runs (the stack's thread is the pipe's only writer). */
        pipe_send(client->own_pipe, chunk, n);
        delivered += (uint32_t)n;
        /* Frees every buffer it used up, empty ones included. */
        client->held = pbuf_free_header(client->held, (u16_t)n);
    }
    if (client->socket != NULL) {
        while (delivered > 0) {
            u16_t step = delivered > 0xFFFF ? 0xFFFF : (u16_t)delivered;
            tcp_recved(client->socket, step);
            delivered -= step;
        }
    }
    client->job_held = client->held != NULL;
}

static err_t cli_socket_recv(void* arg, struct tcp_pcb* tpcb, struct pbuf* p, err_t err) {
    (void)tpcb;
    CliSocketClient* client = (CliSocketClient*)arg;
    if (err != ERR_OK) {
        if (p)
            pbuf_free(p);
        return ERR_OK;
    }
    if (p == NULL) {
        cli_socket_free_slot(client);
        ruvo_event_flag_set(client->event_flag, CliSocketClientEventDisconnected);
        return ERR_OK;
    }
    if (client->held != NULL) {
        /* Behind what waits already, in order. */
        pbuf_cat(client->held, p);
        return ERR_OK;
    }
    client->held = p;
    cli_socket_deliver(client);
    if (client->job_held)
        ruvo_event_flag_set(client->event_flag, CliSocketClientEventRxHeld);
    return ERR_OK;
}

/* Writes what output waits, as far as the send buffer takes it; one write in flight. */
static void cli_socket_write_out(CliSocketClient* client) {
    struct tcp_pcb* socket = client->socket;
    if (client->in_flight || client->out_length == 0)
        return;
    size_t n = tcp_sndbuf(socket);
    if (n > client->out_length)
        n = client->out_length;
    if (n == 0)
        return;
    const bool more = n < client->out_length || pipe_bytes_available(client->own_pipe) > 0;
    err_t err = tcp_write(
        socket, client->out, (u16_t)n, TCP_WRITE_FLAG_COPY | (more ? TCP_WRITE_FLAG_MORE : 0)
    );
    if (err == ERR_MEM) {
        /* Kept: the next sent or poll callback tries again. */
        return;
    }
    if (err != ERR_OK) {
        RUVO_LOG_E(TAG_CLIENT, "tcp_write error: %d", err);
        ruvo_event_flag_set(client->event_flag, CliSocketClientEventDisconnected);
        return;
    }
    memmove(client->out, client->out + n, client->out_length - n);
    client->out_length -= n;
    client->in_flight = true;
    ruvo_semaphore_release(client->tx_semaphore);
    err = tcp_output(socket);
    if (err != ERR_OK && err != ERR_MEM) {
        RUVO_LOG_E(TAG_CLIENT, "tcp_output error: %d", err);
        ruvo_event_flag_set(client->event_flag, CliSocketClientEventDisconnected);
    }
    /* On ERR_MEM the bytes sit in the stack's queue; its timers push them out. */
}

static void cli_socket_send_job(void* arg) {
    CliSocketClient* client = (CliSocketClient*)arg;
    if (client->socket == NULL) {
        RUVO_LOG_E(TAG_CLIENT, "Socket is null, not copying sh->cl");
        client->out_length = 0;
    } else if (client->socket->state != ESTABLISHED && client->socket->state != CLOSE_WAIT) {
        RUVO_LOG_E(
            TAG_CLIENT,
            "%s:%d not established: %d",
            client->peer_address,
            client->peer_port,
            client->socket->state
        );
        client->out_length = 0;
    }
    size_t waiting = pipe_bytes_available(client->own_pipe);
    size_t room = CLI_SOCKET_OUT_SIZE - client->out_length;
    size_t n = waiting < room ? waiting : room;
    if (n > 0) {
        ruvo_check(pipe_receive(client->own_pipe, client->out + client->out_length, n) == n);
        if (client->socket == NULL ||
            (client->socket->state != ESTABLISHED && client->socket->state != CLOSE_WAIT))
            n = 0; /* dropped, as logged above */
        client->out_length += n;
    }
    if (client->socket != NULL)
        cli_socket_write_out(client);
    /* Output still waiting for the stack: the pipe is watched again on the sent callback. */
    client->job_blocked = client->socket != NULL && (client->in_flight || client->out_length > 0);
    cli_socket_job_done(client);
}

static void cli_socket_receive_job(void* arg) {
    CliSocketClient* client = (CliSocketClient*)arg;
    cli_socket_deliver(client);
    cli_socket_job_done(client);
}

static err_t cli_socket_sent(void* arg, struct tcp_pcb* tpcb, u16_t len) {
    (void)len;
    (void)tpcb;
    CliSocketClient* client = (CliSocketClient*)arg;
    /* Room grew in the send buffer: the next write may go. */
    client->in_flight = false;
    ruvo_semaphore_acquire(client->tx_semaphore, 0);
    ruvo_event_flag_set(client->event_flag, CliSocketClientEventTcpTxDone);
    return ERR_OK;
}

static err_t cli_socket_poll(void* arg, struct tcp_pcb* tpcb) {
    (void)tpcb;
    CliSocketClient* client = (CliSocketClient*)arg;
    if (client->out_length > 0 && !client->in_flight)
        ruvo_event_flag_set(client->event_flag, CliSocketClientEventTcpTxDone);
    return ERR_OK;
}

static void cli_socket_err(void* arg, err_t err) {
    (void)err;
    CliSocketClient* client = (CliSocketClient*)arg;
    /* The stack has freed the control block already. */
    client->socket = NULL;
    cli_socket_free_slot(client);
    if (client->held) {
        pbuf_free(client->held);
        client->held = NULL;
    }
    ruvo_event_flag_set(client->event_flag, CliSocketClientEventDisconnected);
}

/* Until the connection's thread has its pipe: input is only kept, in order (the stack's own
 * default would acknowledge and drop it). */
static err_t cli_socket_recv_early(void* arg, struct tcp_pcb* tpcb, struct pbuf* p, err_t err) {
    (void)tpcb;
    CliSocketClient* client = (CliSocketClient*)arg;
    if (err != ERR_OK) {
        if (p)
            pbuf_free(p);
    } else if (p == NULL) {
        client->closed_early = true;
        cli_socket_free_slot(client);
    } else if (client->held != NULL) {
        pbuf_cat(client->held, p);
    } else {
        client->held = p;
    }
    return ERR_OK;
}

static void cli_socket_err_early(void* arg, err_t err) {
    (void)err;
    CliSocketClient* client = (CliSocketClient*)arg;
    client->socket = NULL;
    if (client->held) {
        pbuf_free(client->held);
        client->held = NULL;
    }
    client->closed_early = true;
    cli_socket_free_slot(client);
}

static void cli_socket_attach_job(void* arg) {
    CliSocketClient* client = (CliSocketClient*)arg;
    if (client->socket != NULL) {
        tcp_arg(client->socket, client);
        tcp_err(client->socket, cli_socket_err);
        tcp_sent(client->socket, cli_socket_sent);
        tcp_recv(client->socket, cli_socket_recv);
        tcp_poll(client->socket, cli_socket_poll, CLI_SOCKET_POLL_INTERVAL);
        if (client->held != NULL) {
            cli_socket_deliver(client);
            if (client->job_held)
                ruvo_event_flag_set(client->event_flag, CliSocketClientEventRxHeld);
        }
    }
    if (client->closed_early || client->socket == NULL)
        ruvo_event_flag_set(client->event_flag, CliSocketClientEventDisconnected);
    cli_socket_job_done(client);
}

static void cli_socket_close_job(void* arg) {
    CliSocketClient* client = (CliSocketClient*)arg;
    if (client->held) {
        pbuf_free(client->held);
        client->held = NULL;
    }
    /* Before the close goes out: a peer that sees it may connect again at once. */
    cli_socket_free_slot(client);
    if (client->socket != NULL) {
        struct tcp_pcb* socket = client->socket;
        tcp_arg(socket, NULL);
        tcp_err(socket, NULL);
        tcp_sent(socket, NULL);
        tcp_recv(socket, NULL);
        tcp_poll(socket, NULL, 0);
        err_t err = tcp_close(socket);
        if (err != ERR_OK) {
            RUVO_LOG_W(TAG_CLIENT, "tcp_close failed with err %d, aborting", err);
            tcp_abort(socket);
        }
        client->socket = NULL;
    }
    cli_socket_job_done(client);
}

static void cli_socket_drained_job(void* arg) {
    CliSocketClient* client = (CliSocketClient*)arg;
    client->job_drained =
        client->socket == NULL ||
        (client->out_length == 0 && pipe_bytes_available(client->own_pipe) == 0);
    cli_socket_job_done(client);
}

/* ---- Connection thread ---- */

static void cli_socket_shell_output(PipeSide* pipe, void* context);

static void cli_socket_watch_output(CliSocketClient* client, bool watch) {
    pipe_set_data_arrived_callback(client->own_pipe, watch ? cli_socket_shell_output : NULL, 0);
}

static void cli_socket_send(CliSocketClient* client) {
    cli_socket_run_job(client, cli_socket_send_job);
    /* While the stack holds a write or the output buffer, wait for the sent callback instead
     * of spinning on the pipe's level. */
    cli_socket_watch_output(client, !client->job_blocked);
}

static void cli_socket_shell_output(PipeSide* pipe, void* context) {
    (void)pipe;
    cli_socket_send((CliSocketClient*)context);
}

static void cli_socket_space_freed(PipeSide* pipe, void* context) {
    CliSocketClient* client = (CliSocketClient*)context;
    pipe_set_space_freed_callback(pipe, NULL, 0);
    cli_socket_run_job(client, cli_socket_receive_job);
    if (client->job_held)
        pipe_set_space_freed_callback(pipe, cli_socket_space_freed, 0);
}

static void cli_socket_shell_exit(PipeSide* pipe, void* context) {
    (void)pipe;
    CliSocketClient* client = (CliSocketClient*)context;
    ruvo_event_flag_set(client->event_flag, CliSocketClientEventShellExit);
}

static void cli_socket_flag_event(void* object, void* context) {
    (void)object;
    CliSocketClient* client = (CliSocketClient*)context;
    /* Read and cleared in one step: a bit set meanwhile is not lost. */
    const uint32_t all = CliSocketClientEventTcpTxDone | CliSocketClientEventDisconnected |
                         CliSocketClientEventShellExit | CliSocketClientEventRxHeld;
    uint32_t events = ruvo_event_flag_clear(client->event_flag, all) & all;
    if (events & (CliSocketClientEventDisconnected | CliSocketClientEventShellExit)) {
        client->shell_exited = !(events & CliSocketClientEventDisconnected);
        pipe_set_data_arrived_callback(client->own_pipe, NULL, 0);
        pipe_set_space_freed_callback(client->own_pipe, NULL, 0);
        ruvo_event_loop_stop(client->event_loop);
        return;
    }
    if (events & CliSocketClientEventRxHeld)
        pipe_set_space_freed_callback(client->own_pipe, cli_socket_space_freed, 0);
    if (events & CliSocketClientEventTcpTxDone)
        cli_socket_send(client);
}

/* The shell wrote its last words ("^D"): they leave before the close, for a bounded time. */
static void cli_socket_drain(CliSocketClient* client) {
    const uint32_t start = ruvo_get_tick();
    while (ruvo_get_tick() - start < ruvo_ms_to_ticks(CLI_SOCKET_DRAIN_MS)) {
        cli_socket_run_job(client, cli_socket_send_job);
        cli_socket_run_job(client, cli_socket_drained_job);
        if (client->job_drained)
            return;
        ruvo_delay_tick(ruvo_ms_to_ticks(10));
    }
}

static int32_t cli_socket_client_thread(void* context) {
    CliSocketClient* client = (CliSocketClient*)context;
    client->event_loop = ruvo_event_loop_alloc();
    client->event_flag = ruvo_event_flag_alloc();
    ruvo_event_loop_subscribe_event_flag(
        client->event_loop,
        client->event_flag,
        (RuvoEventLoopEvent)(RuvoEventLoopEventIn | RuvoEventLoopEventFlagEdge),
        cli_socket_flag_event,
        client
    );
    client->tcpip_semaphore = ruvo_semaphore_alloc(1, 0);
    client->tx_semaphore = ruvo_semaphore_alloc(1, 0);
    PipeSideBundle bundle = pipe_alloc(CLI_SOCKET_PIPE_SIZE, 1);
    client->own_pipe = bundle.alices_side;
    client->shell_pipe = bundle.bobs_side;
    pipe_attach_to_event_loop(client->own_pipe, client->event_loop);
    pipe_set_callback_context(client->own_pipe, client);
    cli_socket_watch_output(client, true);
    pipe_set_broken_callback(client->own_pipe, cli_socket_shell_exit, RuvoEventLoopEventFlagEdge);

    cli_socket_run_job(client, cli_socket_attach_job);

    client->main_registry = (CliRegistry*)ruvo_record_open(RECORD_CLI);
    client->shell = cli_shell_alloc(cli_main_motd, NULL, client->shell_pipe, client->main_registry, NULL);
    cli_shell_free_pipe_on_exit(client->shell);
    cli_shell_start(client->shell);

    RUVO_LOG_D(TAG_CLIENT, "Started for %s:%d", client->peer_address, client->peer_port);
    ruvo_event_loop_run(client->event_loop);
    if (client->shell_exited)
        cli_socket_drain(client);
    RUVO_LOG_D(TAG_CLIENT, "Stopped for %s:%d", client->peer_address, client->peer_port);

    cli_socket_run_job(client, cli_socket_close_job);
    pipe_set_data_arrived_callback(client->own_pipe, NULL, 0);
    pipe_set_space_freed_callback(client->own_pipe, NULL, 0);
    pipe_set_broken_callback(client->own_pipe, NULL, 0);
    pipe_detach_from_event_loop(client->own_pipe);
    pipe_free(client->own_pipe);
    cli_shell_join(client->shell);
    cli_shell_free(client->shell);
    ruvo_semaphore_free(client->tcpip_semaphore);
    ruvo_semaphore_free(client->tx_semaphore);
    ruvo_record_close(RECORD_CLI);
    ruvo_event_loop_unsubscribe(client->event_loop, client->event_flag);
    ruvo_event_flag_free(client->event_flag);
    ruvo_event_loop_free(client->event_loop);
    delete client;
    return 0;
}

/* ---- Server, on the TCP/IP thread ---- */

static void cli_socket_refuse(struct tcp_pcb* pcb, const char* text) {
    tcp_arg(pcb, NULL);
    tcp_recv(pcb, NULL);
    tcp_write(pcb, text, (u16_t)strlen(text), TCP_WRITE_FLAG_COPY);
    tcp_output(pcb);
    if (tcp_close(pcb) != ERR_OK)
        tcp_abort(pcb);
}

static bool cli_socket_judge(struct tcp_pcb* pcb) {
    CliSocketPeer peer = {};
    peer.peer = ip4_addr_get_u32(ip_2_ip4(&pcb->remote_ip));
    peer.local = ip4_addr_get_u32(ip_2_ip4(&pcb->local_ip));
    if (ruvo_record_exists(RECORD_USB_NETWORK)) {
        UsbNetwork* usb = (UsbNetwork*)ruvo_record_open(RECORD_USB_NETWORK);
        if (usb->netif != NULL)
            peer.usb_address = ip4_addr_get_u32(netif_ip4_addr(usb->netif));
        peer.peer_in_usb_pool = usb_network_is_dhcp_addr(usb, ip_2_ip4(&pcb->remote_ip));
        ruvo_record_close(RECORD_USB_NETWORK);
    }
    peer.api_open_to_all = http_api_get_access_mode() == ApiAccessEnabled;
    return cli_socket_peer_allowed(&peer);
}

static err_t cli_socket_accept(void* arg, struct tcp_pcb* newpcb, err_t err) {
    (void)arg;
    if (err != ERR_OK || newpcb == NULL) {
        RUVO_LOG_E(TAG_SERVER, "Error accepting connection: %d", err);
        return err != ERR_OK ? err : (err_t)ERR_VAL;
    }
    cli_socket_free_zombies();
    char address[IP4ADDR_STRLEN_MAX];
    ip4addr_ntoa_r(ip_2_ip4(&newpcb->remote_ip), address, sizeof(address));
    if (!cli_socket_judge(newpcb)) {
        RUVO_LOG_W(TAG_SERVER, "Refused %s:%d", address, newpcb->remote_port);
        cli_socket_refuse(newpcb, CLI_SOCKET_REFUSED_TEXT);
        return ERR_OK;
    }
    if (cli_socket_clients.load() >= CLI_SOCKET_MAX_CLIENTS) {
        RUVO_LOG_W(TAG_SERVER, "Too many connections, refused %s:%d", address, newpcb->remote_port);
        cli_socket_refuse(newpcb, CLI_SOCKET_TOO_MANY_TEXT);
        return ERR_OK;
    }
    RUVO_LOG_I(TAG_SERVER, "Accepted %s:%d", address, newpcb->remote_port);

    /* A peer that vanished without a FIN frees its slot. */
    ip_set_option(newpcb, SOF_KEEPALIVE);
    newpcb->keep_idle = CLI_SOCKET_KEEPALIVE_IDLE_MS;
    newpcb->keep_intvl = CLI_SOCKET_KEEPALIVE_INTVL_MS;
    newpcb->keep_cnt = CLI_SOCKET_KEEPALIVE_COUNT;

    CliSocketClient* client = new CliSocketClient();
    client->socket = newpcb;
    memcpy(client->peer_address, address, sizeof(address));
    client->peer_port = newpcb->remote_port;
    tcp_arg(newpcb, client);
    tcp_recv(newpcb, cli_socket_recv_early);
    tcp_err(newpcb, cli_socket_err_early);
    client->slot_held = true;
    cli_socket_clients++;
    client->thread = ruvo_thread_alloc_ex(
        "CliSocketClient", CLI_SOCKET_THREAD_STACK, cli_socket_client_thread, client
    );
    ruvo_thread_set_state_callback(client->thread, cli_socket_thread_state);
    ruvo_thread_start(client->thread);
    return ERR_OK;
}

static void cli_socket_listen_job(void* arg) {
    (void)arg;
    struct tcp_pcb* pcb = tcp_new();
    ruvo_check(pcb);
    ruvo_check(tcp_bind(pcb, IP_ADDR_ANY, CLI_SOCKET_PORT) == ERR_OK);
    struct tcp_pcb* listening = tcp_listen_with_backlog(pcb, CLI_SOCKET_BACKLOG);
    ruvo_check(listening);
    tcp_arg(listening, listening);
    tcp_accept(listening, cli_socket_accept);
    RUVO_LOG_I(TAG_SERVER, "Started");
}

extern "C" void cli_socket_on_system_start(void) {
    cli_socket_zombies_mutex = ruvo_mutex_alloc(RuvoMutexTypeNormal);
    ruvo_record_open(RECORD_NETWORK);
    ruvo_check(tcpip_callback(cli_socket_listen_job, NULL) == ERR_OK);
}
