// Selkar.so is the static library linked whole; its exports are CreateSPObject and
// ReleaseSPObject only.
