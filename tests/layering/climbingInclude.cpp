// A foundation-level file that reaches up into the enforcement layer.
#include "foundation/WideString.h"
#include "client/enforcement/decisionChain.h"

int layerClimbProbe() { return 0; }
