#pragma once
// Which interpreter the kernel opens for execution after a program file: the
// "#!" line of a script or the PT_INTERP entry of an ELF file. The gate uses
// it to let that second open of one start pass without a report.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vel::kservices {

// Reads up to `size` bytes at `offset` into `buffer`; returns the count read,
// or a negative number on error.
using readAtFn = std::function<long(void* buffer, size_t size, uint64_t offset)>;

// The interpreter path, or empty when the file names none or cannot be read.
// The file is untrusted: every offset and size is checked before use.
std::string interpreterOf(const readAtFn& readAt);

}  // namespace vel::kservices
