// Build metadata, handed over during static initialisation so it is in place before main runs.
#include "app/gui.hpp"

namespace {

struct MetadataInit
{
    MetadataInit()
    {
        app::SetMetadata({
            .id = "org.vaplo.app",
            .name = "VAPLO",
            .version = "0.0.17",
            .build = 17,
            .release = false,
            .icon = ":/Icon.png",  // compiled in from app/Icon.png
        });
    }
} metadataInit;

}  // namespace
