// Table of the files a module embeds at build time (generated per module by
// cmake/embed_resources.cmake).
#pragma once

#include <cstddef>

namespace tulvek::common {

struct ResourceEntry {
    const char* path;
    const char* data;
    std::size_t size;
};

extern const ResourceEntry kResources[];
extern const std::size_t kResourceCount;

}  // namespace tulvek::common
