#pragma once
// The process's own memory.
namespace platform {

// Gives freed heap memory back to the system, so that a long-running program
// that dropped a large part (a web view) shrinks in fact.
void releaseFreeMemory();

}  // namespace platform
