// Treswin.so is the static library linked whole; its exports are the TSWN functions only.
