// A foundation-level file that reaches up into the enforcement layer.
#include "client/enforcement/decisionChain.h"
#include "foundation/WideString.h"

int layerClimbProbe() { return 0; }
