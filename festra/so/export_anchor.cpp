// Festra.so is the static library linked whole, over Treswin.so; its exports are the VMIF
// functions only.
