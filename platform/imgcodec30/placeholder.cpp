// The host codec library.
