// The host runtime library.
