// A rule text of about 10 MB written and read back through
// slEncryptedFileObject, against Crypto++'s own AES-256-CFB over the same
// bytes (one encryption and one decryption pass), which is the limit.
// Bytes processed = text bytes x 2 (encrypted once, decrypted once) in both.
#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/slEncryptedFileObject.h"

namespace {

// Ten MiB of characters in all (10,485,760), cut into records of the length each benchmark run is
// given.
constexpr size_t kTotalText = 10 * 1024 * 1024;

// Records are cut from one repeating pattern, and the index (i + made) carries the pattern on
// across record boundaries. Every record has the same length, and the loop stops once the total
// reaches kTotalText. For length 32000 that makes 328 records, or 10,496,000 characters, a little
// over the target.
std::vector<vel::wstr> ruleTexts(size_t recordLength) {
    std::vector<vel::wstr> texts;
    const std::string pattern = "www.example-site-number.com|2|0|rule text ";
    for (size_t made = 0; made < kTotalText; made += recordLength) {
        vel::wstr text;
        text.reserve(recordLength);
        for (size_t i = 0; i < recordLength; ++i) text += static_cast<char16_t>(pattern[(i + made) % pattern.size()]);
        texts.push_back(std::move(text));
    }
    return texts;
}

// Each iteration writes every record to a fresh file, commits it, reopens it and reads until
// readString fails. The count of characters read must equal the count written.
void BM_EncryptedFileWriteRead(benchmark::State& state) {
    const auto texts = ruleTexts(static_cast<size_t>(state.range(0)));
    const std::string path = vel::dataFolder() + "bench.vel";
    vel::wstr text;
    for (auto _ : state) {
        {
            // The inner block ends this writer's lifetime before the same path is opened again for
            // reading.
            vel::slEncryptedFileObject file;
            if (!file.open(path, vel::slEncryptedFileObject::Disposition::createAlways)) state.SkipWithError("open");
            for (const auto& t : texts) file.writeString(t, vel::kWorkBufferSize);
            if (!file.commit()) state.SkipWithError("commit");
        }
        vel::slEncryptedFileObject file;
        if (!file.open(path, vel::slEncryptedFileObject::Disposition::openExisting)) state.SkipWithError("reopen");
        size_t read = 0;
        while (file.readString(text, vel::kWorkBufferSize)) read += text.size();
        // Since all records share one length, records times texts[0].size() is the exact number of
        // characters written. texts is never empty because kTotalText is above zero.
        if (read != texts.size() * texts[0].size()) state.SkipWithError("short read");
        benchmark::DoNotOptimize(read);
    }
    // Counts each character twice, once for the write pass and once for the read pass.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t(texts.size() * texts[0].size()) * 2);
    state.counters["records"] = static_cast<double>(texts.size());
}
BENCHMARK(BM_EncryptedFileWriteRead)->Arg(100)->Arg(1000)->Arg(32000)->Unit(benchmark::kMillisecond);

void BM_RawAesCfb(benchmark::State& state) {
    std::string plain(kTotalText, 'r');
    std::string cipher(kTotalText, '\0');
    std::string back(kTotalText, '\0');
    const unsigned char key[32] = {1, 2, 3};
    const unsigned char iv[16] = {4, 5, 6};
    CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption encryption(key, sizeof key, iv);
    CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption decryption(key, sizeof key, iv);
    for (auto _ : state) {
        // Setting both objects back to the same IV makes every iteration start from the same
        // cipher state. Without it, CFB feedback would carry over from the previous pass, and
        // decryption would stop matching.
        encryption.Resynchronize(iv);
        encryption.ProcessData(reinterpret_cast<unsigned char*>(cipher.data()),
                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
        decryption.Resynchronize(iv);
        decryption.ProcessData(reinterpret_cast<unsigned char*>(back.data()),
                               reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size());
        benchmark::DoNotOptimize(back.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t(kTotalText) * 2);
}
BENCHMARK(BM_RawAesCfb)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::string folder = (std::filesystem::temp_directory_path() / "velbench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside folder's own buffer, so folder then holds the created
    // path. A null return means no folder, and the program exits with 1.
    if (!::mkdtemp(folder.data())) return 1;
    ::setenv("VEL_COMMON_APPDATA", folder.c_str(), 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing at exit.
    std::filesystem::remove_all(folder, ec);
    return 0;
}
