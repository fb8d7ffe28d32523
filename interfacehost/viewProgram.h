#pragma once
// What velci and the window program it starts agree on.
namespace vel {

// The window program, beside velci.
inline constexpr char kViewProgramName[] = "velciView";
// Its exit code when it could not make its view: it showed the critical
// error, and velci ends too.
inline constexpr int kViewFailedExitCode = 3;

}  // namespace vel
