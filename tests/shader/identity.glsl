// A user shader that hooks the luma and chroma planes as kalvo-shader's do,
// and changes nothing: the player then takes the same path for a stream
// shown through it as for one shown through kalvo-shader's shader.

//!HOOK LUMA
//!BIND HOOKED
//!DESC identity luma
vec4 hook() { return HOOKED_tex(HOOKED_pos); }

//!HOOK CHROMA
//!BIND HOOKED
//!DESC identity chroma
vec4 hook() { return HOOKED_tex(HOOKED_pos); }
