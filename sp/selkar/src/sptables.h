// What the control and the log notification ask of the provider's tables (the outgoing caller-ID
// table and the extension-channel table). Until the tables are there these have nothing to do.
#pragma once

#include "selkar/vexasp.h"

// Loads (or reloads) the outgoing caller-ID table.
void LoadOCIDTable();
// Writes the extension-channel table into its dump file.
void DumpSipExtChanTable();
// Clears the run-time state of every entry in use of the extension-channel table.
HRESULT ClearRunTimeEntries();
