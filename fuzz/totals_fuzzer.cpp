// Any bytes in a slot of the totals file: the reader gives a record or none, never reads
// past the slot, and a record it gives comes back exactly from its own slot text.
#include "files/totalsfile.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto record = decodeSlot(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!record)
        return 0;
    char slot[totalsSlotSize];
    encodeSlot(*record, slot);
    const auto back = decodeSlot(std::string_view(slot, sizeof slot));
    if (!back || back->sequence != record->sequence || back->saved.tv_sec != record->saved.tv_sec
        || back->saved.tv_nsec != record->saved.tv_nsec
        || std::memcmp(back->totals, record->totals, sizeof record->totals) != 0)
        std::abort();
    return 0;
}
