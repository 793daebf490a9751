// The comm registry.
