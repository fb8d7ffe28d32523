#pragma once
// What the kernel will do with a program file it opens for execution: which
// interpreter it opens next (the "#!" line of a script or the PT_INTERP entry
// of an ELF file), and whether the file is a dynamic loader started as a
// program. The gate lets an ELF file's loader pass inside an allowed start,
// puts a script's interpreter to the rules like any program, and refuses a
// loader started directly by an account other than root.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vel::kservices {

// Reads up to `size` bytes at `offset` into `buffer`; returns the count read,
// or a negative number on error.
using readAtFn = std::function<long(void* buffer, size_t size, uint64_t offset)>;

struct programImage {
    enum class format { other, script, elf };
    format kind = format::other;
    // The "#!" name or the PT_INTERP name; empty when there is none.
    std::string interpreter;
    // An ELF shared object without a program interpreter that is not a
    // position-independent executable: the dynamic loader or a copy of it.
    // Started as a program it loads and runs another program with no exec of
    // that program, so the gate never sees the program it runs.
    bool loaderLike = false;
};

// The file is untrusted: every offset and size is checked before use; a file
// that cannot be read or understood is format::other with nothing set.
programImage probeProgram(const readAtFn& readAt);

// The interpreter path of probeProgram, or empty.
std::string interpreterOf(const readAtFn& readAt);

}  // namespace vel::kservices
