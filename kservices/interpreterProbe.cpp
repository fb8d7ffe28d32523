#include "kservices/interpreterProbe.h"

#include <elf.h>

#include <cstring>
#include <vector>

namespace vel::kservices {
namespace {

// The kernel reads this much of a file to recognise its format and its "#!" line.
constexpr size_t headBytes = 256;
// The kernel refuses larger interpreter names.
constexpr uint64_t maxInterpreterBytes = 4096;
// The kernel refuses program header tables larger than 64 KiB.
constexpr uint64_t maxProgramHeaderBytes = 65536;
// A loader's dynamic section has a few dozen entries; more is not read.
constexpr uint64_t maxDynamicBytes = 65536;

bool readExactly(const readAtFn& readAt, void* buffer, size_t size, uint64_t offset) {
    return size == 0 || readAt(buffer, size, offset) == static_cast<long>(size);
}

std::string scriptInterpreter(const char* head, size_t size) {
    size_t i = 2;
    while (i < size && (head[i] == ' ' || head[i] == '\t')) ++i;
    size_t start = i;
    while (i < size && head[i] != ' ' && head[i] != '\t' && head[i] != '\n' && head[i] != '\0') ++i;
    return std::string(head + start, i - start);
}

// DT_FLAGS_1 carries DF_1_PIE for a position-independent executable, which is
// what tells a static-pie program from a loader: both are shared objects
// without an interpreter.
template <typename Dyn>
bool flaggedPie(const readAtFn& readAt, uint64_t offset, uint64_t bytes) {
    if (bytes == 0 || bytes > maxDynamicBytes) return false;
    std::vector<Dyn> entries(bytes / sizeof(Dyn));
    if (entries.empty() || !readExactly(readAt, entries.data(), entries.size() * sizeof(Dyn), offset)) return false;
    for (const Dyn& entry : entries) {
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_PIE)) return true;
    }
    return false;
}

template <typename Ehdr, typename Phdr, typename Dyn>
void describeElf(const readAtFn& readAt, const char* head, size_t size, programImage& image) {
    if (size < sizeof(Ehdr)) return;
    Ehdr header;
    std::memcpy(&header, head, sizeof header);
    if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0) return;
    const uint64_t tableBytes = uint64_t{header.e_phnum} * sizeof(Phdr);
    if (tableBytes > maxProgramHeaderBytes) return;
    std::vector<Phdr> table(header.e_phnum);
    if (!readExactly(readAt, table.data(), tableBytes, header.e_phoff)) return;
    image.kind = programImage::format::elf;
    const Phdr* dynamic = nullptr;
    for (const Phdr& entry : table) {
        if (entry.p_type == PT_DYNAMIC && !dynamic) dynamic = &entry;
        if (entry.p_type != PT_INTERP) continue;
        if (entry.p_filesz < 2 || entry.p_filesz > maxInterpreterBytes) return;
        std::string name(entry.p_filesz, '\0');
        if (!readExactly(readAt, name.data(), name.size(), entry.p_offset)) return;
        // The kernel insists on a terminated name.
        if (name.back() != '\0') return;
        name.resize(std::strlen(name.c_str()));
        image.interpreter = name;
        return;
    }
    // Without an interpreter: a static program, or a shared object run on its own.
    if (header.e_type != ET_DYN) return;
    image.loaderLike = !(dynamic && flaggedPie<Dyn>(readAt, dynamic->p_offset, dynamic->p_filesz));
}

}  // namespace

programImage probeProgram(const readAtFn& readAt) {
    programImage image;
    char head[headBytes];
    const long got = readAt(head, sizeof head, 0);
    if (got < 2) return image;
    const size_t size = static_cast<size_t>(got);
    if (head[0] == '#' && head[1] == '!') {
        image.kind = programImage::format::script;
        image.interpreter = scriptInterpreter(head, size);
        return image;
    }
    if (size < EI_NIDENT || std::memcmp(head, ELFMAG, SELFMAG) != 0) return image;
    constexpr unsigned char nativeData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    if (static_cast<unsigned char>(head[EI_DATA]) != nativeData) return image;
    switch (head[EI_CLASS]) {
    case ELFCLASS64:
        describeElf<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(readAt, head, size, image);
        break;
    case ELFCLASS32:
        describeElf<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(readAt, head, size, image);
        break;
    default:
        break;
    }
    return image;
}

std::string interpreterOf(const readAtFn& readAt) { return probeProgram(readAt).interpreter; }

}  // namespace vel::kservices
