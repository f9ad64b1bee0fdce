// The REST schema request and its per-host cache in the settings folder.
//
// Only what needs no server is here: clearing the cache (-clear_cache).
#pragma once

#include "utilsFilesystemCommon.h"

namespace cli {

class HttpSchemaRequest {
public:
    class Cache {
    public:
        // Removes the "cache" folder of the settings folder with everything in
        // it; the result of the removal is ignored.
        static void clear() {
            fs::NativePathPtr settings = fs::getSettingsFolder();
            if (!settings || settings->isEmpty()) return;
            fs::NativePathPtr cache = fs::makeSubfolder(settings, "cache");
            if (cache && !cache->isEmpty()) fs::removeFolder(cache);
        }
    };
};

}  // namespace cli
