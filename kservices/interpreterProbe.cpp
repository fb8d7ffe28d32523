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

template <typename Ehdr, typename Phdr>
std::string elfInterpreter(const readAtFn& readAt, const char* head, size_t size) {
    if (size < sizeof(Ehdr)) return {};
    Ehdr header;
    std::memcpy(&header, head, sizeof header);
    if (header.e_phentsize != sizeof(Phdr) || header.e_phnum == 0) return {};
    const uint64_t tableBytes = uint64_t{header.e_phnum} * sizeof(Phdr);
    if (tableBytes > maxProgramHeaderBytes) return {};
    std::vector<Phdr> table(header.e_phnum);
    if (!readExactly(readAt, table.data(), tableBytes, header.e_phoff)) return {};
    for (const Phdr& entry : table) {
        if (entry.p_type != PT_INTERP) continue;
        if (entry.p_filesz < 2 || entry.p_filesz > maxInterpreterBytes) return {};
        std::string name(entry.p_filesz, '\0');
        if (!readExactly(readAt, name.data(), name.size(), entry.p_offset)) return {};
        // The kernel insists on a terminated name.
        if (name.back() != '\0') return {};
        name.resize(std::strlen(name.c_str()));
        return name;
    }
    return {};
}

}  // namespace

std::string interpreterOf(const readAtFn& readAt) {
    char head[headBytes];
    const long got = readAt(head, sizeof head, 0);
    if (got < 2) return {};
    const size_t size = static_cast<size_t>(got);
    if (head[0] == '#' && head[1] == '!') return scriptInterpreter(head, size);
    if (size < EI_NIDENT || std::memcmp(head, ELFMAG, SELFMAG) != 0) return {};
    constexpr unsigned char nativeData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    if (static_cast<unsigned char>(head[EI_DATA]) != nativeData) return {};
    switch (head[EI_CLASS]) {
    case ELFCLASS64: return elfInterpreter<Elf64_Ehdr, Elf64_Phdr>(readAt, head, size);
    case ELFCLASS32: return elfInterpreter<Elf32_Ehdr, Elf32_Phdr>(readAt, head, size);
    default: return {};
    }
}

}  // namespace vel::kservices
