// Drives a bit reader over arbitrary bytes with a sequence of reads chosen by the input: bits,
// ranged integers with arbitrary bounds, floats, frames, copies into writers, comparisons and seeks.
// Every call is a valid use of the interface, so the assertion hook must never be reached: it
// aborts. The invariants of the reader are checked after every step.
//
// The input is taken apart by libFuzzer's data provider: a data length n and a trim t (0 to 7 bits),
// n bytes of data read as 8n - t bits, then operations, each an opcode with its arguments.
#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

using brivane_fuzz::abort_on_assert;
using brivane_fuzz::check;
using brivane_fuzz::quiet_log;

namespace {

constexpr size_t kMaxDataBytes = 4096;
constexpr uint64_t kMaxCopyBits = 8 * kMaxDataBytes + 64;
constexpr int kMaxOperations = 256;

void check_reader(const brivane_bitreader* reader) {
    check(brivane_bitreader_tell(reader) <= brivane_bitreader_get_length(reader), "position <= bit_count");
    check(reader->scratch_bits >= 0 && reader->scratch_bits <= 64, "scratch_bits within a word");
    // The read core takes 8 or more loaded bits without testing the end of the data.
    const uint64_t loaded = 8 * static_cast<uint64_t>(reader->data_current - reader->data_begin);
    check(loaded <= reader->bit_count || reader->scratch_bits < 8, "8 or more loaded bits lie within the data");
}

// A read that fails must leave its destination as it was; one that succeeds leaves a value in range.
template <typename T, typename Read>
void checked_read(brivane_bitreader* reader, T sentinel, Read read) {
    T value = sentinel;
    const uint64_t before = brivane_bitreader_tell(reader);
    const int ok = read(&value);
    if (!ok) {
        check(memcmp(&value, &sentinel, sizeof(T)) == 0, "failed read leaves the destination");
    } else {
        check(brivane_bitreader_tell(reader) >= before, "a read moves forward");
    }
    check_reader(reader);
}

// A signed read with arbitrary bounds, ordered so that max >= min as the interface requires.
template <typename T>
void signed_read(FuzzedDataProvider* provider, brivane_bitreader* reader,
                 int (*read)(brivane_bitreader*, T*, T, T)) {
    T min = provider->ConsumeIntegral<T>();
    T max = provider->ConsumeIntegral<T>();
    if (max < min) {
        const T swap = min;
        min = max;
        max = swap;
    }
    checked_read<T>(reader, static_cast<T>(0x5A5A5A5A), [&](T* v) {
        const int ok = read(reader, v, min, max);
        check(!ok || (*v >= min && *v <= max), "signed value within its range");
        return ok;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    brivane_set_assert_function(abort_on_assert);
    brivane_set_log_function(quiet_log);
    FuzzedDataProvider provider(input, size);

    const size_t data_bytes = provider.ConsumeIntegralInRange<size_t>(0, kMaxDataBytes);
    const unsigned trim = provider.ConsumeIntegralInRange<unsigned>(0, 7);
    // An exact-size heap copy, so that a load past the data is caught.
    const std::vector<uint8_t> taken = provider.ConsumeBytes<uint8_t>(data_bytes);
    uint8_t* data = static_cast<uint8_t*>(malloc(taken.size() ? taken.size() : 1));
    if (!taken.empty()) {
        memcpy(data, taken.data(), taken.size());
    }
    const uint64_t bits = taken.empty() ? 0 : 8 * static_cast<uint64_t>(taken.size()) - trim;

    brivane_bitreader reader;
    memset(&reader, 0, sizeof(reader));
    brivane_bitreader_init(&reader, taken.empty() ? nullptr : data, bits);
    brivane_bitreader other;
    memset(&other, 0, sizeof(other));
    brivane_bitreader_init(&other, taken.empty() ? nullptr : data, bits);

    brivane_bitwriter owned;
    brivane_bitwriter_init_dynamic(&owned, 0);
    uint8_t fixed_buffer[64];
    brivane_bitwriter fixed;
    brivane_bitwriter_init_fixed(&fixed, fixed_buffer, 8 * sizeof(fixed_buffer) - 3);

    for (int step = 0; step < kMaxOperations && provider.remaining_bytes() > 0; step++) {
        switch (provider.ConsumeIntegralInRange<int>(0, 11)) {
            case 0:
                checked_read<int>(&reader, 7, [&](int* v) { return brivane_bitreader_read_bit(&reader, v); });
                break;
            case 1: {
                const uint32_t max = provider.ConsumeIntegral<uint32_t>();
                checked_read<uint32_t>(&reader, 0xA5A5A5A5u, [&](uint32_t* v) {
                    const int ok = brivane_bitreader_read_uint32(&reader, v, max);
                    check(!ok || *v <= max, "uint32 within its bound");
                    return ok;
                });
                break;
            }
            case 2: {
                const uint64_t max = provider.ConsumeIntegral<uint64_t>();
                checked_read<uint64_t>(&reader, UINT64_C(0xA5A5A5A5A5A5A5A5), [&](uint64_t* v) {
                    const int ok = brivane_bitreader_read_uint64(&reader, v, max);
                    check(!ok || *v <= max, "uint64 within its bound");
                    return ok;
                });
                break;
            }
            case 3:
                signed_read<int32_t>(&provider, &reader, brivane_bitreader_read_int32);
                break;
            case 4:
                signed_read<int64_t>(&provider, &reader, brivane_bitreader_read_int64);
                break;
            case 5:
                checked_read<float>(&reader, 1.5f, [&](float* v) { return brivane_bitreader_read_float(&reader, v); });
                break;
            case 6:
                checked_read<double>(&reader, 2.5,
                                     [&](double* v) { return brivane_bitreader_read_double(&reader, v); });
                break;
            case 7:
                checked_read<int32_t>(&reader, 0x5A5A5A5A, [&](int32_t* v) {
                    brivane_frame_int frame = {*v};
                    const int ok = brivane_bitreader_read_frame(&reader, &frame);
                    check(!ok || (frame.raw_value >= -1 && frame.raw_value < BRIVANE_FRAME_INDEX_COUNT),
                          "frame within its range");
                    *v = frame.raw_value;
                    return ok;
                });
                break;
            case 8: {
                // Copy into a writer, then check the copied bits against the source.
                brivane_bitwriter* writer = provider.ConsumeBool() ? &owned : &fixed;
                const uint64_t count = provider.ConsumeIntegralInRange<uint64_t>(0, kMaxCopyBits);
                const uint64_t from = brivane_bitreader_tell(&reader);
                const uint64_t at = brivane_bitwriter_tell(writer);
                if (brivane_bitwriter_copy(writer, &reader, count)) {
                    check(brivane_bitreader_tell(&reader) == from + count, "copy consumes its count");
                    check(brivane_bitwriter_tell(writer) == at + count, "copy writes its count");
                    brivane_bitwriter_flush(writer);
                    brivane_bitreader source;
                    brivane_bitreader copied;
                    brivane_bitreader_init(&source, data, bits);
                    brivane_bitreader_seek(&source, from);
                    brivane_bitreader_init(&copied, brivane_bitwriter_get_data(writer),
                                           brivane_bitwriter_get_length(writer));
                    brivane_bitreader_seek(&copied, at);
                    int equal = 0;
                    check(brivane_bitreader_equal(&source, &copied, count, &equal) == 1 && equal == 1,
                          "copied bits match their source");
                }
                check(brivane_bitwriter_tell(writer) <= brivane_bitwriter_get_length(writer), "writer position");
                check(brivane_bitwriter_get_length(writer) <= brivane_bitwriter_get_size(writer), "writer length");
                check_reader(&reader);
                break;
            }
            case 9: {
                const uint64_t count = provider.ConsumeIntegralInRange<uint64_t>(0, kMaxCopyBits);
                int equal = 5;
                const int ok = brivane_bitreader_equal(&reader, &other, count, &equal);
                check(!ok || equal == 0 || equal == 1, "equal answers 0 or 1");
                check_reader(&reader);
                check_reader(&other);
                break;
            }
            case 10: {
                const uint64_t position = provider.ConsumeIntegral<uint64_t>();
                brivane_bitreader_seek(provider.ConsumeBool() ? &reader : &other, position);
                check(brivane_bitreader_tell(&reader) <= bits && brivane_bitreader_tell(&other) <= bits, "seek");
                check_reader(&reader);
                break;
            }
            default: {
                // Rewind a writer, as the library does to drop optional output.
                brivane_bitwriter* writer = provider.ConsumeBool() ? &owned : &fixed;
                const uint64_t position = provider.ConsumeIntegralInRange<uint64_t>(0, kMaxCopyBits);
                brivane_bitwriter_seek(writer, position);
                brivane_bitwriter_set_length(writer, brivane_bitwriter_tell(writer));
                check(!brivane_bitwriter_has_overflowed(writer), "a seek clears the overflow");
                break;
            }
        }
    }

    brivane_bitwriter_shutdown(&owned);
    free(data);
    brivane_set_assert_function(nullptr);
    brivane_set_log_function(nullptr);
    return 0;
}
