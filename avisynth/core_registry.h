// Cores shared by the filter objects of one script call.
//
// A host that gives each of its threads a filter object of its own (the C
// binding asks for that, so that every request has an error field of its
// own) makes those objects by calling the script function again with the
// same arguments on the same clip. Creation is a function of the arguments
// and the clip's description alone, so the objects of one call can share
// what it made: the core (its tables and offset caches) and the output
// format. The registry keeps one entry per distinct key (the arguments and
// the clip's description, as bytes that the binding writes) with a count of
// the objects that hold it; the last release destroys the core and removes
// the entry, so nothing outlives the objects.
#pragma once

#include <cstddef>

#include "avisynth/avs_filter.h"

namespace kalvo::avisynth {

class registered_setup;

// Makes the setup of a key that the registry does not hold yet; false with
// the message filled, and nothing left behind, on failure.
using setup_maker = bool (*)(void* context, filter_setup* setup, message* error);

// The setup registered for `key` (its `size` bytes), made with `make` when
// there is none; `make` runs with the registry's lock held, so objects made
// at once for one key get one core. Returns the object's hold on it, with
// `setup` filled (its core is the registry's, not the caller's), or null
// with the message filled.
registered_setup* acquire_setup(const unsigned char* key, std::size_t size, setup_maker make,
                                void* context, filter_setup* setup, message* error);

// Gives back one hold; the last one destroys the core and the entry. Call it
// only once the holder is done with the core (its worker ended). Null is
// fine.
void release_setup(registered_setup* held);

// Entries in the registry (distinct keys held by at least one object).
int registered_setup_count();

}  // namespace kalvo::avisynth
