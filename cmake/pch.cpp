// The precompiled headers' own target compiles only its header; this file gives it a source.
