// Not built yet: every client function answers its neutral result.
#include "brivane_client.h"

// Answers the client API with fixed results and keeps no state: nothing here reads or writes
// through a pointer it is given, so null handles, buffers and configurations all pass. Calls may
// come in any order, since a setter changes nothing that a getter would later report. The getters
// answer zero, a null pointer or the disconnected state, and a configuration handed in for
// defaults keeps the contents its caller gave it.
void brivane_client_configuration_get_default(brivane_client_configuration* client_configuration) {
}

brivane_client* brivane_client_create(const brivane_shared_configuration* shared_configuration, const brivane_client_configuration* client_configuration) {
    // No client is allocated and neither configuration is read, so the caller holds a null handle.
    // The functions below still take it, because none of them looks at `client`.
    return nullptr;
}

void brivane_client_destroy(brivane_client* client) {
}

void brivane_client_connect(brivane_client* client) {
}

void brivane_client_connect_loopback(brivane_client* client, brivane_server* server) {
}

void brivane_client_disconnect(brivane_client* client) {
}

brivane_connection_state brivane_client_get_connection_state(brivane_client* client) {
    // The same state before and after a connect, loopback connect or disconnect call, so a caller
    // that polls for a connection keeps seeing this one.
    return BRIVANE_CONNECTION_STATE_DISCONNECTED;
}

int32_t brivane_client_is_connection_interrupted(brivane_client* client) {
    return 0;
}

int32_t brivane_client_is_loopback(brivane_client* client) {
    return 0;
}

void brivane_client_run_input(brivane_client* client, float delta_seconds) {
}

void brivane_client_run_simulation(brivane_client* client) {
}

int32_t brivane_client_request_player_join(brivane_client* client, const uint8_t* data, uint64_t size) {
    // The payload is neither read nor kept: `data` may be null whatever `size` says, and the
    // caller may release it at once.
    return 0;
}

void brivane_client_set_loading(brivane_client* client, int32_t loading) {
}

int32_t brivane_client_is_loading(brivane_client* client) {
    return 0;
}

void brivane_client_set_scene(brivane_client* client, int32_t scene_index) {
}

int32_t brivane_client_get_scene(brivane_client* client) {
    return 0;
}

int32_t brivane_client_send_reliable_message(brivane_client* client, int32_t local_player_index, int32_t message_type, const uint8_t* data, uint64_t size) {
    return 0;
}

int32_t brivane_client_send_raw_packet(brivane_client* client, const uint8_t* data, uint64_t size) {
    return 0;
}

brivane_simulation* brivane_client_get_simulation(brivane_client* client) {
    // Null whatever the client, so a caller has to test the result before using it.
    return nullptr;
}

int32_t brivane_client_get_player(brivane_client* client, int32_t local_player_index) {
    // No index is checked: -1, 0 and 7 all give 0, so the answer cannot tell one local player from
    // another.
    return 0;
}

int32_t brivane_client_get_local_player_index(brivane_client* client, int32_t player_index) {
    return 0;
}

int32_t brivane_client_get_spectated_player(brivane_client* client, int32_t local_player_index) {
    return 0;
}

float brivane_client_get_packet_latency(brivane_client* client) {
    return 0.0f;
}

float brivane_client_get_packet_jitter(brivane_client* client) {
    return 0.0f;
}

float brivane_client_get_jitter_buffer(brivane_client* client) {
    return 0.0f;
}

float brivane_client_get_packet_loss(brivane_client* client) {
    return 0.0f;
}

float brivane_client_get_kbps_sent(brivane_client* client) {
    return 0.0f;
}

float brivane_client_get_kbps_received(brivane_client* client) {
    return 0.0f;
}

int32_t brivane_client_get_buffered_remote_inputs(brivane_client* client) {
    return 0;
}

int32_t brivane_client_get_input_delay_frames(brivane_client* client) {
    return 0;
}

int32_t brivane_client_get_predicted_frames(brivane_client* client) {
    return 0;
}

int32_t brivane_client_get_interpolation_offset_ms(brivane_client* client) {
    return 0;
}

float brivane_client_get_simulation_time_scale(brivane_client* client) {
    // Zero rather than 1: a caller that multiplies a time step by it gets no time at all, as 0.016
    // * 0.0 is 0.
    return 0.0f;
}

int32_t brivane_client_instant_replay_is_playing(brivane_client* client) {
    return 0;
}

int32_t brivane_client_instant_replay_get_playing_slot_index(brivane_client* client) {
    return 0;
}

int32_t brivane_client_instant_replay_get_context_entity_index(brivane_client* client) {
    return 0;
}

void brivane_client_set_render_interpolation(brivane_client* client, int32_t enabled) {
}

int32_t brivane_client_is_render_interpolation_enabled(brivane_client* client) {
    // Stays 0 even right after brivane_client_set_render_interpolation was called with 1.
    return 0;
}

void brivane_client_set_packet_latency(brivane_client* client, float seconds) {
}

void brivane_client_set_packet_jitter(brivane_client* client, float seconds) {
}

void brivane_client_set_packet_loss(brivane_client* client, float fraction) {
}

void brivane_client_replay_play(brivane_client* client, const brivane_replay_chunk* first_chunk) {
}

int32_t brivane_client_replay_is_playing(brivane_client* client) {
    return 0;
}

void brivane_client_replay_seek(brivane_client* client, int32_t time_milliseconds) {
}

void brivane_client_replay_set_spectated_player(brivane_client* client, int32_t player_index) {
}

int32_t brivane_client_replay_get_spectated_player(brivane_client* client) {
    return 0;
}
