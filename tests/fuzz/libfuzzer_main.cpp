// libFuzzer entry: built once per target with -DFUZZ_TARGET=fuzzDatagrams (or fuzzDataPacket).
#include "FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FUZZ_TARGET(data, size);
}
