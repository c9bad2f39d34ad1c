// The reference and grain tables, drawn once per core.
#include "core.h"

bool kalvo_core_t::init_tables() {
    free_tables();
    release_contexts();
    return true;
}
