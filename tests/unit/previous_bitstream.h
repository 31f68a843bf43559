// The bit writer and bit reader as they stood before their cores were tuned for speed, kept only so
// that the differential test can run them beside the current code and compare everything they do.
// Everything lives in namespace `previous` under its original name (so that reports name the same
// functions), on records of the same layout as the public ones; nothing here is used elsewhere.
#ifndef BRIVANE_TEST_PREVIOUS_BITSTREAM_H
#define BRIVANE_TEST_PREVIOUS_BITSTREAM_H

#include "brivane.h"

#include <stdint.h>

namespace previous {

typedef struct brivane_bitwriter {
    uint8_t* data_begin;   /* start of the buffer; NULL while there is none */
    uint8_t* data_current; /* the byte at which the pending bits will be stored */
    struct brivane_bitwriter_profile* profile;               /* attached profile, or NULL */
    const struct brivane_shared_configuration* configuration; /* for pooled strings, or NULL */
    uint64_t scratch;          /* pending bits, in its low bits */
    uint64_t length_bits;      /* length of the stream */
    uint64_t size_bits;        /* capacity */
    int32_t scratch_free_bits; /* 64 minus the number of pending bits */
    int32_t memory_managed_externally; /* 1: fixed buffer owned by the caller; 0: owned, grows */
    int32_t overflowed;        /* 1 after a write failed for lack of room in a fixed buffer */
} brivane_bitwriter;

typedef struct brivane_bitreader {
    const uint8_t* data_begin;   /* start of the data; never owned */
    const uint8_t* data_current; /* the next byte to load */
    struct brivane_bitwriter_profile_validator* validator;    /* attached validator, or NULL */
    const struct brivane_shared_configuration* configuration; /* for pooled strings, or NULL */
    uint64_t scratch;     /* loaded bits not yet read, left-aligned */
    uint64_t bit_count;   /* readable bits */
    uint64_t size_bits;   /* the size given at set-up */
    int32_t scratch_bits; /* loaded bits not yet read */
} brivane_bitreader;

brivane_bitwriter* brivane_bitwriter_create(void);
void brivane_bitwriter_destroy(brivane_bitwriter* bitwriter);
void brivane_bitwriter_init_fixed(brivane_bitwriter* bitwriter, uint8_t* data, uint64_t size_bits);
void brivane_bitwriter_init_dynamic(brivane_bitwriter* bitwriter, uint64_t size_bits);
void brivane_bitwriter_shutdown(brivane_bitwriter* bitwriter);
uint64_t brivane_bitwriter_tell(const brivane_bitwriter* bitwriter);
/* Moves the write position, at most to the length; the length stays. */
void brivane_bitwriter_seek(brivane_bitwriter* bitwriter, uint64_t position);
uint64_t brivane_bitwriter_get_length(const brivane_bitwriter* bitwriter);
uint64_t brivane_bitwriter_get_length_bytes(const brivane_bitwriter* bitwriter);
void brivane_bitwriter_set_length(brivane_bitwriter* bitwriter, uint64_t bits);
uint8_t* brivane_bitwriter_get_data(const brivane_bitwriter* bitwriter);
/* Stores the pending bits (the last byte padded with 0 bits); the position stays. */
void brivane_bitwriter_flush(brivane_bitwriter* bitwriter);
int brivane_bitwriter_has_overflowed(const brivane_bitwriter* bitwriter);
int brivane_bitwriter_write_bit(brivane_bitwriter* bitwriter, int value);
int brivane_bitwriter_write_bit_0(brivane_bitwriter* bitwriter);
int brivane_bitwriter_write_bit_1(brivane_bitwriter* bitwriter);
int brivane_bitwriter_write_uint32(brivane_bitwriter* bitwriter, uint32_t value, uint32_t max);
int brivane_bitwriter_write_uint64(brivane_bitwriter* bitwriter, uint64_t value, uint64_t max);
int brivane_bitwriter_write_int32(brivane_bitwriter* bitwriter, int32_t value, int32_t min, int32_t max);
int brivane_bitwriter_write_int64(brivane_bitwriter* bitwriter, int64_t value, int64_t min, int64_t max);
/* The raw IEEE-754 bits: 32 and 64 bits. */
int brivane_bitwriter_write_float(brivane_bitwriter* bitwriter, float value);
int brivane_bitwriter_write_double(brivane_bitwriter* bitwriter, double value);
/* Reads count bits from the reader and writes them. */
int brivane_bitwriter_copy(brivane_bitwriter* bitwriter, brivane_bitreader* bitreader, uint64_t count);
/* Named scopes for the library's bit-stream profiler; they do nothing unless a profile is attached. */
int brivane_bitwriter_capture_is_active(const brivane_bitwriter* bitwriter);
void brivane_bitwriter_capture_scope_begin(brivane_bitwriter* bitwriter, const char* name);
void brivane_bitwriter_capture_scope_end(brivane_bitwriter* bitwriter);

brivane_bitreader* brivane_bitreader_create(void);
void brivane_bitreader_destroy(brivane_bitreader* bitreader);
void brivane_bitreader_init(brivane_bitreader* bitreader, const uint8_t* data, uint64_t size_bits);
uint64_t brivane_bitreader_tell(const brivane_bitreader* bitreader);
/* Moves the read position, at most to the end. */
void brivane_bitreader_seek(brivane_bitreader* bitreader, uint64_t position);
const uint8_t* brivane_bitreader_get_data(const brivane_bitreader* bitreader);
uint64_t brivane_bitreader_get_length(const brivane_bitreader* bitreader);
uint64_t brivane_bitreader_get_length_bytes(const brivane_bitreader* bitreader);
/* Every read leaves its destination untouched when it fails. */
int brivane_bitreader_read_bit(brivane_bitreader* bitreader, int* value);
int brivane_bitreader_read_uint32(brivane_bitreader* bitreader, uint32_t* value, uint32_t max);
int brivane_bitreader_read_uint64(brivane_bitreader* bitreader, uint64_t* value, uint64_t max);
int brivane_bitreader_read_int32(brivane_bitreader* bitreader, int32_t* value, int32_t min, int32_t max);
int brivane_bitreader_read_int64(brivane_bitreader* bitreader, int64_t* value, int64_t min, int64_t max);
int brivane_bitreader_read_float(brivane_bitreader* bitreader, float* value);
int brivane_bitreader_read_double(brivane_bitreader* bitreader, double* value);
/* Compares the next count bits of both readers; both advance by the bits compared, up to and
 * including the first 64-bit chunk that differs. */
int brivane_bitreader_equal(brivane_bitreader* bitreader1, brivane_bitreader* bitreader2, uint64_t count,
                                        int* equal);
/* Scopes checked against the writer's profile by the library's validator; they do nothing unless a
 * validator is attached. The capture and validation names are the same operations. */
int brivane_bitreader_capture_is_active(const brivane_bitreader* bitreader);
int brivane_bitreader_validation_is_active(const brivane_bitreader* bitreader);
void brivane_bitreader_capture_scope_begin(brivane_bitreader* bitreader, const char* name);
void brivane_bitreader_validation_scope_begin(brivane_bitreader* bitreader, const char* name);
void brivane_bitreader_capture_scope_end(brivane_bitreader* bitreader);
void brivane_bitreader_validation_scope_end(brivane_bitreader* bitreader);

/* Quantised encodings
 *
 * Encodings that trade precision for bits, for the game's entity, event and input callbacks. The
 * stream carries no parameters: read with exactly the parameters that were written.
 *
 * Compressed float or double: the sign, an exponent of exponent_bits (2 to 8 for floats, 2 to 11
 * for doubles) and a significand of significand_bits (1 to 23, 1 to 52), rounded to nearest with
 * ties away from zero; 1 + exponent_bits + significand_bits bits. There are no subnormal numbers
 * (they and magnitudes too small become signed zeros), magnitudes too large become the largest
 * finite one, infinities stay infinities and NaNs stay NaNs. With 5 and 10 bits the layout is that
 * of IEEE half precision: 1.0 is 0x3C00.
 *
 * Ranged float or double: the value in [min, max] as one of 2^k equal steps, k the fewest bits
 * whose steps are no coarser than precision; 0 bits when min = max. A precision of 0 (below the
 * smallest normal number) or one that asks for too many steps sends the raw 32 or 64 bits. A value
 * a little above max reads back as max.
 *
 * Quaternion: a unit quaternion as the index of its largest component (2 bits) and the other three
 * in bits_per_axis bits each (1 to 24, so that every step is exact in single precision); the
 * largest reads back as the root of what the others leave, never negative. A NaN component is
 * refused.
 *
 * Pooled string: the index of a string in a registered string pool, in the bits that the pool's
 * max_strings needs. Only writers and readers that the library sets up for its callbacks carry the
 * configuration this needs; others refuse with a log line. */
int brivane_bitwriter_write_float_compressed(brivane_bitwriter* bitwriter, float value,
                                                         uint32_t exponent_bits, uint32_t significand_bits);
int brivane_bitwriter_write_double_compressed(brivane_bitwriter* bitwriter, double value,
                                                          uint32_t exponent_bits, uint32_t significand_bits);
int brivane_bitreader_read_float_compressed(brivane_bitreader* bitreader, float* value,
                                                        uint32_t exponent_bits, uint32_t significand_bits);
int brivane_bitreader_read_double_compressed(brivane_bitreader* bitreader, double* value,
                                                         uint32_t exponent_bits, uint32_t significand_bits);
int brivane_bitwriter_write_float_range(brivane_bitwriter* bitwriter, float value, float min, float max,
                                                    float precision);
int brivane_bitwriter_write_double_range(brivane_bitwriter* bitwriter, double value, double min,
                                                     double max, double precision);
int brivane_bitreader_read_float_range(brivane_bitreader* bitreader, float* value, float min, float max,
                                                   float precision);
int brivane_bitreader_read_double_range(brivane_bitreader* bitreader, double* value, double min,
                                                    double max, double precision);
int brivane_bitwriter_write_quaternion(brivane_bitwriter* bitwriter, float x, float y, float z, float w,
                                                   uint32_t bits_per_axis);
int brivane_bitreader_read_quaternion(brivane_bitreader* bitreader, float* x, float* y, float* z,
                                                  float* w, uint32_t bits_per_axis);
int brivane_bitwriter_write_string_pooled(brivane_bitwriter* bitwriter, int32_t string_pool_index,
                                                      int32_t string_index);
int brivane_bitreader_read_string_pooled(brivane_bitreader* bitreader, int32_t string_pool_index,
                                                     int32_t* string_index);

int brivane_bitwriter_write_frame(brivane_bitwriter* bitwriter, brivane_frame_int frame);
int brivane_bitreader_read_frame(brivane_bitreader* bitreader, brivane_frame_int* frame);
uint64_t brivane_bitwriter_get_size(const brivane_bitwriter* bitwriter);
void brivane_bitwriter_set_size(brivane_bitwriter* bitwriter, uint64_t size_bits);
void brivane_bitwriter_init_fixed_with_configuration(brivane_bitwriter* bitwriter, uint8_t* data, uint64_t size_bits,
                                                     const struct brivane_shared_configuration* configuration);
void brivane_bitwriter_init_dynamic_with_configuration(brivane_bitwriter* bitwriter, uint64_t size_bits,
                                                       const struct brivane_shared_configuration* configuration);
void brivane_bitreader_init_with_configuration(brivane_bitreader* bitreader, const uint8_t* data, uint64_t size_bits,
                                               const struct brivane_shared_configuration* configuration);

}  // namespace previous

#endif
