// Bytes as a settings file: the reader must refuse them or give values that survive a write
// and a second read unchanged (compared as the bytes written, so that NaN equals itself).
#include "shell/settings_store.h"

#include <cstdlib>

using namespace zorv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto value = decodePropertyList({reinterpret_cast<const char*>(data), size});
    if (!value || !value->dictionaryIf())
        return 0;
    for (const auto& [key, v] : *value->dictionaryIf())
        if (SettingsStore::unstorable(SettingsValue::Dictionary{{key, nullptr}}) || SettingsStore::unstorable(v))
            return 0; // the store moves such a file aside
    const auto written = encodeBinaryPropertyList(*value);
    const auto reread = decodePropertyList(written);
    if (!reread || encodeBinaryPropertyList(*reread) != written)
        std::abort();
    return 0;
}
