// The loopback transport: two objects in one process that hand packets to each other.
#ifndef BRIVANE_TRANSPORT_LOOPBACK_H
#define BRIVANE_TRANSPORT_LOOPBACK_H

#include "brivane.h"

#include <stdint.h>

// Events each side can hold before its poll.
#define BRIVANE_TRANSPORT_LOOPBACK_MAX_EVENTS 1024

// The largest datagram the connection layer hands a transport: fragment 0 of a fragmented packet
// (5-byte fragment header, the packet's own header of at most 9 bytes, 1024 bytes of data). A
// loopback object always carries at least this much, whatever size it was created with.
#define BRIVANE_TRANSPORT_LOOPBACK_MIN_PACKET_SIZE 1038

// Packet copies freed by polls are kept for the next packets, so that steady traffic allocates
// nothing: at most this many per object.
#define BRIVANE_TRANSPORT_LOOPBACK_SPARE_COPIES 64

struct brivane_transport_loopback {
    brivane_transport_loopback* endpoint;  // the peer; not owned
    uint8_t* packet_buffer;                // holds the packet of the last PACKET event polled
    uint64_t max_packet_size;              // the size of packet_buffer
    brivane_transport_event event_queue[BRIVANE_TRANSPORT_LOOPBACK_MAX_EVENTS];
    int32_t event_queue_start;   // ring index of the oldest queued event
    int32_t event_queue_length;  // number of queued events
    uint32_t connected_to_client : 1;  // the server role has its client
    uint32_t connected_to_server : 1;  // the client role is connected to the peer's server role
    uint32_t server_started : 1;
    // The objects whose endpoint is this one, linked through their referrer_next/_previous, so
    // destroy can clear every pointer to it.
    brivane_transport_loopback* referrers;
    brivane_transport_loopback* referrer_next;
    brivane_transport_loopback* referrer_previous;
    uint8_t* spare_copies[BRIVANE_TRANSPORT_LOOPBACK_SPARE_COPIES];  // blocks of copies no longer queued
    int32_t spare_copy_count;
};

// The record's functions, in record order; each takes the loopback object as its last argument.
int32_t brivane_transport_loopback_connect_to_server(void* context);
void brivane_transport_loopback_disconnect_client(int32_t client_index, void* context);
void brivane_transport_loopback_disconnect_from_server(void* context);
brivane_transport_event brivane_transport_loopback_poll(void* context);
void brivane_transport_loopback_send(int32_t client_index, const uint8_t* data, uint64_t bytes, void* context);
int32_t brivane_transport_loopback_start_server(void* context);
void brivane_transport_loopback_stop_server(void* context);

// Queues a copy of `event` for this side's poll; a PACKET's bytes are copied. A full queue, a packet
// larger than max_packet_size or a copy that cannot be allocated drops the event.
void brivane_transport_loopback_queue_event(brivane_transport_loopback* transport, brivane_transport_event event);
// Drops every queued event and frees the packet copies.
void brivane_transport_loopback_clear_events(brivane_transport_loopback* transport);

#endif
