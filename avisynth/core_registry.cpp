// The registry of shared setups: a short list (one entry per script call in
// use) under one lock, taken only when a filter object is made or destroyed,
// never while frames are delivered.
#include "avisynth/core_registry.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace kalvo::avisynth {

class registered_setup {
public:
    registered_setup* next = nullptr;
    unsigned char* key = nullptr;
    std::size_t size = 0;
    filter_setup setup;
    int holders = 0;
};

namespace {

std::mutex registry_lock;
registered_setup* first_entry = nullptr;
int entry_count = 0;

registered_setup* find(const unsigned char* key, std::size_t size) {
    for (registered_setup* e = first_entry; e; e = e->next) {
        if (e->size == size && std::memcmp(e->key, key, size) == 0) return e;
    }
    return nullptr;
}

void fail(message* error) {
    std::snprintf(error->text, sizeof(error->text), "%s", "kalvo_avisynth: Failed to allocate the filter.");
}

}  // namespace

registered_setup* acquire_setup(const unsigned char* key, std::size_t size, setup_maker make,
                                void* context, filter_setup* setup, message* error) {
    const std::lock_guard<std::mutex> held(registry_lock);
    if (registered_setup* e = find(key, size)) {
        ++e->holders;
        *setup = e->setup;
        return e;
    }
    // The entry first, so that a failure costs no core.
    auto* e = platform::allocation_may_proceed() ? new (std::nothrow) registered_setup : nullptr;
    unsigned char* copy = e && platform::allocation_may_proceed()
                              ? new (std::nothrow) unsigned char[size ? size : 1]
                              : nullptr;
    if (!copy) {
        delete e;
        fail(error);
        return nullptr;
    }
    if (size) std::memcpy(copy, key, size);
    if (!make(context, &e->setup, error)) {
        delete[] copy;
        delete e;
        return nullptr;
    }
    e->key = copy;
    e->size = size;
    e->holders = 1;
    e->next = first_entry;
    first_entry = e;
    ++entry_count;
    *setup = e->setup;
    return e;
}

void release_setup(registered_setup* held) {
    if (!held) return;
    kalvo_core_t* last = nullptr;
    {
        const std::lock_guard<std::mutex> lock(registry_lock);
        if (--held->holders > 0) return;
        for (registered_setup** p = &first_entry; *p; p = &(*p)->next) {
            if (*p == held) {
                *p = held->next;
                break;
            }
        }
        --entry_count;
        last = held->setup.core;
        delete[] held->key;
        delete held;
    }
    // Outside the lock: nobody else can reach the core any more.
    kalvo_destroy(last);
}

int registered_setup_count() {
    const std::lock_guard<std::mutex> held(registry_lock);
    return entry_count;
}

}  // namespace kalvo::avisynth
