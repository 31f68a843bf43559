// The quantised encodings over arbitrary data and arbitrary values. Reads run over the input's
// bytes with parameters the input chooses (every one a valid use, so the assertion hook must never
// be reached); writes take arbitrary floats and doubles, NaNs and infinities included, which may be
// refused through the assertion hook but must never convert out of range (UBSan) or write a value
// the matching read does not give back.
//
// Input: a data length and the data, then operations, each an opcode with its arguments.
#include "brivane_bitreader.h"
#include "brivane_bitwriter.h"
#include "fuzz_support.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <math.h>
#include <string.h>

#include <vector>

using brivane_fuzz::check;
using brivane_fuzz::quiet_log;

namespace {

// Caps the share of the input given to the shared reader. What lies beyond it stays with the
// provider to pay for opcodes and arguments.
constexpr size_t kMaxDataBytes = 1024;
constexpr int kMaxOperations = 128;

// True just while an arbitrary range or quaternion value is being written, the two places where
// the library may refuse its arguments. Everywhere else a report ends the run, so each write
// clears it again at once.
bool g_reports_allowed = false;

// While reports are allowed this returns, so control goes back into the library and the refused
// write has to come back to its caller by itself.
void assert_hook(const char* expression, const char* function, const char* file, int line) {
    if (!g_reports_allowed) {
        brivane_fuzz::abort_on_assert(expression, function, file, line);
    }
}

// Leaves min <= max and precision >= 0, which the range reads rely on because they run with
// reports forbidden. Draws of 5, -2 and -0.5 become min -2, max 5 and precision 0.5. Equal bounds
// and a zero precision can pass through, and max - min may overflow T.
template <typename T>
void range_parameters(FuzzedDataProvider* provider, T* min, T* max, T* precision) {
    *min = provider->ConsumeFloatingPoint<T>();
    *max = provider->ConsumeFloatingPoint<T>();
    // A NaN bound would make the comparison below false and slip through unordered, so both bounds
    // are replaced together.
    if (isnan(*min) || isnan(*max)) {
        *min = 0;
        *max = 1;
    }
    if (*max < *min) {
        const T swap = *min;
        *min = *max;
        *max = swap;
    }
    *precision = fabs(provider->ConsumeFloatingPoint<T>());
    if (isnan(*precision)) {
        *precision = 0;
    }
}

// Writes an arbitrary value and, when the write succeeded, reads it back with the same parameters.
template <typename T>
void range_round_trip(FuzzedDataProvider* provider, int (*write)(brivane_bitwriter*, T, T, T, T),
                      int (*read)(brivane_bitreader*, T*, T, T, T)) {
    T min, max, precision;
    range_parameters(provider, &min, &max, &precision);
    const T value = provider->ConsumeFloatingPoint<T>();
    brivane_bitwriter writer;
    brivane_bitwriter_init_dynamic(&writer, 0);
    // The permission covers the write alone. Once the write has accepted these parameters, the
    // read below must accept them too, without a report.
    g_reports_allowed = true;
    const int written = write(&writer, value, min, max, precision);
    g_reports_allowed = false;
    // A refused write leaves nothing to read back, but the writer is still shut down below.
    if (written) {
        brivane_bitwriter_flush(&writer);
        brivane_bitreader reader;
        brivane_bitreader_init(&reader, brivane_bitwriter_get_data(&writer), brivane_bitwriter_get_length(&writer));
        T back = 0;
        check(read(&reader, &back, min, max, precision) == 1, "a written range value reads back");
        // Reader and writer must agree on the bit count for these parameters; a difference would
        // shift whatever field follows in a real message.
        check(brivane_bitreader_tell(&reader) == brivane_bitreader_get_length(&reader), "range read takes its bits");
    }
    brivane_bitwriter_shutdown(&writer);
}

}  // namespace

