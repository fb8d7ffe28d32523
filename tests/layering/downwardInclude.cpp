// A foundation-level file that reaches down into the platform layer only.
#include "foundation/WideString.h"
#include "platform/File.h"

int layerDownProbe() { return 0; }
