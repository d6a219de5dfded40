#pragma once

/* One libslirp instance on a thread of its own, in real time: frames go in from any thread, and
 * slirp's frames come out through the output callback on that thread. Each link's far end
 * configures its own instance. */

#include <stddef.h>
#include <stdint.h>

#include <slirp/libslirp.h>

typedef struct SimSlirp SimSlirp;

/* Called on the instance's thread for every frame slirp sends. */
typedef void (*SimSlirpOutput)(const uint8_t* frame, size_t size, void* ctx);

/* Creates the instance (not yet running); null when slirp refuses the configuration. */
SimSlirp* sim_slirp_new(const SlirpConfig* config, SimSlirpOutput output, void* ctx);
/* Forwards host_addr:host_port (TCP) to guest:guest_port; false when slirp cannot bind it. Before
 * sim_slirp_run only. */
bool sim_slirp_add_tcp_forward(SimSlirp* s, struct in_addr host_addr, uint16_t host_port,
                               struct in_addr guest, uint16_t guest_port);
/* Starts the instance's thread. */
void sim_slirp_run(SimSlirp* s);
/* A frame from the device side (any thread); dropped when 1024 frames already wait. */
void sim_slirp_input(SimSlirp* s, const uint8_t* frame, size_t size);
/* A frame from the device side, handed to slirp on the calling thread (saving the hand-over to
 * the instance's thread); what slirp sends in answer may come out through the output callback
 * on this thread too. Any thread that holds no lock the output callback takes. */
void sim_slirp_input_now(SimSlirp* s, const uint8_t* frame, size_t size);

/* A free TCP port on the loopback, or the one an earlier start of this process image took for
 * `key` (kept in the environment, so a simulated reset binds the same port). */
uint16_t sim_slirp_choose_port(const char* key);
