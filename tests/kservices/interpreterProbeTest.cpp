/*
 * Tests interpreterOf and probeProgram on files built in memory and on programs of the machine.
 * readerOf serves a string as a file read at an offset. sharedObject, elf64 and elf32 build
 * little-endian ELF images with one program header right after the file header and the segment's
 * bytes right after that. The cases check which #! or PT_INTERP name is read, that truncated,
 * oversized or unterminated data gives an empty name, and which images count as loader-like.
 */
#include "kservices/interpreterProbe.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/SharedLibrary.h"

namespace {

using vel::kservices::interpreterOf;
using vel::kservices::probeProgram;
using vel::kservices::programImage;

// The reader holds file by reference, so it must not outlive the string. A read at or past the end
// returns 0, and one near the end returns what is left: a 64-byte file read at offset 60 for 16
// gives 4.
vel::kservices::readAtFn readerOf(const std::string& file) {
    return [&file](void* buffer, size_t size, uint64_t offset) -> long {
        if (offset >= file.size()) return 0;
        const size_t n = std::min<size_t>(size, file.size() - offset);
        std::memcpy(buffer, file.data() + offset, n);
        return static_cast<long>(n);
    };
}

// The reader is used only within this call, while file is alive.
std::string probe(const std::string& file) { return interpreterOf(readerOf(file)); }

// A file that cannot be opened reads as an empty string, which the tests catch with
// ASSERT_FALSE(empty()).
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A 64-bit shared object without an interpreter, with a dynamic section of
// `dynamic` entries (none: no PT_DYNAMIC at all).
std::string sharedObject(std::vector<Elf64_Dyn> dynamic, uint16_t type = ET_DYN) {
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    // Only sharedObject sets e_type; elf64 and elf32 leave it zero.
    header.e_type = type;
    header.e_phoff = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 1;
    Elf64_Phdr entry{};
    // An empty list gives a PT_LOAD header instead, so the image has no PT_DYNAMIC at all.
    entry.p_type = dynamic.empty() ? PT_LOAD : PT_DYNAMIC;
    // The segment begins right after the single header: 64 + 56 = 120 bytes into the file.
    entry.p_offset = sizeof header + sizeof entry;
    entry.p_filesz = dynamic.size() * sizeof(Elf64_Dyn);
    std::string file(reinterpret_cast<const char*>(&header), sizeof header);
    file.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    file.append(reinterpret_cast<const char*>(dynamic.data()), dynamic.size() * sizeof(Elf64_Dyn));
    return file;
}

// A 64-bit ELF file with one program header of type `type` pointing at `interp`.
std::string elf64(const std::string& interp, uint32_t type = PT_INTERP, uint16_t phnum = 1, uint64_t filesz = 0) {
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_phoff = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    // phnum may exceed the one header written, so a case can point program headers past the end of
    // the file (60000).
    header.e_phnum = phnum;
    Elf64_Phdr entry{};
    entry.p_type = type;
    entry.p_offset = sizeof header + sizeof entry;
    // filesz 0 means the name's own length. Another value lets a case claim more than the file
    // holds, such as 4000 bytes for a 3-byte name.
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

using namespace std::string_literals;

// Blanks after #! are skipped and the name ends at the next blank or newline, so the env case
// names /usr/bin/env rather than python3. An ELF name counts only with its terminating zero inside
// the segment.
TEST(interpreterProbe, namesTheInterpreterOrNothing) {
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

// /bin/true is expected to be dynamic and name an ld-linux loader. The static helper built next to
// the tests names none.
TEST(interpreterProbe, readsRealPrograms) {
    const std::string dynamicProgram = readFile("/bin/true");
    ASSERT_FALSE(dynamicProgram.empty());
    EXPECT_NE(probe(dynamicProgram).find("ld-linux"), std::string::npos);
    const std::string staticProgram = readFile(platform::programDirectory() + "velks_static_helper");
    ASSERT_FALSE(staticProgram.empty());
    EXPECT_EQ(probe(staticProgram), "");
}

// An ET_DYN image counts as loader-like unless a DT_FLAGS_1 with the PIE flag comes before
// DT_NULL. Executables, programs with an interpreter and scripts never count.
TEST(interpreterProbe, tellsALoaderFromOtherPrograms) {
    const Elf64_Dyn pie[] = {{DT_FLAGS_1, {DF_1_PIE | DF_1_NOW}}, {DT_NULL, {0}}};
    const Elf64_Dyn pieAfterEnd[] = {{DT_NULL, {0}}, {DT_FLAGS_1, {DF_1_PIE}}};
    const Elf64_Dyn named[] = {{DT_SONAME, {1}}, {DT_FLAGS_1, {DF_1_NODELETE}}, {DT_NULL, {0}}};
    std::string cutDynamic = sharedObject({std::begin(pie), std::end(pie)});
    // Each entry is 16 bytes, so dropping 8 cuts the DT_NULL end marker in half and leaves the
    // section with no readable end.
    cutDynamic.resize(cutDynamic.size() - 8);
    const struct {
        const char* what;
        std::string file;
        bool loaderLike;
    } cases[] = {
        {"shared object without a dynamic section", sharedObject({}), true},
        {"shared object with flags but not PIE", sharedObject({std::begin(named), std::end(named)}), true},
        {"position-independent executable", sharedObject({std::begin(pie), std::end(pie)}), false},
        {"PIE flag after the end marker", sharedObject({std::begin(pieAfterEnd), std::end(pieAfterEnd)}), true},
        // Unreadable flags cannot show it is a program: refused for the child rather than let through.
        {"dynamic section cut short", cutDynamic, true},
        {"static executable", sharedObject({}, ET_EXEC), false},
        {"program with an interpreter", elf64("/lib64/ld.so\0"s), false},
        {"script", "#!/lib64/ld-linux-x86-64.so.2\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(probeProgram(readerOf(c.file)).loaderLike, c.loaderLike) << c.what;

    // The machine's own files.
    const std::string loader = readFile("/lib64/ld-linux-x86-64.so.2");
    ASSERT_FALSE(loader.empty());
    EXPECT_TRUE(probeProgram(readerOf(loader)).loaderLike);
    const std::string dynamicProgram = readFile("/bin/true");
    EXPECT_FALSE(probeProgram(readerOf(dynamicProgram)).loaderLike);
    EXPECT_EQ(probeProgram(readerOf(dynamicProgram)).kind, programImage::format::elf);
    // ldconfig may be missing, and the check runs only when it was read.
    const std::string staticPie = readFile("/usr/sbin/ldconfig");
    if (!staticPie.empty()) {
        EXPECT_FALSE(probeProgram(readerOf(staticPie)).loaderLike) << "ldconfig is a static PIE";
    }
}

TEST(interpreterProbe, failedReadsGiveNothing) {
    // A reader that always fails with -1 yields an empty name.
    EXPECT_EQ(interpreterOf([](void*, size_t, uint64_t) -> long { return -1; }), "");
}

}  // namespace
