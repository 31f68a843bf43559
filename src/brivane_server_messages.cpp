// What clients send, and the messages the server sends that are not updates.
// Not built yet: every function answers its neutral result.
#include "brivane_server.h"

void brivane_server_complete_player_join(brivane_server* server, int32_t client_index, int32_t local_player_index, uint16_t error_code) {
}

int32_t brivane_server_send_reliable_message(brivane_server* server, int32_t player_index, uint32_t message_type, const uint8_t* data, uint64_t size) {
    return 0;
}

int32_t brivane_server_send_raw_packet(brivane_server* server, int32_t client_index, const uint8_t* data, uint64_t size) {
    return 0;
}

int brivane_server_handle_message(brivane_server* server, int32_t client_index, int32_t channel,
                                  brivane_yojimbo_message* message) {
    return 1;
}

int brivane_server_handle_message_update(brivane_server* server, int32_t client_index, brivane_bitreader* bitreader) {
    return 1;
}

int brivane_server_send_player_join_response(brivane_server* server, int32_t client_index, int32_t local_player_index,
                                             int32_t player_index, int32_t result) {
    return 0;
}

int brivane_server_send_message(brivane_server* server, int32_t client_index, int32_t channel, const uint8_t* data,
                                uint64_t size) {
    return 0;
}
