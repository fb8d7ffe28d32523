#pragma once
// What a pipe server grants its callers. The pipes this stands in for had a
// null DACL and a low-integrity label, so any local process could call them;
// the socket file's mode carries the same reach.
namespace vel {

struct pipeSecurity {
    unsigned socketMode = 0666;
};

}  // namespace vel
