#include "kservices/interpreterProbe.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/SharedLibrary.h"

namespace {

using vel::kservices::interpreterOf;

std::string probe(const std::string& file) {
    return interpreterOf([&file](void* buffer, size_t size, uint64_t offset) -> long {
        if (offset >= file.size()) return 0;
        const size_t n = std::min<size_t>(size, file.size() - offset);
        std::memcpy(buffer, file.data() + offset, n);
        return static_cast<long>(n);
    });
}

// A 64-bit ELF file with one program header of type `type` pointing at `interp`.
std::string elf64(const std::string& interp, uint32_t type = PT_INTERP, uint16_t phnum = 1, uint64_t filesz = 0) {
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_phoff = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = phnum;
    Elf64_Phdr entry{};
    entry.p_type = type;
    entry.p_offset = sizeof header + sizeof entry;
    entry.p_filesz = filesz ? filesz : interp.size();
    std::string file(reinterpret_cast<const char*>(&header), sizeof header);
    file.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    return file + interp;
}

std::string elf32(const std::string& interp) {
    Elf32_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_phoff = sizeof header;
    header.e_phentsize = sizeof(Elf32_Phdr);
    header.e_phnum = 1;
    Elf32_Phdr entry{};
    entry.p_type = PT_INTERP;
    entry.p_offset = sizeof header + sizeof entry;
    entry.p_filesz = static_cast<uint32_t>(interp.size());
    std::string file(reinterpret_cast<const char*>(&header), sizeof header);
    file.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    return file + interp;
}

TEST(interpreterProbe, namesTheInterpreterOrNothing) {
    using namespace std::string_literals;
    const struct {
        const char* what;
        std::string file;
        std::string expected;
    } cases[] = {
        {"script", "#!/bin/sh\necho\n", "/bin/sh"},
        {"script with blank and argument", "#! \t/usr/bin/env python3\n", "/usr/bin/env"},
        {"script without newline", "#!/bin/true", "/bin/true"},
        {"empty shebang", "#!\n", ""},
        {"plain text", "echo hello\n", ""},
        {"empty file", "", ""},
        {"one byte", "#", ""},
        {"elf64 interpreter", elf64("/lib64/ld.so\0"s), "/lib64/ld.so"},
        {"elf32 interpreter", elf32("/lib/ld.so\0"s), "/lib/ld.so"},
        {"elf without interpreter", elf64("/lib64/ld.so\0"s, PT_LOAD), ""},
        {"interpreter not terminated", elf64("/lib64/ld.so"), ""},
        {"interpreter beyond the end", elf64("/x\0"s, PT_INTERP, 1, 4000), ""},
        {"huge interpreter size", elf64("/x\0"s, PT_INTERP, 1, uint64_t{1} << 40), ""},
        {"program headers beyond the end", elf64("/x\0"s, PT_INTERP, 60000), ""},
        {"truncated header", elf64("/x\0"s).substr(0, 30), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(probe(c.file), c.expected) << c.what;
}

TEST(interpreterProbe, readsRealPrograms) {
    auto readFile = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string dynamicProgram = readFile("/bin/true");
    ASSERT_FALSE(dynamicProgram.empty());
    EXPECT_NE(probe(dynamicProgram).find("ld-linux"), std::string::npos);
    const std::string staticProgram = readFile(platform::programDirectory() + "velks_static_helper");
    ASSERT_FALSE(staticProgram.empty());
    EXPECT_EQ(probe(staticProgram), "");
}

TEST(interpreterProbe, failedReadsGiveNothing) {
    EXPECT_EQ(interpreterOf([](void*, size_t, uint64_t) -> long { return -1; }), "");
}

}  // namespace
