// CantivoCoreDLL.so is the softphone core's static library linked whole; its exports are the
// eleven DLL functions only.
