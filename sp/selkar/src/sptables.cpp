#include "sptables.h"

void LoadOCIDTable() {}

void DumpSipExtChanTable() {}

HRESULT ClearRunTimeEntries() { return S_OK; }