// One reader lives through the whole loop, so each read starts where the last one stopped and
// later reads meet the end of the data. The write operations use writers of their own and leave
// that reader alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    brivane_set_assert_function(assert_hook);
    brivane_set_log_function(quiet_log);
    FuzzedDataProvider provider(input, size);
    // The provider takes integers from the end of the input and byte runs from its front. In a
    // 10-byte input whose last two bytes give the length 6, the first 6 bytes become data and 2
    // remain for operations.
    const std::vector<uint8_t> taken =
        provider.ConsumeBytes<uint8_t>(provider.ConsumeIntegralInRange<size_t>(0, kMaxDataBytes));
    // An exact-size heap copy, so that a load past the data is caught.
    std::vector<uint8_t>* data = new std::vector<uint8_t>(taken);
    brivane_bitreader reader;
    memset(&reader, 0, sizeof(reader));
    // The length is in bits: 3 bytes give 24. Empty data is passed as null with length 0.
    brivane_bitreader_init(&reader, data->empty() ? nullptr : data->data(), 8 * static_cast<uint64_t>(data->size()));

    // An exhausted provider would go on returning the lowest value, opcode 0, so the loop stops
    // when the bytes run out.
    for (int step = 0; step < kMaxOperations && provider.remaining_bytes() > 0; step++) {
        switch (provider.ConsumeIntegralInRange<int>(0, 7)) {
            // The upper limits, 8 and 23, are a float's own exponent and significand widths. A
            // failed read is fine here, as the data may have run out.
            case 0: {
                float value = 0;
                (void)brivane_bitreader_read_float_compressed(&reader, &value, provider.ConsumeIntegralInRange(2u, 8u),
                                                              provider.ConsumeIntegralInRange(1u, 23u));
                break;
            }
            case 1: {
                double value = 0;
                (void)brivane_bitreader_read_double_compressed(&reader, &value,
                                                               provider.ConsumeIntegralInRange(2u, 11u),
                                                               provider.ConsumeIntegralInRange(1u, 52u));
                break;
            }
            case 2: {
                float min, max, precision;
                range_parameters(&provider, &min, &max, &precision);
                float value = 0;
                (void)brivane_bitreader_read_float_range(&reader, &value, min, max, precision);
                break;
            }
            case 3: {
                double min, max, precision;
                range_parameters(&provider, &min, &max, &precision);
                double value = 0;
                (void)brivane_bitreader_read_double_range(&reader, &value, min, max, precision);
                break;
            }
            case 4: {
                float q[4] = {0, 0, 0, 0};
                // The components are checked just when the read reports success.
                if (brivane_bitreader_read_quaternion(&reader, &q[0], &q[1], &q[2], &q[3],
                                                      provider.ConsumeIntegralInRange(1u, 24u))) {
                    for (float c : q) {
                        check(isfinite(c) && fabsf(c) <= 1.0f, "quaternion components within [-1, 1]");
                    }
                }
                break;
            }
            case 5: {
                // A compressed value of any bits: what is read back is what was written.
                const uint32_t exponent_bits = provider.ConsumeIntegralInRange(2u, 11u);
                const uint32_t significand_bits = provider.ConsumeIntegralInRange(1u, 52u);
                const double value = provider.ConsumeFloatingPoint<double>();
                brivane_bitwriter writer;
                brivane_bitwriter_init_dynamic(&writer, 0);
                // Reports stay forbidden here: any double must be accepted at any of these widths.
                check(brivane_bitwriter_write_double_compressed(&writer, value, exponent_bits, significand_bits) == 1,
                      "compressed write");
                brivane_bitwriter_flush(&writer);
                brivane_bitreader back;
                brivane_bitreader_init(&back, brivane_bitwriter_get_data(&writer), brivane_bitwriter_get_length(&writer));
                double read = 0;
                check(brivane_bitreader_read_double_compressed(&back, &read, exponent_bits, significand_bits) == 1,
                      "compressed read");
                // Narrow widths lose magnitude and precision, so the number itself is not
                // compared, just its kind and sign.
                check(isnan(read) == isnan(value), "NaN stays NaN, numbers stay numbers");
                // signbit also tells -0.0 from 0.0, which a comparison with zero would not. A
                // NaN's sign is exempt.
                check(isnan(value) || signbit(read) == signbit(value), "the sign stays");
                brivane_bitwriter_shutdown(&writer);
                break;
            }
            case 6:
                if (provider.ConsumeBool()) {
                    range_round_trip<float>(&provider, brivane_bitwriter_write_float_range,
                                            brivane_bitreader_read_float_range);
                } else {
                    range_round_trip<double>(&provider, brivane_bitwriter_write_double_range,
                                             brivane_bitreader_read_double_range);
                }
                break;
            // Opcode 7. The components are not normalised and the bit count runs from 0 to 40,
            // beyond the 1 to 24 used for reads, so a refusal is allowed and the result ignored.
            default: {
                float q[4];
                for (float& c : q) {
                    c = provider.ConsumeFloatingPoint<float>();
                }
                brivane_bitwriter writer;
                brivane_bitwriter_init_dynamic(&writer, 0);
                g_reports_allowed = true;
                (void)brivane_bitwriter_write_quaternion(&writer, q[0], q[1], q[2], q[3],
                                                         provider.ConsumeIntegralInRange(0u, 40u));
                g_reports_allowed = false;
                brivane_bitwriter_shutdown(&writer);
                break;
            }
        }
        // Holds after failed reads too: none may move the position past the end.
        check(brivane_bitreader_tell(&reader) <= brivane_bitreader_get_length(&reader), "reader position");
    }
    // Freed after the loop because the reader works on this buffer.
    delete data;
    brivane_set_assert_function(nullptr);
    brivane_set_log_function(nullptr);
    return 0;
}
