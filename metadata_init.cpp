// Build metadata, handed over during static initialisation so it is in place before main runs.
#include "app/gui.hpp"

namespace {

struct MetadataInit
{
    MetadataInit()
    {
        app::SetMetadata({
            .id = VAPLO_APP_ID,  // these three come from the build (CMakeLists.txt)
            .name = "VAPLO",
            .version = VAPLO_VERSION,
            .build = VAPLO_BUILD_NUMBER,
            .release = false,
            .icon = ":/Icon.png",  // compiled in from app/Icon.png
        });
    }
} metadataInit;

}  // namespace
