/*
 * Returns the source root that the build passes in as VX_SOURCE_ROOT.
 */
#include "source_root.h"

const char* VxSourceRootPath() { return VX_SOURCE_ROOT; }
