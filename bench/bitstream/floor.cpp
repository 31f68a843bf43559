// The floor of the exported functions: the reference packer behind one call per value, built as a
// shared library of its own so that the benchmark reaches it through the PLT, as a game reaches
// libbrivane.so. Each call does only the packing: the width comes with it and nothing is checked.
#include "bench_bitstream_parts.h"

int bench_bitstream_floor_write(bench_bitstream::ReferenceWriter* writer, uint64_t value, int bits) {
    writer->write(value, bits);
    return 1;
}

int bench_bitstream_floor_read(bench_bitstream::ReferenceReader* reader, uint32_t* value, int bits) {
    *value = static_cast<uint32_t>(reader->read(bits));
    return 1;
}
